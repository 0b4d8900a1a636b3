// Looking for files by the start and end of their names (POSIX).
#include <dirent.h>

#include <cerrno>
#include <memory>

#include "platform/platform.h"

namespace vx::platform {

// Lists the bare names in one directory that match both ends, in the order readdir gives them,
// without descending or checking that an entry is a regular file.
Result<std::vector<std::string>> findFiles(const std::string& dir, std::string_view prefix,
                                           std::string_view suffix) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) {
    // A missing directory counts as one without matches.
    if (errno == ENOENT) return std::vector<std::string>{};
    return fail(sysError("open directory " + dir, errno));
  }
  std::vector<std::string> found;
  while (const dirent* e = ::readdir(d.get())) {
    std::string_view name = e->d_name;
    // The length test keeps the two ends from overlapping: "abc" does not match "ab" plus "bc",
    // which needs four characters.
    if (name.size() >= prefix.size() + suffix.size() && name.starts_with(prefix) &&
        name.ends_with(suffix)) {
      found.emplace_back(name);
    }
  }
  return found;
}

bool canRemoveRunningProgram() {
  // POSIX unlinks the name while the running process keeps the file's contents.
  return true;
}

}  // namespace vx::platform
