// YAML writing (our own block-style emitter) and reading (through libfyaml).
//
// The writer is ours because the YAML libraries at hand write strings such as
// `yes`, `123` or ` lead` plain, which other readers then take for booleans,
// numbers or trimmed text; the quoting check below is deliberately wider than
// any one YAML version so that every common reader gets the string back.
#include "yaml/plain.h"

#include <libfyaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <unordered_map>

#include <fmt/format.h>

#include "base/text.h"

namespace vx::yaml {

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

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

// Characters that YAML either cannot carry raw or that would fool a terminal:
// C0 controls, DEL, C1 controls (NEL is a YAML 1.1 line break), the line and
// paragraph separators, the bidirectional embeddings, overrides and isolates,
// the byte order mark and the two non-characters YAML excludes.
bool mustEscape(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF ||
         c == 0xFFFE || c == 0xFFFF;
}

// Null and boolean words of YAML 1.1 and 1.2. Readers differ on letter case
// (yes, Yes, YES, and some accept yEs), so any case counts.
bool isReservedWord(std::string_view s) {
  static constexpr std::string_view words[] = {"~",  "null", "true", "false", "yes",
                                               "no", "on",   "off",  "y",     "n"};
  for (std::string_view w : words) {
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

// The text with every malformed UTF-8 byte replaced by U+FFFD.
std::string validUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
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

class Emitter {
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

// --- reading ---

bool isPlainNull(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

std::optional<bool> plainBool(std::string_view s) {
  static constexpr std::string_view yes[] = {"true", "True", "TRUE", "yes", "Yes", "YES",
                                             "on",   "On",   "ON",   "y",   "Y"};
  static constexpr std::string_view no[] = {"false", "False", "FALSE", "no", "No", "NO",
                                            "off",   "Off",   "OFF",   "n",  "N"};
  for (std::string_view w : yes) {
    if (s == w) return true;
  }
  for (std::string_view w : no) {
    if (s == w) return false;
  }
  return std::nullopt;
}

// YAML 1.2 core integers: decimal with an optional sign, 0o octal, 0x hex.
std::optional<json> plainInt(std::string_view s) {
  int base = 10;
  std::string_view digits = s;
  bool negative = false;
  if (s.starts_with("0x")) {
    base = 16, digits = s.substr(2);
  } else if (s.starts_with("0o")) {
    base = 8, digits = s.substr(2);
  } else if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    digits = s.substr(1);
  }
  if (digits.empty()) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n, base);
  if (end != digits.data() + digits.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Past a double's range too, a decimal reads as infinity, as floats do.
    return base == 10 ? json(std::strtod(std::string(s).c_str(), nullptr)) : json(std::string(s));
  }
  if (!negative) return json(n);
  if (n > uint64_t(std::numeric_limits<int64_t>::max()) + 1) return json(-double(n));
  return json(int64_t(0 - n));
}

// YAML 1.2 core floats.
std::optional<json> plainFloat(std::string_view s) {
  std::string_view body = s;
  double sign = 1;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    sign = body[0] == '-' ? -1 : 1;
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return json(sign * std::numeric_limits<double>::infinity());
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN")
    return json(std::numeric_limits<double>::quiet_NaN());
  size_t i = 0, mantissa = 0;
  while (i < body.size() && isDigit(body[i])) ++i, ++mantissa;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && isDigit(body[i])) ++i, ++mantissa;
  }
  if (mantissa == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
    size_t exp = 0;
    while (i < body.size() && isDigit(body[i])) ++i, ++exp;
    if (exp == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  return json(std::strtod(std::string(s).c_str(), nullptr));
}

json plainScalar(std::string_view s) {
  if (isPlainNull(s)) return nullptr;
  if (auto b = plainBool(s)) return *b;
  if (auto n = plainInt(s)) return *n;
  if (auto f = plainFloat(s)) return *f;
  return std::string(s);
}

// A scalar's text. libfyaml 0.7.12 leaks the buffer it decodes a
// single-quoted scalar with '' escapes into, so those are decoded from the
// source here.
std::string scalarText(fy_node* node, std::string_view src) {
  if (fy_node_get_style(node) == FYNS_SINGLE_QUOTED) {
    if (fy_token* tok = fy_node_get_scalar_token(node)) {
      size_t from = fy_token_start_mark(tok)->input_pos;
      size_t to = fy_token_end_mark(tok)->input_pos;
      if (from <= to && to <= src.size()) return singleQuotedValue(src.substr(from, to - from));
    }
  }
  size_t len = 0;
  const char* text = fy_node_get_scalar(node, &len);
  // The text handed to libfyaml is valid UTF-8, yet its folding of some
  // malformed-then-mended block scalars cuts characters apart: such bytes
  // read as U+FFFD, like malformed input everywhere else.
  return validUTF8(std::string_view(text ? text : "", text ? len : 0));
}

Result<json> toJSON(fy_node* node, std::string_view src) {
  if (node == nullptr) return json(nullptr);
  switch (fy_node_get_type(node)) {
    case FYNT_SCALAR: {
      std::string text = scalarText(node, src);
      std::string_view s = text;
      size_t tagLen = 0;
      const char* tag = fy_node_get_tag(node, &tagLen);
      std::string_view t(tag ? tag : "", tag ? tagLen : 0);
      bool stringTag = t == "!!str" || t == "tag:yaml.org,2002:str";
      if (fy_node_get_style(node) != FYNS_PLAIN || stringTag) return json(std::string(s));
      return plainScalar(s);
    }
    case FYNT_SEQUENCE: {
      json arr = json::array();
      void* iter = nullptr;
      while (fy_node* item = fy_node_sequence_iterate(node, &iter)) {
        auto v = toJSON(item, src);
        if (!v) return v;
        arr.push_back(std::move(*v));
      }
      return arr;
    }
    case FYNT_MAPPING: {
      json obj = json::object();
      void* iter = nullptr;
      while (fy_node_pair* pair = fy_node_mapping_iterate(node, &iter)) {
        fy_node* key = fy_node_pair_key(pair);
        if (key != nullptr && fy_node_get_type(key) != FYNT_SCALAR) {
          return failf("yaml: mapping keys must be scalars");
        }
        std::string k = key ? scalarText(key, src) : std::string();
        auto v = toJSON(fy_node_pair_value(pair), src);
        if (!v) return v;
        obj[k] = std::move(*v);
      }
      return obj;
    }
  }
  return json(nullptr);
}

// A few lines can stand for an exponential number of values through aliases
// of aliases ("a: &a [x, x]", "b: &b [*a, *a]", ...), and resolving them builds
// every copy. So the values that aliases stand for are counted before they are
// resolved, and a document whose aliases stand for more than this is refused.
constexpr uint64_t kMaxAliasedValues = 100'000;

// Counts what a document's aliases expand to, saturating just past the limit.
// Every node is visited once: an anchor comes before its aliases, so an alias
// finds its target already counted (or, inside the target itself, finds a
// cycle, which resolving reports).
class AliasCounter {
 public:
  // The values `node` stands for once its aliases are expanded.
  uint64_t visit(fy_node* node) {
    if (node == nullptr) return 1;
    if (fy_node_is_alias(node)) {
      auto it = sizes_.find(fy_node_resolve_alias(node));
      uint64_t size = it == sizes_.end() ? 1 : it->second;
      aliased_ = std::min(aliased_ + size, kCap);
      return size;
    }
    uint64_t size = 1;
    auto add = [&](fy_node* child) { size = std::min(size + visit(child), kCap); };
    void* iter = nullptr;
    if (fy_node_get_type(node) == FYNT_SEQUENCE) {
      while (fy_node* item = fy_node_sequence_iterate(node, &iter)) add(item);
    } else if (fy_node_get_type(node) == FYNT_MAPPING) {
      while (fy_node_pair* pair = fy_node_mapping_iterate(node, &iter)) {
        add(fy_node_pair_key(pair));
        add(fy_node_pair_value(pair));
      }
    }
    sizes_[node] = size;
    return size;
  }
  bool overLimit() const { return aliased_ > kMaxAliasedValues; }

 private:
  static constexpr uint64_t kCap = kMaxAliasedValues + 1;
  std::unordered_map<fy_node*, uint64_t> sizes_;
  uint64_t aliased_ = 0;
};

// The characters YAML text may hold: the printable ones, tab and line breaks.
bool allowedInYAML(char32_t c) {
  return c == '\t' || c == '\n' || c == '\r' || c == 0x85 || (c >= 0x20 && c <= 0x7E) ||
         (c >= 0xA0 && c != 0xFFFE && c != 0xFFFF);
}

// The text as libfyaml gets it. libfyaml does not refuse every character that
// YAML excludes, nor every malformed byte: after a block scalar's indicator
// either made it return a value of bytes the text never held. So excluded
// characters are refused here, with their position, and malformed UTF-8 bytes
// are read as U+FFFD, as the JSON reader does.
Result<std::string> checkedText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t line = 1, column = 1;
  for (size_t i = 0; i < text.size();) {
    size_t start = i;
    char32_t c = decodeUTF8(text, i);
    if (c == 0xFFFD && i - start == 1) {
      appendUTF8(out, c);
    } else if (!allowedInYAML(c)) {
      return failf("yaml: line {}, column {}: character U+{:04X} is not allowed", line, column,
                   unsigned(c));
    } else {
      out.append(text.substr(start, i - start));
    }
    if (c == '\n') {
      ++line, column = 1;
    } else {
      ++column;
    }
  }
  return out;
}

void discardDiag(fy_diag*, void*, const char*, size_t) {}

struct ParserDeleter {
  void operator()(fy_parser* p) const { fy_parser_destroy(p); }
};
struct DiagDeleter {
  void operator()(fy_diag* d) const { fy_diag_destroy(d); }
};
struct DocumentDeleter {
  fy_parser* parser;
  void operator()(fy_document* d) const { fy_parse_document_destroy(parser, d); }
};

}  // namespace

std::string singleQuotedValue(std::string_view inner) {
  std::string out;
  size_t breaks = 0;
  bool first = true;
  for (size_t i = 0; i <= inner.size();) {
    size_t nl = inner.find('\n', i);
    bool last = nl == std::string_view::npos;
    std::string_view line = inner.substr(i, last ? std::string_view::npos : nl - i);
    if (!first) {
      size_t lead = line.find_first_not_of(" \t");
      line.remove_prefix(lead == std::string_view::npos ? line.size() : lead);
    }
    if (!last) {
      while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    }
    if (!first && line.empty() && !last) {
      ++breaks;
    } else {
      if (!first) out.append(breaks == 0 ? 1 : breaks, breaks == 0 ? ' ' : '\n');
      for (size_t k = 0; k < line.size(); ++k) {
        out += line[k];
        if (line[k] == '\'' && k + 1 < line.size() && line[k + 1] == '\'') ++k;
      }
      breaks = 0;
    }
    first = false;
    if (last) break;
    i = nl + 1;
  }
  return out;
}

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
  return Emitter().document(value);
}

Result<json> parseYAML(std::string_view text) {
  // Errors are collected on the diag object instead of going to stderr; the
  // first one, with its position, becomes the error text.
  fy_diag_cfg dcfg;
  fy_diag_cfg_default(&dcfg);
  dcfg.fp = nullptr;
  dcfg.output_fn = discardDiag;
  dcfg.colorize = false;
  std::unique_ptr<fy_diag, DiagDeleter> diag(fy_diag_create(&dcfg));
  if (!diag) return failf("yaml: cannot set up the parser");
  fy_diag_set_collect_errors(diag.get(), true);

  fy_parse_cfg cfg{};
  cfg.flags = FYPCF_QUIET;  // aliases are resolved below, once their expansion is known
  cfg.diag = diag.get();
  std::unique_ptr<fy_parser, ParserDeleter> parser(fy_parser_create(&cfg));
  if (!parser) return failf("yaml: cannot set up the parser");
  auto checked = checkedText(text);
  if (!checked) return fail(checked.error());
  if (fy_parser_set_string(parser.get(), checked->data(), checked->size()) != 0) {
    return failf("yaml: cannot read the text");
  }
  auto error = [&]() {
    void* iter = nullptr;
    if (fy_diag_error* e = fy_diag_errors_iterate(diag.get(), &iter); e != nullptr && e->msg) {
      return failf("yaml: line {}, column {}: {}", e->line, e->column, e->msg);
    }
    return failf("yaml: malformed document");
  };
  fy_document* doc = fy_parse_load_document(parser.get());
  if (doc == nullptr) {
    if (fy_parser_get_stream_error(parser.get())) return error();
    return json(nullptr);  // no document at all: empty or only comments
  }
  std::unique_ptr<fy_document, DocumentDeleter> owned(doc, DocumentDeleter{parser.get()});
  AliasCounter aliases;
  aliases.visit(fy_document_root(doc));
  if (aliases.overLimit()) {
    return failf("yaml: aliases stand for more than {} values", kMaxAliasedValues);
  }
  if (fy_document_resolve(doc) != 0) return error();
  auto result = toJSON(fy_document_root(doc), *checked);
  owned.reset();
  if (fy_parser_get_stream_error(parser.get())) return error();
  return result;
}

}  // namespace vx::yaml
