// FormDataBody: the upload's multipart/form-data request body, produced
// while it is sent. It is a ByteSource that the HTTP request pulls from:
// first the framing of the field "token" and the head of the file part
// "myFile" ("encrypted.bin", application/octet-stream), then the content
// read from another source, then the closing boundary. Nothing is held but
// the framing text; the length is never known in advance.
//
//   --B\r\n
//   Content-Disposition: form-data; name="token"\r\n
//   \r\n
//   <token>\r\n
//   --B\r\n
//   Content-Disposition: form-data; name="myFile"; filename="encrypted.bin"\r\n
//   Content-Type: application/octet-stream\r\n
//   \r\n
//   <content>\r\n
//   --B--\r\n
//
// Thread-safety: one reader at a time, like any ByteSource.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/byte_stream.h"

namespace velmorin {

// Largest block read from the content source at once.
inline constexpr size_t kFormDataContentBlock = size_t{256} << 10;

// 60 lower-case hexadecimal digits from 30 fresh random bytes; an error when
// the system's random source fails.
Result<std::string> NewFormBoundary();

class FormDataBody : public ByteSource {
 public:
  // `content` is not owned and must outlive the body.
  FormDataBody(std::string boundary, std::string_view token, ByteSource& content);

  // "multipart/form-data; boundary=" + the boundary.
  std::string ContentType() const;
  const std::string& boundary() const { return boundary_; }

  // The next bytes of the body; 0 at its end. A failure of the content
  // source is answered unchanged, and every later read answers it again.
  Result<size_t> Read(std::span<uint8_t> buf) override;

 private:
  enum class Stage { kHead, kContent, kTail, kDone };

  // Copies from the framing text `text` starting at pos_.
  size_t CopyText(const std::string& text, std::span<uint8_t> buf);

  std::string boundary_;
  std::string head_;
  std::string tail_;
  ByteSource& content_;
  Stage stage_ = Stage::kHead;
  size_t pos_ = 0;  // position within head_ or tail_
  Status failure_;
};

}  // namespace velmorin
