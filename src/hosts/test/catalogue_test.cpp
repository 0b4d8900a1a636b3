/*
 * Checks how the host command reads its arguments, picks a host by typed name, turns a host's JSON
 * into a record and back, and builds a session's WebSocket URL. The tests share no state; each
 * name lookup gets a new context with a canned HTTP reply. In the tables a filled error text means
 * the call must fail with exactly that message, an empty one that it must succeed.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "hosts/catalogue.h"
#include "service/testing/fake_http.h"

namespace vx::hosts {
namespace {

// The word console is a keyword only when a name follows it; alone it is taken as a host's name,
// as a lone rdp is.
TEST(ParseHostArgs, Forms) {
  const std::string longUsage =
      "usage: vx host [ls] [-o json|yaml|name] | vx host [console] <name> | vx host rdp "
      "[--no-launch] <name>";
  struct Case {
    Args args;
    bool list, console;
    std::string name, error;
  } cases[] = {
      {{}, true, false, "", ""},
      {{"ls"}, true, false, "", ""},
      {{"list"}, true, false, "", ""},
      {{"ls", "extra"}, false, false, "", longUsage},
      {{"web"}, false, false, "web", ""},
      {{"web", "web2"}, false, false, "", longUsage},
      {{"console"}, false, false, "console", ""},
      {{"console", "bmc"}, false, true, "bmc", ""},
      {{"console", "a", "b"}, false, false, "", longUsage},
      {{"rdp"}, false, false, "rdp", ""},
  };
  for (const auto& c : cases) {
    auto a = parseHostArgs(c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->list, c.list);
    EXPECT_EQ(a->console, c.console);
    EXPECT_EQ(a->name, c.name);
  }
}

TEST(ResolveHost, ExactWinsThenUniquePrefix) {
  // Ids 3 and 4 share a name so that the result shows which is taken. An exact name beats the
  // prefix rule: web gives id 1 although web2 starts with it too. The empty string is a prefix of
  // all four names, and Web finds nothing because case counts.
  constexpr const char* kList =
      R"({"success":true,"data":[{"id":1,"display_name":"web"},{"id":2,"display_name":"web2"},)"
      R"({"id":3,"display_name":"db"},{"id":4,"display_name":"db"}]})";
  struct Case {
    std::string typed;
    long long id;
    std::string error;
  } cases[] = {
      {"web", 1, ""},
      {"web2", 2, ""},
      {"db", 3, ""},  // the first of two equal names
      {"we", 0, R"("we" matches web, web2)"},
      {"", 0, R"("" matches web, web2, db, db)"},
      {"Web", 0, "no host named \"Web\" - run `vx host` to list them"},
  };
  for (const auto& c : cases) {
    testing::TestContext t;
    t.http->on("GET", "/api/vx/hosts", 200, kList);
    auto h = resolveHost(t.ctx, c.typed);
    if (c.error.empty()) {
      ASSERT_TRUE(h) << h.error().message();
      EXPECT_EQ(h->ID, c.id);
    } else {
      ASSERT_FALSE(h);
      EXPECT_EQ(h.error().message(), c.error);
    }
  }
}

// The unknown key x is dropped, and keys missing from the input are written with defaults, such as
// a null last_seen_at.
TEST(HostRecord, DecodesDerivesAndWritesKeysInOrder) {
  auto h = hostFromJSON(json::parse(
      R"({"id":7,"display_name":"win","port":3389,"login_user":"ann","login_domain":"CORP",)"
      R"("class":"rdp","tags":["a","b"],"has_bmc":true,"bmc_role":"viewer","x":1})"));
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_TRUE(h->desktop());
  EXPECT_FALSE(h->console());
  EXPECT_EQ(h->windowsLogin(), "CORP\\ann");
  EXPECT_EQ(encodeJSON(hostToJSON(*h)),
            R"({"id":7,"display_name":"win","address":"","port":3389,"login_user":"ann",)"
            R"("tags":["a","b"],"last_seen_at":null,"has_bmc":true,"bmc_role":"viewer",)"
            R"("class":"rdp","login_domain":"CORP","credential_mode":"",)"
            R"("clipboard_enabled":false,"sound_enabled":false,"microphone_enabled":false,)"
            R"("camera_enabled":false})");
  // A value of the wrong type fails the decoding; it does not fall back to a default.
  EXPECT_FALSE(hostFromJSON(json::parse(R"({"tags":"a"})")));
  EXPECT_FALSE(hostFromJSON(json::parse(R"({"id":"7"})")));
}

// User, port and base path are kept and the base's query is dropped. An escape already in the base
// is not escaped twice, while a raw space in the path becomes %20.
TEST(HostWSURL, SchemesAndPaths) {
  struct Case {
    std::string base, path, want, error;
  } cases[] = {
      {"https://api.example.com/base/", "/s/1", "wss://api.example.com/base/s/1", ""},
      {"http://127.0.0.1:8080", "/tunnel/host/9", "ws://127.0.0.1:8080/tunnel/host/9", ""},
      {"https://u:p@h:444/b?x=1", "/s", "wss://u:p@h:444/b/s", ""},
      {"https://h/a%20b/", "/s x", "wss://h/a%20b/s%20x", ""},
      {"ftp://h/", "/s", "", R"(unsupported API scheme "ftp")"},
      {"ftp://h/", "s", "", R"(unsupported API scheme "ftp")"},  // the scheme is checked first
      {"https://h/", "s/1", "", R"(bad session path "s/1")"},
      {"https://h/", "", "", R"(bad session path "")"},
  };
  for (const auto& c : cases) {
    auto u = hostWSURL(c.base, c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(u) << c.base << ": " << u.error().message();
      EXPECT_EQ(*u, c.want);
    } else {
      ASSERT_FALSE(u) << c.base;
      EXPECT_EQ(u.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace vx::hosts
