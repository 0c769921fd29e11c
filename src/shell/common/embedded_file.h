// A file compiled into the executable (see cmake/embed_assets.cmake).
//
// A generated source file defines one function per embedded folder that
// answers a table of these records, sorted by path. The data is static and
// immutable for the life of the process.
// Thread-safety: read-only data; safe from any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace velmorin {

struct EmbeddedFile {
  std::string_view path;  // relative to the folder's root, with "/" separators
  std::string_view mime;  // the Content-Type to serve it with
  std::span<const unsigned char> data;
};

using EmbeddedFiles = std::span<const EmbeddedFile>;

// The built page (the folder whose root holds index.html).
EmbeddedFiles PageFiles();

}  // namespace velmorin
