// Opening a link in the default browser, for every platform: which links may
// be opened at all is decided here, the opener itself comes from the
// platform's file (browserCommand).
#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>

#include <fmt/core.h>

#include "base/text.h"
#include "platform/platform.h"

namespace vx::platform {

bool isWebLink(std::string_view url) {
  // A full RFC 3986 parse: controls, spaces, backslashes, quotes and non-ASCII
  // bytes are not URI characters, so such a link fails here as a whole.
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  auto scheme = parsed->scheme_id();  // compared without regard to case
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) return false;
  return parsed->has_authority() && !parsed->encoded_host().empty();
}

Result<> openBrowser(std::string_view url) {
  if (!isWebLink(url)) {
    return failf("not opening {} in a browser: only http and https links are opened", quote(url));
  }
  ProgramCall call = browserCommand(std::string(url));
  return startDetached(call.program, call.args);
}

}  // namespace vx::platform
