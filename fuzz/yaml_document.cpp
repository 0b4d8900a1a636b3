// YAML text into the editable document tree. Any bytes are either refused or
// read, and what the tree writes reads back and writes out the same again.
#include <cstdio>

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
  return 0;
}
