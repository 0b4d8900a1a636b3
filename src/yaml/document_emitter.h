// What the writer of new text (document_emit.cpp) lends the splicer
// (document_splice.cpp): the text of what an edit adds, laid out as
// Document::emit lays it out, and its double-quoted scalars.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vx::yaml {

class Node;
struct Entry;

class NewText {
 public:
  // `indentless`: sequences under keys start at the key's column.
  explicit NewText(bool indentless) : indentless_(indentless) {}
  // What follows "key:" or "-" for a new value, from the space or line break
  // after the indicator to the value's last line break.
  std::string value(const Entry& e, int indent, bool underKey) const;
  // The entries of `parent` from index `from` on, at `indent` columns, each
  // line ending in a line break.
  std::string entries(const Node& parent, size_t from, int indent) const;
  // A new collection as the top node.
  std::string top(const Node& n) const;

 private:
  bool indentless_;
};

// `s` as a double-quoted scalar, with controls and invisible characters escaped.
std::string doubleQuoted(std::string_view s);

}  // namespace vx::yaml
