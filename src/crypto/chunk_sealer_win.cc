// AES-256-GCM through CNG (BCrypt).
//
// A whole piece (Seal, Open) is one GCM call. CNG can chain GCM calls, but
// only in whole blocks, and Wine does not implement the chaining, so sealing
// and opening in pieces go another way: each piece's bytes are produced at
// once with GCM's own keystream (GCM is counter mode underneath, so sealing
// zeros under the run's nonce yields exactly that keystream), and the tag
// comes from one GCM call over the whole text at the end, whose ciphertext
// is the same. The keystream is made in doubling lengths as the run grows;
// a run of one chunk costs about two GCM passes. (CNG's ECB mode would make
// the keystream without the tag's work, but Wine runs it block by block, a
// hundred times slower.)
#include <algorithm>
#include <cassert>
#include <limits>
#include <vector>

#include "crypto/bcrypt_handles.h"
#include "crypto/chunk_sealer.h"
#include "crypto/secure_wipe.h"

namespace velmorin {

namespace {

// The first keystream made for a run; grows by doubling.
constexpr size_t kFirstKeystream = 4096;

Status SealFailed() { return InternalError("AES-256-GCM sealing failed"); }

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
    return InternalError("AES-256-GCM not available");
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
  std::vector<uint8_t> keystream;  // the first keystream.size() bytes of it
  bool started = false;

  void Reset(const Nonce& n) {
    SecureWipe(text);
    text.clear();
    SecureWipe(keystream);
    keystream.clear();
    nonce = n;
    started = true;
  }
  ~Run() {
    SecureWipe(text);
    SecureWipe(keystream);
  }
};

}  // namespace

struct ChunkSealer::Contexts {
  BcryptKeyPtr gcm;
  Run seal;
  Run open;
  std::vector<uint8_t> zeros;
  std::vector<uint8_t> scratch;  // the discarded output of the final GCM call

  ~Contexts() { SecureWipe(scratch); }

  // out = in XOR the keystream of `run` at the bytes from `offset` on.
  bool Ctr(Run& run, size_t offset, std::span<const uint8_t> in, std::span<uint8_t> out) {
    assert(in.size() == out.size());
    const size_t need = offset + in.size();
    if (run.keystream.size() < need) {
      const size_t length = std::max({need, 2 * run.keystream.size(), kFirstKeystream});
      if (zeros.size() < length) zeros.resize(length);
      run.keystream.resize(length);
      uint8_t tag[kTagSize];
      if (!GcmEncrypt(gcm.get(), run.nonce, std::span<const uint8_t>(zeros).first(length),
                      run.keystream, tag)) {
        return false;
      }
    }
    const uint8_t* key = run.keystream.data() + offset;
    for (size_t i = 0; i < in.size(); ++i) out[i] = in[i] ^ key[i];
    return true;
  }
};

Result<ChunkSealer> ChunkSealer::Create(const ContentKey& key) {
  auto contexts = std::make_unique<Contexts>();
  ASSIGN_OR_RETURN(contexts->gcm, MakeKey(AesGcmProvider(), key));
  static_assert(kNonceSize == 12, "the GCM nonce is 96 bits wide");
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
  if (!contexts_->Ctr(run, offset, plaintext, out)) return SealFailed();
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
  SecureWipe(run.keystream);
  run.keystream.clear();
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
  if (!contexts_->Ctr(run, run.text.size(), ciphertext, out)) return false;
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
  SecureWipe(run.keystream);
  run.keystream.clear();
  run.started = false;
  return ok;
}

}  // namespace velmorin
