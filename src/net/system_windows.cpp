// The system's proxy settings through WinHTTP (automatic configuration
// included), and the ROOT certificate store copied into OpenSSL's trust store.
#include "base/win32.h"

#include <wincrypt.h>
#include <winhttp.h>

// After <wincrypt.h>: OpenSSL's headers take back the names (X509_NAME and
// others) that it defines as macros.
#include <openssl/err.h>
#include <openssl/x509.h>

#include "base/utf16.h"
#include "net/system.h"

namespace vx::net::detail {

namespace {

// Strings that WinHTTP allocated are the caller's to free.
std::string take(LPWSTR s) {
  std::string out = s == nullptr ? std::string() : narrow(s);
  if (s != nullptr) ::GlobalFree(s);
  return out;
}

// A script fetched and run by WinHTTP for `url`. Its waits are bounded, so
// that an unreachable script leaves time for the tunnel's own opening.
std::optional<SystemProxy> autoProxy(const AutoProxyQuery& q, const std::string& url) {
  constexpr int kLookupStepMs = 10'000;
  HINTERNET session = ::WinHttpOpen(L"vx", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, 0);
  if (session == nullptr) return std::nullopt;
  ::WinHttpSetTimeouts(session, kLookupStepMs, kLookupStepMs, kLookupStepMs, kLookupStepMs);
  WINHTTP_AUTOPROXY_OPTIONS options{};
  std::wstring script = widen(q.scriptUrl);
  if (q.detect) {
    options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  if (!script.empty()) {
    options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = script.c_str();
  }
  options.fAutoLogonIfChallenged = TRUE;
  WINHTTP_PROXY_INFO info{};
  bool ok = ::WinHttpGetProxyForUrl(session, widen(url).c_str(), &options, &info) != 0;
  ::WinHttpCloseHandle(session);
  if (!ok) return std::nullopt;
  bool named = info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY;
  SystemProxy p{take(info.lpszProxy), take(info.lpszProxyBypass)};
  if (!named) p.proxies.clear();
  return p;
}

// The machine's WinHTTP proxy (netsh winhttp set proxy).
std::optional<SystemProxy> machineProxy() {
  WINHTTP_PROXY_INFO machine{};
  if (!::WinHttpGetDefaultProxyConfiguration(&machine)) return std::nullopt;
  bool named = machine.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY;
  SystemProxy p{take(machine.lpszProxy), take(machine.lpszProxyBypass)};
  if (!named) return std::nullopt;
  return p;
}

}  // namespace

std::optional<SystemProxy> systemProxy(const std::string& url) {
  // The user's settings (the ones a browser uses).
  std::optional<UserProxySettings> user;
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
  if (::WinHttpGetIEProxyConfigForCurrentUser(&ie)) {
    user = UserProxySettings{ie.fAutoDetect != FALSE,
                             take(ie.lpszAutoConfigUrl),
                             {take(ie.lpszProxy), take(ie.lpszProxyBypass)}};
  }
  return resolveSystemProxy(
      user, [&](const AutoProxyQuery& q) { return autoProxy(q, url); }, machineProxy);
}

int addSystemRoots(SSL_CTX* ctx) {
  HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return 0;
  X509_STORE* trust = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  const CERT_CONTEXT* cert = nullptr;
  while ((cert = ::CertEnumCertificatesInStore(store, cert)) != nullptr) {
    if ((cert->dwCertEncodingType & X509_ASN_ENCODING) == 0) continue;
    const unsigned char* der = cert->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &der, long(cert->cbCertEncoded));
    if (x == nullptr) continue;
    // A certificate already in the store (from SSL_CERT_FILE, say) is no error.
    if (X509_STORE_add_cert(trust, x) == 1) ++added;
    X509_free(x);
  }
  ::CertCloseStore(store, 0);
  ERR_clear_error();  // what did not parse must not show up in a later TLS error
  return added;
}

}  // namespace vx::net::detail
