// Reading answers: the nesting bound, the mending of text the service's own
// encoder would have written as U+FFFD, and the record field readers.
#include <gtest/gtest.h>

#include "base/json.h"

namespace vx {
namespace {

std::string nested(int depth) {
  return std::string(size_t(depth), '[') + std::string(size_t(depth), ']');
}

TEST(ParseJSON, BoundsNestingAndMendsBadText) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // compact dump of the value, or the error
  } cases[] = {
      {"512 levels are fine", nested(512), nested(512)},
      {"513 levels are refused", nested(513), "invalid JSON: nested deeper than 512 levels"},
      {"brackets inside strings do not count", R"([")" + std::string(1000, '[') + R"("])",
       R"([")" + std::string(1000, '[') + R"("])"},
      {"escaped quote keeps the string open", R"(["\"[[[[", 1])", R"(["\"[[[[",1])"},
      {"malformed byte",
       "[\"a\xff"
       "b\"]",
       "[\"a\xEF\xBF\xBD"
       "b\"]"},
      {"truncated sequence at the end of a string", "[\"a\xE2\x82\"]",
       "[\"a\xEF\xBF\xBD\xEF\xBF\xBD\"]"},
      {"encoded surrogate", "[\"\xED\xA0\x80\"]", "[\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"]"},
      {"U+FFFD itself is kept", "[\"\xEF\xBF\xBD\"]", "[\"\xEF\xBF\xBD\"]"},
      {"lone high surrogate escape", R"(["a\ud800b"])",
       "[\"a\xEF\xBF\xBD"
       "b\"]"},
      {"high surrogate before another escape", R"(["\ud800\n"])", "[\"\xEF\xBF\xBD\\n\"]"},
      {"lone low surrogate escape", R"(["\uDC00"])", "[\"\xEF\xBF\xBD\"]"},
      {"surrogate pair", R"(["\ud83d\ude00"])", "[\"\xF0\x9F\x98\x80\"]"},
      {"escaped backslash before u", R"(["\\ud800"])", R"(["\\ud800"])"},
  };
  for (const auto& c : cases) {
    auto v = parseJSON(c.text);
    EXPECT_EQ(v ? v->dump() : v.error().message(), c.want) << c.name;
  }
}

TEST(ParseJSON, SyntaxErrorsKeepTheParsersWords) {
  auto v = parseJSON("{\"a\":");
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().message().starts_with("invalid JSON: parse error at line 1, column 6"))
      << v.error().message();
}

// A list of strings is taken whole or refused whole: a list with one value of
// another type leaves what the record had.
TEST(ReadField, StringListsAreTakenWholeOrRefused) {
  struct Case {
    std::string record;
    std::vector<std::string> want;
    std::string error;
  } cases[] = {
      {R"({"tags":["a","b"]})", {"a", "b"}, ""},
      {R"({"tags":[]})", {}, ""},
      {R"({"tags":null})", {"kept"}, ""},
      {R"({})", {"kept"}, ""},
      {R"({"tags":"a"})", {"kept"}, R"(field "tags" is not a list of strings)"},
      {R"({"tags":["a",1]})", {"kept"}, R"(field "tags" is not a list of strings)"},
      {R"({"tags":[["a"]]})", {"kept"}, R"(field "tags" is not a list of strings)"},
      {R"([])", {"kept"}, R"(cannot read field "tags": the record is not a JSON object)"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got{"kept"};
    auto r = readField(json::parse(c.record), "tags", got);
    EXPECT_EQ(r ? "" : r.error().message(), c.error) << c.record;
    EXPECT_EQ(got, c.want) << c.record;
  }
}

}  // namespace
}  // namespace vx
