// JSON encoder matching the service's escaping rules, and tolerant field readers.
#include "base/json.h"

#include <algorithm>

#include <fmt/core.h>

#include "base/text.h"

namespace vx {

namespace {

// Walks the string by code point, with decodeUTF8 moving i forward, and writes it quoted and
// escaped.
void writeString(std::string& out, std::string_view s, bool escapeHTML) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    char32_t c = decodeUTF8(s, i);
    // A real U+FFFD in the input takes three bytes, so one that used up a single byte stands for a
    // byte that could not be decoded.
    bool malformed = c == 0xFFFD && i - start == 1 && static_cast<unsigned char>(s[start]) >= 0x80;
    if (malformed) {
      out += "\\ufffd";
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        // Inside the switch, continue moves on to the next character of the loop, so the escaped
        // character is not appended a second time below.
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      default:
        break;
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

// Serves both json and ojson, writing members in the order the container yields them. It calls
// itself once per nesting level, with depth setting the indentation.
template <class J>
void writeValue(std::string& out, const J& v, const JSONStyle& style, int depth) {
  auto newline = [&](int d) {
    // A negative indent selects the compact form: no line breaks, and no space after the colon.
    if (style.indent < 0) return;
    out += '\n';
    out.append(size_t(d * style.indent), ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      // Empty containers stay on one line even in the indented style.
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
      // Numbers, booleans and null need no escaping, so the library's own text is used.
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

namespace {

// Deeper answers are refused before parsing: copying, printing or freeing a
// value recurses once per level, and no answer of the service nests this deep.
constexpr int kMaxJSONDepth = 512;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at text[i], or -1.
long escapedUnit(std::string_view text, size_t i) {
  // The length test comes first, so callers may pass an index at or beyond the end of the text.
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  long v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = hexValue(text[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// One pass over the text before the parser sees it: refuses nesting beyond
// kMaxJSONDepth, and mends what the service's own encoder would have written as
// U+FFFD (malformed UTF-8 bytes, unpaired surrogate escapes) instead of failing
// the whole answer over one bad label. Returns `text` itself when nothing needed
// mending, else the mended copy held in `mended`.
Result<std::string_view> prepareJSON(std::string_view text, std::string& mended) {
  // Input before `copied` is already represented in `mended`. Each replacement first appends the
  // untouched stretch since the last one, so nothing is copied while the text needs no mending.
  size_t copied = 0;
  bool changed = false;
  auto replace = [&](size_t from, size_t to, std::string_view with) {
    mended.append(text.substr(copied, from - copied));
    mended.append(with);
    copied = to;
    changed = true;
  };
  bool inString = false;
  int depth = 0;
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      size_t next = i;
      char32_t cp = decodeUTF8(text, next);
      if (cp == 0xFFFD && next - i == 1) replace(i, next, "\xEF\xBF\xBD");
      i = next;
      continue;
    }
    // Brackets count towards the depth only outside strings; a label full of "[" adds no nesting.
    if (!inString) {
      if (c == '"') {
        inString = true;
      } else if (c == '[' || c == '{') {
        if (++depth > kMaxJSONDepth) {
          return failf("invalid JSON: nested deeper than {} levels", kMaxJSONDepth);
        }
      } else if (c == ']' || c == '}') {
        --depth;
      }
      ++i;
      continue;
    }
    if (c == '"') {
      inString = false;
      ++i;
      continue;
    }
    // Before a non-ASCII byte only the backslash is skipped, so that the UTF-8 check above still
    // sees that byte.
    if (c != '\\' || i + 1 >= text.size() || static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      ++i;
      continue;
    }
    long unit = escapedUnit(text, i);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      long low = escapedUnit(text, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 12;
      } else {
        replace(i, i + 6, "\\ufffd");
        i += 6;
      }
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      replace(i, i + 6, "\\ufffd");
      i += 6;
    } else {
      // Skipping both characters keeps an escaped quote from ending the string and an escaped
      // backslash from starting another escape.
      i += 2;
    }
  }
  if (!changed) return text;
  mended.append(text.substr(copied));
  // The view points into the caller's string, which must stay alive and unchanged while the view
  // is in use.
  return std::string_view(mended);
}

}  // namespace

Result<json> parseJSON(std::string_view text) {
  std::string mended;
  auto prepared = prepareJSON(text, mended);
  if (!prepared) return fail(prepared.error());
  // With exceptions off, a syntax error comes back as a discarded value instead of being thrown.
  json v = json::parse(*prepared, nullptr, false);
  if (v.is_discarded()) {
    // Parse again with exceptions on, only to get the parser's own words.
    try {
      json ignored = json::parse(*prepared);
      (void)ignored;
    } catch (const json::exception& e) {
      // The library's words without its "[json.exception.parse_error.101] " tag.
      std::string_view text = e.what();
      if (text.starts_with('[')) {
        size_t end = text.find("] ");
        if (end != std::string_view::npos) text.remove_prefix(end + 2);
      }
      return failf("invalid JSON: {}", text);
    }
    return failf("invalid JSON");
  }
  return v;
}

namespace {
// A missing or null field succeeds and leaves `out` untouched, so a default set by the caller
// survives. The check runs before the conversion, so a value of the wrong type becomes an error
// result naming the field.
template <class T, class Check>
Result<> readTyped(const json& obj, std::string_view key, T& out, Check ok, const char* want) {
  if (!obj.is_object()) {
    return failf("cannot read field {}: the record is not a JSON object", quote(key));
  }
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!ok(*it)) return failf("field {} is not {}", quote(key), want);
  out = it->template get<T>();
  return {};
}
}  // namespace

Result<> readField(const json& obj, std::string_view key, std::string& out) {
  return readTyped(
      obj, key, out, [](const json& v) { return v.is_string(); }, "a string");
}
Result<> readField(const json& obj, std::string_view key, bool& out) {
  return readTyped(
      obj, key, out, [](const json& v) { return v.is_boolean(); }, "a boolean");
}
Result<> readField(const json& obj, std::string_view key, long long& out) {
  // Goes by how the number is written: 3 passes, 3.0 does not.
  return readTyped(
      obj, key, out, [](const json& v) { return v.is_number_integer(); }, "an integer");
}
Result<> readField(const json& obj, std::string_view key, double& out) {
  // Integers pass too and are converted to double.
  return readTyped(
      obj, key, out, [](const json& v) { return v.is_number(); }, "a number");
}
Result<> readField(const json& obj, std::string_view key, std::vector<std::string>& out) {
  return readTyped(
      obj, key, out,
      [](const json& v) {
        // An empty array passes, since all_of holds when there are no elements.
        return v.is_array() && std::ranges::all_of(v, [](const json& e) { return e.is_string(); });
      },
      "a list of strings");
}

}  // namespace vx
