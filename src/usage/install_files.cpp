// Writes what is installed beside vx into the directory named by its one
// argument: the manual page vx.1 and the completion scripts vx.bash, _vx and
// vx.fish. The build runs it; the same sources give the same bytes.
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "base/version.h"
#include "cli/app.h"
#include "usage/manpage.h"
#include "usage/scripts.h"

namespace {

bool writeFile(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), std::streamsize(text.size()));
  out.close();
  if (out) return true;
  std::fprintf(stderr, "vx-install-files: cannot write %s\n", path.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vx-install-files <directory>\n");
    return 2;
  }
  std::string dir = argv[1];
  bool ok =
      writeFile(dir + "/vx.1", vx::usage::manPage(vx::cli::commandTable(), vx::currentVersion()));
  ok = ok && writeFile(dir + "/vx.bash", *vx::usage::completionScript("bash"));
  ok = ok && writeFile(dir + "/_vx", *vx::usage::completionScript("zsh"));
  ok = ok && writeFile(dir + "/vx.fish", *vx::usage::completionScript("fish"));
  return ok ? 0 : 1;
}
