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
  // A sealer keyed with `key`; the key's bytes are not kept outside the
  // cipher's own key objects (OpenSSL's context, CNG's key), which wipe them
  // when the sealer is destroyed.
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

  // Sealing in pieces, for plaintext that arrives in pieces: BeginSeal, then
  // SealPiece for each piece in order, then FinishSeal. The result is the
  // same as Seal over the pieces joined. A new BeginSeal abandons an
  // unfinished sealing.
  Status BeginSeal(std::span<const uint8_t, kNonceSize> nonce);
  // Writes the ciphertext of `plaintext` to `out`, which must hold exactly
  // plaintext.size() bytes.
  Status SealPiece(std::span<const uint8_t> plaintext, std::span<uint8_t> out);
  // Ends the sealing and writes its tag.
  Status FinishSeal(std::span<uint8_t, kTagSize> tag);

  // Opening in pieces: BeginOpen, then OpenPiece for each piece of the
  // ciphertext (without the tag) in order, then FinishOpen with the tag. The
  // plaintext OpenPiece writes is unauthenticated until FinishOpen answers
  // true; the caller wipes it otherwise. Each call answers false on a
  // failure of the cipher, FinishOpen also when the tag does not match.
  bool BeginOpen(std::span<const uint8_t, kNonceSize> nonce);
  // Writes the plaintext of `ciphertext` to `out`, which must hold exactly
  // ciphertext.size() bytes.
  bool OpenPiece(std::span<const uint8_t> ciphertext, std::span<uint8_t> out);
  bool FinishOpen(std::span<const uint8_t, kTagSize> tag);

 private:
  struct Contexts;
  explicit ChunkSealer(std::unique_ptr<Contexts> contexts);
  std::unique_ptr<Contexts> contexts_;
};

}  // namespace velmorin
