// Document::splice: the source text with the edits spliced in, so that
// everything the edits do not reach is copied as it was written.
#include <algorithm>

#include "base/text.h"
#include "yaml/document.h"
#include "yaml/document_emitter.h"

namespace vx::yaml {

namespace {

constexpr size_t kNpos = std::string::npos;

// A flow scalar that is new: double-quoted when plain text would not read
// back as the same string, or would end inside a flow collection.
std::string flowScalar(const Node& n) {
  const std::string& s = n.value();
  if (n.style() == ScalarStyle::plain && s.find_first_of(",[]{}") == std::string::npos) return s;
  return doubleQuoted(s);
}

}  // namespace

// The source with the edits spliced in. Each edit replaces a range of the
// source with text the writer made; everything between edits is copied, with
// the lines of a block collection moved by the columns that put it at
// two-space indentation.
class Splicer {
 public:
  explicit Splicer(const Document& doc) : doc_(doc), src_(doc.src_) {
    for (size_t i = 0; i < src_.size(); ++i) {
      if (src_[i] == '\n') lineStarts_.push_back(i + 1);
    }
    delta_.assign(lineStarts_.size(), 0);
  }

  Result<std::string> run() {
    const Node* root = doc_.top_.value.get();
    if (root != nullptr && emptyFlowFilled(*root)) {
      size_t value =
          root->source().size() <= root->end_ ? root->end_ - root->source().size() : kNpos;
      newTop(*root, root->start_, root->end_, value);
    } else if (root != nullptr && root->parsed_) {
      node(*root, 0, 0, false);
    } else if (root != nullptr) {
      newTop(*root, doc_.nullTopStart_, doc_.nullTopEnd_, doc_.nullTopValue_);
    }
    if (!ok_) return failf("yaml: an edit has no place in the text");
    std::stable_sort(edits_.begin(), edits_.end(),
                     [](const Edit& a, const Edit& b) { return a.from < b.from; });
    std::string out;
    out.reserve(src_.size() + 4096);
    size_t at = 0;
    for (const Edit& e : edits_) {
      if (e.from < at) return failf("yaml: edits overlap");
      copy(out, at, e.from);
      out += e.text;
      at = e.to;
    }
    copy(out, at, src_.size());
    if (!doc_.crlf_) return out;
    std::string crlf;
    crlf.reserve(out.size() + out.size() / 16);
    for (char c : out) {
      if (c == '\n') crlf += '\r';
      crlf += c;
    }
    return crlf;
  }

 private:
  struct Edit {
    size_t from, to;
    std::string text;
  };

  size_t lineOf(size_t p) const {
    return size_t(std::upper_bound(lineStarts_.begin(), lineStarts_.end(), p) -
                  lineStarts_.begin() - 1);
  }
  size_t lineStart(size_t p) const { return lineStarts_[lineOf(p)]; }
  // The line break ending the line of `p`, or the end of the text.
  size_t lineEnd(size_t p) const {
    size_t nl = src_.find('\n', p);
    return nl == kNpos ? src_.size() : nl;
  }
  // The start of the line after the one `p` ends or sits on.
  size_t nextLine(size_t p) const {
    if (p > 0 && p <= src_.size() && src_[p - 1] == '\n') return p;
    size_t e = lineEnd(p);
    return e == src_.size() ? e : e + 1;
  }
  bool blankBefore(size_t p) const {
    for (size_t i = lineStart(p); i < p; ++i) {
      if (src_[i] != ' ' && src_[i] != '\t') return false;
    }
    return true;
  }
  int columnOf(size_t p) const { return int(p - lineStart(p)); }

  // Text inserted at the start of a line: on a line of its own even when the
  // source does not end in a line break.
  std::string atLineStart(size_t p, std::string text) const {
    if (p == src_.size() && !src_.empty() && src_.back() != '\n') return "\n" + text;
    return text;
  }

  void copy(std::string& out, size_t from, size_t to) const {
    if (from >= to) return;
    size_t line = lineOf(from);
    size_t p = from;
    while (p < to) {
      if (p == lineStarts_[line] && delta_[line] != 0) {
        int d = delta_[line];
        size_t e = lineEnd(p);
        if (e > p) {
          if (d > 0) {
            out.append(size_t(d), ' ');
          } else {
            size_t drop = 0;
            while (drop < size_t(-d) && p + drop < e && src_[p + drop] == ' ') ++drop;
            p += drop;
          }
        }
      }
      size_t e = std::min(lineEnd(p) + 1, to);
      out.append(src_.substr(p, e - p));
      p = e;
      ++line;
    }
  }

  void edit(size_t from, size_t to, std::string text) {
    if (from == kNpos || to == kNpos || from > to || to > src_.size()) {
      ok_ = false;
      return;
    }
    edits_.push_back(Edit{from, to, std::move(text)});
  }

  // Where the first entry read from the source starts, removed ones included.
  static size_t firstStart(const Node& n) {
    size_t first = kNpos;
    for (const Entry& e : n.entries_) first = std::min(first, e.start);
    for (const auto& r : n.removed_) first = std::min(first, r.first);
    return first;
  }

  static bool isNew(const Entry& e, bool map) {
    if (map) return e.key && !e.key->parsed_;
    return !e.value->parsed_ && e.valueStart == kNpos;
  }

  static bool emptyFlowFilled(const Node& n) {
    if (!n.parsed_ || !n.flow_ || n.entries_.empty() || !n.removed_.empty()) return false;
    bool map = n.kind_ == Kind::mapping;
    return std::all_of(n.entries_.begin(), n.entries_.end(),
                       [&](const Entry& e) { return isNew(e, map); });
  }

  static bool block(const Node& n) {
    return (n.kind_ == Kind::mapping || n.kind_ == Kind::sequence) && !n.flow_;
  }

  // A node read from the source. `target` is the column a block collection's
  // entries go to; `fromLine` the first line that moves with it.
  void node(const Node& n, int target, size_t fromLine, bool compact) {
    if (n.kind_ != Kind::mapping && n.kind_ != Kind::sequence) return;
    if (n.flow_) {
      flow(n);
      return;
    }
    const size_t first = firstStart(n);
    if (first == kNpos || n.end_ == kNpos) {
      ok_ = ok_ && n.entries_.empty();
      return;
    }
    const int d = target - columnOf(first);
    if (compact && d != delta_[lineOf(first)]) {
      // "- key: v": the pair shares its line with the "-", which moves with
      // the outer list; the space between them makes up the difference.
      size_t ws = first;
      while (ws > lineStart(first) && src_[ws - 1] == ' ') --ws;
      int spaces = int(first - ws) + d - delta_[lineOf(first)];
      if (spaces < 1) {
        ok_ = false;
        return;
      }
      edit(ws, first, std::string(size_t(spaces), ' '));
    }
    for (size_t l = compact ? lineOf(first) + 1 : fromLine; l <= lineOf(n.end_); ++l) delta_[l] = d;

    bool map = n.kind_ == Kind::mapping;
    size_t firstNew = n.entries_.size();
    for (size_t i = 0; i < n.entries_.size(); ++i) {
      const Entry& e = n.entries_[i];
      if (isNew(e, map)) {
        firstNew = std::min(firstNew, i);
        continue;
      }
      if (e.start == kNpos || firstNew < i) ok_ = false;  // new entries go at the end only
      const Node& v = *e.value;
      if (!v.parsed_) {
        replaced(e, e.valueStart, e.valueEnd, target, map);
        continue;
      }
      if (emptyFlowFilled(v)) {
        // An empty "[]" or "{}" that gets content becomes a block collection.
        replaced(e, v.start_, v.end_, target, map);
        continue;
      }
      if (!block(v)) {
        node(v, 0, 0, false);
        continue;
      }
      const size_t vfirst = firstStart(v);
      if (vfirst == kNpos) continue;
      bool sameLine = lineOf(vfirst) == lineOf(e.start);
      int vt = target + 2;
      if (map && v.kind_ == Kind::sequence && columnOf(vfirst) == columnOf(e.start)) vt = target;
      node(v, vt, lineOf(e.start) + 1, sameLine);
    }
    for (const auto& [from, to] : n.removed_) {
      size_t s = blankBefore(from) ? lineStart(from) : from;
      edit(s, nextLine(to), "");
    }
    if (firstNew < n.entries_.size()) {
      size_t at = nextLine(n.end_);
      edit(at, at, atLineStart(at, NewText(doc_.indentless_).entries(n, firstNew, target)));
    }
  }

  // A value that an edit replaced, under a key or "-" of a block collection.
  void replaced(const Entry& e, size_t s, size_t end, int target, bool underKey) {
    if (s == kNpos || end == kNpos) {
      ok_ = false;
      return;
    }
    Entry fresh;
    fresh.value = std::unique_ptr<Node>(const_cast<Node*>(e.value.get()));
    std::string text = NewText(doc_.indentless_).value(fresh, target, underKey);
    (void)fresh.value.release();
    if (!text.empty() && text.back() == '\n') text.pop_back();
    const bool blockValue = !text.empty() && text[0] == '\n';
    const size_t eol = lineEnd(end);
    const std::string_view rest = src_.substr(end, eol - end);
    const bool comment = rest.find('#') != std::string_view::npos;
    if (s == end) {
      // An empty value: what follows the indicator (white space, a comment)
      // stays on its line.
      if (blockValue) {
        edit(s, eol, std::string(rest) + text);
      } else {
        edit(s, s, text);
      }
      return;
    }
    const size_t kept = anchorsEnd(s, end);
    if (blockValue) {
      // A block collection starts below the key's line, which keeps what it
      // held besides the old value: the value's anchors and a comment.
      size_t from = kept;
      while (from > 0 && (src_[from - 1] == ' ' || src_[from - 1] == '\t')) --from;
      if (kept == s && lineStart(s) > 0 && blankBefore(s) && !comment &&
          rest.find_first_not_of(" \t\r") == std::string_view::npos) {
        // The old value had a line of its own below the key: the collection takes it.
        edit(lineStart(s) - 1, eol, text);
        return;
      }
      edit(from, end, "");
      edit(eol, eol, text);
      return;
    }
    // The comment ending a replaced scalar's line spoke of it, and goes with it.
    edit(kept, comment ? eol : end, text.empty() ? text : text.substr(kept > s ? 0 : 1));
  }

  // Where the anchors in front of a replaced value end, so that they stay: an
  // alias of one then reads the new value, which the verification of a merge
  // sees. A tag spoke of the old value and goes with it, anchors and all.
  size_t anchorsEnd(size_t s, size_t end) const {
    size_t kept = s;
    for (size_t i = s; i < end;) {
      if (src_[i] == ' ' || src_[i] == '\t' || src_[i] == '\n') {
        ++i;
        continue;
      }
      if (src_[i] == '!') return s;
      if (src_[i] != '&') break;
      while (i < end && src_[i] != ' ' && src_[i] != '\t' && src_[i] != '\n' && src_[i] != ',') ++i;
      kept = i;
    }
    return kept;
  }

  // A flow collection read from the source: edits inside it stay in flow style.
  void flow(const Node& n) {
    bool map = n.kind_ == Kind::mapping;
    bool anyParsed = false;
    size_t lastEnd = kNpos;
    bool lastValueEmpty = false;
    for (const Entry& e : n.entries_) {
      if (e.start == kNpos) continue;
      anyParsed = true;
      const Node& v = *e.value;
      if (!v.parsed_) {
        // The old value's own text gives way, where it stands (its anchors,
        // and the line breaks and comments before it, stay); an empty one
        // gets the new value after its anchors.
        const size_t kept = anchorsEnd(e.valueStart, e.valueEnd);
        size_t at = kept;
        while (kept > e.valueStart && at < e.valueEnd &&
               (src_[at] == ' ' || src_[at] == '\t' || src_[at] == '\n' || src_[at] == '#')) {
          at = src_[at] == '#' ? lineEnd(at) : at + 1;
        }
        if (at == e.valueEnd && kept > e.valueStart) {
          edit(e.valueEnd, e.valueEnd, " " + flowText(v));
        } else {
          edit(at, e.valueEnd, flowText(v));
        }
      } else {
        node(v, 0, 0, false);
      }
      const size_t valueEnd = v.parsed_ ? v.end_ : e.valueEnd;
      for (size_t end : {valueEnd, e.key ? e.key->end_ : kNpos}) {
        if (end != kNpos && (lastEnd == kNpos || end > lastEnd)) {
          lastEnd = end;
          lastValueEmpty = map && valueEnd == kNpos;
        }
      }
    }
    if (lastValueEmpty) {
      // The last key's value is empty: its ":" still belongs to the entry.
      size_t i = lastEnd;
      while (i < n.end_ && (src_[i] == ' ' || src_[i] == '\t' || src_[i] == '\n')) ++i;
      if (i < n.end_ && src_[i] == ':') lastEnd = i + 1;
    }
    for (const auto& [from, to] : n.removed_) {
      // The entry and the comma after it.
      size_t t = to;
      while (t < src_.size() && (src_[t] == ' ' || src_[t] == '\t')) ++t;
      if (t < src_.size() && src_[t] == ',') ++t;
      while (t < src_.size() && src_[t] == ' ') ++t;
      edit(from, t, "");
    }
    std::string added;
    for (const Entry& e : n.entries_) {
      if (e.start != kNpos) continue;
      if (!added.empty()) added += ", ";
      if (map) added += flowText(*e.key) + ": ";
      added += flowText(*e.value);
    }
    if (added.empty()) return;
    if (!anyParsed || lastEnd == kNpos) {
      // An empty "{}" or "[]" gets its content between its brackets.
      size_t close = n.end_ - 1;
      edit(close, close, added);
      return;
    }
    size_t at = lastEnd;
    bool comma = false;
    for (size_t i = lastEnd; i < n.end_; ++i) {
      char c = src_[i];
      if (c == ',') {
        at = i + 1;
        comma = true;
        break;
      }
      if (c == '#') {
        i = lineEnd(i);
      } else if (c != ' ' && c != '\t' && c != '\n') {
        break;
      }
    }
    // Where the line ends there (in a comment or not) and the closing bracket
    // is on a later line, that line stays as it is: the entries go on a line
    // of their own below it, lined up with the collection's first entry.
    const size_t eol = lineEnd(at);
    const std::string_view rest = src_.substr(at, eol - at);
    // (A "\r" there is the line break of a line that ends in CR LF.)
    const size_t k = rest.find_first_not_of(" \t\r");
    if ((k == std::string_view::npos || rest[k] == '#') && eol + 1 < n.end_) {
      size_t first = kNpos;
      for (const Entry& e : n.entries_) first = std::min(first, e.start);
      int column = columnOf(first) + delta_[lineOf(first)];
      edit(eol + 1, eol + 1,
           std::string(size_t(std::max(column, 1)), ' ') + (comma ? "" : ", ") + added + "\n");
      return;
    }
    edit(at, at, (comma ? " " : ", ") + added);
  }

  std::string flowText(const Node& n) const {
    switch (n.kind_) {
      case Kind::alias:
        return "*" + n.value_;
      case Kind::scalar:
        return n.parsed_ && n.hasSource_ ? n.source() : flowScalar(n);
      case Kind::mapping:
      case Kind::sequence:
        break;
    }
    bool map = n.kind_ == Kind::mapping;
    std::string out = map ? "{" : "[";
    for (size_t i = 0; i < n.entries_.size(); ++i) {
      if (i > 0) out += ", ";
      if (map) out += flowText(*n.entries_[i].key) + ": ";
      out += flowText(*n.entries_[i].value);
    }
    return out + (map ? "}" : "]");
  }

  // A new top node: in place of the null it replaced, or before the
  // document's end marker, or at the end of the text.
  void newTop(const Node& root, size_t s, size_t e, size_t value) {
    if (root.kind_ != Kind::mapping && root.kind_ != Kind::sequence) {
      ok_ = false;
      return;
    }
    std::string text = root.entries_.empty() ? "{}\n" : NewText(doc_.indentless_).top(root);
    if (s != kNpos && e != kNpos && s < e) {
      // What shared the null's line ("---", its anchor and tag, a comment)
      // keeps a line of its own above the mapping.
      size_t from = lineStart(s), eol = lineEnd(e);
      size_t kept = value != kNpos && value >= s && value <= e ? value : s;
      std::string line = std::string(trimRight(src_.substr(from, kept - from)));
      std::string_view rest = src_.substr(e, eol - e);
      if (line.empty()) rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(" \t")));
      line += rest;
      if (line.find_first_not_of(" \t") != std::string::npos) text = line + "\n" + text;
      edit(from, eol == src_.size() ? eol : eol + 1, atLineStart(from, text));
      return;
    }
    // A "..." ends the document; the new content goes before it.
    for (size_t l = 0; l < lineStarts_.size(); ++l) {
      std::string_view line = src_.substr(lineStarts_[l], lineEnd(lineStarts_[l]) - lineStarts_[l]);
      if (line.starts_with("...") && (line.size() == 3 || line[3] == ' ' || line[3] == '\t')) {
        edit(lineStarts_[l], lineStarts_[l], text);
        return;
      }
    }
    edit(src_.size(), src_.size(), atLineStart(src_.size(), text));
  }

  static std::string_view trimRight(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  }

  const Document& doc_;
  std::string_view src_;
  std::vector<size_t> lineStarts_{0};
  std::vector<int> delta_;
  std::vector<Edit> edits_;
  bool ok_ = true;
};

Result<std::string> Document::splice() const {
  return Splicer(*this).run();
}

}  // namespace vx::yaml
