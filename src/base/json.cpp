// JSON encoder matching the service's escaping rules, and tolerant field readers.
#include "base/json.h"

#include <fmt/format.h>

#include "base/text.h"

namespace vx {

namespace {

void writeString(std::string& out, std::string_view s, bool escapeHTML) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    char32_t c = decodeUTF8(s, i);
    bool malformed = c == 0xFFFD && i - start == 1 && static_cast<unsigned char>(s[start]) >= 0x80;
    if (malformed) {
      out += "\\ufffd";
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x2028 || c == 0x2029 ||
        (escapeHTML && (c == '<' || c == '>' || c == '&'))) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
      continue;
    }
    out.append(s.substr(start, i - start));
  }
  out += '"';
}

template <class J>
void writeValue(std::string& out, const J& v, const JSONStyle& style, int depth) {
  auto newline = [&](int d) {
    if (style.indent < 0) return;
    out += '\n';
    out.append(size_t(d * style.indent), ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        writeString(out, it.key(), style.escapeHTML);
        out += style.indent < 0 ? ":" : ": ";
        writeValue(out, it.value(), style, depth + 1);
      }
      newline(depth);
      out += '}';
      return;
    }
    case nlohmann::json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        writeValue(out, e, style, depth + 1);
      }
      newline(depth);
      out += ']';
      return;
    }
    case nlohmann::json::value_t::string:
      writeString(out, v.template get_ref<const std::string&>(), style.escapeHTML);
      return;
    default:
      out += v.dump();
      return;
  }
}

}  // namespace

std::string encodeJSON(const json& v, JSONStyle style) {
  std::string out;
  writeValue(out, v, style, 0);
  return out;
}

std::string encodeJSON(const ojson& v, JSONStyle style) {
  std::string out;
  writeValue(out, v, style, 0);
  return out;
}

Result<json> parseJSON(std::string_view text) {
  json v = json::parse(text, nullptr, false);
  if (v.is_discarded()) {
    // Parse again with exceptions on, only to get the parser's own words.
    try {
      json ignored = json::parse(text);
      (void)ignored;
    } catch (const json::exception& e) {
      return fail(Error(e.what()));
    }
    return failf("invalid JSON");
  }
  return v;
}

namespace {
template <class T, class Check>
Result<> readTyped(const json& obj, std::string_view key, T& out, Check ok, const char* want) {
  if (!obj.is_object()) return failf("json: cannot read {} from a non-object", key);
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!ok(*it)) return failf("json: field {} is not {}", key, want);
  out = it->template get<T>();
  return {};
}
}  // namespace

Result<> readField(const json& obj, std::string_view key, std::string& out) {
  return readTyped(obj, key, out, [](const json& v) { return v.is_string(); }, "a string");
}
Result<> readField(const json& obj, std::string_view key, bool& out) {
  return readTyped(obj, key, out, [](const json& v) { return v.is_boolean(); }, "a boolean");
}
Result<> readField(const json& obj, std::string_view key, long long& out) {
  return readTyped(obj, key, out, [](const json& v) { return v.is_number_integer(); },
                   "an integer");
}
Result<> readField(const json& obj, std::string_view key, double& out) {
  return readTyped(obj, key, out, [](const json& v) { return v.is_number(); }, "a number");
}

}  // namespace vx
