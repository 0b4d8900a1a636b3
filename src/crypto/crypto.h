// OpenSSL kept in one place: owning handles for its objects and a streaming
// SHA-256 whose every step is checked. The key code, the update check and
// the cluster pass cache hash and hold keys through these.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/error.h"

namespace vx::crypto {

namespace detail {
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
}  // namespace detail

using Pkey = std::unique_ptr<EVP_PKEY, detail::Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, detail::Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, detail::Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using Bio = std::unique_ptr<BIO, detail::Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, detail::Deleter<X509, X509_free>>;
using Bn = std::unique_ptr<BIGNUM, detail::Deleter<BIGNUM, BN_free>>;

// SHA-256 over data that arrives in pieces (a download, a file read in chunks).
class Sha256 {
 public:
  Sha256();
  // Adds bytes; after a failure every later call fails too.
  Result<> update(std::string_view data);
  // The 32-byte digest; the hasher is spent afterwards.
  Result<std::string> finish();

 private:
  MdCtx ctx_;
  bool ok_ = false;
};

// The 32-byte SHA-256 digest of `data`.
Result<std::string> sha256(std::string_view data);
// The same as 64 lower-case hexadecimal digits.
Result<std::string> sha256Hex(std::string_view data);

}  // namespace vx::crypto
