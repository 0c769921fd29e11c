// ChunkSealer: AES-256-GCM over one piece of a container (the metadata block
// or one chunk) under the container's content key, with 12-byte nonces, no
// additional data and a 16-byte tag appended to the ciphertext. It does no
// I/O; the container writer and reader stream around it.
// Thread-safety: one thread at a time per object.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "base/status.h"
#include "crypto/container_format.h"
#include "crypto/content_key.h"

namespace velmorin {

using Nonce = std::array<uint8_t, kNonceSize>;
using NoncePrefix = std::array<uint8_t, kNoncePrefixSize>;

// The nonce of chunk `index`: the 8-byte prefix, then the index as 32 bits
// big-endian.
Nonce ChunkNonce(std::span<const uint8_t, kNoncePrefixSize> prefix, uint32_t index);

class ChunkSealer {
 public:
  // A sealer keyed with `key`; the key's bytes are not kept outside OpenSSL's
  // context, which wipes them when the sealer is destroyed.
  static Result<ChunkSealer> Create(const ContentKey& key);

  ChunkSealer(ChunkSealer&&) noexcept;
  ChunkSealer& operator=(ChunkSealer&&) noexcept;
  ~ChunkSealer();

  // Writes the ciphertext of `plaintext` followed by its tag to `out`, which
  // must hold exactly plaintext.size() + kTagSize bytes.
  Status Seal(std::span<const uint8_t, kNonceSize> nonce, std::span<const uint8_t> plaintext,
              std::span<uint8_t> out);

  // Opens `sealed` (ciphertext then tag) into `out`, which must hold exactly
  // sealed.size() - kTagSize bytes. Answers false when `sealed` is shorter
  // than a tag or fails authentication; `out` is then wiped, so no
  // unauthenticated plaintext leaves this call.
  bool Open(std::span<const uint8_t, kNonceSize> nonce, std::span<const uint8_t> sealed,
            std::span<uint8_t> out);

 private:
  struct Contexts;
  explicit ChunkSealer(std::unique_ptr<Contexts> contexts);
  std::unique_ptr<Contexts> contexts_;
};

}  // namespace velmorin
