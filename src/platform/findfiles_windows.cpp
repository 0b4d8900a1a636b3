// Looking for files by the start and end of their names (Win32): the file
// system's own pattern search narrows the listing, so that a large directory
// costs no more than the names that match.
#include <memory>

#include "platform/platform.h"
#include "platform/wide.h"

namespace vx::platform {

Result<std::vector<std::string>> findFiles(const std::string& dir, std::string_view prefix,
                                           std::string_view suffix) {
  std::wstring pattern = widen(dir);
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += widen(prefix) + L'*' + widen(suffix);
  WIN32_FIND_DATAW data;
  HANDLE h = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
      return std::vector<std::string>{};
    }
    return fail(winError("open directory " + dir, err));
  }
  std::unique_ptr<void, BOOL (*)(HANDLE)> close(h, ::FindClose);
  std::vector<std::string> found;
  do {
    // The pattern also matches short 8.3 names and reads "?" and "*" in the
    // parts as wildcards: the long name is checked again.
    std::string name = narrow(data.cFileName);
    if (name.size() >= prefix.size() + suffix.size() && name.starts_with(prefix) &&
        name.ends_with(suffix)) {
      found.push_back(std::move(name));
    }
  } while (::FindNextFileW(h, &data));
  return found;
}

bool canRemoveRunningProgram() {
  return false;
}

}  // namespace vx::platform
