// The metadata record's JSON: whatever the reader accepts survives a write
// and a read unchanged, and whatever name the writer is given comes back as
// valid UTF-8 (the same name, when it was valid UTF-8 to begin with).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "crypto/file_metadata.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

bool IsValidUtf8(std::string_view s) {
  while (!s.empty()) {
    velmorin::Utf8Step rune = velmorin::DecodeUtf8At(s, 0);
    if (!rune.valid) return false;
    s.remove_prefix(rune.length);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmorin;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (std::optional<FileMetadata> parsed = ParseFileMetadata(input)) {
    Check(IsValidUtf8(parsed->Filename));
    Check(ParseFileMetadata(MarshalFileMetadata(*parsed)) == parsed);
  }

  const FileMetadata named{std::string(input), static_cast<int64_t>(size) - 7, size % 2 == 0};
  const std::string json = MarshalFileMetadata(named);
  Check(IsValidUtf8(json));
  std::optional<FileMetadata> back = ParseFileMetadata(json);
  Check(back.has_value());
  Check(IsValidUtf8(back->Filename));
  Check(back->Size == named.Size && back->IsDir == named.IsDir);
  if (IsValidUtf8(input)) Check(back->Filename == named.Filename);
  return 0;
}
