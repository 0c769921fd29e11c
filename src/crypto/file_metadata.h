// FileMetadata: the record sealed in every container's header, and its JSON
// form.
// Thread-safety: a value; the functions are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmorin {

struct FileMetadata {
  std::string Filename;  // "filename": the name the receiver is offered
  int64_t Size = 0;      // "size": the byte count the sender gives for the content
  bool IsDir = false;    // "is_dir": the content is a ZIP archive of a folder

  bool operator==(const FileMetadata&) const = default;
};

// The compact JSON the writer seals: {"filename":...,"size":N,"is_dir":B}
// with no white space. In the name, '"' and '\' get a backslash; \b \t \n \f
// \r stand for their control characters and every other one below U+0020 is
// \u00xx (lower-case hex); '<' '>' '&' U+2028 U+2029 become \u003c \u003e
// \u0026 \u2028 \u2029; each byte that is not part of valid UTF-8 becomes
// U+FFFD; every other character stays plain UTF-8.
std::string MarshalFileMetadata(const FileMetadata& metadata);

// Reads any JSON object: a missing key leaves its field empty, unknown keys
// are ignored. Answers nothing for malformed JSON, a value that is not an
// object, a known key of the wrong type (text, integer within 64 bits signed,
// boolean), or anything but white space after the object.
std::optional<FileMetadata> ParseFileMetadata(std::string_view json);

}  // namespace velmorin
