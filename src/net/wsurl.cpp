// Turning a service URL into the WebSocket URL a tunnel dials.
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/text.h"
#include "net/tunnel.h"

namespace vx::net {

// Both functions parse a URL, lower its scheme and map it to ws or wss, so plain stays plain and
// TLS stays TLS. toWSS keeps the rest of the URL, while sessionURL appends a path to the base and
// drops query and fragment.
Result<std::string> toWSS(std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return failf("parse {:?}: {}", text, parsed.error().message());
  boost::urls::url u(*parsed);
  std::string scheme(u.scheme());
  for (char& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
  std::string next;
  if (scheme == "ws" || scheme == "http") {
    next = "ws";
  } else if (scheme == "wss" || scheme == "https") {
    next = "wss";
  } else {
    return failf("unsupported scheme {:?}", scheme);
  }
  // A reference such as "http:/x" parses and has a good scheme, but names no host to dial.
  if (u.encoded_host().empty()) return failf("missing host in {:?}", text);
  u.set_scheme(next);
  return std::string(u.buffer());
}

Result<std::string> sessionURL(std::string_view apiBase, std::string_view sessionPath) {
  auto parsed = boost::urls::parse_uri_reference(apiBase);
  if (!parsed) return failf("parse {:?}: {}", apiBase, parsed.error().message());
  boost::urls::url u(*parsed);
  std::string scheme(u.scheme());
  for (char& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "http") {
    u.set_scheme("ws");
  } else if (scheme == "https") {
    u.set_scheme("wss");
  } else {
    return failf("unsupported API scheme {}", quote(scheme));
  }
  if (sessionPath.empty() || sessionPath.front() != '/')
    return failf("bad session path {}", quote(sessionPath));
  std::string path(u.path());
  // Avoids a double slash: base path "/v1/" with "/s" gives "/v1/s".
  if (!path.empty() && path.back() == '/') path.pop_back();
  path += sessionPath;
  // path() was decoded and set_path() encodes again, so a "?" in sessionPath becomes %3F and
  // starts no query.
  u.set_path(path);
  u.remove_query();
  u.remove_fragment();
  return std::string(u.buffer());
}

}  // namespace vx::net
