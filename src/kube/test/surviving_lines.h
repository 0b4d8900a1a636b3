// What a kubeconfig merge must keep of the old text: every line outside the
// cluster's own entries, in order and with the same content, indentation
// aside. Shared by the golden-file tests and the merge's fuzz target.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  std::string_view content = std::string_view(line).substr(0, end);
  while (!content.empty() && (content.back() == ' ' || content.back() == '\t')) {
    content.remove_suffix(1);
  }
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
  if (last != "~" && last != "null" && last != "Null" && last != "NULL" && !emptyMap) return line;
  std::string_view before = content.substr(0, content.size() - last.size());
  for (size_t i = 0; i < before.size();) {
    size_t j = before.find_first_of(" \t", i);
    if (j == std::string_view::npos) j = before.size();
    std::string_view word = before.substr(i, j - i);
    if (!word.empty() && word != "---" && word[0] != '&' && word[0] != '!') return line;
    i = j + 1;
  }
  while (!before.empty() && (before.back() == ' ' || before.back() == '\t'))
    before.remove_suffix(1);
  std::string rest = line.substr(end);
  if (before.empty()) {
    size_t i = rest.find_first_not_of(" \t");
    if (i == std::string::npos) return std::nullopt;
    return rest.substr(i);
  }
  return std::string(before) + line.substr(content.size());
}

// The first line of `old` that `merged` does not hold in the same order, or
// nothing when every line is kept. Exempt are the lines the merge may
// change: the current context, an empty "[]" list that turns into a block
// list, a flow collection given entries before its closing bracket, and a
// null or empty top node.
inline std::optional<std::string> lostLine(std::string_view old, std::string_view merged) {
  std::vector<std::string> now;
  for (std::string_view l : splitLines(merged)) now.push_back(normalisedLine(l));
  size_t at = 0;
  for (std::string_view raw : splitLines(old)) {
    const std::string line = normalisedLine(raw);
    // A null that was not the top node stays as it is.
    const auto kept = withoutEmptyTop(line);
    if (!kept || line.starts_with("current-context:")) continue;
    std::string alt = line;
    if (size_t b = alt.find(" []"); b != std::string::npos) alt.erase(b, 3);
    // A flow collection that gets entries keeps its text up to its closing bracket.
    std::string open = line;
    while (open.ends_with(' ') || open.ends_with('\t')) open.pop_back();
    if (open.ends_with(']') || open.ends_with('}')) {
      open.pop_back();
      while (open.ends_with(' ') || open.ends_with('\t')) open.pop_back();
    } else {
      open.clear();
    }
    auto same = [&](const std::string& n) {
      return n == line || n == *kept || n == alt || (!open.empty() && n.starts_with(open));
    };
    while (at < now.size() && !same(now[at])) ++at;
    if (at == now.size()) return std::string(raw);
    ++at;
  }
  return std::nullopt;
}

}  // namespace vx::kube::check
