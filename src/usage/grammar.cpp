// Synopses are words separated by single spaces, where "[...]" groups an
// optional flag with its value (or the free arguments) and "<...>" names a
// placeholder.
#include "usage/grammar.h"

namespace vx::usage {

namespace {

// Empty pieces are dropped, so "a||b" gives two parts and a separator at either end adds none.
std::vector<std::string> splitOn(std::string_view text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  // The bound is inclusive, yet nothing is read past the end: at start == size the piece is empty
  // and dropped, and the next start, size + 1, ends the loop.
  while (start <= text.size()) {
    size_t end = text.find(sep, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The synopsis's tokens: brackets keep their contents together.
std::vector<std::string> tokens(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  int depth = 0;
  for (char c : text) {
    if (c == '[') ++depth;
    // A stray "]" leaves the depth at zero, while an unclosed "[" keeps the rest of the text in
    // one token.
    if (c == ']' && depth > 0) --depth;
    if (c == ' ' && depth == 0) {
      if (!current.empty()) out.push_back(std::move(current));
      // A moved-from string has no specified content, so it must be cleared before it collects the
      // next token.
      current.clear();
      continue;
    }
    current += c;
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

}  // namespace

std::vector<std::string> Flag::choices() const {
  if (value.find('|') == std::string::npos) return {};
  return splitOn(value, '|');
}

// The order of the tests matters: the first token is the command whatever it looks like, and
// brackets are tried before a leading "-". So "login --service [--api URL]" gives a required
// --service and an optional --api with the value URL.
Synopsis parseSynopsis(std::string_view text) {
  Synopsis s;
  std::vector<std::string> parts = tokens(text);
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& t = parts[i];
    if (i == 0) {
      s.command = t;
    } else if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
      std::vector<std::string> inner = splitOn(std::string_view(t).substr(1, t.size() - 2), ' ');
      if (inner.empty()) continue;
      if (inner[0].starts_with("-")) {
        // Only the first word after the flag becomes its value; further words in the group are not
        // kept.
        s.flags.push_back({inner[0], inner.size() > 1 ? inner[1] : "", false});
      } else {
        s.positionals.push_back({Positional::Kind::rest, inner[0]});
      }
    } else if (t.size() >= 2 && t.front() == '<' && t.back() == '>') {
      s.positionals.push_back({Positional::Kind::placeholder, t.substr(1, t.size() - 2)});
    } else if (t.starts_with("-")) {
      s.flags.push_back({t, "", true});
    } else {
      s.positionals.push_back({Positional::Kind::word, t});
    }
  }
  return s;
}

// Each description is a view of the entry's line1, not a copy, so the text behind the table must
// outlive the forms.
std::vector<Form> commandForms(cli::CommandTable table) {
  std::vector<Form> forms;
  for (const cli::Command* c : table) {
    for (const cli::HelpEntry& e : c->help) forms.push_back({parseSynopsis(e.synopsis), e.line1});
  }
  return forms;
}

}  // namespace vx::usage
