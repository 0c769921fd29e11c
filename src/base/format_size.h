// FormatFileSize: a byte count as the readable text shown wherever the
// program shows a size ("1023 B", "1.5 KB", "1024.0 KB", "1.0 MB").
// Thread-safety: pure function.
#pragma once

#include <cstdint>
#include <string>

namespace velmorin {

// Below 1024: "%d B" (negative counts too). Otherwise the count over the
// largest power of 1024 whose quotient is at least 1, with one decimal
// (nearest tenth, exact ties to even) and the unit K, M, G, T, P or E.
std::string formatFileSize(int64_t bytes);

}  // namespace velmorin
