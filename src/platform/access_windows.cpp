// Access lists for what vx creates for the user alone (the configuration
// directory, tokens, keys): Windows has no permission bits, and a file
// otherwise takes its folder's list, which outside the profile often admits
// every signed-in user.
#include "base/win32.h"

#include <sddl.h>

#include <utility>

#include "platform/platform.h"
#include "platform/wide.h"

namespace vx::platform {

namespace {

// The string form ("S-1-5-21-...") of the user this process runs as.
Result<std::string> currentUserSid() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw))
    return fail(lastError("read the user's identity"));
  Handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return fail(lastError("read the user's identity"));
  std::string buf(size, '\0');
  if (!::GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size))
    return fail(lastError("read the user's identity"));
  auto* user = reinterpret_cast<TOKEN_USER*>(buf.data());
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(user->User.Sid, &text))
    return fail(lastError("read the user's identity"));
  std::string sid = narrow(text);
  ::LocalFree(text);
  return sid;
}

}  // namespace

Result<CreationSecurity> CreationSecurity::forMode(unsigned mode, bool directory) {
  CreationSecurity out;
  if ((mode & 077) != 0) return out;
  static const Result<std::string> kSid = currentUserSid();
  if (!kSid) return fail(kSid.error());
  auto sddl = ownerOnlyAccess(mode, *kSid, directory);
  if (!sddl) return out;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(widen(*sddl).c_str(), SDDL_REVISION_1,
                                                              &out.descriptor_, nullptr)) {
    return fail(lastError("make an access list for the user alone"));
  }
  out.attributes_ = {sizeof(SECURITY_ATTRIBUTES), out.descriptor_, FALSE};
  return out;
}

CreationSecurity::CreationSecurity(CreationSecurity&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, nullptr)), attributes_(other.attributes_) {
  attributes_.lpSecurityDescriptor = descriptor_;
}

CreationSecurity::~CreationSecurity() {
  if (descriptor_ != nullptr) ::LocalFree(descriptor_);
}

}  // namespace vx::platform
