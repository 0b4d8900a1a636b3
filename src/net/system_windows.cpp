// The system's proxy settings through WinHTTP, and the ROOT certificate store
// copied into OpenSSL's trust store.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <wincrypt.h>
#include <winhttp.h>

// After <wincrypt.h>: OpenSSL's headers take back the names (X509_NAME and
// others) that it defines as macros.
#include <openssl/err.h>
#include <openssl/x509.h>

#include "net/system.h"

namespace vx::net::detail {

namespace {

std::string narrow(const wchar_t* s) {
  if (s == nullptr || *s == 0) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(size_t(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
  out.resize(size_t(n - 1));
  return out;
}

// Strings that WinHTTP allocated are the caller's to free.
std::string take(LPWSTR s) {
  std::string out = narrow(s);
  if (s != nullptr) ::GlobalFree(s);
  return out;
}

}  // namespace

std::optional<SystemProxy> systemProxy() {
  // The user's settings (the ones a browser uses) first; a proxy
  // auto-configuration script is not run, so only a fixed proxy counts.
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG user{};
  if (::WinHttpGetIEProxyConfigForCurrentUser(&user)) {
    if (user.lpszAutoConfigUrl != nullptr) ::GlobalFree(user.lpszAutoConfigUrl);
    SystemProxy p{take(user.lpszProxy), take(user.lpszProxyBypass)};
    if (!p.proxies.empty()) return p;
  }
  // Then the machine's WinHTTP proxy (netsh winhttp set proxy).
  WINHTTP_PROXY_INFO machine{};
  if (::WinHttpGetDefaultProxyConfiguration(&machine)) {
    bool named = machine.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    SystemProxy p{take(machine.lpszProxy), take(machine.lpszProxyBypass)};
    if (named && !p.proxies.empty()) return p;
  }
  return std::nullopt;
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
