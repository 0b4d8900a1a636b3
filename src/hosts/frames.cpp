// Encoding and decoding the terminal session's frames.
#include "hosts/frames.h"

#include <algorithm>

#include <fmt/core.h>

#include "base/encoding.h"
#include "base/json.h"

namespace vx::hosts {

// The type is not checked, so a frame of an unknown type decodes too and is left to the caller.
// Data stays in base64.
Result<serverFrame> decodeFrame(std::string_view text) {
  auto v = parseJSON(text);
  if (!v) return fail(v.error());
  if (!v->is_object()) return failf("frame is not a JSON object");
  serverFrame f;
  for (auto r : {readField(*v, "type", f.Type), readField(*v, "data", f.Data),
                 readField(*v, "message", f.Message), readField(*v, "reason", f.Reason),
                 readField(*v, "proto", f.Proto)}) {
    if (!r) return fail(r.error());
  }
  // Integers only: an offset or status that is not a whole number makes the
  // frame unreadable rather than silently rounded.
  auto integer = [&](std::string_view key) -> Result<std::optional<long long>> {
    auto it = v->find(key);
    if (it == v->end() || it->is_null()) return std::optional<long long>();
    if (!it->is_number_integer()) return failf("frame field {} is not an integer", key);
    // The JSON library stores large positive numbers as unsigned and still calls them integers.
    // Without this test 9223372036854775808 would turn into a negative number in the conversion
    // below.
    if (it->is_number_unsigned() && it->get<unsigned long long>() > INT64_MAX)
      return failf("frame field {} is out of range", key);
    return std::optional<long long>(it->get<long long>());
  };
  auto off = integer("off");
  if (!off) return fail(off.error());
  // Without "off" the field stays empty, which advance ignores; 0 would mean the start of the
  // output.
  if (*off) f.Off = int64_t(**off);
  auto code = integer("code");
  if (!code) return fail(code.error());
  f.Code = *code;
  auto grace = integer("graceMs");
  if (!grace) return fail(grace.error());
  f.GraceMS = grace->value_or(0);
  return f;
}

long long clampDim(long long n) {
  return std::clamp(n, 1LL, 65535LL);
}

// No escaping is needed: the base64 alphabet has neither quotes nor backslashes.
std::string stdinFrame(std::string_view bytes) {
  return fmt::format(R"({{"data":"{}","type":"stdin"}})", base64Encode(bytes));
}

std::string resizeFrame(long long cols, long long rows) {
  return fmt::format(R"({{"cols":{},"rows":{},"type":"resize"}})", clampDim(cols), clampDim(rows));
}

// An unknown reason falls back to the service's message, then to the bare reason.
std::string endingMessage(const serverFrame& f) {
  if (f.Reason == "idle") return "closed after a period without input";
  if (f.Reason == "session_gone") return "session ended";
  if (f.Reason == "access_revoked") return "access to this host was removed";
  if (f.Reason == "host_disconnected") return "the host stopped responding";
  if (f.Reason == "attached_elsewhere") return "opened in another window";
  return f.Message.empty() ? f.Reason : f.Message;
}

// The three texts repeat those endingMessage gives for access_revoked, session_gone and
// attached_elsewhere, so they should change together.
std::optional<std::string> endingClose(const Error& err) {
  const Error* ws = err.find(ErrorKind::wsClose);
  if (ws == nullptr) return std::nullopt;
  switch (ws->closeCode()) {
    case 4403:
      return "access to this host was removed";
    case 4404:
      return "session ended";
    case 4409:
      return "opened in another window";
    default:
      return std::nullopt;
  }
}

// A grace of 30000 gives 25000 and one of 8000 gives 4000. Both rules meet at 10000, so the window
// does not jump there. A negative grace ends as 0.
std::chrono::milliseconds hostStream::window() const {
  int64_t ms = graceWindow > 10000 ? graceWindow - 5000 : graceWindow / 2;
  return std::chrono::milliseconds(std::clamp<int64_t>(ms, 0, kLongestWindow.count()));
}

void hostStream::advance(std::optional<int64_t> off, size_t bytes) {
  if (!off || *off < 0) return;
  // Compares with the room left because the sum itself could overflow; `*off` is not negative
  // here, so the subtraction cannot. Offset 100 with 20 bytes moves the resume point to 120.
  if (bytes > uint64_t(INT64_MAX - *off)) return;
  streamOffset = *off + int64_t(bytes);
}

// The "?" is added as is, so wsURL must not already carry a query.
std::string resumeURL(std::string_view wsURL, int64_t offset) {
  return fmt::format("{}?resume=1&from={}", wsURL, offset);
}

}  // namespace vx::hosts
