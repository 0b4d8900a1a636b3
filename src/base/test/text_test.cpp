/*
 * Pins the exact output of the text helpers and of the JSON encoder, byte for byte where escaping
 * is concerned.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"

namespace vx {
namespace {

TEST(Quote, EscapesLikeUserFacingMessages) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"gpu-1", R"("gpu-1")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nbreak\ttab\r", R"("line\nbreak\ttab\r")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[31m", R"("\x1b[31m")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xe2\x80\xae"
       "rtl",
       R"("\u202ertl")"},
      {"\xc2\xa0nbsp", R"("\u00a0nbsp")"},
      {"bad\xff", R"("bad\xff")"},
      {"\x7f", R"("\x7f")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(Text, TrimAndRunes) {
  EXPECT_EQ(trimSpace(" \t x y \r\n"), "x y");
  EXPECT_EQ(trimSpace("   "), "");
  EXPECT_EQ(runeCount("a\xe2\x80\xa6"
                      "b"),
            3u);
  EXPECT_EQ(runeCount("\xff\xfe"), 2u);  // malformed bytes count one each
}

// Key "b" stays ahead of "a" because ojson keeps insertion order. The 13 characters compared below
// end just after the first member's comma.
TEST(JSON, EncodesWithServiceEscaping) {
  ojson v = {{"b", "<a&b>"}, {"a", "\xe2\x80\xa8\n\x01"}, {"n", 3}, {"t", true}, {"z", nullptr}};
  EXPECT_EQ(encodeJSON(v),
            R"({"b":"\u003ca\u0026b\u003e","a":"\u2028\n\u0001","n":3,"t":true,"z":null})");
  EXPECT_EQ(encodeJSON(v, {.indent = -1, .escapeHTML = false}).substr(0, 13), R"({"b":"<a&b>",)");
  ojson list = ojson::array({ojson{{"k", "v"}}, ojson::array()});
  EXPECT_EQ(encodeJSON(list, {.indent = 2}), "[\n  {\n    \"k\": \"v\"\n  },\n  []\n]");
  EXPECT_EQ(encodeJSON(ojson("bad\xff")), R"("bad\ufffd")");
}

}  // namespace
}  // namespace vx
