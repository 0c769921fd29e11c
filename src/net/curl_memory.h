// Memory functions for libcurl (curl_global_init_mem) that keep a few
// large freed blocks for the next large request.
//
// A paused receive makes libcurl copy the rest of its receive buffer
// (up to a few MiB) into a block it allocates, and free it again once the
// transfer resumes: several times per MiB of a download. The Windows heap
// hands blocks of that size to the system and takes fresh pages for each
// new one, so every pause paid a mapping, page faults and a copy into cold
// memory (under Wine a 1 GiB download spent more than a third of its time
// there). Blocks of kCurlLargeBlock bytes or more are kept here instead,
// at most kCurlKeptBlocks of them; smaller ones go to malloc and free.
// Thread-safety: all functions may be called from any thread.
#pragma once

#include <cstddef>

namespace velmorin {

inline constexpr size_t kCurlLargeBlock = size_t{128} << 10;
inline constexpr size_t kCurlKeptBlocks = 4;

// Same contracts as malloc, free, realloc, strdup and calloc; a block from
// one of them is freed or resized only by these.
void* CurlMalloc(size_t size);
void CurlFree(void* block);
void* CurlRealloc(void* block, size_t size);
char* CurlStrdup(const char* text);
void* CurlCalloc(size_t count, size_t size);

// How many large blocks are kept for reuse now.
size_t CurlKeptBlockCount();

}  // namespace velmorin
