// YAML text into the editable document tree. Any bytes are either refused or
// read, and what the tree writes reads back, writes out the same again and
// decodes to the same plain value.
#include <cstdio>

#include "base/json.h"
#include "check.h"
#include "yaml/document.h"

using vx::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = vx::yaml::Document::parse(vx::fuzz::text(data, size));
  if (!doc) return 0;
  std::string written = doc->emit();
  auto again = vx::yaml::Document::parse(written);
  if (!again)
    std::fprintf(stderr, "written:\n%s\nerror: %s\n", written.c_str(),
                 again.error().message().c_str());
  require(again.has_value(), "what the document writes reads back");
  std::string rewritten = again->emit();
  if (rewritten != written) {
    std::fprintf(stderr, "written:\n%s\nrewritten:\n%s\n", written.c_str(), rewritten.c_str());
  }
  require(rewritten == written, "what the document writes is written the same again");
  // Writing keeps the plain value: the same value (NaN included, hence the
  // text form), or the same refusal.
  auto value = vx::yaml::plainValue(*doc);
  auto back = vx::yaml::plainValue(*again);
  auto show = [](const vx::Result<vx::json>& v) {
    return v ? v->dump(-1, ' ', false, vx::json::error_handler_t::replace) : v.error().message();
  };
  if (show(value) != show(back)) {
    std::fprintf(stderr, "value:     %s\nread back: %s\n", show(value).c_str(), show(back).c_str());
  }
  require(show(value) == show(back), "what the document writes reads back as the same value");
  return 0;
}
