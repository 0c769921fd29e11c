/*
 * Opens the CNG algorithm providers once per process through function-local statics, which C++
 * initializes once even when first calls race. They are closed when static objects are destroyed
 * at exit. A provider that cannot be opened or configured yields a null handle.
 */
#include "crypto/bcrypt_handles.h"

namespace velmorin {

namespace {

// An algorithm provider opened once for the process and closed at its end.
class Provider {
 public:
  Provider(const wchar_t* algorithm, ULONG flags, const wchar_t* chaining_mode) {
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&handle_, algorithm, nullptr, flags))) {
      handle_ = nullptr;
      return;
    }
    if (chaining_mode != nullptr) {
      const ULONG size = static_cast<ULONG>((wcslen(chaining_mode) + 1) * sizeof(wchar_t));
      // The property size in bytes counts the terminating null: a 3-character mode gives (3 + 1) *
      // 2 = 8 bytes. On failure the provider is closed, so no half-configured handle is handed
      // out.
      if (!BCRYPT_SUCCESS(BCryptSetProperty(
              handle_, BCRYPT_CHAINING_MODE,
              reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(chaining_mode)), size, 0))) {
        BCryptCloseAlgorithmProvider(handle_, 0);
        handle_ = nullptr;
      }
    }
  }
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;
  ~Provider() {
    if (handle_ != nullptr) BCryptCloseAlgorithmProvider(handle_, 0);
  }
  BCRYPT_ALG_HANDLE get() const { return handle_; }

 private:
  BCRYPT_ALG_HANDLE handle_ = nullptr;
};

}  // namespace

BCRYPT_ALG_HANDLE AesGcmProvider() {
  static const Provider provider(BCRYPT_AES_ALGORITHM, 0, BCRYPT_CHAIN_MODE_GCM);
  return provider.get();
}

BCRYPT_ALG_HANDLE HmacSha256Provider() {
  static const Provider provider(BCRYPT_SHA256_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG, nullptr);
  return provider.get();
}

}  // namespace velmorin
