// What a kubeconfig merge must keep of the old text: every line outside the
// cluster's own entries, in order and with the same content, indentation
// aside. Shared by the golden-file tests and the merge's fuzz target.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "yaml/document.h"

namespace vx::kube::check {

inline std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t i = 0; i < text.size();) {
    size_t nl = text.find('\n', i);
    if (nl == std::string_view::npos) nl = text.size();
    lines.push_back(text.substr(i, nl - i));
    i = nl + 1;
  }
  return lines;
}

// `text` without the blanks that end it.
inline std::string_view trimmedEnd(std::string_view text) {
  while (text.ends_with(' ') || text.ends_with('\t')) text.remove_suffix(1);
  return text;
}

// A plain scalar that reads as null ("" aside).
inline bool isNullWord(std::string_view word) {
  return word == "~" || word == "null" || word == "Null" || word == "NULL";
}

// A line as it must survive a merge: indentation, the spaces after a
// leading "-" and a line's "\r" aside.
inline std::string normalisedLine(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::string out;
  while (true) {
    size_t i = line.find_first_not_of(" \t");
    line.remove_prefix(i == std::string_view::npos ? line.size() : i);
    if (!line.starts_with("- ") && line != "-") break;
    out += "- ";
    line.remove_prefix(1);
  }
  return out + std::string(line);
}

// A line that holds a null or empty top node ("~", "--- &a null # c",
// "!!map {}") without that value: what must stay when the merge puts a
// mapping in its place, or nothing when nothing else is on the line. Other
// lines come back as they are.
inline std::optional<std::string> withoutEmptyTop(const std::string& line) {
  size_t end = line.size();
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) {
      end = i;
      break;
    }
  }
  std::string_view content = trimmedEnd(std::string_view(line).substr(0, end));
  // A line of node properties alone ("&a", "--- !!null &b"): an empty node
  // whose value the merge may fill in; what else the line holds stays.
  bool propertiesOnly = false;
  for (size_t i = 0; i < content.size();) {
    size_t j = content.find_first_of(" \t", i);
    if (j == std::string_view::npos) j = content.size();
    std::string_view word = content.substr(i, j - i);
    if (!word.empty()) {
      if (word[0] != '&' && word[0] != '!' && word != "---") {
        propertiesOnly = false;
        break;
      }
      if (word[0] != '-') propertiesOnly = true;
    }
    i = j + 1;
  }
  if (propertiesOnly) {
    size_t start = content.find_first_not_of(" \t");
    std::string_view lead = content.substr(0, start);
    std::string marker = content.substr(start).starts_with("---") ? "---" : "";
    std::string rest = line.substr(end);
    size_t r = rest.find_first_not_of(" \t");
    if (marker.empty() && r == std::string::npos) return std::nullopt;
    std::string out = std::string(lead) + marker;
    if (r != std::string::npos) out += (out.empty() ? "" : " ") + rest.substr(r);
    return out;
  }
  size_t cut = content.find_last_of(" \t");
  std::string_view last = content.substr(cut == std::string_view::npos ? 0 : cut + 1);
  if (last == "}") {
    // "{ }": an empty flow mapping with room inside.
    size_t open = content.find_last_not_of(" \t", content.size() - 2);
    if (open != std::string_view::npos && content[open] == '{') last = content.substr(open);
  }
  bool emptyMap = last.size() >= 2 && last.front() == '{' && last.back() == '}' &&
                  last.find_first_not_of(" \t", 1) == last.size() - 1;
  if (!isNullWord(last) && !emptyMap) return line;
  std::string_view before = content.substr(0, content.size() - last.size());
  for (size_t i = 0; i < before.size();) {
    size_t j = before.find_first_of(" \t", i);
    if (j == std::string_view::npos) j = before.size();
    std::string_view word = before.substr(i, j - i);
    if (!word.empty() && word != "---" && word[0] != '&' && word[0] != '!') return line;
    i = j + 1;
  }
  before = trimmedEnd(before);
  std::string rest = line.substr(end);
  if (before.empty()) {
    size_t i = rest.find_first_not_of(" \t");
    if (i == std::string::npos) return std::nullopt;
    return rest.substr(i);
  }
  return std::string(before) + line.substr(content.size());
}

// Where a flow collection that ends on a line may take new entries: the
// text before its closing bracket, and the bracket with what follows it (a
// comment stays after it). A "#" after a space may start a comment or sit
// inside a quoted scalar that spans lines: both readings are given.
inline std::vector<std::pair<std::string, std::string>> bracketSplits(const std::string& line) {
  std::vector<std::pair<std::string, std::string>> splits;
  auto at = [&](std::string_view head) {
    std::string_view open = trimmedEnd(head);
    if (!open.ends_with(']') && !open.ends_with('}')) return;
    std::string close = line.substr(open.size() - 1);
    splits.emplace_back(trimmedEnd(open.substr(0, open.size() - 1)), close);
  };
  at(line);
  for (size_t h = line.find('#'); h != std::string::npos; h = line.find('#', h + 1)) {
    if (h > 0 && (line[h - 1] == ' ' || line[h - 1] == '\t')) {
      at(std::string_view(line).substr(0, h));
    }
  }
  return splits;
}

// What follows a filled value on its line: `rest` must end as `tail` does,
// or as `tail` with new entries before the closing bracket of a flow
// collection that ends in it; before that comes the new value.
inline bool endsLike(std::string_view rest, const std::string& tail) {
  if (rest.ends_with(tail)) return true;
  for (const auto& [open, close] : bracketSplits(tail)) {
    if (rest.size() < open.size() + close.size() || !rest.ends_with(close)) continue;
    if (rest.substr(0, rest.size() - close.size()).find(open) != std::string_view::npos)
      return true;
  }
  return false;
}

// A null or empty value at `i` of a line, after its anchors and tags: where
// what may give way to new text starts (after the anchors, which stay; at
// `i` when a tag speaks of the old value), where the value's own text
// starts, and where it ends. A value is empty when a comment, a comma or a
// bracket follows its properties.
struct EmptyValue {
  size_t keep, value, end;
};
inline std::optional<EmptyValue> emptyValueAt(std::string_view line, size_t i) {
  const size_t start = i;
  auto blank = [&] {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  };
  auto word = [&] {
    size_t j = i;
    while (j < line.size() && std::string_view(" \t,{}[]").find(line[j]) == std::string_view::npos)
      ++j;
    return j;
  };
  blank();
  bool tagged = false;
  size_t anchorsEnd = start;
  while (i < line.size() && (line[i] == '&' || line[i] == '!')) {
    tagged = tagged || line[i] == '!';
    i = word();
    if (!tagged) anchorsEnd = i;
    blank();
  }
  const size_t v = i;
  if (i < line.size() && (line[i] == '[' || line[i] == '{')) {
    const char close = line[i] == '[' ? ']' : '}';
    ++i;
    blank();
    if (i == line.size() || line[i] != close) return std::nullopt;
    ++i;
  } else if (i == line.size() || line[i] != '#' ||
             (i > 0 && line[i - 1] != ' ' && line[i - 1] != '\t')) {
    // (An empty value with a comment after it ends where the comment starts.)
    i = word();
    std::string_view value = line.substr(v, i - v);
    if (!value.empty() && !isNullWord(value)) return std::nullopt;
  }
  return EmptyValue{tagged ? start : anchorsEnd, v, i};
}

// The places of a line that hold a section ("clusters", "users", "contexts")
// whose value is null or an empty list or mapping, which the merge fills:
// for each, the range of the old value that may give way to new text. What
// stands before it (the key and the value's anchors, not its tag) and after
// it (a comment, the rest of a flow collection) must stay.
inline std::vector<std::pair<size_t, size_t>> filledSections(const std::string& line) {
  std::vector<std::pair<size_t, size_t>> cuts;
  for (std::string_view key : {"clusters", "users", "contexts"}) {
    for (size_t k = line.find(key); k != std::string::npos; k = line.find(key, k + 1)) {
      if (k > 0 && std::string_view(" \t{,").find(line[k - 1]) == std::string_view::npos) continue;
      // In a flow mapping, white space may come between a key and its ":".
      size_t i = k + key.size();
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      if (i == line.size() || line[i] != ':') continue;
      if (++i < line.size() && line[i] != ' ' && line[i] != '\t') continue;
      if (auto e = emptyValueAt(line, i)) cuts.emplace_back(e->keep, e->end);
    }
  }
  std::sort(cuts.begin(), cuts.end());
  return cuts;
}

// Whether `n` is `line` with its filled sections' values given new text:
// the text around those values comes back in order, the last piece possibly
// grown by new entries before a closing bracket.
inline bool filledAs(std::string_view n, const std::string& line,
                     const std::vector<std::pair<size_t, size_t>>& cuts) {
  size_t from = 0, at = 0;
  for (size_t c = 0; c < cuts.size(); ++c) {
    if (cuts[c].first < from) return false;
    std::string_view piece = std::string_view(line).substr(from, cuts[c].first - from);
    if (c == 0) {
      if (!n.starts_with(piece)) return false;
      at = piece.size();
    } else {
      size_t p = n.find(piece, at);
      if (p == std::string_view::npos) return false;
      at = p + piece.size();
    }
    from = cuts[c].second;
  }
  return endsLike(n.substr(at), line.substr(from));
}

// A line that holds only a null or empty value (with its anchors and tags,
// and a comment after it).
inline bool emptyValueLine(std::string_view line) {
  auto e = emptyValueAt(line, 0);
  if (!e) return false;
  const size_t rest = line.find_first_not_of(" \t", e->end);
  if (rest != std::string_view::npos && line[rest] != '#') return false;
  return e->value < e->end || line.find_first_not_of(" \t") < e->value;
}

// The old text with its current context already what the merge made it, so
// that a value spread over lines (or on the line below its key) is not taken
// for a lost line; the rest is copied as it was.
inline std::string withMergedContext(std::string_view old, std::string_view merged) {
  auto after = yaml::Document::parse(merged);
  auto before = yaml::Document::parse(old);
  if (!after || !before || after->root() == nullptr || before->root() == nullptr ||
      !after->root()->isMapping() || !before->root()->isMapping()) {
    return std::string(old);
  }
  const yaml::Node* now = after->root()->get("current-context");
  yaml::Node* root = before->root();
  if (now == nullptr || root->get("current-context") == nullptr) return std::string(old);
  if (!root->replace("current-context", yaml::Node::string(now->value()))) return std::string(old);
  auto text = before->splice();
  return text ? *text : std::string(old);
}

// The first line of `old` that `merged` does not hold in the same order, or
// nothing when every line is kept. Exempt are the lines the merge may
// change: the current context, a null or empty section that it fills, a
// flow collection given entries before its closing bracket, and a null or
// empty top node.
inline std::optional<std::string> lostLine(std::string_view old, std::string_view merged) {
  std::vector<std::string> now;
  for (std::string_view l : splitLines(merged)) now.push_back(normalisedLine(l));
  size_t at = 0;
  const std::string base = withMergedContext(old, merged);
  bool sectionAbove = false;  // the line above holds a section's key and no value
  for (std::string_view raw : splitLines(base)) {
    const std::string line = normalisedLine(raw);
    // A null that was not the top node stays as it is.
    const auto kept = withoutEmptyTop(line);
    if (!kept || line.starts_with("current-context:")) continue;
    std::string alt = line;
    if (size_t b = alt.find(" []"); b != std::string::npos) alt.erase(b, 3);
    const auto brackets = bracketSplits(line);
    // A section's empty value on the line below its key ("users:" then "[]"),
    // blank lines and comments between them: alone on its line it may go with
    // the line; followed by more of a flow mapping, it is filled in place.
    const bool filler = line.empty() || line.starts_with('#');
    const bool below = sectionAbove && !filler;
    if (below && emptyValueLine(line)) {
      sectionAbove = false;
      continue;
    }
    auto filled = filledSections(line);
    if (below) {
      // The value's own text gives way (an empty one gets the new value
      // there); what stood before it stays.
      if (auto e = emptyValueAt(line, 0)) filled.insert(filled.begin(), {e->value, e->end});
    }
    if (!filler) sectionAbove = false;
    auto same = [&](const std::string& n) {
      auto around = [&](const std::string& head, const std::string& tail) {
        return n.size() >= head.size() + tail.size() && n.starts_with(head) && n.ends_with(tail);
      };
      if (!filled.empty() && filledAs(n, line, filled)) return true;
      for (const auto& [open, close] : brackets) {
        if (!open.empty() && around(open, close)) return true;
      }
      return n == line || n == *kept || n == alt;
    };
    while (at < now.size() && !same(now[at])) ++at;
    if (at == now.size()) return std::string(raw);
    ++at;
    if (!filled.empty() &&
        line.find_first_not_of(" \t", filled.back().first) >= filled.back().second) {
      // The last section on the line has no value there: it may come below.
      const size_t c = line.find_first_not_of(" \t", filled.back().second);
      sectionAbove = c == std::string::npos || line[c] == '#';
    }
  }
  return std::nullopt;
}

}  // namespace vx::kube::check
