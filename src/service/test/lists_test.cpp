#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/json.h"
#include "base/text.h"
#include "service/lists.h"
#include "service/testing/fake_http.h"

namespace vx::service {
namespace {

// The errors spell out what the rules were given, so the table can check it.
NameRules rules(bool exactWins) {
  return NameRules{
      .exactWins = exactWins,
      .ambiguous =
          [](std::string_view typed, std::span<const std::string> matches) {
            return Error(fmt::format("{} matches {}", quote(typed), fmt::join(matches, ", ")));
          },
      .none = [](std::string_view typed) { return Error(fmt::format("none {}", quote(typed))); },
  };
}

TEST(PickName, ExactFirstThenUniquePrefix) {
  const std::vector<std::string> names = {"web", "web2", "db", "web"};
  struct Case {
    bool exactWins;
    const char* typed;
    int want;  // index, or -1 for the error
    const char* error;
  } cases[] = {
      {true, "web", 0, ""},  // the first exact name, though others begin with it
      {true, "web2", 1, ""},
      {true, "d", 2, ""},
      {true, "we", -1, R"("we" matches web, web2, web)"},
      {true, "", -1, R"("" matches web, web2, db, web)"},
      {true, "Web", -1, R"(none "Web")"},
      {false, "web2", 1, ""},
      {false, "web", -1, R"("web" matches web, web2, web)"},
      {false, "x", -1, R"(none "x")"},
  };
  for (const auto& c : cases) {
    auto got = pickName(names, c.typed, rules(c.exactWins));
    if (c.want >= 0) {
      ASSERT_TRUE(got) << c.typed << ": " << got.error().message();
      EXPECT_EQ(*got, size_t(c.want)) << c.typed;
    } else {
      ASSERT_FALSE(got) << c.typed;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(FetchList, DecodesInOrderAndReportsWhatDoesNotDecode) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    const char* want;  // the records joined by ",", or the error
  } cases[] = {
      {"list", 200, R"({"data":["b","a"]})", "b,a"},
      {"no payload", 200, R"({"success":true})", ""},
      {"null payload", 200, R"({"body":null})", ""},
      {"object payload", 200, R"({"data":{"a":1}})",
       "the service's thing list is not a JSON array"},
      {"bad record", 200, R"({"data":["a",1]})", "record 1 is not a string"},
      {"service error", 503, R"({"message":"down for maintenance"})", "down for maintenance"},
  };
  for (const auto& c : cases) {
    testing::TestContext t;
    t.http->on("GET", "/api/things", c.status, c.body);
    size_t seen = 0;
    auto list = fetchList(t.ctx, "/api/things", "thing list",
                          [&seen](const json& v) -> Result<std::string> {
                            if (!v.is_string()) return failf("record {} is not a string", seen);
                            ++seen;
                            return v.get<std::string>();
                          });
    std::string got = list ? fmt::format("{}", fmt::join(*list, ",")) : list.error().message();
    EXPECT_EQ(got, c.want) << c.name;
  }
}

}  // namespace
}  // namespace vx::service
