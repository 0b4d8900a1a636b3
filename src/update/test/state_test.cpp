/*
 * Exercises the saved update state and the file hashes against real files. Each test makes its own
 * temporary directory, and the state tests point VX_CONFIG_DIR at it through a MapEnv, so saving
 * and loading meet in the update.json there. Damaged input may cost only the fields it spoils, and
 * a time must survive the trip through the file.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/timefmt.h"
#include "service/testing/temp_dir.h"
#include "update/state.h"

namespace vx::update {
namespace {

using testing::TempDir;

TEST(UpdateState, LoadToleratesDamage) {
  TempDir dir;
  MapEnv env{{{"VX_CONFIG_DIR", dir.path.string()}}};
  struct Case {
    const char* name;
    const char* file;  // nullptr: no file
    std::string api, latest, latestVersion;
    bool checked;
  } cases[] = {
      {"missing", nullptr, "", "", "", false},
      {"not json", "{", "", "", "", false},
      {"list", "[1]", "", "", "", false},
      {"full",
       R"({"checked":"2025-03-07T09:05:00.5+01:00","api":"http://a","current":"c","latest":"l","latest_version":"1.2.0"})",
       "http://a", "l", "1.2.0", true},
      {"wrong types stay empty",
       R"({"checked":5,"api":"http://a","latest":7,"latest_version":"1.2.0"})", "http://a", "",
       "1.2.0", false},
  };
  for (const auto& c : cases) {
    // The cases share one directory, so a case without a file would otherwise read the text an
    // earlier one left.
    std::filesystem::remove(dir.path / "update.json");
    // The temporary stream closes at the end of the statement, so the text is on file before the
    // load.
    if (c.file) std::ofstream(dir.path / "update.json") << c.file;
    updateState s = loadUpdateState(env);
    EXPECT_EQ(s.API, c.api) << c.name;
    EXPECT_EQ(s.Latest, c.latest) << c.name;
    EXPECT_EQ(s.LatestVersion, c.latestVersion) << c.name;
    EXPECT_EQ(s.Checked.has_value(), c.checked) << c.name;
  }
}

TEST(UpdateState, TimesRoundTripThroughTheFile) {
  using namespace std::chrono;
  auto t = parseRFC3339("2025-03-07T09:05:00.5+01:00");
  ASSERT_TRUE(t);
  // 09:05:00.5 at +01:00 is 08:05:00.5 UTC, so this covers both the offset and the fraction.
  EXPECT_EQ(*t, TimePoint(sys_days(2025y / 3 / 7) + 8h + 5min + 500ms));

  TempDir dir;
  MapEnv env{{{"VX_CONFIG_DIR", dir.path.string()}}};
  updateState s{*t, "http://a", "c", "l", "", "1.0.0"};
  saveUpdateState(env, s);
  updateState back = loadUpdateState(env);
  EXPECT_EQ(back.Checked, t);
  EXPECT_EQ(back.SeenNotes, "1.0.0");
  std::string text = encodeUpdateState(s);
  EXPECT_TRUE(text.starts_with(R"({"checked":")")) << text;
  // Looks for the fraction alone, so it holds whatever offset the time is written with.
  EXPECT_NE(text.find(R"(.5)"), std::string::npos) << text;
  // seen_notes directly after latest shows that the empty fifth field leaves no key.
  EXPECT_TRUE(text.ends_with(R"("latest":"l","seen_notes":"1.0.0"})")) << text;

  // The zero time, read back as the clock's low end, is written as it was read.
  for (auto zero : {std::optional<TimePoint>(), parseRFC3339("0001-01-01T00:00:00Z")}) {
    s.Checked = zero;
    EXPECT_TRUE(encodeUpdateState(s).starts_with(R"({"checked":"0001-01-01T00:00:00Z",)"));
  }
}

TEST(UpdateState, HashFile) {
  TempDir dir;
  // No newline is written: the expected digest is the SHA-256 of exactly these three bytes.
  std::ofstream(dir.path / "f") << "abc";
  EXPECT_EQ(hashFile((dir.path / "f").string()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(hashFile((dir.path / "missing").string()));
  // The running build is the one the context names.
  std::ostringstream out, err;
  MapEnv env;
  Context ctx(out, err, env);
  // With executablePath not yet set by the test, there is no hash to give.
  EXPECT_FALSE(selfHash(ctx));
  ctx.executablePath = [&]() -> Result<std::string> { return (dir.path / "f").string(); };
  EXPECT_EQ(selfHash(ctx), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace vx::update
