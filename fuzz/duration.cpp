// Durations as typed on the command line. Any text is either refused or read,
// and what formatDuration writes reads back as the same duration.
#include <cstring>

#include "base/duration.h"
#include "check.h"

using namespace vx;
using vx::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (auto d = parseDuration(fuzz::text(data, size))) {
    auto back = parseDuration(formatDuration(*d));
    require(back.has_value() && *back == *d, "a duration that was read reads back as written");
  }
  // The first eight bytes as any duration at all, for the writer.
  if (size >= sizeof(int64_t)) {
    int64_t n = 0;
    std::memcpy(&n, data, sizeof n);
    auto back = parseDuration(formatDuration(Duration(n)));
    require(back.has_value() && back->count() == n, "every duration reads back as written");
  }
  return 0;
}
