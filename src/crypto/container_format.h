// The container's byte layout and its error values. docs/container_format.md
// describes the same layout in prose.
//
//   offset   size  field
//   0        8     magic "VELMORIN"
//   8        1     version (1)
//   9        16    salt (content key = deriveKey(code, salt))
//   25       12    metadata nonce
//   37       2     metadata block length M
//   39       M     AES-256-GCM(metadata JSON), ciphertext then 16-byte tag
//   39+M     8     nonce prefix
//   47+M     ...   chunk frames, index 0, 1, 2, ...
//
// Chunk frame: length L (4), final flag (1, the value 1 means final), then L
// bytes AES-256-GCM(chunk plaintext) with ciphertext then tag. The nonce of
// chunk i is the nonce prefix followed by i as 32 bits. Integers are unsigned
// big-endian. Neither L nor the flag is authenticated; the index is, through
// the nonce.
// Thread-safety: constants; the error values may be used from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/status.h"

namespace velmorin {

inline constexpr std::string_view kContainerMagic = "VELMORIN";
inline constexpr uint8_t kContainerVersion = 1;

inline constexpr size_t kMagicSize = 8;
inline constexpr size_t kVersionSize = 1;
inline constexpr size_t kSaltSize = 16;
inline constexpr size_t kNonceSize = 12;  // every AES-GCM nonce: metadata and chunks
inline constexpr size_t kMetadataLengthSize = 2;
inline constexpr size_t kNoncePrefixSize = 8;
inline constexpr size_t kTagSize = 16;

// Bytes of the header besides the metadata block: 47.
inline constexpr size_t kHeaderFixedSize =
    kMagicSize + kVersionSize + kSaltSize + kNonceSize + kMetadataLengthSize + kNoncePrefixSize;
// Offset of the metadata block: 39.
inline constexpr size_t kMetadataBlockOffset =
    kMagicSize + kVersionSize + kSaltSize + kNonceSize + kMetadataLengthSize;
// The block length is 16 bits wide; the JSON is the block minus its tag.
inline constexpr size_t kMaxMetadataBlockSize = 0xFFFF;
inline constexpr size_t kMaxMetadataJsonSize = kMaxMetadataBlockSize - kTagSize;

// Plaintext bytes per chunk; every chunk but the last holds exactly this many.
inline constexpr size_t kChunkSize = 65536;
// Length field (4) and final flag (1).
inline constexpr size_t kFrameHeaderSize = 5;
// The largest L a writer produces; a reader refuses anything larger.
inline constexpr size_t kMaxSealedChunkSize = kChunkSize + kTagSize;
inline constexpr uint8_t kFinalFlag = 1;

// Bytes of the chunk frames that carry `content_size` bytes of content as a
// writer cuts them: full chunks and a shorter last one, and one empty frame
// for no content. With the header (47 + M bytes) this is the container's
// size.
constexpr int64_t SealedContentSize(int64_t content_size) {
  const int64_t chunk = static_cast<int64_t>(kChunkSize);
  const int64_t frames = content_size > 0 ? (content_size + chunk - 1) / chunk : 1;
  return content_size + frames * static_cast<int64_t>(kFrameHeaderSize + kTagSize);
}

// The three fixed errors, each one value that callers compare with
// Status::SameAs.

// The stream ended or failed before the header was complete, or the magic is
// wrong: "invalid file format".
const Status& InvalidFormatError();
// The metadata block failed authentication (a wrong pickup code or a damaged
// header): "wrong pickup code or damaged header".
const Status& WrongCodeError();
// The metadata is not the record's JSON, a frame is incomplete, oversized or
// fails authentication, or the stream ends before the final frame:
// "stream damaged or ended early".
const Status& StreamCorruptError();

// "unsupported container version: <version>"; a new error value on every call.
Status UnsupportedVersionError(int version);

}  // namespace velmorin
