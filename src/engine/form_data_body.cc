#include "engine/form_data_body.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "crypto/random_bytes.h"

namespace velmorin {

Result<std::string> NewFormBoundary() {
  std::array<uint8_t, 30> random{};
  if (!RandomBytes(random).ok()) {
    return InternalError("no random bytes for the form boundary");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(random.size() * 2);
  for (uint8_t b : random) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

FormDataBody::FormDataBody(std::string boundary, std::string_view token, ByteSource& content)
    : boundary_(std::move(boundary)), content_(content) {
  head_ = "--" + boundary_ + "\r\n" + "Content-Disposition: form-data; name=\"token\"\r\n\r\n" +
          std::string(token) + "\r\n--" + boundary_ + "\r\n" +
          "Content-Disposition: form-data; name=\"myFile\"; filename=\"encrypted.bin\"\r\n" +
          "Content-Type: application/octet-stream\r\n\r\n";
  tail_ = "\r\n--" + boundary_ + "--\r\n";
}

std::string FormDataBody::ContentType() const {
  return "multipart/form-data; boundary=" + boundary_;
}

size_t FormDataBody::CopyText(const std::string& text, std::span<uint8_t> buf) {
  size_t n = std::min(buf.size(), text.size() - pos_);
  std::memcpy(buf.data(), text.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<size_t> FormDataBody::Read(std::span<uint8_t> buf) {
  if (!failure_.ok()) return failure_;
  if (buf.empty()) return size_t{0};
  while (true) {
    switch (stage_) {
      case Stage::kHead:
        if (pos_ < head_.size()) return CopyText(head_, buf);
        stage_ = Stage::kContent;
        pos_ = 0;
        break;
      case Stage::kContent: {
        Result<size_t> n = content_.Read(buf.first(std::min(buf.size(), kFormDataContentBlock)));
        if (!n.ok()) {
          failure_ = n.status();
          return failure_;
        }
        if (*n > 0) return *n;
        stage_ = Stage::kTail;
        break;
      }
      case Stage::kTail:
        if (pos_ < tail_.size()) return CopyText(tail_, buf);
        stage_ = Stage::kDone;
        break;
      case Stage::kDone:
        return size_t{0};
    }
  }
}

}  // namespace velmorin
