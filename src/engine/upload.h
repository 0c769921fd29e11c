// The upload pipeline: App::Upload (upload.cc) archives a folder, encrypts
// into a temporary container, derives the lookup token, streams the
// container as a form-data POST (form_data_body.h), and removes every
// temporary file before it answers what happened.
// Thread-safety: constants only.
#pragma once

#include <cstddef>

namespace velmorin {

// The shortest pickup code, in bytes of its UTF-8 form.
inline constexpr size_t kMinCodeBytes = 6;

}  // namespace velmorin
