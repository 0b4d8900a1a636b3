/*
 * Feeds tab-separated text to ColumnWriter in a single write and compares everything flush
 * returns, so padding, gaps and line ends are all pinned.
 */
#include <gtest/gtest.h>

#include "base/columns.h"

namespace vx {
namespace {

// The ellipsis is three bytes but one column wide, so it gets three spaces where "ab" gets two.
TEST(ColumnWriter, AlignsBlocksAndLeavesLastCellUnpadded) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"table", "WORKSPACE\tLABEL\tSTATUS\ngpu-1\t-\tActive\nx\tlong label\t-\n",
       "WORKSPACE  LABEL       STATUS\n"
       "gpu-1      -           Active\n"
       "x          long label  -\n"},
      {"wide chars count once", "\xe2\x80\xa6\tb\nab\tc\n", "\xe2\x80\xa6   b\nab  c\n"},
      {"a line without the column ends the block", "a\tb\nxyz\nlonger\tc\n",
       "a  b\nxyz\nlonger  c\n"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    ColumnWriter w;
    w.write(c.in);
    EXPECT_EQ(w.flush(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace vx
