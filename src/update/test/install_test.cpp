/*
 * Exercises the steps of an update against a fake HTTP client and real files in temporary
 * directories: downloading against a digest, swapping the executable, finding the Debian package
 * that owns a path, clearing old builds and printing. Most tests walk a table of cases whose name
 * is printed when one fails. The file tests build a small directory, call one function and compare
 * names and contents afterwards; within a replacement test the calls build on each other, so their
 * order matters.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "crypto/crypto.h"
#include "platform/platform.h"
#include "service/testing/fake_http.h"
#include "service/testing/temp_dir.h"
#include "update/install.h"

namespace vx::update {
namespace {

using testing::TempDir;

// A failed read becomes the text "<missing>", so a comparison reports an absent file as an
// ordinary mismatch instead of dereferencing an empty result.
std::string read(const std::string& path) {
  auto data = platform::readFile(path);
  return data ? *data : "<missing>";
}

TEST(Download, ChecksTheBodyAgainstTheDigest) {
  const std::string build(10000, 'x');
  const std::string digest = *crypto::sha256Hex(build);
  std::string upper = digest;
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* name;
    int status;
    std::string body, expected;
    // Two cases sit on either side of the 10000-byte body: 10000 passes and 9999 fails. The
    // message shows the bound, not the body's size: 9999 / 1024 is 9.76, printed as 9.8 KiB.
    uint64_t maxBytes;
    std::string error;  // "" for success
  } cases[] = {
      {"served build", 200, build, digest, kMaxBuildBytes, ""},
      {"another body", 200, build + "!", digest, kMaxBuildBytes,
       "checksum does not match the host's manifest"},
      {"upper-case digest never matches", 200, build, upper, kMaxBuildBytes,
       "checksum does not match the host's manifest"},
      {"not found", 404, "missing", digest, kMaxBuildBytes, "HTTP 404"},
      {"announced past the bound", 200, build, digest, 9999,
       "the answer is longer than 9.8 KiB, too long for a build of vx"},
      {"just within the bound", 200, build, digest, 10000, ""},
  };
  for (const auto& c : cases) {
    testing::TestContext t;
    t.http->on("GET", "/vx/vx-linux-amd64", c.status, c.body);
    std::string written;
    std::vector<DownloadProgress> seen;
    auto r = download(
        t.ctx.http(), "https://api.test/vx/vx-linux-amd64",
        [&](std::string_view piece) -> Result<> {
          // Pieces arrive here before the digest can be compared, so with a wrong digest the
          // output has already been written; a caller may use it only once download succeeds.
          written += piece;
          return {};
        },
        c.expected, [&](const DownloadProgress& p) { seen.push_back(p); }, c.maxBytes);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(written, build) << c.name;
      ASSERT_FALSE(seen.empty()) << c.name;
      EXPECT_EQ(seen.back().got, build.size()) << c.name;
      EXPECT_EQ(seen.back().total, build.size()) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
    // One request per case, failures included: download does not retry. The empty header list
    // below shows that no credentials go along.
    ASSERT_EQ(t.http->seen.size(), 1u);
    EXPECT_TRUE(t.http->seen[0].headers.empty()) << c.name;
    EXPECT_EQ(t.http->seen[0].timeout, std::chrono::minutes(5)) << c.name;
  }
}

// The sink's error must come back unchanged through the HTTP client. The body has to arrive in at
// least two pieces for the second call to fail, and the digest of zeros is never compared.
TEST(Download, AWriteErrorEndsIt) {
  testing::TestContext t;
  t.http->on("GET", "/vx/b", 200, std::string(10000, 'x'));
  int pieces = 0;
  auto r = download(
      t.ctx.http(), "https://api.test/vx/b",
      [&](std::string_view) -> Result<> {
        if (++pieces == 2) return failf("write: No space left on device");
        return {};
      },
      std::string(64, '0'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "write: No space left on device");
  EXPECT_EQ(pieces, 2);
}

TEST(ReplaceExecutable, MovesAsideAndPutsBackOnFailure) {
  TempDir dir;
  std::string exe = dir.file("vx", "old build"), old = exe + ".old";

  // A left-over backup goes; the running build becomes the backup.
  dir.file("vx.old", "older build");
  // removeOldBuilds deletes "older build" first, then vx becomes vx.old and new becomes vx.
  ASSERT_TRUE(replaceExecutable(exe, dir.file("new", "new build")));
  EXPECT_EQ(read(exe), "new build");
  EXPECT_EQ(read(old), "old build");
  EXPECT_FALSE(platform::fileExists((dir / "new")));

  // The new file cannot be moved in: the running build is put back.
  auto r = replaceExecutable(exe, (dir / "missing"));
  ASSERT_FALSE(r);
  // The error reported is that of the failed move, not of the move that puts the old build back,
  // whose result is dropped.
  EXPECT_NE(r.error().message().find("rename " + (dir / "missing")), std::string::npos)
      << r.error().message();
  EXPECT_EQ(read(exe), "new build");
  // The earlier backup was deleted at the start of the call, and the one made during it was
  // renamed back to vx, so no .old remains.
  EXPECT_FALSE(platform::fileExists(old));

  // The running build cannot be moved aside: nothing changes.
  std::string gone = (dir / "gone");
  // The first rename fails because the executable does not exist, and the function returns before
  // touching the download.
  ASSERT_FALSE(replaceExecutable(gone, dir.file("new2", "x")));
  EXPECT_EQ(read((dir / "new2")), "x");
}

TEST(DpkgOwner, FindsThePackageThatListsThePath) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> lists;  // file name, content
    std::string path, want;
  } cases[] = {
      {"our own package", {{"vx.list", "/.\n/usr\n/usr/bin\n/usr/bin/vx\n"}}, "/usr/bin/vx", "vx"},
      {"multi-arch name",
       {{"vx:amd64.list", "/usr/bin/vx\n"}, {"zz.list", "/x\n"}},
       "/usr/bin/vx",
       "vx"},
      {"another package, last line without a line feed",
       {{"coreutils.list", "/usr/bin/ls\n"}, {"acme-tools.list", "/opt/acme\n/opt/acme/vx"}},
       "/opt/acme/vx",
       "acme-tools"},
      {"merged /usr: the package lists /bin", {{"vx.list", "/bin/vx\n"}}, "/usr/bin/vx", "vx"},
      {"a longer name or a directory is not the path",
       {{"vx.list", "/usr/bin/vx-helper\n/usr/bin\n x/usr/bin/vx\n"}},
       "/usr/bin/vx",
       ""},
      {"only .list files count", {{"vx.md5sums", "/usr/bin/vx\n"}}, "/usr/bin/vx", ""},
      {"not installed by any package", {{"vx.list", "/usr/bin/vx\n"}}, "/home/me/bin/vx", ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::filesystem::create_directory(dir.path / "info");
    // Each stream is a temporary, closed at the end of its statement, so the content is on disk
    // before dpkgOwner reads it.
    for (const auto& [file, content] : c.lists) std::ofstream(dir.path / "info" / file) << content;
    EXPECT_EQ(dpkgOwner(c.path, dir.path.string()), c.want) << c.name;
  }
  // A database directory that cannot be opened gives "", the same answer as a path no package
  // owns.
  EXPECT_EQ(dpkgOwner("/usr/bin/vx", "/nonexistent/dpkg"), "");
}

// A non-empty directory stands in for the file of a build that is still
// running on Windows: it cannot be removed, but it can be renamed.
TEST(ReplaceExecutable, OldBuildStillRunningIsMovedOutOfTheWay) {
  TempDir dir;
  std::string exe = dir.file("vx", "running build");
  std::filesystem::create_directory(dir.path / "vx.old");
  // The file inside is what keeps the directory from being removed.
  dir.file("vx.old/held", "older build, still running");

  ASSERT_TRUE(replaceExecutable(exe, dir.file("new", "new build")));
  EXPECT_EQ(read(exe), "new build");
  EXPECT_EQ(read(exe + ".old"), "running build");
  auto aside = platform::findFiles(dir.path.string(), "vx.", ".old");
  ASSERT_TRUE(aside);
  ASSERT_EQ(aside->size(), 1u);  // the one moved out of the way ("vx.old" is too short)
  EXPECT_EQ(read((dir.path / aside->front() / "held").string()), "older build, still running");
  // The length is 2 + 1 + 16 + 4 = 23: "vx", a dot, 16 random hex digits and ".old".
  EXPECT_EQ(aside->front().size(), std::string("vx.0123456789abcdef.old").size()) << aside->front();

  // The next update goes through as well: the moved-aside build still runs.
  ASSERT_TRUE(replaceExecutable(exe, dir.file("newer", "newer build")));
  EXPECT_EQ(read(exe), "newer build");
  // This time vx.old is an ordinary file, so it is simply deleted and "new build" takes its name.
  EXPECT_EQ(read(exe + ".old"), "new build");
}

// Names such as vx.notes.old match the search for "vx." and ".old", so only the check of the 16
// lower-case hex digits spares them.
TEST(RemoveOldBuilds, OnlyTheNamesUpdatesLeave) {
  struct Case {
    const char* name;
    bool removedWithMovedAside;
  } cases[] = {
      {"vx.old", true},
      {"vx.0123456789abcdef.old", true},
      {"vx.0123456789ABCDEF.old", false},  // not a name an update gives
      {"vx.0123456789abcde.old", false},
      {"vx.notes.old", false},
      {"vy.0123456789abcdef.old", false},
      {"vx.0123456789abcdef.old.txt", false},
  };
  for (bool movedAside : {false, true}) {
    // A fresh directory for each mode, since the first round already deletes vx.old.
    TempDir dir;
    std::string exe = dir.file("vx", "build");
    for (const auto& c : cases) dir.file(c.name, "x");
    removeOldBuilds(exe, movedAside);
    for (const auto& c : cases) {
      bool removed =
          std::string_view(c.name) == "vx.old" || (movedAside && c.removedWithMovedAside);
      EXPECT_EQ(platform::fileExists(dir / c.name), !removed) << c.name << " " << movedAside;
    }
    EXPECT_EQ(read(exe), "build");
  }
}

TEST(PrintNotes, HeadingAndOneLineEach) {
  std::ostringstream out;
  printNotes(out, {});
  EXPECT_EQ(out.str(), "");
  printNotes(out, {{"1.1.0", "faster"}, {"1.2.0", "smaller"}});
  EXPECT_EQ(out.str(), "\nNew in vx:\n  - faster\n  - smaller\n");
}

// The figures of the first case take 36 columns, so the bar gets 80 - 1 - 36 - 3 = 40, half of it
// filled. At width 50 the same sum gives 10, the smallest bar. Zero seconds leaves the rate out,
// and an unknown total leaves out the bar.
TEST(ProgressLine, FitsTheTerminalAndShowsBytesTotalAndRate) {
  const uint64_t mib = uint64_t(1) << 20;
  struct Case {
    DownloadProgress p;
    double seconds;
    int width;
    std::string want;
  } cases[] = {
      {{5 * mib, 10 * mib},
       2,
       80,
       "[####################--------------------]  50%  5.0 MiB of 10.0 MiB  2.5 MiB/s"},
      {{5 * mib, 10 * mib}, 2, 50, "[#####-----]  50%  5.0 MiB of 10.0 MiB  2.5 MiB/s"},
      {{0, 10 * mib}, 0, 60, "[-----------------------------------]   0%  0 B of 10.0 MiB"},
      {{2048, std::nullopt}, 1, 80, "Downloading vx  2.0 KiB  2.0 KiB/s"},
  };
  for (const auto& c : cases) {
    std::string line = progressLine(c.p, c.seconds, c.width);
    EXPECT_EQ(line, c.want);
    // The bar never shrinks below 10 columns, so a narrow terminal can be overrun; widths under 60
    // are held only to 60.
    EXPECT_LT(int(line.size()), std::max(c.width, 60)) << line;
  }
}

}  // namespace
}  // namespace vx::update
