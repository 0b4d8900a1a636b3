// YAML reading through libfyaml: plain values (core schema, YAML 1.1
// booleans), with aliases counted before they are resolved and single-quoted
// text decoded from the source.
#include <libfyaml.h>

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
#include "yaml/document.h"
#include "yaml/fyaml.h"
#include "yaml/values.h"

namespace vx::yaml {

namespace {

bool isPlainNull(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

std::optional<bool> plainBool(std::string_view s) {
  static constexpr std::string_view kYes[] = {"true", "True", "TRUE", "yes", "Yes", "YES",
                                              "on",   "On",   "ON",   "y",   "Y"};
  static constexpr std::string_view kNo[] = {"false", "False", "FALSE", "no", "No", "NO",
                                             "off",   "Off",   "OFF",   "n",  "N"};
  for (std::string_view w : kYes) {
    if (s == w) return true;
  }
  for (std::string_view w : kNo) {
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
// are read as U+FFFD, as the JSON reader does. Without `out` the text is only
// checked.
Result<> checkText(std::string_view text, std::string* out) {
  if (out != nullptr) out->reserve(text.size());
  size_t line = 1, column = 1;
  for (size_t i = 0; i < text.size();) {
    size_t start = i;
    if (auto b = static_cast<unsigned char>(text[i]); b >= 0x20 && b <= 0x7E) {
      // Printable ASCII, most of any text: a run of it is copied at once.
      while (i < text.size() && static_cast<unsigned char>(text[i]) >= 0x20 &&
             static_cast<unsigned char>(text[i]) <= 0x7E) {
        ++i;
      }
      if (out != nullptr) out->append(text.substr(start, i - start));
      column += i - start;
      continue;
    }
    char32_t c = decodeUTF8(text, i);
    if (c == 0xFFFD && i - start == 1) {
      if (out != nullptr) appendUTF8(*out, c);
    } else if (!allowedInYAML(c)) {
      return failf("yaml: line {}, column {}: character U+{:04X} is not allowed", line, column,
                   unsigned(c));
    } else if (out != nullptr) {
      out->append(text.substr(start, i - start));
    }
    if (c == '\n') {
      ++line, column = 1;
    } else {
      ++column;
    }
  }
  return {};
}

Result<std::string> checkedText(std::string_view text) {
  std::string out;
  if (auto ok = checkText(text, &out); !ok) return fail(ok.error());
  return out;
}

struct DocumentDeleter {
  fy_parser* parser;
  void operator()(fy_document* d) const { fy_parse_document_destroy(parser, d); }
};

}  // namespace

Result<FyParser> openParser(std::string_view text) {
  // Errors are collected on the diag object instead of going to stderr; the
  // first one, with its position, becomes the error text.
  fy_diag_cfg dcfg;
  fy_diag_cfg_default(&dcfg);
  dcfg.fp = nullptr;
  dcfg.output_fn = [](fy_diag*, void*, const char*, size_t) {};
  dcfg.colorize = false;
  FyParser p;
  p.diag.reset(fy_diag_create(&dcfg));
  if (!p.diag) return failf("yaml: cannot set up the parser");
  fy_diag_set_collect_errors(p.diag.get(), true);
  fy_parse_cfg cfg{};
  cfg.flags = FYPCF_QUIET;
  cfg.diag = p.diag.get();
  p.parser.reset(fy_parser_create(&cfg));
  if (!p.parser) return failf("yaml: cannot set up the parser");
  if (fy_parser_set_string(p.parser.get(), text.data(), text.size()) != 0)
    return failf("yaml: cannot read the text");
  return p;
}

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

Result<json> parseYAML(std::string_view text) {
  auto checked = checkedText(text);
  if (!checked) return fail(checked.error());
  auto opened = openParser(*checked);
  if (!opened) return fail(opened.error());
  fy_diag* diag = opened->diag.get();
  fy_parser* parser = opened->parser.get();
  auto error = [&]() {
    void* iter = nullptr;
    if (fy_diag_error* e = fy_diag_errors_iterate(diag, &iter); e != nullptr && e->msg) {
      return failf("yaml: line {}, column {}: {}", e->line, e->column, e->msg);
    }
    return failf("yaml: malformed document");
  };
  fy_document* doc = fy_parse_load_document(parser);
  if (doc == nullptr) {
    if (fy_parser_get_stream_error(parser)) return error();
    return json(nullptr);  // no document at all: empty or only comments
  }
  std::unique_ptr<fy_document, DocumentDeleter> owned(doc, DocumentDeleter{parser});
  AliasCounter aliases;
  aliases.visit(fy_document_root(doc));
  if (aliases.overLimit()) {
    return failf("yaml: aliases stand for more than {} values", kMaxAliasedValues);
  }
  if (fy_document_resolve(doc) != 0) return error();
  auto result = toJSON(fy_document_root(doc), *checked);
  owned.reset();
  if (fy_parser_get_stream_error(parser)) return error();
  return result;
}

namespace {

// Values nested deeper than this are refused: decoding recurses once per level,
// and aliases of nested nodes inside nested nodes could otherwise go deeper
// than the text itself does.
constexpr size_t kMaxValueDepth = 1000;

bool isStringTag(std::string_view tag) {
  return tag == "!!str" || tag == "tag:yaml.org,2002:str" || tag == "!<tag:yaml.org,2002:str>";
}

// A merge key: "<<" written plain and without a tag.
bool isMergeKey(const Node& key) {
  return key.kind() == Kind::scalar && key.style() == ScalarStyle::plain && key.tag().empty() &&
         key.value() == "<<";
}

// The tree into plain values in one pass: every node is decoded once, and an
// alias copies the value its anchored node already gave (the anchor always
// comes first). Mapping keys are looked up in the value's own ordered map, so
// the whole pass stays linear in the text plus what the aliases stand for.
class TreeDecoder {
 public:
  Result<json> decode(const Node& n, size_t depth) {
    if (depth > kMaxValueDepth) return failf("yaml: nested deeper than {} levels", kMaxValueDepth);
    const uint64_t before = values_;
    ++values_;
    Result<json> v = json(nullptr);
    switch (n.kind()) {
      case Kind::alias:
        return alias(n);
      case Kind::scalar:
        v = scalar(n);
        break;
      case Kind::sequence:
        v = sequence(n, depth);
        break;
      case Kind::mapping:
        v = mapping(n, depth);
        break;
    }
    if (v && !n.anchor().empty()) anchored_[&n] = Anchored{*v, values_ - before};
    return v;
  }

 private:
  struct Anchored {
    json value;
    uint64_t size;  // the values it stands for, its own aliases expanded
  };

  Result<json> alias(const Node& n) {
    auto it = anchored_.find(n.target());
    if (it == anchored_.end()) {
      // Only an alias inside the very node its anchor names gets here.
      return failf("yaml: the alias *{} stands for a node that holds it", n.value());
    }
    values_ += it->second.size - 1;
    aliased_ += it->second.size;
    if (aliased_ > kMaxAliasedValues) {
      return failf("yaml: aliases stand for more than {} values", kMaxAliasedValues);
    }
    return it->second.value;
  }

  static json scalar(const Node& n) {
    std::string text = validUTF8(n.value());
    if (n.style() != ScalarStyle::plain || isStringTag(n.tag())) return json(std::move(text));
    return plainScalar(text);
  }

  Result<json> sequence(const Node& n, size_t depth) {
    json arr = json::array();
    for (const Entry& e : n.entries()) {
      auto v = decode(*e.value, depth + 1);
      if (!v) return v;
      arr.push_back(std::move(*v));
    }
    return arr;
  }

  // Keys written in the mapping win over merged ones, and of the merged
  // mappings the earlier ones win; a key written twice is refused.
  Result<json> mapping(const Node& n, size_t depth) {
    json obj = json::object();
    std::vector<json> merged;
    bool sawMerge = false;
    for (const Entry& e : n.entries()) {
      const Node* key = e.key.get();
      if (key != nullptr && key->kind() == Kind::alias) {
        // The key's own value is what the alias names; decoding it only counts it.
        auto k = decode(*key, depth + 1);
        if (!k) return k;
        key = key->target();
      }
      if (key == nullptr || key->kind() != Kind::scalar) {
        return failf("yaml: mapping keys must be scalars");
      }
      auto v = decode(*e.value, depth + 1);
      if (!v) return v;
      if (isMergeKey(*key) && e.key->kind() != Kind::alias) {
        if (sawMerge) return failf("yaml: duplicate key {}", quote("<<"));
        sawMerge = true;
        if (v->is_object()) {
          merged.push_back(std::move(*v));
          continue;
        }
        bool mappings = v->is_array();
        for (const auto& item : *v) mappings = mappings && item.is_object();
        if (!mappings) return failf("yaml: a merge key takes a mapping or a list of mappings");
        for (auto& item : *v) merged.push_back(std::move(item));
        continue;
      }
      std::string k = validUTF8(key->value());
      if (obj.contains(k)) return failf("yaml: duplicate key {}", quote(k));
      obj[std::move(k)] = std::move(*v);
    }
    for (json& m : merged) {
      for (auto it = m.begin(); it != m.end(); ++it) {
        if (!obj.contains(it.key())) obj[it.key()] = std::move(it.value());
      }
    }
    return obj;
  }

  std::unordered_map<const Node*, Anchored> anchored_;
  uint64_t values_ = 0;
  uint64_t aliased_ = 0;
};

}  // namespace

Result<> allowedCharacters(std::string_view text) {
  return checkText(text, nullptr);
}

Result<json> plainValue(const Document& doc) {
  if (doc.root() == nullptr) return json(nullptr);
  TreeDecoder decoder;
  return decoder.decode(*doc.root(), 0);
}

}  // namespace vx::yaml
