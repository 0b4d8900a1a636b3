// Column alignment over blocks of consecutive lines.
#include "base/columns.h"

#include <algorithm>

#include "base/text.h"

namespace vx {

void ColumnWriter::write(std::string_view text) {
  for (char c : text) {
    if (c == '\t') {
      lines_.back().push_back(std::move(cell_));
      cell_.clear();
    } else if (c == '\n') {
      lines_.back().push_back(std::move(cell_));
      cell_.clear();
      lines_.emplace_back();
    } else {
      cell_ += c;
    }
  }
}

std::string ColumnWriter::flush() {
  // A partial last line becomes an ordinary line without its line feed.
  bool partial = !cell_.empty() || !lines_.back().empty();
  if (partial) lines_.back().push_back(std::move(cell_));
  std::string out;
  format(out, 0, lines_.size() - (partial ? 0 : 1));
  if (partial && !out.empty() && out.back() == '\n') out.pop_back();
  lines_.assign(1, {});
  cell_.clear();
  widths_.clear();
  return out;
}

// Every line but the last cell: a cell at index `column` that is followed by
// another cell belongs to the column. A block is a run of lines having one.
void ColumnWriter::format(std::string& out, size_t line0, size_t line1) {
  size_t column = widths_.size();
  for (size_t i = line0; i < line1; ++i) {
    if (column + 1 >= lines_[i].size()) continue;
    writeLines(out, line0, i);
    line0 = i;
    size_t width = 0;
    for (; i < line1 && column + 1 < lines_[i].size(); ++i) {
      width = std::max(width, runeCount(lines_[i][column]) + padding_);
    }
    widths_.push_back(width);
    format(out, line0, i);
    widths_.pop_back();
    line0 = i;
    --i;  // the loop's ++i looks at line i again
  }
  writeLines(out, line0, line1);
}

void ColumnWriter::writeLines(std::string& out, size_t line0, size_t line1) {
  for (size_t i = line0; i < line1; ++i) {
    const auto& cells = lines_[i];
    for (size_t j = 0; j < cells.size(); ++j) {
      out += cells[j];
      if (j < widths_.size() && j + 1 < cells.size()) {
        out.append(widths_[j] - runeCount(cells[j]), ' ');
      }
    }
    out += '\n';
  }
}

}  // namespace vx
