// Owning handles for Windows' CNG (BCrypt) objects, and the process-wide
// algorithm providers the crypto code shares. Include only from *_win.cc
// files: it pulls in <windows.h> and <bcrypt.h>.
// Thread-safety: the providers are opened once, on first use, and may be used
// from any thread; a key or hash handle belongs to one thread at a time.
#pragma once

// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <memory>
#include <type_traits>

namespace velmorin {

struct BcryptKeyDeleter {
  // Destroying a key also wipes its key schedule.
  void operator()(BCRYPT_KEY_HANDLE key) const { BCryptDestroyKey(key); }
};
using BcryptKeyPtr = std::unique_ptr<std::remove_pointer_t<BCRYPT_KEY_HANDLE>, BcryptKeyDeleter>;

struct BcryptHashDeleter {
  void operator()(BCRYPT_HASH_HANDLE hash) const { BCryptDestroyHash(hash); }
};
using BcryptHashPtr = std::unique_ptr<std::remove_pointer_t<BCRYPT_HASH_HANDLE>, BcryptHashDeleter>;

// AES with the GCM chaining mode; null when the system has none.
BCRYPT_ALG_HANDLE AesGcmProvider();
// SHA-256 as HMAC (BCRYPT_ALG_HANDLE_HMAC_FLAG); null when missing.
BCRYPT_ALG_HANDLE HmacSha256Provider();

}  // namespace velmorin
