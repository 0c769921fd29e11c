#include "crypto/chunk_sealer.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cassert>

#include "crypto/openssl_ptr.h"

namespace velmorin {

struct ChunkSealer::Contexts {
  CipherCtxPtr seal;
  CipherCtxPtr open;
};

Nonce ChunkNonce(std::span<const uint8_t, kNoncePrefixSize> prefix, uint32_t index) {
  Nonce nonce;
  std::copy(prefix.begin(), prefix.end(), nonce.begin());
  nonce[8] = static_cast<uint8_t>(index >> 24);
  nonce[9] = static_cast<uint8_t>(index >> 16);
  nonce[10] = static_cast<uint8_t>(index >> 8);
  nonce[11] = static_cast<uint8_t>(index);
  return nonce;
}

Result<ChunkSealer> ChunkSealer::Create(const ContentKey& key) {
  auto contexts = std::make_unique<Contexts>();
  contexts->seal.reset(EVP_CIPHER_CTX_new());
  contexts->open.reset(EVP_CIPHER_CTX_new());
  if (!contexts->seal || !contexts->open ||
      EVP_EncryptInit_ex(contexts->seal.get(), EVP_aes_256_gcm(), nullptr, key.bytes().data(),
                         nullptr) != 1 ||
      EVP_DecryptInit_ex(contexts->open.get(), EVP_aes_256_gcm(), nullptr, key.bytes().data(),
                         nullptr) != 1) {
    return InternalError("AES-256-GCM nicht verfügbar");
  }
  static_assert(kNonceSize == 12, "the cipher's default nonce length is used");
  return ChunkSealer(std::move(contexts));
}

ChunkSealer::ChunkSealer(std::unique_ptr<Contexts> contexts) : contexts_(std::move(contexts)) {}
ChunkSealer::ChunkSealer(ChunkSealer&&) noexcept = default;
ChunkSealer& ChunkSealer::operator=(ChunkSealer&&) noexcept = default;
ChunkSealer::~ChunkSealer() = default;

Status ChunkSealer::Seal(std::span<const uint8_t, kNonceSize> nonce,
                         std::span<const uint8_t> plaintext, std::span<uint8_t> out) {
  assert(out.size() == plaintext.size() + kTagSize);
  EVP_CIPHER_CTX* ctx = contexts_->seal.get();
  int length = 0;
  int final_length = 0;
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      (!plaintext.empty() && EVP_EncryptUpdate(ctx, out.data(), &length, plaintext.data(),
                                               static_cast<int>(plaintext.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx, out.data() + length, &final_length) != 1 ||
      static_cast<size_t>(length + final_length) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + plaintext.size()) !=
          1) {
    return InternalError("AES-256-GCM-Verschlüsselung fehlgeschlagen");
  }
  return Status::Ok();
}

bool ChunkSealer::Open(std::span<const uint8_t, kNonceSize> nonce, std::span<const uint8_t> sealed,
                       std::span<uint8_t> out) {
  if (sealed.size() < kTagSize) return false;
  const size_t text_size = sealed.size() - kTagSize;
  assert(out.size() == text_size);
  EVP_CIPHER_CTX* ctx = contexts_->open.get();
  // OpenSSL only reads the tag, but its interface takes a mutable pointer.
  auto* tag = const_cast<uint8_t*>(sealed.data() + text_size);
  int length = 0;
  int final_length = 0;
  const bool ok = EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
                  (text_size == 0 || EVP_DecryptUpdate(ctx, out.data(), &length, sealed.data(),
                                                       static_cast<int>(text_size)) == 1) &&
                  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
                  EVP_DecryptFinal_ex(ctx, out.data() + length, &final_length) == 1 &&
                  static_cast<size_t>(length + final_length) == text_size;
  if (!ok && !out.empty()) OPENSSL_cleanse(out.data(), out.size());
  return ok;
}

}  // namespace velmorin
