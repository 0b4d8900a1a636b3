// YAML text into plain values. Any bytes are either refused or read, and a
// value that was read comes back equal after our emitter writes it and the
// reader reads that.
#include <cmath>
#include <cstdio>

#include "base/json.h"
#include "check.h"
#include "yaml/values.h"

using namespace vx;
using vx::fuzz::require;

namespace {

constexpr size_t kMaxRoundTrip = 64 * 1024;

// Equality in which NaN equals NaN: the reader turns ".nan" into one.
bool same(const json& a, const json& b) {
  if (a.is_number_float() && b.is_number_float() && std::isnan(a.get<double>())) {
    return std::isnan(b.get<double>());
  }
  if (a.type() != b.type() && !(a.is_number() && b.is_number())) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!same(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same(it.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto value = yaml::parseYAML(fuzz::text(data, size));
  if (!value) return 0;
  auto written = yaml::emitYAML(ojson(*value));
  require(written.has_value(), "a value that was read can be written");
  // Aliases can make a short input a large value; reading all of it back would
  // only slow the search down.
  if (written->size() > kMaxRoundTrip) return 0;
  auto back = yaml::parseYAML(*written);
  require(back.has_value(), "what the emitter writes reads back");
  if (!same(*value, *back)) {
    auto show = [](const json& v) {
      return v.dump(-1, ' ', false, json::error_handler_t::replace);
    };
    std::fprintf(stderr, "read:      %s\nwritten:\n%s\nread back: %s\n", show(*value).c_str(),
                 written->c_str(), show(*back).c_str());
    require(false, "what the emitter writes reads back as the same value");
  }
  return 0;
}
