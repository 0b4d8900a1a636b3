// YAML text into the editable tree. libfyaml supplies the events and the
// source position of every token; comments and blank lines are taken from the
// text between tokens, as written, and hung on the pair or item they belong to.
#include <libfyaml.h>

#include <algorithm>
#include <map>
#include <memory>

#include "base/text.h"
#include "yaml/document.h"
#include "yaml/fyaml.h"
#include "yaml/values.h"

namespace vx::yaml {

namespace {

// Deeper nesting is refused: the writer recurses once per level.
constexpr size_t kMaxDepth = 1000;

bool isBlank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

bool isCommentLine(std::string_view line) {
  size_t i = line.find_first_not_of(" \t");
  return i != std::string_view::npos && line[i] == '#';
}

// Where a comment starts in text that holds no scalars: the first "#" at the
// start or after white space.
size_t commentStart(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '#' && (i == 0 || s[i - 1] == ' ' || s[i - 1] == '\t')) return i;
  }
  return std::string_view::npos;
}

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

class Parser {
 public:
  explicit Parser(std::string_view src) : src_(src) {}

  // Set when the parse failed on what follows the first document.
  bool beyondFirst = false;

  Result<> run(Document& doc) {
    auto opened = openParser(src_);
    if (!opened) return fail(opened.error());
    fy_parser* parser = opened->parser.get();
    fy_diag* diag = opened->diag.get();
    doc_ = &doc;
    bool started = false;
    bool ended = false;
    while (true) {
      fy_event* ev = fy_parser_parse(parser);
      if (ev == nullptr) break;
      auto freeEvent = [&](fy_event* e) { fy_parser_event_free(parser, e); };
      std::unique_ptr<fy_event, decltype(freeEvent)> owned(ev, freeEvent);
      Result<> ok;
      switch (ev->type) {
        case FYET_DOCUMENT_START:
          if (started) {
            beyondFirst = true;
            return failf("yaml: the text holds more than one document; only one is read");
          }
          started = true;
          break;
        case FYET_DOCUMENT_END:
          finish();
          ended = true;
          break;
        case FYET_SCALAR:
          ok = scalar(ev->scalar.anchor, ev->scalar.tag, ev->scalar.value);
          break;
        case FYET_ALIAS:
          ok = alias(ev->alias.anchor);
          break;
        case FYET_MAPPING_START:
          ok = collection(Kind::mapping, ev->mapping_start.anchor, ev->mapping_start.tag,
                          ev->mapping_start.mapping_start);
          break;
        case FYET_SEQUENCE_START:
          ok = collection(Kind::sequence, ev->sequence_start.anchor, ev->sequence_start.tag,
                          ev->sequence_start.sequence_start);
          break;
        case FYET_MAPPING_END:
          end(ev->mapping_end.mapping_end);
          break;
        case FYET_SEQUENCE_END:
          end(ev->sequence_end.sequence_end);
          break;
        default:
          break;
      }
      if (!ok) return ok;
    }
    if (fy_parser_get_stream_error(parser)) {
      beyondFirst = ended;
      void* iter = nullptr;
      if (fy_diag_error* e = fy_diag_errors_iterate(diag, &iter); e != nullptr && e->msg) {
        return failf("yaml: line {}, column {}: {}", e->line, e->column, e->msg);
      }
      return failf("yaml: malformed document");
    }
    if (!ended) finish();
    return {};
  }

 private:
  struct Frame {
    Node* node;
    bool wantKey = true;
    bool flow = false;
    size_t start = 0;  // the flow collection's opening bracket
    int column = 0;    // a block sequence's "-"
  };

  static size_t startOf(fy_token* t) { return fy_token_start_mark(t)->input_pos; }
  static size_t endOf(fy_token* t) { return fy_token_end_mark(t)->input_pos; }
  static int columnOf(fy_token* t) { return fy_token_start_mark(t)->column; }

  bool inFlow() const { return !frames_.empty() && frames_.back().flow; }
  bool atLineStart(size_t p) const { return p == 0 || src_[p - 1] == '\n'; }

  Entry* owner() {
    if (ownerNode_ == nullptr) return ownerTop_ ? &doc_->top_ : nullptr;
    return &ownerNode_->entries_[ownerIndex_];
  }

  // The text from the end of the last token to `to`: a comment on the rest of
  // the last token's line ends that line's pair or item; whole blank and
  // comment lines wait for the next pair or item.
  void gap(size_t to) {
    if (to <= pos_) return;
    std::string_view g = src_.substr(pos_, to - pos_);
    size_t i = 0;
    if (!atLineStart(pos_)) {
      size_t nl = g.find('\n');
      std::string_view seg = g.substr(0, nl);
      if (size_t h = commentStart(seg); h != std::string_view::npos) {
        size_t ws = h;
        while (ws > 0 && (seg[ws - 1] == ' ' || seg[ws - 1] == '\t')) --ws;
        Entry* e = owner();
        if (e != nullptr && e->lineComment.empty()) {
          e->lineComment = std::string(trimRight(seg.substr(ws)));
        } else {
          pending_.push_back(std::string(trimRight(seg.substr(h))));
        }
      }
      if (nl == std::string_view::npos) {
        pos_ = to;
        return;
      }
      i = nl + 1;
    }
    for (size_t nl; (nl = g.find('\n', i)) != std::string_view::npos; i = nl + 1) {
      std::string_view line = g.substr(i, nl - i);
      if (isBlank(line) || isCommentLine(line)) {
        pending_.push_back(std::string(line));
      } else if (size_t h = commentStart(line); h != std::string_view::npos) {
        size_t indent = line.find_first_not_of(" \t");
        size_t ws = h;
        while (ws > indent && (line[ws - 1] == ' ' || line[ws - 1] == '\t')) --ws;
        if (line.substr(indent, ws - indent) == "-") {
          // "- # note" above the item's content: the note ends the item's "-"
          // line. An earlier one here belonged to an empty item and keeps a
          // line of its own.
          if (!itemComment_.empty()) {
            pending_.push_back(
                std::string(line.substr(0, indent)) +
                std::string(trimRight(itemComment_.substr(itemComment_.find_first_not_of(" \t")))));
          }
          itemComment_ = std::string(trimRight(line.substr(ws)));
          continue;
        }
        // Other indicators are written anew; their comment gets a line of its own.
        pending_.push_back(std::string(line.substr(0, indent)) +
                           std::string(trimRight(line.substr(h))));
      }
    }
    pos_ = to;
  }

  // Before the top node: directives, "---" and a header block separated by a
  // blank line stay with the document; comment lines right above the first
  // key belong to that key.
  void head(size_t start, bool blockCollection) {
    size_t lineStart = start == 0 ? 0 : src_.rfind('\n', start - 1);
    lineStart = lineStart == std::string_view::npos || start == 0 ? 0 : lineStart + 1;
    std::string_view before = src_.substr(0, lineStart);
    std::vector<std::string_view> lines;
    for (size_t i = 0, nl; (nl = before.find('\n', i)) != std::string_view::npos; i = nl + 1) {
      lines.push_back(before.substr(i, nl - i));
    }
    size_t keep = lines.size();
    while (keep > 0 && isCommentLine(lines[keep - 1])) --keep;
    for (size_t i = 0; i < keep; ++i) {
      doc_->head_ += lines[i];
      doc_->head_ += '\n';
    }
    for (size_t i = keep; i < lines.size(); ++i) pending_.push_back(std::string(lines[i]));
    pos_ = lineStart;
    // A top scalar or flow collection on the "---" line: the marker stays in front of it.
    if (std::string_view prefix = src_.substr(lineStart, start - lineStart);
        !blockCollection && prefix.find("---") != std::string_view::npos) {
      for (const std::string& line : pending_) doc_->head_ += line + "\n";
      pending_.clear();
      doc_->head_ += prefix;
      pos_ = start;
    }
    if (!blockCollection) doc_->top_.above = std::move(pending_), pending_.clear();
  }

  // Hangs a new node into the tree at `start` and returns it.
  Result<Node*> place(size_t start, int column, bool blockCollection) {
    if (frames_.size() >= kMaxDepth) return failf("yaml: nested deeper than {} levels", kMaxDepth);
    if (!placedTop_) {
      if (start != std::string_view::npos) head(start, blockCollection);
    } else if (!inFlow() && start != std::string_view::npos) {
      if (frames_.back().node->kind_ == Kind::sequence) itemDash_ = nextDash();
      gap(start);
    } else if (!inFlow() && frames_.back().node->kind_ == Kind::sequence) {
      // An empty item has no token: it starts at its "-", and a comment after
      // the "-" ends its line.
      if (size_t dash = nextDash(); dash != std::string_view::npos) {
        gap(dash);
        pos_ = dash + 1;
        itemDash_ = dash;
      }
    }
    auto node = std::unique_ptr<Node>(new Node());
    Node* raw = node.get();
    raw->parsed_ = true;
    raw->start_ = start;
    bool flow = inFlow();
    if (!placedTop_) {
      placedTop_ = true;
      doc_->top_.value = std::move(node);
      // A top scalar keeps its indentation (" ... x" is not a document end).
      doc_->top_.column = blockCollection ? 0 : std::max(column, 0);
      ownerTop_ = true;
      ownerNode_ = nullptr;
      return raw;
    }
    Frame& f = frames_.back();
    Node* parent = f.node;
    if (parent->kind_ == Kind::mapping && !f.wantKey) {
      parent->entries_.back().value = std::move(node);
      f.wantKey = true;
      return raw;
    }
    Entry e;
    if (!flow) {
      e.above = std::move(pending_);
      pending_.clear();
      // An item starts at its "-", a pair at its key.
      e.column = parent->kind_ == Kind::sequence ? f.column : column;
      if (parent->kind_ == Kind::sequence) e.lineComment = std::move(itemComment_);
      itemComment_.clear();
    }
    e.start = entryStart(parent->kind_ == Kind::sequence && !flow, start);
    itemDash_ = std::string_view::npos;
    if (parent->kind_ == Kind::mapping) {
      e.key = std::move(node);
      f.wantKey = false;
    } else {
      e.value = std::move(node);
    }
    parent->entries_.push_back(std::move(e));
    if (!flow) {
      ownerNode_ = parent;
      ownerIndex_ = parent->entries_.size() - 1;
    }
    return raw;
  }

  // Where an entry starts: a block item at its "-", an explicit key at its "?".
  size_t entryStart(bool blockItem, size_t start) const {
    if (blockItem) return itemDash_;
    if (start == std::string_view::npos) return start;
    size_t i = start;
    while (i > 0 && (src_[i - 1] == ' ' || src_[i - 1] == '\t')) --i;
    if (i > 0 && src_[i - 1] == '?' && (i == 1 || src_[i - 2] == ' ' || src_[i - 2] == '\n')) {
      return i - 1;
    }
    return start;
  }

  // Where an empty value sits: right after the ":" of its key or the "-" of its item.
  size_t emptyValueAt(const Node& parent) const {
    if (parent.kind_ == Kind::sequence) {
      const Entry& e = parent.entries_.back();
      return e.start == std::string_view::npos ? e.start : e.start + 1;
    }
    const Node* key = parent.entries_.back().key.get();
    if (key == nullptr || key->end_ == std::string_view::npos) return std::string_view::npos;
    for (size_t i = key->end_; i < src_.size(); ++i) {
      char c = src_[i];
      if (c == ':') return i + 1;
      if (c == '#') {
        i = src_.find('\n', i);
        if (i == std::string_view::npos) break;
      } else if (c != ' ' && c != '\t' && c != '\n') {
        break;
      }
    }
    return std::string_view::npos;
  }

  size_t lineAt(size_t p) const {
    return size_t(std::count(src_.begin(), src_.begin() + std::min(p, src_.size()), '\n')) + 1;
  }
  size_t columnAt(size_t p) const {
    size_t nl = p == 0 ? std::string_view::npos : src_.rfind('\n', p - 1);
    return p - (nl == std::string_view::npos ? 0 : nl + 1) + 1;
  }

  size_t nextDash() const {
    for (size_t i = pos_; i < src_.size(); ++i) {
      char c = src_[i];
      if (c == '#') {
        i = src_.find('\n', i);
        if (i == std::string_view::npos) return i;
      } else if (c == '-') {
        return i;
      } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
        return std::string_view::npos;
      }
    }
    return std::string_view::npos;
  }

  // Anchor and tag: their text is consumed in source order.
  void properties(Node* n, fy_token* anchor, fy_token* tag) {
    fy_token* toks[2] = {anchor, tag};
    if (anchor && tag && startOf(tag) < startOf(anchor)) std::swap(toks[0], toks[1]);
    for (fy_token* t : toks) {
      if (t == nullptr) continue;
      if (!inFlow()) gap(startOf(t) - (t == anchor ? 1 : 0));
      if (t == anchor) {
        size_t len = 0;
        const char* text = fy_token_get_text(t, &len);
        n->extra().anchor.assign(text ? text : "", len);
        anchors_[n->extra_->anchor] = n;
      } else {
        n->extra().tag = std::string(src_.substr(startOf(t), endOf(t) - startOf(t)));
      }
      pos_ = std::max(pos_, endOf(t));
    }
  }

  static size_t earliest(std::initializer_list<size_t> ps) {
    size_t m = std::string_view::npos;
    for (size_t p : ps) m = std::min(m, p);
    return m;
  }

  size_t anchorStart(fy_token* anchor) const {
    if (anchor == nullptr) return std::string_view::npos;
    size_t s = startOf(anchor);
    return s > 0 && src_[s - 1] == '&' ? s - 1 : s;
  }

  static ScalarStyle styleOf(fy_token* value) {
    if (value == nullptr) return ScalarStyle::plain;
    switch (fy_token_scalar_style(value)) {
      case FYSS_SINGLE_QUOTED:
        return ScalarStyle::singleQuoted;
      case FYSS_DOUBLE_QUOTED:
        return ScalarStyle::doubleQuoted;
      case FYSS_LITERAL:
        return ScalarStyle::literal;
      case FYSS_FOLDED:
        return ScalarStyle::folded;
      default:
        return ScalarStyle::plain;
    }
  }

  // Where a block scalar's "|" or ">" header stands: after the node's
  // properties and before its body, outside a comment. npos when not found.
  size_t blockHeader(fy_token* anchor, fy_token* tag, size_t tokStart) const {
    size_t propsEnd = std::max({pos_, anchor ? endOf(anchor) : 0, tag ? endOf(tag) : 0});
    if (tokStart == std::string_view::npos || tokStart <= propsEnd) return std::string_view::npos;
    std::string_view g = src_.substr(propsEnd, tokStart - propsEnd);
    size_t c = commentStart(g);
    size_t h = g.substr(0, c).find_first_of("|>");
    return h == std::string_view::npos ? h : propsEnd + h;
  }

  // A scalar's value from its token [tokStart, tokEnd).
  std::string scalarValue(fy_token* value, ScalarStyle style, size_t tokStart,
                          size_t tokEnd) const {
    if (style == ScalarStyle::singleQuoted && tokEnd <= src_.size()) {
      // libfyaml 0.7.12 leaks the buffer it decodes a single-quoted scalar
      // with '' escapes into, so these are decoded from the source here.
      return singleQuotedValue(src_.substr(tokStart, tokEnd - tokStart));
    }
    // A plain or double-quoted scalar on one line without escapes reads as
    // written; libfyaml's own text of it would be built in a new buffer.
    std::string_view raw;
    if (tokStart <= tokEnd && tokEnd <= src_.size()) raw = src_.substr(tokStart, tokEnd - tokStart);
    bool direct = raw.size() == tokEnd - tokStart && raw.find('\n') == std::string_view::npos &&
                  (style == ScalarStyle::plain || (style == ScalarStyle::doubleQuoted &&
                                                   raw.find('\\') == std::string_view::npos));
    if (direct) return std::string(raw);
    size_t len = 0;
    const char* text = fy_token_get_text(value, &len);
    return std::string(text ? text : "", len);
  }

  // The source of a scalar without a value: nothing to write, placed after
  // its properties, where an empty value goes, or nowhere.
  void emptyScalarSource(Node* n, bool hasProperties) {
    n->hasSource_ = true;
    if (hasProperties) {
      n->end_ = pos_;
    } else if (!frames_.empty() && !inFlow()) {
      n->start_ = n->end_ = emptyValueAt(*frames_.back().node);
    } else {
      n->start_ = std::string_view::npos;
    }
  }

  // The source of a block scalar: its header line (with the comment after it
  // hung on the node) and its body.
  void blockScalarSource(Node* n, size_t header, size_t tokStart, size_t tokEnd) {
    if (header == std::string_view::npos) return;  // written anew
    if (!inFlow()) gap(header);
    size_t nl = src_.find('\n', header);
    std::string_view line = src_.substr(header, std::min(nl, tokStart) - header);
    size_t c = commentStart(line);
    n->extra().source = std::string(trimRight(line.substr(0, c)));
    if (c != std::string_view::npos) {
      pos_ = header + n->extra_->source.size();
      gap(header + line.size());
    }
    // The body ends with its last line that is not blank; the blank lines
    // after it are kept as blank lines above what follows.
    size_t k = tokEnd;
    while (k > tokStart && (src_[k - 1] == ' ' || src_[k - 1] == '\n' || src_[k - 1] == '\r')) {
      --k;
    }
    size_t bodyEnd = k == tokStart ? tokStart : std::min(src_.find('\n', k), tokEnd);
    if (bodyEnd == std::string_view::npos) bodyEnd = tokEnd;
    n->extra().blockBody = std::string(src_.substr(tokStart, bodyEnd - tokStart));
    n->hasSource_ = true;
    pos_ = std::max(tokStart, bodyEnd);
    if (k == tokStart) pos_ = tokStart;
  }

  // The source of a plain or quoted scalar, quotes included: kept apart only
  // when it is not the value as written.
  void inlineScalarSource(Node* n, ScalarStyle style, size_t tokStart, size_t tokEnd,
                          size_t quoted) {
    size_t s = tokStart - quoted, e = tokEnd + quoted;
    n->end_ = e;
    if (e <= src_.size() && s <= e) {
      n->sourceIsValue_ = style == ScalarStyle::plain && n->value_ == src_.substr(s, e - s);
      if (!n->sourceIsValue_) n->extra().source = std::string(src_.substr(s, e - s));
      n->hasSource_ = true;
    }
    if (!inFlow()) gap(s);
    pos_ = std::max(pos_, e);
  }

  Result<> scalar(fy_token* anchor, fy_token* tag, fy_token* value) {
    ScalarStyle style = styleOf(value);
    bool block = style == ScalarStyle::literal || style == ScalarStyle::folded;
    size_t tokStart = value ? startOf(value) : std::string_view::npos;
    size_t tokEnd = value ? endOf(value) : std::string_view::npos;
    size_t header = block ? blockHeader(anchor, tag, tokStart) : std::string_view::npos;
    size_t quoted = style == ScalarStyle::singleQuoted || style == ScalarStyle::doubleQuoted;
    size_t start =
        earliest({anchorStart(anchor), tag ? startOf(tag) : std::string_view::npos,
                  block ? header : (value ? tokStart - quoted : std::string_view::npos)});
    if (value == nullptr && anchor == nullptr && tag == nullptr && !frames_.empty() &&
        frames_.back().node->kind_ == Kind::mapping && frames_.back().wantKey) {
      return failf("yaml: line {}, column {}: an empty mapping key is not supported", lineAt(pos_),
                   columnAt(pos_));
    }
    int column = value ? columnOf(value) - int(quoted) : -1;
    if (anchor) column = fy_token_start_mark(anchor)->column - 1;
    if (tag) column = column < 0 ? columnOf(tag) : std::min(column, columnOf(tag));
    auto placed = place(start, column, false);
    if (!placed) return fail(placed.error());
    Node* n = *placed;
    n->kind_ = Kind::scalar;
    n->style_ = style;
    if (value != nullptr) n->value_ = scalarValue(value, style, tokStart, tokEnd);
    properties(n, anchor, tag);
    if (value == nullptr) {
      emptyScalarSource(n, anchor != nullptr || tag != nullptr);
      return {};
    }
    n->end_ = tokEnd;
    if (block) {
      blockScalarSource(n, header, tokStart, tokEnd);
    } else {
      inlineScalarSource(n, style, tokStart, tokEnd, quoted);
    }
    return {};
  }

  Result<> alias(fy_token* anchor) {
    size_t len = 0;
    const char* text = fy_token_get_text(anchor, &len);
    std::string name(text ? text : "", len);
    auto anchored = anchors_.find(name);
    if (anchored == anchors_.end()) {
      const fy_mark* m = fy_token_start_mark(anchor);
      return failf("yaml: line {}, column {}: no anchor \"{}\" before this alias", m->line + 1,
                   m->column, name);
    }
    size_t s = startOf(anchor);
    if (s > 0 && src_[s - 1] == '*') --s;
    auto placed = place(s, fy_token_start_mark(anchor)->column, false);
    if (!placed) return fail(placed.error());
    Node* n = *placed;
    n->kind_ = Kind::alias;
    n->value_ = std::move(name);
    n->target_ = anchored->second;
    n->hasSource_ = true;
    n->end_ = endOf(anchor);
    pos_ = std::max(pos_, endOf(anchor));
    return {};
  }

  Result<> collection(Kind kind, fy_token* anchor, fy_token* tag, fy_token* tok) {
    fy_token_type type = fy_token_get_type(tok);
    bool flow = type == FYTT_FLOW_MAPPING_START || type == FYTT_FLOW_SEQUENCE_START;
    size_t start =
        earliest({anchorStart(anchor), tag ? startOf(tag) : std::string_view::npos, startOf(tok)});
    // A block sequence under a key may line its "-" up with the key.
    if (!flow && !frames_.empty() && frames_.back().node->kind_ == Kind::mapping &&
        frames_.back().wantKey) {
      const fy_mark* m = fy_token_start_mark(tok);
      return failf("yaml: line {}, column {}: a block collection as a mapping key is not supported",
                   m->line + 1, m->column + 1);
    }
    int indentless = -1;
    if (!flow && kind == Kind::sequence && !frames_.empty() && !inFlow()) {
      const Frame& f = frames_.back();
      if (f.node->kind_ == Kind::mapping && !f.wantKey) {
        indentless = f.node->entries_.back().column == columnOf(tok) ? 1 : 0;
        if (!sawSequence_) doc_->indentless_ = indentless == 1;
        sawSequence_ = true;
      }
    }
    auto placed = place(start, columnOf(tok), !flow);
    if (!placed) return fail(placed.error());
    Node* n = *placed;
    n->kind_ = kind;
    n->flow_ = flow;
    n->indentless_ = indentless;
    properties(n, anchor, tag);
    if (!flow && !inFlow()) {
      gap(startOf(tok));
    }
    frames_.push_back(Frame{n, true, flow, startOf(tok), columnOf(tok)});
    return {};
  }

  void end(fy_token* tok) {
    if (frames_.empty()) return;
    Frame f = frames_.back();
    frames_.pop_back();
    if (!f.flow) {
      for (const Entry& e : f.node->entries_) {
        for (const Node* c : {e.key.get(), e.value.get()}) {
          if (c != nullptr && c->end_ != std::string_view::npos) {
            f.node->end_ =
                f.node->end_ == std::string_view::npos ? c->end_ : std::max(f.node->end_, c->end_);
          }
        }
      }
    }
    if (f.flow && tok != nullptr) {
      size_t e = endOf(tok);
      f.node->extra().source = std::string(src_.substr(f.start, e - f.start));
      f.node->hasSource_ = true;
      f.node->end_ = e;
      if (!inFlow()) pos_ = std::max(pos_, e);
    }
  }

  // After the top node: a comment on its last line, then everything else as written.
  void finish() {
    if (finished_) return;
    finished_ = true;
    if (!placedTop_) {
      doc_->foot_ = std::string(src_);
      return;
    }
    std::string_view rest = src_.substr(std::min(pos_, src_.size()));
    if (!atLineStart(pos_)) {
      size_t nl = rest.find('\n');
      gap(nl == std::string_view::npos ? src_.size() : pos_ + nl);
      rest = nl == std::string_view::npos ? std::string_view() : src_.substr(pos_ + 1);
    }
    for (const std::string& line : pending_) doc_->foot_ += line + "\n";
    pending_.clear();
    // Blank and comment lines and a "..." end marker; what else is left are
    // the indicators of empty values ("- " of a last item that is null), which
    // the writer puts back itself.
    for (size_t i = 0; i < rest.size();) {
      size_t nl = rest.find('\n', i);
      std::string_view line = rest.substr(i, nl == std::string_view::npos ? nl : nl - i);
      if (isBlank(line) || isCommentLine(line) || line.starts_with("...")) {
        doc_->foot_ += line;
        if (nl != std::string_view::npos) doc_->foot_ += '\n';
      }
      if (nl == std::string_view::npos) break;
      i = nl + 1;
    }
  }

  std::string_view src_;
  Document* doc_ = nullptr;
  size_t pos_ = 0;
  std::vector<Frame> frames_;
  std::vector<std::string> pending_;
  std::string itemComment_;
  size_t itemDash_ = std::string_view::npos;  // the "-" of the block item being placed
  Node* ownerNode_ = nullptr;
  size_t ownerIndex_ = 0;
  bool ownerTop_ = false;
  bool placedTop_ = false;
  bool finished_ = false;
  bool sawSequence_ = false;
  // Each anchor's latest node: an alias stands for the one defined last before it.
  std::map<std::string, Node*, std::less<>> anchors_;
};

Result<Document> Document::parse(std::string_view text, bool* beyondFirst) {
  // libfyaml takes a NUL for the end of the text, and YAML allows none; bytes
  // that are not UTF-8 are refused rather than written back changed.
  for (size_t i = 0, line = 1, lineStart = 0; i < text.size();) {
    size_t at = i;
    // Most text is ASCII: only NULs, carriage returns and line feeds among it
    // need a closer look.
    if (auto b = static_cast<unsigned char>(text[i]); b < 0x80 && b != 0 && b != '\r') {
      ++i;
      if (b == '\n') ++line, lineStart = i;
      continue;
    }
    char32_t c = decodeUTF8(text, i);
    bool malformed = c == 0xFFFD && i - at == 1;
    // A carriage return alone is a line break to YAML but not to the line
    // handling here; no file that tools write has one.
    bool loneCR = c == '\r' && (i == text.size() || text[i] != '\n');
    if (c == 0 || malformed || loneCR) {
      return failf("yaml: line {}, column {}: {}", line, at - lineStart + 1,
                   c == 0      ? "a NUL character"
                   : malformed ? "bytes that are not UTF-8"
                               : "a carriage return without a line feed");
    }
    if (c == '\n') ++line, lineStart = i;
  }
  // CRLF files are read with LF line breaks and written back with CRLF.
  std::string src(text);
  bool crlf = false;
  if (size_t nl = src.find('\n'); nl != std::string::npos && nl > 0 && src[nl - 1] == '\r') {
    crlf = true;
    std::string lf;
    lf.reserve(src.size());
    for (size_t i = 0; i < src.size(); ++i) {
      if (src[i] == '\r' && i + 1 < src.size() && src[i + 1] == '\n') continue;
      lf += src[i];
    }
    src = std::move(lf);
  }
  Document doc;
  doc.crlf_ = crlf;
  doc.src_ = std::move(src);
  Parser parser(doc.src_);
  if (auto ok = parser.run(doc); !ok) {
    if (beyondFirst != nullptr) *beyondFirst = parser.beyondFirst;
    return fail(ok.error());
  }
  return doc;
}

Result<Node*> Document::rootMapping() {
  if (!top_.value || top_.value->isNull()) {
    if (top_.value && top_.value->parsed_) {
      nullTopStart_ = top_.value->start_;
      nullTopEnd_ = top_.value->end_;
      if (nullTopEnd_ != std::string::npos && top_.value->source().size() <= nullTopEnd_) {
        nullTopValue_ = nullTopEnd_ - top_.value->source().size();
      }
    }
    if (!top_.value) {
      // A text of only comments and blank lines: they stay above the new content.
      head_ += foot_;
      foot_.clear();
    }
    top_.value = std::make_unique<Node>(Node::mapping());
    top_.column = 0;
    // A block mapping cannot start on the "---" line a top scalar shared.
    if (!head_.empty() && head_.back() != '\n') {
      while (!head_.empty() && (head_.back() == ' ' || head_.back() == '\t')) head_.pop_back();
      if (!head_.empty()) head_ += '\n';
    }
  }
  if (!top_.value->isMapping()) return failf("yaml: the top of the document is not a mapping");
  return top_.value.get();
}

}  // namespace vx::yaml
