// The JSON names and calls that headers need: the value types declared, not
// defined, so that a header passing JSON along does not make every includer
// compile the whole JSON library. Files that look inside values include
// base/json.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace vx {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

struct JSONStyle {
  int indent = -1;         // -1: compact; otherwise spaces per level
  bool escapeHTML = true;  // write <, > and & as \u003c, \u003e, \u0026
};

std::string encodeJSON(const json& v, JSONStyle style = {});
std::string encodeJSON(const ojson& v, JSONStyle style = {});

// Parses one JSON document; the error carries the parser's own text.
Result<json> parseJSON(std::string_view text);

// Field readers that tolerate absent keys and report wrong types.
// A missing key or JSON null leaves `out` unchanged and succeeds.
Result<> readField(const json& obj, std::string_view key, std::string& out);
Result<> readField(const json& obj, std::string_view key, bool& out);
Result<> readField(const json& obj, std::string_view key, long long& out);
Result<> readField(const json& obj, std::string_view key, double& out);
Result<> readField(const json& obj, std::string_view key, std::vector<std::string>& out);

}  // namespace vx
