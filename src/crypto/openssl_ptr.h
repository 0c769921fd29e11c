// Owning pointers for OpenSSL handles. Include only from .cc files: it pulls
// in OpenSSL's headers, which the crypto headers keep away from their callers.
// Thread-safety: a handle belongs to one thread at a time.
#pragma once

#include <openssl/evp.h>

#include <memory>

namespace velmorin {

struct CipherCtxDeleter {
  // EVP_CIPHER_CTX_free also wipes the key schedule held in the context.
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

}  // namespace velmorin
