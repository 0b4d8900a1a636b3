// A YAML document as a tree that can be edited and written back with the
// user's comments, blank lines, anchors, aliases and scalar styles intact.
//
// Parsing keeps each scalar's and each flow collection's exact source text;
// the writer uses it for everything that was not edited, so an untouched file
// in the usual two-space block layout comes back byte for byte. Comments are
// kept with the mapping pair or sequence item they sit above or end the line
// of. New and replaced content is written in block style with two-space
// indentation; new strings are plain when they read back unchanged and
// double-quoted otherwise.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"

namespace vx::yaml {

enum class Kind { scalar, mapping, sequence, alias };
enum class ScalarStyle { plain, singleQuoted, doubleQuoted, literal, folded };

class Node;

// One pair of a mapping (key set) or one item of a sequence (key null), with
// the lines above it (blank lines and comments, as written) and the comment
// that ends its first line.
struct Entry {
  std::unique_ptr<Node> key;
  std::unique_ptr<Node> value;
  std::vector<std::string> above;
  std::string lineComment;  // with the white space before the "#"
  int column = -1;          // where the entry started in the source; -1 when new
  // Where the entry starts in the source (its key, "?" or "-"); npos when new.
  size_t start = std::string::npos;
  // The source range of a value that an edit replaced.
  size_t valueStart = std::string::npos;
  size_t valueEnd = std::string::npos;
};

class Node {
 public:
  Node(Node&&) noexcept = default;
  Node& operator=(Node&&) noexcept = default;
  ~Node();

  // A string scalar: plain when it reads back as the same string, else double-quoted.
  static Node string(std::string_view s);
  static Node mapping();
  static Node sequence();
  // New content from a plain value: objects become mappings (in the value's
  // key order), arrays sequences, strings string scalars, and numbers, booleans
  // and null plain scalars. Empty objects and arrays are written as {} and [].
  static Node fromJSON(const json& value);
  static Node fromJSON(const ojson& value);

  Kind kind() const { return kind_; }
  bool isMapping() const { return kind_ == Kind::mapping; }
  bool isSequence() const { return kind_ == Kind::sequence; }
  // The scalar's value (quotes removed, escapes and folding applied), or an
  // alias's anchor name.
  const std::string& value() const { return value_; }
  ScalarStyle style() const { return style_; }
  // A plain scalar that reads as null: empty, "~" or "null" in any common case.
  bool isNull() const;
  const std::string& anchor() const { return extra_ ? extra_->anchor : none(); }  // without "&"
  // An alias's anchored node: the latest node before the alias that carries
  // its anchor. Null for other nodes and for aliases made after parsing.
  const Node* target() const { return target_; }
  Node* target() { return target_; }
  // As written, e.g. "!!str".
  const std::string& tag() const { return extra_ ? extra_->tag : none(); }
  // Pairs of a mapping or items of a sequence, in order.
  const std::vector<Entry>& entries() const { return entries_; }
  size_t size() const { return entries_.size(); }

  // Mappings: the value under a scalar key, or null.
  const Node* get(std::string_view key) const;
  Node* get(std::string_view key);
  std::vector<std::string> keys() const;
  // Replaces the value in place (the key and its comments stay) or appends the pair.
  Result<> set(std::string_view key, Node value);
  // Like set, except that a comment ending the line of a replaced scalar,
  // alias or flow collection goes with that value (it spoke of it) unless
  // the new value is a block collection, which starts below the key's line
  // and leaves the comment there; comments above the key, and after "key:"
  // above a block collection, stay.
  Result<> replace(std::string_view key, Node value);
  // False when the key is absent (or this is not a mapping).
  bool remove(std::string_view key);

  // Sequences: the item at `index`, or null.
  const Node* item(size_t index) const;
  Node* item(size_t index);
  Result<> append(Node item);
  // Removes the item at `index`; false when there is none.
  bool removeItem(size_t index);
  // The first item that is a mapping whose "name" is the scalar `name`, or null.
  const Node* findNamed(std::string_view name) const;
  Node* findNamed(std::string_view name);
  // Replaces the item with the same "name" in place (keeping its comments) or
  // appends it; the item must be a mapping with a scalar "name".
  Result<> setNamed(Node item);
  bool removeNamed(std::string_view name);

 private:
  friend class Parser;
  friend class Emitter;
  friend struct JsonBuilder;
  friend class Splicer;
  friend class Document;
  friend void keepComments(Node& fresh, Node& old);
  Node() = default;
  Result<> mustBe(Kind kind, const char* what) const;
  int indexOf(std::string_view key) const;
  int indexOfNamed(std::string_view name) const;
  // Whether this node or anything below it changed since parsing.
  bool edited() const;
  // Keeps the source range of an entry's value before it is replaced.
  static void rememberValue(Entry& e);
  // Removes an entry, keeping its source range when it was read.
  void eraseEntry(size_t index);

  Kind kind_ = Kind::scalar;
  ScalarStyle style_ = ScalarStyle::plain;
  std::string value_;
  // The source text of a scalar (with its quotes) or of a flow collection;
  // for literal and folded scalars, the header ("|-") and the body lines.
  // What few nodes carry, kept apart so that the many plain scalars of a
  // large file take less memory.
  struct Extra {
    std::string anchor;
    std::string tag;
    std::string source;
    std::string blockBody;
  };
  std::unique_ptr<Extra> extra_;
  Extra& extra() {
    if (!extra_) extra_ = std::make_unique<Extra>();
    return *extra_;
  }
  static const std::string& none() {
    static const std::string kEmpty;
    return kEmpty;
  }
  // A plain scalar read as written keeps its text once, in value_.
  bool sourceIsValue_ = false;
  const std::string& source() const {
    return sourceIsValue_ ? value_ : extra_ ? extra_->source : none();
  }
  const std::string& blockBody() const { return extra_ ? extra_->blockBody : none(); }
  bool hasSource_ = false;
  bool flow_ = false;
  // A block sequence under a mapping key: 1 when its "-" lines up with the
  // key, 0 when indented under it, -1 when new (the document's first such
  // sequence decides).
  int indentless_ = -1;
  bool dirty_ = false;
  Node* target_ = nullptr;  // an alias's anchored node
  std::vector<Entry> entries_;
  // The node's text in the source (with its anchor and tag), for nodes that
  // were read: an empty value sits right after its ":" or "-".
  bool parsed_ = false;
  size_t start_ = std::string::npos;
  size_t end_ = std::string::npos;
  // The source ranges of entries read from the text and removed since.
  std::vector<std::pair<size_t, size_t>> removed_;
};

// Gives the pairs of `fresh` that `old` also has the old pairs' comments,
// down through mappings present in both.
void keepComments(Node& fresh, Node& old);

class Document {
 public:
  // Reads one YAML document. An empty or comment-only text is an empty
  // document; a second document in the stream is refused. When the refusal is
  // about what follows the first document (a second one, or text after its
  // end that does not parse), `*beyondFirst` is set.
  static Result<Document> parse(std::string_view text, bool* beyondFirst = nullptr);

  // The top node; null for an empty document.
  const Node* root() const { return top_.value.get(); }
  Node* root() { return top_.value.get(); }
  // The top mapping, made empty first when the document is empty or its top
  // is a null scalar (whose comments stay).
  Result<Node*> rootMapping();

  // The document as text: the source with the edits spliced in. What was
  // not edited is copied as written (moved only where the file indents by
  // other than two spaces); new and replaced content comes from the writer;
  // line breaks as in the source (CRLF when the source used it). Fails when
  // an edit sits where the source gives it no place.
  Result<std::string> splice() const;

  // The document written anew from the tree: block style with two-space
  // indentation, source text for what was not edited.
  std::string emit() const;

 private:
  friend class Parser;
  friend class Emitter;
  friend class Splicer;
  std::string src_;  // the source with LF line breaks
  // The range of a null top node that rootMapping replaced, and where its
  // value starts after its anchor and tag (which the new mapping keeps).
  size_t nullTopStart_ = std::string::npos;
  size_t nullTopEnd_ = std::string::npos;
  size_t nullTopValue_ = std::string::npos;
  Entry top_;         // the top node, with the comments above it and on its line
  std::string head_;  // lines before the top node (directives, "---", a header block)
  std::string foot_;  // what follows the last line of the top node
  bool crlf_ = false;
  bool indentless_ = true;  // how new sequences under keys are laid out
};

// The document as a plain value, typed and resolved as parseYAML reads text:
// the YAML 1.2 core schema plus the YAML 1.1 booleans, quoted and block
// scalars and "!!str" tags as strings, aliases and merge keys resolved up to
// 100,000 values that aliases stand for, a key written twice refused. The
// work is linear in the tree plus what its aliases stand for. An empty
// document is null.
Result<json> plainValue(const Document& doc);

}  // namespace vx::yaml
