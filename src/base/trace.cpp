// The troubleshooting trace: its switch, its sink and what it hides.
#include "base/trace.h"

#include <array>
#include <cstdio>
#include <mutex>

#include "base/text.h"

namespace vx::trace {

namespace {

// Builds single trace lines and hides what is secret in the parts that go into them. line()
// assembles the whole text first, then gives it to the installed sink or, when the sink is empty,
// to standard error. sinkMu guards the sink both while it is swapped and while it runs, so setSink
// waits for a line in progress. line() itself masks only control characters: a URL or header has
// to go through url() or header() before it gets there.
std::mutex sinkMu;
// Constructed on first use, so a caller running during static initialisation still finds a valid
// sink. Hold sinkMu for as long as the reference is used.
Sink& currentSink() {
  static Sink sink;
  return sink;
}

// user=secret -> user=[redacted]; a part without "=" is redacted whole.
void appendRedactedQuery(std::string& out, std::string_view query) {
  size_t pos = 0;
  // The <= gives a trailing "&" its empty last part: "a=1&" comes out as "a=[redacted]&", where <
  // would lose the "&".
  for (bool first = true; pos <= query.size(); first = false) {
    size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view part = query.substr(pos, amp - pos);
    if (!first) out += '&';
    if (size_t eq = part.find('='); eq != std::string_view::npos) {
      out.append(part.substr(0, eq + 1));
      out += kRedacted;
    } else if (!part.empty()) {
      out += kRedacted;
    }
    pos = amp + 1;
  }
}

}  // namespace

bool requested(const Env& env) {
  return env.lookup("VX_DEBUG") == "1";
}

Sink setSink(Sink sink) {
  std::lock_guard lock(sinkMu);
  Sink old = std::move(currentSink());
  currentSink() = std::move(sink);
  return old;
}

void line(std::string_view text) {
  std::string out = "vx: debug: ";
  out.reserve(out.size() + text.size() + 1);
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    // Compared as unsigned, because where char is signed the bytes of multi-byte UTF-8 characters
    // are negative and would all turn into "?".
    out += (u < 0x20 || u == 0x7f) ? '?' : c;
  }
  out += '\n';
  std::lock_guard lock(sinkMu);
  if (currentSink()) {
    // Runs with sinkMu held, so a sink must not call line() or setSink() itself: the mutex is not
    // recursive.
    currentSink()(out);
    return;
  }
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

std::string url(std::string_view text) {
  std::string out;
  std::string_view rest = text;
  if (size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
    out.append(rest.substr(0, scheme + 3));
    rest.remove_prefix(scheme + 3);
    size_t authorityEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authorityEnd);
    // The last "@" ends the user information, so a password that contains one is hidden whole:
    // "u:p@x@h" gives "[redacted]@h".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      out += kRedacted;
      out.append(authority.substr(at));
    } else {
      out.append(authority);
    }
    rest.remove_prefix(authority.size());
  }
  // The fragment is cut off before the query is looked for, since a "?" after "#" belongs to the
  // fragment.
  size_t fragment = rest.find('#');
  std::string_view beforeFragment = rest.substr(0, fragment);
  size_t query = beforeFragment.find('?');
  out.append(beforeFragment.substr(0, query));
  if (query != std::string_view::npos) {
    out += '?';
    appendRedactedQuery(out, beforeFragment.substr(query + 1));
  }
  if (fragment != std::string_view::npos) {
    out += '#';
    out += kRedacted;
  }
  return out;
}

bool secretHeader(std::string_view name) {
  static constexpr std::array<std::string_view, 11> kKinds = {
      "auth",   "cookie",  "proof", "pass",      "ticket",    "token",
      "secret", "session", "key",   "signature", "credential"};
  std::string lowered = toLower(name);
  for (auto kind : kKinds) {
    // Matches anywhere in the name, so "auth" also covers "Proxy-Authorization"; a harmless header
    // that happens to contain one of the words is redacted too.
    if (lowered.find(kind) != std::string::npos) return true;
  }
  return false;
}

std::string header(std::string_view name, std::string_view value) {
  std::string lowered = toLower(name);
  if (secretHeader(name)) return fmt::format("{}: {}", name, kRedacted);
  if (lowered == "location" || lowered == "content-location" || lowered == "referer") {
    return fmt::format("{}: {}", name, url(value));
  }
  return fmt::format("{}: {}", name, value);
}

std::string took(std::chrono::steady_clock::duration d) {
  // The cast truncates: 999.9 ms prints as "999 ms", and 1500 ms as "1.50 s".
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 1000) return fmt::format("{} ms", ms);
  return fmt::format("{:.2f} s", double(ms) / 1000.0);
}

}  // namespace vx::trace
