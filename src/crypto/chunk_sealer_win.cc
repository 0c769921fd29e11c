// AES-256-GCM through CNG (BCrypt).
//
// A whole piece (Seal, Open) is one GCM call. CNG can chain GCM calls, but
// only in whole blocks, and Wine does not implement the chaining, so sealing
// and opening in pieces go another way: each piece's bytes are produced at
// once in counter mode (GCM's own keystream: the block cipher over the
// nonce and a 32-bit counter that starts at 2), and the tag comes from one
// GCM call over the whole text at the end, whose ciphertext is the same.
#include <algorithm>
#include <cassert>
#include <limits>
#include <vector>

#include "crypto/bcrypt_handles.h"
#include "crypto/chunk_sealer.h"
#include "crypto/secure_wipe.h"

namespace velmorin {

namespace {

constexpr size_t kBlock = 16;
// Keystream made per call of the block cipher; bounds the scratch memory.
constexpr size_t kKeystreamBatch = 64 * 1024;

Status SealFailed() { return InternalError("AES-256-GCM-Verschlüsselung fehlgeschlagen"); }

PUCHAR Mutable(const uint8_t* bytes) {
  static uint8_t none = 0;
  return bytes == nullptr ? &none : const_cast<PUCHAR>(bytes);
}

bool FitsUlong(size_t n) { return n <= std::numeric_limits<ULONG>::max(); }

Result<BcryptKeyPtr> MakeKey(BCRYPT_ALG_HANDLE provider, const ContentKey& key) {
  BCRYPT_KEY_HANDLE raw = nullptr;
  if (provider == nullptr || !BCRYPT_SUCCESS(BCryptGenerateSymmetricKey(
                                 provider, &raw, nullptr, 0, Mutable(key.bytes().data()),
                                 static_cast<ULONG>(key.bytes().size()), 0))) {
    return InternalError("AES-256-GCM nicht verfügbar");
  }
  return BcryptKeyPtr(raw);
}

BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO AuthInfo(const Nonce& nonce, const uint8_t* tag) {
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = Mutable(nonce.data());
  info.cbNonce = static_cast<ULONG>(nonce.size());
  info.pbTag = Mutable(tag);
  info.cbTag = static_cast<ULONG>(kTagSize);
  return info;
}

// One GCM encryption of `in` into `out` (same size), with its tag.
bool GcmEncrypt(BCRYPT_KEY_HANDLE key, const Nonce& nonce, std::span<const uint8_t> in,
                std::span<uint8_t> out, std::span<uint8_t, kTagSize> tag) {
  if (!FitsUlong(in.size())) return false;
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info = AuthInfo(nonce, tag.data());
  ULONG written = 0;
  return BCRYPT_SUCCESS(BCryptEncrypt(key, Mutable(in.data()), static_cast<ULONG>(in.size()), &info,
                                      nullptr, 0, Mutable(out.data()),
                                      static_cast<ULONG>(out.size()), &written, 0)) &&
         written == in.size();
}

// One GCM decryption of `in` into `out` (same size); false when the tag does
// not match.
bool GcmDecrypt(BCRYPT_KEY_HANDLE key, const Nonce& nonce, std::span<const uint8_t> in,
                std::span<uint8_t> out, std::span<const uint8_t, kTagSize> tag) {
  if (!FitsUlong(in.size())) return false;
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info = AuthInfo(nonce, tag.data());
  ULONG written = 0;
  return BCRYPT_SUCCESS(BCryptDecrypt(key, Mutable(in.data()), static_cast<ULONG>(in.size()), &info,
                                      nullptr, 0, Mutable(out.data()),
                                      static_cast<ULONG>(out.size()), &written, 0)) &&
         written == in.size();
}

// The text of one GCM run, fed in pieces: its nonce and what came so far
// (plaintext when sealing, ciphertext when opening).
struct Run {
  Nonce nonce{};
  std::vector<uint8_t> text;
  bool started = false;

  void Reset(const Nonce& n) {
    SecureWipe(text);
    text.clear();
    nonce = n;
    started = true;
  }
  ~Run() { SecureWipe(text); }
};

}  // namespace

struct ChunkSealer::Contexts {
  BcryptKeyPtr gcm;
  BcryptKeyPtr ecb;
  Run seal;
  Run open;
  std::vector<uint8_t> counters;
  std::vector<uint8_t> keystream;
  std::vector<uint8_t> scratch;  // the discarded output of the final GCM call

  ~Contexts() {
    SecureWipe(keystream);
    SecureWipe(scratch);
  }

  // out = in XOR GCM's keystream for the bytes at `offset` of run `nonce`.
  bool Ctr(const Nonce& nonce, size_t offset, std::span<const uint8_t> in, std::span<uint8_t> out) {
    assert(in.size() == out.size());
    while (!in.empty()) {
      const size_t skip = offset % kBlock;
      const size_t n = std::min(in.size(), kKeystreamBatch - skip);
      const size_t blocks = (skip + n + kBlock - 1) / kBlock;
      const uint64_t first = offset / kBlock + 2;  // counter 1 makes the tag's mask
      if (first + blocks - 1 > std::numeric_limits<uint32_t>::max()) return false;
      counters.resize(blocks * kBlock);
      keystream.resize(blocks * kBlock);
      for (size_t b = 0; b < blocks; ++b) {
        uint8_t* block = counters.data() + b * kBlock;
        std::copy(nonce.begin(), nonce.end(), block);
        const auto counter = static_cast<uint32_t>(first + b);
        block[12] = static_cast<uint8_t>(counter >> 24);
        block[13] = static_cast<uint8_t>(counter >> 16);
        block[14] = static_cast<uint8_t>(counter >> 8);
        block[15] = static_cast<uint8_t>(counter);
      }
      ULONG written = 0;
      if (!BCRYPT_SUCCESS(BCryptEncrypt(
              ecb.get(), counters.data(), static_cast<ULONG>(counters.size()), nullptr, nullptr, 0,
              keystream.data(), static_cast<ULONG>(keystream.size()), &written, 0)) ||
          written != keystream.size()) {
        return false;
      }
      for (size_t i = 0; i < n; ++i) out[i] = in[i] ^ keystream[skip + i];
      in = in.subspan(n);
      out = out.subspan(n);
      offset += n;
    }
    return true;
  }
};

Result<ChunkSealer> ChunkSealer::Create(const ContentKey& key) {
  auto contexts = std::make_unique<Contexts>();
  ASSIGN_OR_RETURN(contexts->gcm, MakeKey(AesGcmProvider(), key));
  ASSIGN_OR_RETURN(contexts->ecb, MakeKey(AesEcbProvider(), key));
  static_assert(kNonceSize == 12, "GCM's counter mode below assumes 96-bit nonces");
  return ChunkSealer(std::move(contexts));
}

ChunkSealer::ChunkSealer(std::unique_ptr<Contexts> contexts) : contexts_(std::move(contexts)) {}
ChunkSealer::ChunkSealer(ChunkSealer&&) noexcept = default;
ChunkSealer& ChunkSealer::operator=(ChunkSealer&&) noexcept = default;
ChunkSealer::~ChunkSealer() = default;

Status ChunkSealer::Seal(std::span<const uint8_t, kNonceSize> nonce,
                         std::span<const uint8_t> plaintext, std::span<uint8_t> out) {
  assert(out.size() == plaintext.size() + kTagSize);
  Nonce n;
  std::copy(nonce.begin(), nonce.end(), n.begin());
  if (!GcmEncrypt(contexts_->gcm.get(), n, plaintext, out.first(plaintext.size()),
                  out.subspan(plaintext.size()).first<kTagSize>())) {
    return SealFailed();
  }
  return Status::Ok();
}

bool ChunkSealer::Open(std::span<const uint8_t, kNonceSize> nonce, std::span<const uint8_t> sealed,
                       std::span<uint8_t> out) {
  if (sealed.size() < kTagSize) return false;
  const size_t text_size = sealed.size() - kTagSize;
  assert(out.size() == text_size);
  Nonce n;
  std::copy(nonce.begin(), nonce.end(), n.begin());
  const bool ok = GcmDecrypt(contexts_->gcm.get(), n, sealed.first(text_size), out,
                             sealed.subspan(text_size).first<kTagSize>());
  if (!ok) SecureWipe(out);
  return ok;
}

Status ChunkSealer::BeginSeal(std::span<const uint8_t, kNonceSize> nonce) {
  Nonce n;
  std::copy(nonce.begin(), nonce.end(), n.begin());
  contexts_->seal.Reset(n);
  return Status::Ok();
}

Status ChunkSealer::SealPiece(std::span<const uint8_t> plaintext, std::span<uint8_t> out) {
  assert(out.size() == plaintext.size());
  Run& run = contexts_->seal;
  if (!run.started) return SealFailed();
  const size_t offset = run.text.size();
  if (!contexts_->Ctr(run.nonce, offset, plaintext, out)) return SealFailed();
  run.text.insert(run.text.end(), plaintext.begin(), plaintext.end());
  return Status::Ok();
}

Status ChunkSealer::FinishSeal(std::span<uint8_t, kTagSize> tag) {
  Run& run = contexts_->seal;
  if (!run.started) return SealFailed();
  contexts_->scratch.resize(run.text.size());
  const bool ok = GcmEncrypt(contexts_->gcm.get(), run.nonce, run.text, contexts_->scratch, tag);
  SecureWipe(run.text);
  run.text.clear();
  run.started = false;
  return ok ? Status::Ok() : SealFailed();
}

bool ChunkSealer::BeginOpen(std::span<const uint8_t, kNonceSize> nonce) {
  Nonce n;
  std::copy(nonce.begin(), nonce.end(), n.begin());
  contexts_->open.Reset(n);
  return true;
}

bool ChunkSealer::OpenPiece(std::span<const uint8_t> ciphertext, std::span<uint8_t> out) {
  assert(out.size() == ciphertext.size());
  Run& run = contexts_->open;
  if (!run.started) return false;
  if (!contexts_->Ctr(run.nonce, run.text.size(), ciphertext, out)) return false;
  run.text.insert(run.text.end(), ciphertext.begin(), ciphertext.end());
  return true;
}

bool ChunkSealer::FinishOpen(std::span<const uint8_t, kTagSize> tag) {
  Run& run = contexts_->open;
  if (!run.started) return false;
  contexts_->scratch.resize(run.text.size());
  const bool ok = GcmDecrypt(contexts_->gcm.get(), run.nonce, run.text, contexts_->scratch, tag);
  SecureWipe(contexts_->scratch);
  run.text.clear();
  run.started = false;
  return ok;
}

}  // namespace velmorin
