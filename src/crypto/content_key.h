// ContentKey: the 32-byte AES-256-GCM key of one container. The bytes are
// wiped when a key (or any copy of it) is destroyed.
// Thread-safety: a value; distinct objects may be used on distinct threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace velmorin {

class ContentKey {
 public:
  static constexpr size_t kSize = 32;

  // An all-zero key, to be filled through mutable_bytes().
  ContentKey() = default;
  explicit ContentKey(std::span<const uint8_t, kSize> bytes);
  ContentKey(const ContentKey& other) = default;
  ContentKey& operator=(const ContentKey& other) = default;
  ~ContentKey();

  std::span<const uint8_t, kSize> bytes() const { return bytes_; }
  std::span<uint8_t, kSize> mutable_bytes() { return bytes_; }

 private:
  std::array<uint8_t, kSize> bytes_{};
};

// Gives the content key for a container's salt. The container writer and
// reader call it once per container; the ordinary one is deriveKey with the
// pickup code, tests and fuzzing pass a cheaper one.
using KeyForSalt = std::function<ContentKey(std::span<const uint8_t> salt)>;

}  // namespace velmorin
