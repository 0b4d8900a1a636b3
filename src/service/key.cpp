// Device key and request proof (not built yet).
#include "service/key.h"

namespace vx::service {

std::string keyComment() { return "vx@device"; }
Result<std::string> ensureKey(const Env&) { return failf("key: not built yet"); }
Result<std::string> proofSigner(const Env&) { return failf("key: not built yet"); }
Result<std::string> proofHTU(std::string_view) { return failf("key: not built yet"); }
Result<std::string> makeProof(const Env&, std::string_view, std::string_view, TimePoint) {
  return failf("key: not built yet");
}
std::string randomBytes(size_t) { return ""; }
Result<std::string> fingerprintOfLine(std::string_view) { return failf("key: not built yet"); }
std::string localKeyFingerprint(const Env&) { return ""; }

}  // namespace vx::service
