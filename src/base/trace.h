// The troubleshooting trace: with VX_DEBUG=1 in the environment, the network
// layer tells on standard error what it does as it does it (requests, answers,
// redirects, proxies, tunnels and how they close). Nothing secret reaches it:
// the helpers below show credential-like header values, user information in
// URLs and query values as "[redacted]".
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/context.h"

namespace vx::trace {

inline constexpr std::string_view kRedacted = "[redacted]";

// Whether `env` asks for the trace: VX_DEBUG set to "1". One lookup, made by
// whoever is about to do network work, never at start-up.
bool requested(const Env& env);

// Where trace lines go. The default writes each line to standard error in
// one write, so lines from different threads never mix.
using Sink = std::function<void(std::string_view line)>;
// Replaces the sink (an empty one restores standard error); returns the old one.
Sink setSink(Sink sink);

// Writes "vx: debug: " + text + "\n" to the sink; control characters in the
// text are shown as "?" so that a name from the network cannot move the cursor.
void line(std::string_view text);
template <class... A>
void linef(fmt::format_string<A...> format, A&&... args) {
  line(fmt::format(format, std::forward<A>(args)...));
}

// The URL with its user information, every query value and any fragment
// replaced by "[redacted]": "https://u:p@h/p?a=1&b" reads
// "https://[redacted]@h/p?a=[redacted]&[redacted]".
std::string url(std::string_view text);
// Whether a header carries a credential (authorization, cookie, proof, pass,
// ticket, token, secret, session, key, signature or credential in its name).
bool secretHeader(std::string_view name);
// A header as the trace shows it: "Name: value", the value redacted when the
// header carries a credential, and a URL-valued header (Location, Referer)
// redacted as a URL.
std::string header(std::string_view name, std::string_view value);
// A duration for people: "850 ms", "2.35 s".
std::string took(std::chrono::steady_clock::duration d);

}  // namespace vx::trace
