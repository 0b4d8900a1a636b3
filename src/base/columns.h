// The column aligner every table uses: rows of tab-separated cells are padded so
// that each column is as wide as its widest cell plus two spaces. A column is
// aligned over each run of consecutive lines that have a cell in it, and the
// last cell of a line is never padded.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vx {

class ColumnWriter {
 public:
  explicit ColumnWriter(size_t padding = 2) : padding_(padding) {}
  // Adds text; cells end at '\t', lines at '\n'.
  void write(std::string_view text);
  // The aligned text of everything written so far; a trailing partial line is kept as is.
  std::string flush();

 private:
  void format(std::string& out, size_t line0, size_t line1);
  void writeLines(std::string& out, size_t line0, size_t line1);

  size_t padding_;
  std::vector<std::vector<std::string>> lines_{{}};
  std::string cell_;
  std::vector<size_t> widths_;
};

}  // namespace vx
