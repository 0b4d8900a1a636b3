// The tree back into text: block style with two-space indentation, source
// text for what was not edited (re-indented when its pair moved), comments and
// blank lines where they were.
#include <fmt/core.h>

#include <algorithm>

#include "base/text.h"
#include "yaml/document.h"
#include "yaml/document_emitter.h"

namespace vx::yaml {

namespace {

// Moves every line after the first (or every line) by `delta` columns.
std::string shift(std::string_view text, int delta, bool first) {
  if (delta == 0) return std::string(text);
  std::string out;
  size_t i = 0;
  // With first false the opening piece stays put, because it continues a line already begun, such
  // as the text after "key: ".
  bool lineStart = first;
  // The loop ends at the break: after a final line break i equals the size, find gives npos and
  // the last piece is empty.
  while (i <= text.size()) {
    size_t nl = text.find('\n', i);
    std::string_view line = text.substr(i, nl == std::string_view::npos ? nl : nl - i);
    // Empty lines get no spaces, so shifting to the right adds no trailing blanks to them.
    if (lineStart && !line.empty()) {
      if (delta > 0) {
        out.append(size_t(delta), ' ');
      } else {
        // Drops no more than the spaces present: with delta -4, a line indented by two loses two.
        // On a line of only spaces the search gives npos, and the second min keeps the cut within
        // the line.
        size_t drop = std::min(line.find_first_not_of(' '), size_t(-delta));
        line.remove_prefix(std::min(drop, line.size()));
      }
    }
    out += line;
    if (nl == std::string_view::npos) break;
    out += '\n';
    i = nl + 1;
    lineStart = true;
  }
  return out;
}

// Characters written escaped: controls, the line and paragraph separators,
// bidirectional controls and the byte order mark.
bool mustEscape(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF ||
         c == 0xFFFE || c == 0xFFFF;
}

}  // namespace

std::string doubleQuoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t c = decodeUTF8(s, i);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (!mustEscape(c)) {
          appendUTF8(out, c);
        } else if (c <= 0xFF) {
          out += fmt::format("\\x{:02X}", unsigned(c));
        } else {
          out += fmt::format("\\u{:04X}", unsigned(c));
        }
    }
  }
  return out + "\"";
}

// Appends to one buffer, out_, by mutual recursion: value() writes what follows an indicator and
// hands block collections to mapping() or sequence(), which call value() for each entry. Every
// value() ends its last line, so the next entry can start with its indentation. The static helpers
// return text and leave out_ alone. Public methods reset out_ first, as an earlier call may have
// moved it away.
class Emitter {
 public:
  explicit Emitter(bool indentless = true) : indentless_(indentless) {}

  // What the writer puts after "key:" or "-" for a new value, from the space
  // or line break that follows the indicator to the value's last line break.
  std::string valueText(const Entry& e, int indent, bool underKey) {
    out_.clear();
    value(e, indent, underKey);
    return std::move(out_);
  }

  // New pairs or items at `indent`, each line ending in a line break.
  std::string entriesText(const Node& parent, size_t from, int indent) {
    out_.clear();
    // Starting at the entry count gives empty text. Comments above the entries are not written
    // here.
    for (size_t i = from; i < parent.entries_.size(); ++i) {
      const Entry& e = parent.entries_[i];
      out_.append(size_t(indent), ' ');
      if (parent.kind_ == Kind::mapping) {
        out_ += inlineText(*e.key, 0) + ":";
        value(e, indent, true);
      } else {
        out_ += '-';
        value(e, indent, false);
      }
    }
    return std::move(out_);
  }

  // A new collection as the top node.
  std::string topText(const Node& n) {
    out_.clear();
    if (n.kind_ == Kind::mapping) {
      mapping(n, 0, false);
    } else {
      sequence(n, 0, false);
    }
    return std::move(out_);
  }

  // Joins the head, the top node and the foot; without a top node the text is just head and foot.
  // The document's own sequence layout replaces the one given to the constructor.
  std::string document(const Document& doc) {
    indentless_ = doc.indentless_;
    out_ = doc.head_;
    if (const Node* root = doc.top_.value.get()) top(doc, *root);
    out_ += doc.foot_;
    if (!doc.crlf_) return std::move(out_);
    std::string crlf;
    // Room for one added carriage return per 16 bytes, so 1600 bytes reserve 1700; shorter lines
    // only make the string grow.
    crlf.reserve(out_.size() + out_.size() / 16);
    for (size_t i = 0; i < out_.size(); ++i) {
      // A line break that already has its carriage return is left as it is, so none is doubled.
      if (out_[i] == '\n' && (i == 0 || out_[i - 1] != '\r')) crlf += '\r';
      crlf += out_[i];
    }
    return crlf;
  }

 private:
  // Needs the header as written, such as "|-", which source() holds while blockBody() holds the
  // lines below. A literal scalar without one is written double-quoted by inlineText.
  static bool blockScalar(const Node& n) {
    return n.kind_ == Kind::scalar && n.hasSource_ &&
           (n.style_ == ScalarStyle::literal || n.style_ == ScalarStyle::folded) &&
           !n.source().empty();
  }
  static bool verbatimFlow(const Node& n) { return n.flow_ && n.hasSource_ && !n.edited(); }
  // An edited "{a: 1}" no longer counts as verbatim and so turns into block style. An empty
  // collection has no block form and goes through inlineText as {} or [].
  static bool blockCollection(const Node& n) {
    return (n.kind_ == Kind::mapping || n.kind_ == Kind::sequence) && !n.entries_.empty() &&
           !verbatimFlow(n);
  }
  // The anchor comes first whatever the source order was: "!!str &a x" is written "&a !!str x".
  static std::string props(const Node& n) {
    std::string p;
    if (!n.anchor().empty()) p = "&" + n.anchor();
    if (!n.tag().empty()) p += (p.empty() ? "" : " ") + n.tag();
    return p;
  }

  // A node on one line (or a multi-line scalar as written).
  static std::string inlineText(const Node& n, int delta) {
    std::string text;
    switch (n.kind_) {
      case Kind::alias:
        return "*" + n.value_;
      case Kind::scalar:
        if (blockScalar(n)) {
          // A block scalar cannot stand in a key or inside flow brackets, so its line breaks
          // become \n escapes.
          text = doubleQuoted(n.value_);
        } else if (n.hasSource_) {
          text = shift(n.source(), delta, false);
        } else {
          text = n.style_ == ScalarStyle::plain ? n.value_ : doubleQuoted(n.value_);
        }
        break;
      case Kind::mapping:
      case Kind::sequence:
        text = verbatimFlow(n) ? shift(n.source(), delta, false) : flowText(n);
        break;
    }
    std::string p = props(n);
    if (p.empty()) return text;
    // A null with an anchor is just "&a"; without properties the result is empty, and value() then
    // leaves out the space.
    return text.empty() ? p : p + " " + text;
  }

  // An edited collection where block style is impossible (a key).
  static std::string flowText(const Node& n) {
    bool map = n.kind_ == Kind::mapping;
    std::string out = map ? "{" : "[";
    for (size_t i = 0; i < n.entries_.size(); ++i) {
      if (i > 0) out += ", ";
      const Entry& e = n.entries_[i];
      if (map) out += inlineText(*e.key, 0) + ": ";
      out += inlineText(*e.value, 0);
    }
    return out + (map ? "}" : "]");
  }

  // A negative column marks an entry with no source position, whose lines go out unshifted.
  // Otherwise only comment lines move: from column 4 to indent 2 they lose two spaces. Blank lines
  // stay as written.
  void above(const std::vector<std::string>& lines, int column, int indent) {
    int delta = column < 0 ? 0 : indent - column;
    for (const std::string& line : lines) {
      size_t i = line.find_first_not_of(" \t");
      out_ += i != std::string::npos && line[i] == '#' ? shift(line, delta, true) : line;
      out_ += '\n';
    }
  }

  // Comments above the pairs and items that start on a "- " line.
  void aboveInline(const Node& v, int indent) {
    // The entry exists because inlineItem accepts only collections that are not empty. For "- - a:
    // 1" the recursion gathers the comments of each nested first entry before the first dash,
    // since nothing can be put in the middle of that line.
    const Entry& first = v.entries_.front();
    above(first.above, first.column, indent);
    if (v.kind_ == Kind::sequence && inlineItem(first)) aboveInline(*first.value, indent + 2);
  }

  // An anchor, a tag or a line comment takes the rest of the "-" line, so the content then has to
  // start on the next one.
  static bool inlineItem(const Entry& e) {
    return blockCollection(*e.value) && props(*e.value).empty() && e.lineComment.empty();
  }

  void top(const Document& doc, const Node& v) {
    const Entry& e = doc.top_;
    above(e.above, 0, 0);
    std::string p = props(v);
    if (blockScalar(v)) {
      out_ += (p.empty() ? "" : p + " ") + v.source() + e.lineComment + "\n";
      if (!v.blockBody().empty()) out_ += v.blockBody() + "\n";
    } else if (blockCollection(v)) {
      if (!p.empty()) out_ += p + e.lineComment + "\n";
      if (v.kind_ == Kind::mapping) {
        mapping(v, 0, false);
      } else {
        sequence(v, 0, false);
      }
    } else {
      std::string text = inlineText(v, 0);
      // An empty top value (a document of only "---") is already in the head or foot.
      if (text.empty() && e.lineComment.empty()) return;
      // When the head ends in "--- " the value continues that line and needs no indentation.
      if (doc.head_.empty() || doc.head_.back() == '\n') out_.append(size_t(e.column), ' ');
      out_ += text + e.lineComment + "\n";
    }
  }

  void mapping(const Node& m, int indent, bool inlineFirst) {
    for (size_t i = 0; i < m.entries_.size(); ++i) {
      const Entry& e = m.entries_[i];
      // With inlineFirst the first pair follows "- " on the same line, and sequence() has already
      // written the comments above it through aboveInline.
      if (!(inlineFirst && i == 0)) {
        above(e.above, e.column, indent);
        out_.append(size_t(indent), ' ');
      }
      const Node& key = *e.key;
      // An edited or block-style key must still fit before the ":", so it is forced into flow
      // style.
      std::string k = blockCollection(key) ? flowText(key) : inlineText(key, 0);
      // A key on more than one line, or longer than YAML allows a simple key
      // to be, is written after "? ".
      if (k.find('\n') != std::string::npos || k.size() > 1000) {
        // The ":" then opens a line of its own at the same indent, as in "? key" followed by ":
        // value".
        out_ += "? " + k + "\n";
        out_.append(size_t(indent), ' ');
      } else {
        out_ += k;
      }
      out_ += ':';
      value(e, indent, true);
    }
  }

  void sequence(const Node& s, int indent, bool inlineFirst) {
    for (size_t i = 0; i < s.entries_.size(); ++i) {
      const Entry& e = s.entries_[i];
      if (!(inlineFirst && i == 0)) {
        above(e.above, e.column, indent);
        // Must come before the dash is written; the nested entries begin two columns further in,
        // right after "- ".
        if (inlineItem(e)) aboveInline(*e.value, indent + 2);
        out_.append(size_t(indent), ' ');
      }
      out_ += '-';
      value(e, indent, false);
    }
  }

  // What follows "key:" or "-".
  void value(const Entry& e, int indent, bool underKey) {
    const Node& v = *e.value;
    // How far the entry moved: read at column 4 and written at 2 gives -2, applied to block bodies
    // and continuation lines so they keep their place relative to the key.
    int delta = e.column < 0 ? 0 : indent - e.column;
    std::string p = props(v);
    if (blockScalar(v)) {
      out_ += " " + (p.empty() ? "" : p + " ") + v.source() + e.lineComment + "\n";
      if (!v.blockBody().empty()) out_ += shift(v.blockBody(), delta, true) + "\n";
      return;
    }
    if (blockCollection(v)) {
      if (!underKey && inlineItem(e)) {
        // The dash and this space take two columns, so indent + 2 lines up later pairs with the
        // first: "- a: 1", then "  b: 2".
        out_ += ' ';
        if (v.kind_ == Kind::mapping) {
          mapping(v, indent + 2, true);
        } else {
          sequence(v, indent + 2, true);
        }
        return;
      }
      if (!p.empty()) out_ += " " + p;
      out_ += e.lineComment + "\n";
      if (v.kind_ == Kind::mapping) {
        mapping(v, indent + 2, false);
      } else {
        // A sequence read under a key remembers its own layout, 1 for lined up and 0 for indented;
        // -1 falls back to the document's.
        bool lined = v.indentless_ < 0 ? indentless_ : v.indentless_ == 1;
        // Only a sequence under a key may stay at the parent's indent. Directly under "-" its
        // dashes would read as further items of the outer sequence.
        sequence(v, underKey && lined ? indent : indent + 2, false);
      }
      return;
    }
    std::string text = inlineText(v, delta);
    // An empty value gives "key:" with no trailing space.
    if (!text.empty()) out_ += " " + text;
    out_ += e.lineComment + "\n";
  }

  std::string out_;
  bool indentless_ = true;
};

std::string Document::emit() const {
  return Emitter().document(*this);
}

// Each call uses a new Emitter, so pieces of text share no buffer; the layout flag is all that
// carries over.
std::string NewText::value(const Entry& e, int indent, bool underKey) const {
  return Emitter(indentless_).valueText(e, indent, underKey);
}

std::string NewText::entries(const Node& parent, size_t from, int indent) const {
  return Emitter(indentless_).entriesText(parent, from, indent);
}

// Expects a collection: anything but a mapping is written as a sequence, so a scalar, having no
// entries, gives empty text.
std::string NewText::top(const Node& n) const {
  return Emitter(indentless_).topText(n);
}

}  // namespace vx::yaml
