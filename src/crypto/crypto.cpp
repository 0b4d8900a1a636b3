// The streaming SHA-256 on OpenSSL's digest interface.
#include "crypto/crypto.h"

#include "base/encoding.h"

namespace vx::crypto {

// Wraps OpenSSL's digest calls so that ok_ gates each step: it becomes true only when the context
// was allocated and initialised, and a failed update or the first finish clears it for good. The
// one-shot functions below push their input through a single hasher.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  ok_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
}

Result<> Sha256::update(std::string_view data) {
  if (!ok_) return failf("sha256: hasher is not usable");
  if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) {
    ok_ = false;
    return failf("sha256: update failed");
  }
  return {};
}

Result<std::string> Sha256::finish() {
  if (!ok_) return failf("sha256: hasher is not usable");
  // Cleared before the final call, so a second finish gets an error even when this one fails.
  ok_ = false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), digest, &len) != 1 || len != 32)
    return failf("sha256: final failed");
  return std::string(reinterpret_cast<const char*>(digest), len);
}

Result<std::string> sha256(std::string_view data) {
  Sha256 h;
  if (auto r = h.update(data); !r) return fail(r.error());
  return h.finish();
}

Result<std::string> sha256Hex(std::string_view data) {
  auto d = sha256(data);
  if (!d) return fail(d.error());
  return hexEncode(*d);
}

}  // namespace vx::crypto
