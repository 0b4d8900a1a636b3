// Reading Windows' proxy and bypass lists. Portable, so that the notation is
// tested on every system; the lists themselves come from system_windows.cpp.
#include <cctype>
#include <string>
#include <vector>

#include "base/text.h"
#include "net/system.h"

namespace vx::net::detail {

namespace {

// Entries separated by semicolons, commas or white space.
std::vector<std::string_view> entries(std::string_view list) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < list.size()) {
    size_t end = list.find_first_of("; ,\t\r\n", i);
    if (end == std::string_view::npos) end = list.size();
    if (end > i) out.push_back(list.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

std::string_view withoutScheme(std::string_view s) {
  if (size_t sep = s.find("://"); sep != std::string_view::npos) s.remove_prefix(sep + 3);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Glob match with '*' for any run of characters; both sides lower case.
bool globMatch(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p, ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

std::string proxyFromList(std::string_view list, bool tls) {
  std::string_view want = tls ? "https" : "http";
  std::string anyScheme;
  for (std::string_view e : entries(list)) {
    size_t eq = e.find('=');
    if (eq == std::string_view::npos) {
      if (anyScheme.empty()) anyScheme = withoutScheme(e);
      continue;
    }
    if (toLower(e.substr(0, eq)) == want) {
      std::string_view proxy = withoutScheme(e.substr(eq + 1));
      if (!proxy.empty()) return std::string(proxy);
    }
  }
  return anyScheme;
}

bool bypassedBySystem(std::string_view bypass, std::string_view hostIn) {
  std::string host = toLower(hostIn);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  for (std::string_view e : entries(bypass)) {
    std::string entry = toLower(withoutScheme(e));
    if (entry == "<local>") {
      if (host.find('.') == std::string::npos && host.find(':') == std::string::npos) return true;
      continue;
    }
    if (!entry.empty() && globMatch(entry, host)) return true;
  }
  return false;
}

std::optional<SystemProxy> resolveSystemProxy(
    const std::optional<UserProxySettings>& user, const AutoProxyLookup& lookup,
    const std::function<std::optional<SystemProxy>()>& machine) {
  if (user) {
    if (user->autoDetect || !user->autoConfigUrl.empty()) {
      if (auto chosen = lookup({user->autoDetect, user->autoConfigUrl})) {
        if (chosen->proxies.empty()) return std::nullopt;  // the script said DIRECT
        return chosen;
      }
      // No script to be had: the settings made by hand, as browsers do.
    }
    if (!user->fixed.proxies.empty()) return user->fixed;
  }
  auto fallback = machine();
  if (fallback && !fallback->proxies.empty()) return fallback;
  return std::nullopt;
}

bool isLoopbackHost(std::string_view hostIn) {
  std::string host = toLower(hostIn);
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  // Dotted decimal only: "127.example.com" is a name like any other.
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (!std::isdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return dots == 3;
}

}  // namespace vx::net::detail
