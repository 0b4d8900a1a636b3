// The editing side of the YAML tree: lookups by key and by "name", and the
// changes the kubeconfig merge makes, each marking what it touched as edited.
#include <algorithm>

#include "base/json.h"
#include "yaml/document.h"
#include "yaml/values.h"

namespace vx::yaml {

// Builds nodes from strings and JSON, looks entries up by key or by the scalar under "name", and
// changes them in place. Mappings and sequences share one entry list; an item made here has a
// value and no key. A change sets dirty_ on the collection it touches, and before a parsed value
// is dropped its source range is noted in the entry or in removed_. edited() then reads those
// flags over a whole subtree. Lookups return pointers into the tree, so replacing or removing a
// value ends the life of the nodes under it.
Node::~Node() = default;

// The value is kept raw; only the style is decided here, and escaping waits until the text is
// written.
Node Node::string(std::string_view s) {
  Node n;
  n.value_ = std::string(s);
  n.style_ = plainNeedsQuotes(s) ? ScalarStyle::doubleQuoted : ScalarStyle::plain;
  return n;
}

Node Node::mapping() {
  Node n;
  n.kind_ = Kind::mapping;
  return n;
}

Node Node::sequence() {
  Node n;
  n.kind_ = Kind::sequence;
  return n;
}

struct JsonBuilder {
  template <class J>
  static Node build(const J& v) {
    if (v.is_object()) {
      Node m = Node::mapping();
      // The result can be dropped because m was just made a mapping, the one thing set() checks.
      // Each call searches the earlier keys, so the cost grows with the square of the object's
      // size.
      for (auto it = v.begin(); it != v.end(); ++it) (void)m.set(it.key(), build(it.value()));
      return m;
    }
    if (v.is_array()) {
      Node s = Node::sequence();
      for (const auto& item : v) (void)s.append(build(item));
      return s;
    }
    if (v.is_string()) return Node::string(v.template get_ref<const std::string&>());
    // Numbers, booleans and null are written as JSON writes them, which YAML
    // reads back as the same values.
    Node n;
    // Node::string could choose quotes here, and a quoted 5 would read back as a string.
    n.value_ = v.dump();
    return n;
  }
};

Node Node::fromJSON(const json& value) {
  return JsonBuilder::build(value);
}
Node Node::fromJSON(const ojson& value) {
  return JsonBuilder::build(value);
}

// Quotes or a tag make the same letters something else: "null" in quotes is a string. An alias is
// not null here even when its target is.
bool Node::isNull() const {
  if (kind_ != Kind::scalar || style_ != ScalarStyle::plain || !tag().empty()) return false;
  return value_.empty() || value_ == "~" || value_ == "null" || value_ == "Null" ||
         value_ == "NULL";
}

Result<> Node::mustBe(Kind kind, const char* what) const {
  if (kind_ != kind) return failf("yaml: not a {}", what);
  return {};
}

// Compares values without their quotes, so "a" and a are the same key. With duplicate keys the
// first wins; alias and collection keys are passed over.
int Node::indexOf(std::string_view key) const {
  if (kind_ != Kind::mapping) return -1;
  for (size_t i = 0; i < entries_.size(); ++i) {
    const Node* k = entries_[i].key.get();
    if (k != nullptr && k->kind_ == Kind::scalar && k->value_ == key) return int(i);
  }
  return -1;
}

// A null pointer means there is no such key or this is not a mapping. A key with an empty value
// still gives a node, for which isNull() is true.
const Node* Node::get(std::string_view key) const {
  int i = indexOf(key);
  return i < 0 ? nullptr : entries_[size_t(i)].value.get();
}

Node* Node::get(std::string_view key) {
  int i = indexOf(key);
  return i < 0 ? nullptr : entries_[size_t(i)].value.get();
}

// Duplicate keys are listed as often as they stand, and keys that are not scalars are left out, so
// the count can differ from the number of entries.
std::vector<std::string> Node::keys() const {
  std::vector<std::string> out;
  if (kind_ != Kind::mapping) return out;
  for (const Entry& e : entries_) {
    if (e.key && e.key->kind_ == Kind::scalar) out.push_back(e.key->value_);
  }
  return out;
}

// Moves comments out of old, which is about to be destroyed, into pairs of fresh with the same
// key. It descends through mappings only; items of sequences are not matched.
void keepComments(Node& fresh, Node& old) {
  if (fresh.kind_ != Kind::mapping || old.kind_ != Kind::mapping) return;
  for (Entry& e : fresh.entries_) {
    if (!e.key || e.key->kind_ != Kind::scalar) continue;
    int i = old.indexOf(e.key->value_);
    if (i < 0) continue;
    Entry& was = old.entries_[size_t(i)];
    // A pair that brings its own comment keeps it. The column travels with the lines because the
    // writer shifts them by the new indent minus this column.
    if (e.above.empty() && e.lineComment.empty()) {
      e.above = std::move(was.above);
      e.lineComment = std::move(was.lineComment);
      e.column = was.column;
    }
    keepComments(*e.value, *was.value);
  }
}

Result<> Node::set(std::string_view key, Node value) {
  if (auto ok = mustBe(Kind::mapping, "mapping"); !ok) return ok;
  dirty_ = true;
  int i = indexOf(key);
  if (i >= 0) {
    Entry& e = entries_[size_t(i)];
    keepComments(value, *e.value);
    // Both this and keepComments read the old value, so they must run before the assignment below
    // frees it. The entry itself stays, and with it the key, its position and its comments.
    rememberValue(e);
    e.value = std::make_unique<Node>(std::move(value));
    return {};
  }
  Entry e;
  e.key = std::make_unique<Node>(Node::string(key));
  e.value = std::make_unique<Node>(std::move(value));
  entries_.push_back(std::move(e));
  return {};
}

// Like set(), but drops a line comment that stood beside the old value. In "image: a # pinned" the
// comment goes; in "env: # list" above a block sequence it follows the key and stays.
Result<> Node::replace(std::string_view key, Node value) {
  int i = indexOf(key);
  bool inlineValue = false;
  if (i >= 0) {
    const Node& old = *entries_[size_t(i)].value;
    inlineValue = old.kind_ == Kind::scalar || old.kind_ == Kind::alias || old.flow_ ||
                  (old.entries_.empty() && old.kind_ != Kind::scalar);
  }
  if (auto ok = set(key, std::move(value)); !ok) return ok;
  // The index is still good: set() changes an existing entry in place, and inlineValue is true
  // only if the key was found.
  if (inlineValue) entries_[size_t(i)].lineComment.clear();
  return {};
}

// Only the first parsed range is kept. If a value at 10 to 14 is replaced twice, the entry still
// says 10 to 14, the place in the source text.
void Node::rememberValue(Entry& e) {
  if (e.value && e.value->parsed_ && e.valueStart == std::string::npos) {
    e.valueStart = e.value->start_;
    e.valueEnd = e.value->end_;
  }
}

// Records the source range that goes away: a pair starting at 4 with its key ending at 8 and its
// value at 15 gives (4, 15), or (4, 8) if the value has no end. An entry without a start was not
// in the source and leaves no record.
void Node::eraseEntry(size_t i) {
  Entry& e = entries_[i];
  if (e.start != std::string::npos) {
    rememberValue(e);
    size_t end = e.valueEnd;
    if (e.key && e.key->end_ != std::string::npos) {
      end = end == std::string::npos ? e.key->end_ : std::max(end, e.key->end_);
    }
    removed_.emplace_back(e.start, end == std::string::npos ? e.start : end);
  }
  entries_.erase(entries_.begin() + std::ptrdiff_t(i));
}

// Removes the first match only. A missing key leaves dirty_ alone, so the mapping does not count
// as edited.
bool Node::remove(std::string_view key) {
  int i = indexOf(key);
  if (i < 0) return false;
  dirty_ = true;
  eraseEntry(size_t(i));
  return true;
}

const Node* Node::item(size_t index) const {
  if (kind_ != Kind::sequence || index >= entries_.size()) return nullptr;
  return entries_[index].value.get();
}

Node* Node::item(size_t index) {
  if (kind_ != Kind::sequence || index >= entries_.size()) return nullptr;
  return entries_[index].value.get();
}

Result<> Node::append(Node item) {
  if (auto ok = mustBe(Kind::sequence, "sequence"); !ok) return ok;
  dirty_ = true;
  Entry e;
  e.value = std::make_unique<Node>(std::move(item));
  entries_.push_back(std::move(e));
  return {};
}

// Later items move down by one, so a caller removing several should go from the back.
bool Node::removeItem(size_t index) {
  if (kind_ != Kind::sequence || index >= entries_.size()) return false;
  dirty_ = true;
  eraseEntry(index);
  return true;
}

// Items that are not mappings have no "name" to get and are skipped; the first match wins.
int Node::indexOfNamed(std::string_view name) const {
  if (kind_ != Kind::sequence) return -1;
  for (size_t i = 0; i < entries_.size(); ++i) {
    const Node* n = entries_[i].value->get("name");
    if (n != nullptr && n->kind_ == Kind::scalar && n->value_ == name) return int(i);
  }
  return -1;
}

const Node* Node::findNamed(std::string_view name) const {
  int i = indexOfNamed(name);
  return i < 0 ? nullptr : entries_[size_t(i)].value.get();
}

Node* Node::findNamed(std::string_view name) {
  int i = indexOfNamed(name);
  return i < 0 ? nullptr : entries_[size_t(i)].value.get();
}

// Replaces the whole item of that name, without merging: fields missing from the new item are
// gone. An unknown name is appended.
Result<> Node::setNamed(Node item) {
  if (auto ok = mustBe(Kind::sequence, "sequence"); !ok) return ok;
  const Node* name = item.get("name");
  if (name == nullptr || name->kind_ != Kind::scalar) {
    return failf("yaml: a named item must be a mapping with a \"name\"");
  }
  // name points into item, so it has to be used before item is moved from.
  int i = indexOfNamed(name->value_);
  if (i < 0) return append(std::move(item));
  dirty_ = true;
  keepComments(item, *entries_[size_t(i)].value);
  rememberValue(entries_[size_t(i)]);
  entries_[size_t(i)].value = std::make_unique<Node>(std::move(item));
  return {};
}

bool Node::removeNamed(std::string_view name) {
  int i = indexOfNamed(name);
  if (i < 0) return false;
  dirty_ = true;
  eraseEntry(size_t(i));
  return true;
}

// A scalar without source counts as edited since there is no text to copy. A new empty collection
// still answers false, so callers that copy source must check hasSource_ too.
bool Node::edited() const {
  if (dirty_ || (kind_ == Kind::scalar && !hasSource_)) return true;
  return std::any_of(entries_.begin(), entries_.end(), [](const Entry& e) {
    return (e.key && e.key->edited()) || e.value->edited();
  });
}

}  // namespace vx::yaml
