/*
 * Implements ChunkSealer on OpenSSL's EVP interface. Create keys two cipher contexts, one for
 * sealing and one for opening; each later Begin call sets only a new nonce, so the key is set
 * once. Seal and Open are one-shot forms built from the piecewise Begin, Piece and Finish calls on
 * the same context. Sealing and opening keep separate state, so one may be started between the
 * other's calls.
 */
#include <openssl/evp.h>

#include <algorithm>
#include <cassert>
#include <limits>

#include "crypto/chunk_sealer.h"
#include "crypto/openssl_ptr.h"
#include "crypto/secure_wipe.h"

namespace velmorin {

namespace {

Status SealFailed() { return InternalError("AES-256-GCM sealing failed"); }

}  // namespace

struct ChunkSealer::Contexts {
  CipherCtxPtr seal;
  CipherCtxPtr open;
};

Result<ChunkSealer> ChunkSealer::Create(const ContentKey& key) {
  auto contexts = std::make_unique<Contexts>();
  contexts->seal.reset(EVP_CIPHER_CTX_new());
  contexts->open.reset(EVP_CIPHER_CTX_new());
  // Both contexts are keyed here with no nonce; the nonce is supplied per message in BeginSeal and
  // BeginOpen.
  if (!contexts->seal || !contexts->open ||
      EVP_EncryptInit_ex(contexts->seal.get(), EVP_aes_256_gcm(), nullptr, key.bytes().data(),
                         nullptr) != 1 ||
      EVP_DecryptInit_ex(contexts->open.get(), EVP_aes_256_gcm(), nullptr, key.bytes().data(),
                         nullptr) != 1) {
    return InternalError("AES-256-GCM not available");
  }
  // No nonce-length control is sent, so kNonceSize must equal GCM's default nonce length of 12
  // bytes.
  static_assert(kNonceSize == 12, "the cipher's default nonce length is used");
  return ChunkSealer(std::move(contexts));
}

ChunkSealer::ChunkSealer(std::unique_ptr<Contexts> contexts) : contexts_(std::move(contexts)) {}
ChunkSealer::ChunkSealer(ChunkSealer&&) noexcept = default;
ChunkSealer& ChunkSealer::operator=(ChunkSealer&&) noexcept = default;
ChunkSealer::~ChunkSealer() = default;

Status ChunkSealer::Seal(std::span<const uint8_t, kNonceSize> nonce,
                         std::span<const uint8_t> plaintext, std::span<uint8_t> out) {
  // `out` is split into ciphertext then tag: 100 bytes of plaintext need 116 bytes, with the
  // ciphertext in bytes 0 to 99 and the tag in bytes 100 to 115.
  assert(out.size() == plaintext.size() + kTagSize);
  RETURN_IF_ERROR(BeginSeal(nonce));
  RETURN_IF_ERROR(SealPiece(plaintext, out.first(plaintext.size())));
  return FinishSeal(out.subspan(plaintext.size()).first<kTagSize>());
}

bool ChunkSealer::Open(std::span<const uint8_t, kNonceSize> nonce, std::span<const uint8_t> sealed,
                       std::span<uint8_t> out) {
  // Checked before the subtraction below, so the size_t difference cannot wrap around.
  if (sealed.size() < kTagSize) return false;
  const size_t text_size = sealed.size() - kTagSize;
  assert(out.size() == text_size);
  // The chain stops at the first failure; the wipe below then covers whatever OpenPiece may
  // already have written.
  const bool ok = BeginOpen(nonce) && OpenPiece(sealed.first(text_size), out) &&
                  FinishOpen(sealed.subspan(text_size).first<kTagSize>());
  if (!ok) SecureWipe(out);
  return ok;
}

Status ChunkSealer::BeginSeal(std::span<const uint8_t, kNonceSize> nonce) {
  // A null cipher and key keep those set in Create; passing only the nonce restarts the GCM state
  // for a new message.
  if (EVP_EncryptInit_ex(contexts_->seal.get(), nullptr, nullptr, nullptr, nonce.data()) != 1) {
    return SealFailed();
  }
  return Status::Ok();
}

Status ChunkSealer::SealPiece(std::span<const uint8_t> plaintext, std::span<uint8_t> out) {
  assert(out.size() == plaintext.size());
  // An empty piece needs no cipher call and adds nothing to the tag computation.
  if (plaintext.empty()) return Status::Ok();
  // EVP takes lengths as int, so a piece above INT_MAX is refused rather than truncated.
  if (plaintext.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return SealFailed();
  int length = 0;
  // GCM is a stream mode: the ciphertext of each piece comes out whole.
  if (EVP_EncryptUpdate(contexts_->seal.get(), out.data(), &length, plaintext.data(),
                        static_cast<int>(plaintext.size())) != 1 ||
      static_cast<size_t>(length) != plaintext.size()) {
    return SealFailed();
  }
  return Status::Ok();
}

Status ChunkSealer::FinishSeal(std::span<uint8_t, kTagSize> tag) {
  EVP_CIPHER_CTX* ctx = contexts_->seal.get();
  uint8_t rest[kTagSize];
  int length = 0;
  // GCM buffers nothing, so Final must produce zero bytes; `rest` only gives it somewhere to
  // write. The tag is read after Final, once it is complete.
  if (EVP_EncryptFinal_ex(ctx, rest, &length) != 1 || length != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, tag.data()) != 1) {
    return SealFailed();
  }
  return Status::Ok();
}

bool ChunkSealer::BeginOpen(std::span<const uint8_t, kNonceSize> nonce) {
  // As in BeginSeal, only the nonce changes; the key from Create stays.
  return EVP_DecryptInit_ex(contexts_->open.get(), nullptr, nullptr, nullptr, nonce.data()) == 1;
}

bool ChunkSealer::OpenPiece(std::span<const uint8_t> ciphertext, std::span<uint8_t> out) {
  assert(out.size() == ciphertext.size());
  if (ciphertext.empty()) return true;
  if (ciphertext.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return false;
  int length = 0;
  return EVP_DecryptUpdate(contexts_->open.get(), out.data(), &length, ciphertext.data(),
                           static_cast<int>(ciphertext.size())) == 1 &&
         static_cast<size_t>(length) == ciphertext.size();
}

bool ChunkSealer::FinishOpen(std::span<const uint8_t, kTagSize> tag) {
  EVP_CIPHER_CTX* ctx = contexts_->open.get();
  // OpenSSL only reads the tag, but its interface takes a mutable pointer.
  auto* expected = const_cast<uint8_t*>(tag.data());
  uint8_t rest[kTagSize];
  int length = 0;
  // The expected tag must be set before DecryptFinal, which compares it with the computed tag and
  // fails on a mismatch.
  return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, expected) == 1 &&
         EVP_DecryptFinal_ex(ctx, rest, &length) == 1 && length == 0;
}

}  // namespace velmorin
