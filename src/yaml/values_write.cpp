// YAML writing: our own block-style emitter (reading is in values_read.cpp).
//
// The writer is ours because the YAML libraries at hand write strings such as
// `yes`, `123` or ` lead` plain, which other readers then take for booleans,
// numbers or trimmed text; the quoting check below is deliberately wider than
// any one YAML version so that every common reader gets the string back.
#include "yaml/values.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <unordered_map>

#include <fmt/core.h>

#include "base/json.h"
#include "base/text.h"
#include "yaml/chars.h"
#include "yaml/fyaml.h"

namespace vx::yaml {

namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Null and boolean words of YAML 1.1 and 1.2. Readers differ on letter case
// (yes, Yes, YES, and some accept yEs), so any case counts.
bool isReservedWord(std::string_view s) {
  static constexpr std::string_view kWords[] = {"~",  "null", "true", "false", "yes",
                                                "no", "on",   "off",  "y",     "n"};
  for (std::string_view w : kWords) {
    if (equalsIgnoreCase(s, w)) return true;
  }
  // "=" is YAML 1.1's value key and "<<" its merge key.
  return s == "=" || s == "<<";
}

// Integers and floats of YAML 1.1 and 1.2: signs, 0x/0o/0b prefixes, octal
// 0NNN, "_" separators, base-60 "1:30", ".5", "1.", "1e3", ".inf", ".nan".
// Dotted forms such as 1.2.3 match YAML 1.1's float pattern too.
bool isNumber(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  if (equalsIgnoreCase(s, ".inf") || equalsIgnoreCase(s, ".nan")) return true;
  if (s.size() > 2 && s[0] == '0') {
    char base = char(s[1] | 0x20);
    if (base == 'x' || base == 'o' || base == 'b') {
      bool digit = false;
      for (char c : s.substr(2)) {
        bool ok = base == 'x'   ? (isDigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'))
                  : base == 'o' ? (c >= '0' && c <= '7')
                                : (c == '0' || c == '1');
        if (!ok && c != '_') return false;
        digit = digit || ok;
      }
      return digit;
    }
  }
  if (!isDigit(s[0]) && s[0] != '.') return false;
  size_t i = 0;
  bool digit = false;
  while (i < s.size() && (isDigit(s[i]) || s[i] == '_' || s[i] == '.' || s[i] == ':')) {
    digit = digit || isDigit(s[i]);
    ++i;
  }
  if (!digit) return false;
  if (i == s.size()) return true;
  if (s[i] != 'e' && s[i] != 'E') return false;
  ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i) {
    if (!isDigit(s[i])) return false;
  }
  return true;
}

// YAML 1.1 timestamps: a date YYYY-M-D, alone or followed by a time part.
bool isTimestamp(std::string_view s) {
  size_t i = 0;
  auto digits = [&](size_t min, size_t max) {
    size_t n = 0;
    while (i < s.size() && n < max && isDigit(s[i])) ++i, ++n;
    return n >= min;
  };
  auto dash = [&] { return i < s.size() && s[i++] == '-'; };
  if (!digits(4, 4) || !dash() || !digits(1, 2) || !dash() || !digits(1, 2)) return false;
  return i == s.size() || s[i] == 'T' || s[i] == 't' || s[i] == ' ' || s[i] == '\t';
}

}  // namespace

std::string validUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  if (i == s.size()) return std::string(s);
  std::string out;
  out.reserve(s.size());
  out.append(s.substr(0, i));
  while (i < s.size()) {
    size_t start = i;
    char32_t c = decodeUTF8(s, i);
    if (c == 0xFFFD && i - start == 1) {
      appendUTF8(out, c);
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

namespace {

void writeDoubleQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    char32_t c = decodeUTF8(s, i);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      default:
        break;
    }
    if (c <= 0xFF && mustEscape(c)) {
      out += fmt::format("\\x{:02X}", unsigned(c));
    } else if (mustEscape(c)) {
      out += fmt::format("\\u{:04X}", unsigned(c));
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  out += '"';
}

enum class Style { plain, doubleQuoted, literal };

// A literal block holds any text whose lines are free of controls, except that
// lines made only of spaces (and text with nothing but line breaks) read back
// differently across parsers, so those go double-quoted.
bool literalFits(std::string_view s) {
  bool text = false;
  for (const std::string& line : split(s, '\n')) {
    if (line.empty()) continue;
    if (line.find_first_not_of(' ') == std::string::npos) return false;
    text = true;
  }
  return text;
}

// Whether the first line with text starts with a space, which a literal block
// can hold only with an explicit indentation indicator.
bool needsIndentIndicator(std::string_view s) {
  size_t first = s.find_first_not_of('\n');
  return first != std::string_view::npos && s[first] == ' ';
}

// `s` is valid UTF-8. Keys never get a literal block; a top-level string does
// not get one that needs an indentation indicator, since readers disagree on
// what the indicator is relative to at the top of a document.
Style chooseStyle(std::string_view s, bool literalAllowed, bool topLevel) {
  bool lineBreak = false;
  for (size_t i = 0; i < s.size();) {
    char32_t c = decodeUTF8(s, i);
    if (c == '\n') {
      lineBreak = true;
    } else if (mustEscape(c)) {
      return Style::doubleQuoted;
    }
  }
  if (lineBreak) {
    bool ok = literalAllowed && literalFits(s) && !(topLevel && needsIndentIndicator(s));
    return ok ? Style::literal : Style::doubleQuoted;
  }
  return plainNeedsQuotes(s) ? Style::doubleQuoted : Style::plain;
}

// Literal block whose content lines sit at column `indent`, which is always two
// more than the enclosing collection's, so an indicator is always "2".
void writeLiteral(std::string& out, std::string_view s, int indent) {
  size_t trailing = 0;
  while (trailing < s.size() && s[s.size() - 1 - trailing] == '\n') ++trailing;
  out += '|';
  if (needsIndentIndicator(s)) out += '2';
  if (trailing == 0) {
    out += '-';  // strip: no final line break
  } else if (trailing > 1) {
    out += '+';  // keep: the extra line breaks are content
  }
  out += '\n';
  std::string_view body = trailing > 0 ? s.substr(0, s.size() - 1) : s;
  for (const std::string& line : split(body, '\n')) {
    if (!line.empty()) {
      out.append(size_t(indent), ' ');
      out += line;
    }
    out += '\n';
  }
}

// Implicit keys may be at most 1024 characters long; longer ones need "? ".
constexpr size_t kMaxImplicitKey = 1024;

class ValueEmitter {
 public:
  Result<std::string> document(const ojson& v) {
    Result<> r;
    if (v.is_object() && !v.empty()) {
      r = mapping(v, 0, false);
    } else if (v.is_array() && !v.empty()) {
      r = sequence(v, 0, false);
    } else {
      r = scalar(v, 2, true);
    }
    if (!r) return fail(r.error());
    return std::move(out_);
  }

 private:
  // Everything after a "key:", "-" or explicit ":" that sits at column `col`.
  Result<> value(const ojson& v, int col, bool afterDash) {
    if (!v.empty() && (v.is_object() || v.is_array())) {
      // After a dash the first entry shares the dash's line ("- name: a").
      if (afterDash) {
        out_ += ' ';
      } else {
        out_ += '\n';
      }
      return v.is_object() ? mapping(v, col + 2, afterDash) : sequence(v, col + 2, afterDash);
    }
    out_ += ' ';
    return scalar(v, col + 2, false);
  }

  Result<> mapping(const ojson& m, int col, bool firstInline) {
    bool first = true;
    for (auto it = m.begin(); it != m.end(); ++it) {
      if (!(first && firstInline)) out_.append(size_t(col), ' ');
      first = false;
      std::string key = validUTF8(it.key());
      std::string text;
      if (chooseStyle(key, false, false) == Style::plain) {
        text = key;
      } else {
        writeDoubleQuoted(text, key);
      }
      if (runeCount(text) > kMaxImplicitKey) {
        out_ += "? " + text + "\n";
        out_.append(size_t(col), ' ');
      } else {
        out_ += text;
      }
      out_ += ':';
      if (auto r = value(it.value(), col, false); !r) return r;
    }
    return {};
  }

  Result<> sequence(const ojson& s, int col, bool firstInline) {
    bool first = true;
    for (const auto& item : s) {
      if (!(first && firstInline)) out_.append(size_t(col), ' ');
      first = false;
      out_ += '-';
      if (auto r = value(item, col, true); !r) return r;
    }
    return {};
  }

  // A scalar or empty collection and its line feed; block content goes at `indent`.
  Result<> scalar(const ojson& v, int indent, bool topLevel) {
    switch (v.type()) {
      case ojson::value_t::null:
        out_ += "null";
        break;
      case ojson::value_t::boolean:
        out_ += v.get<bool>() ? "true" : "false";
        break;
      case ojson::value_t::number_integer:
        out_ += std::to_string(v.get<int64_t>());
        break;
      case ojson::value_t::number_unsigned:
        out_ += std::to_string(v.get<uint64_t>());
        break;
      case ojson::value_t::number_float: {
        double d = v.get<double>();
        if (std::isnan(d)) {
          out_ += ".nan";
        } else if (std::isinf(d)) {
          out_ += d > 0 ? ".inf" : "-.inf";
        } else {
          out_ += v.dump();
        }
        break;
      }
      case ojson::value_t::string: {
        std::string s = validUTF8(v.get_ref<const std::string&>());
        switch (chooseStyle(s, true, topLevel)) {
          case Style::plain:
            out_ += s;
            break;
          case Style::doubleQuoted:
            writeDoubleQuoted(out_, s);
            break;
          case Style::literal:
            writeLiteral(out_, s, indent);
            return {};
        }
        break;
      }
      case ojson::value_t::array:
        out_ += "[]";
        break;
      case ojson::value_t::object:
        out_ += "{}";
        break;
      default:
        return failf("yaml: cannot write a {} value", v.type_name());
    }
    out_ += '\n';
    return {};
  }

  std::string out_;
};

}  // namespace

bool plainNeedsQuotes(std::string_view s) {
  if (s.empty()) return true;
  if (isReservedWord(s) || isNumber(s) || isTimestamp(s)) return true;
  if (s.starts_with("---") || s.starts_with("...")) return true;
  auto blankOrEnd = [&](size_t i) { return i >= s.size() || s[i] == ' ' || s[i] == '\t'; };
  switch (s[0]) {
    case '-':
    case '?':
    case ':':
      if (blankOrEnd(1)) return true;
      break;
    case ',':
    case '[':
    case ']':
    case '{':
    case '}':
    case '#':
    case '&':
    case '*':
    case '!':
    case '|':
    case '>':
    case '\'':
    case '"':
    case '%':
    case '@':
    case '`':
    case ' ':
      return true;
    default:
      break;
  }
  if (s.back() == ' ' || s.back() == ':') return true;
  char prev = 0;
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    char32_t c = decodeUTF8(s, i);
    if (c == 0xFFFD && i - start == 1) return true;  // malformed byte
    if (mustEscape(c)) return true;                  // tabs, line breaks, controls
    if (c == ':' && blankOrEnd(i)) return true;
    if (c == '#' && prev == ' ') return true;
    prev = s[start];
  }
  return false;
}

Result<std::string> emitYAML(const ojson& value) {
  return ValueEmitter().document(value);
}

}  // namespace vx::yaml
