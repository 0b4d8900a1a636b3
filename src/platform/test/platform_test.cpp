#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/platform.h"

namespace vx::platform {
namespace {

std::string tempDir() {
  char tmpl[] = "/tmp/vx-platform-XXXXXX";
  return ::mkdtemp(tmpl);
}

TEST(Files, WriteModesAndAtomicReplace) {
  std::string dir = tempDir();
  std::string nested = dir + "/a/b";
  ASSERT_TRUE(makeDirs(nested, 0700));
  EXPECT_EQ(*fileMode(dir + "/a"), 0700u);

  std::string f = nested + "/token";
  ASSERT_TRUE(writeFile(f, "secret", 0600));
  EXPECT_EQ(*fileMode(f), 0600u);
  EXPECT_EQ(*readFile(f), "secret");

  // replaceFile keeps the existing mode and writes through a symbolic link.
  std::string target = dir + "/real";
  ASSERT_TRUE(writeFile(target, "old", 0640));
  std::filesystem::create_symlink(target, dir + "/link");
  ASSERT_TRUE(replaceFile(dir + "/link", "new", 0600));
  EXPECT_EQ(*readFile(target), "new");
  EXPECT_EQ(*fileMode(target), 0640u);
  EXPECT_TRUE(std::filesystem::is_symlink(dir + "/link"));

  EXPECT_EQ(*removeFile(f), true);
  EXPECT_EQ(*removeFile(f), false);
  EXPECT_TRUE(removeTree(dir));
  EXPECT_FALSE(fileExists(dir));
}

TEST(Processes, RunsAndReportsStatus) {
  EXPECT_EQ(*runProcess("sh", {"-c", "exit 7"}), 7);
  auto missing = runProcess("vx-no-such-program", {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorKind::notFound));
}

TEST(Identity, RandomAndPaths) {
  auto a = secureRandom(16), b = secureRandom(16);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 16u);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(executablePath().has_value());
  EXPECT_EQ(joinPath({"", ".config", "vx"}), ".config/vx");
}

}  // namespace
}  // namespace vx::platform
