// What the YAML readers share on libfyaml: owning handles and a quiet parser
// over a text, and the mending of malformed UTF-8. Internal to vx_yaml.
#pragma once

#include <libfyaml.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vx::yaml {

struct DiagDeleter {
  void operator()(fy_diag* d) const { fy_diag_destroy(d); }
};
struct ParserDeleter {
  void operator()(fy_parser* p) const { fy_parser_destroy(p); }
};

// A parser whose diagnostics are collected on `diag`, never printed.
// Members are destroyed parser first.
struct FyParser {
  std::unique_ptr<fy_diag, DiagDeleter> diag;
  std::unique_ptr<fy_parser, ParserDeleter> parser;
};
// A quiet parser over `text`, which must outlive it.
Result<FyParser> openParser(std::string_view text);

// The text with every malformed UTF-8 byte replaced by U+FFFD.
std::string validUTF8(std::string_view s);

}  // namespace vx::yaml
