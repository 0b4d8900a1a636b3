// Platform pieces that need no system headers.
#include <string_view>

#include "platform/platform.h"

namespace vx::platform {

std::string joinPath(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) {
    if (!out.empty() && out.back() != pathSeparator() && out.back() != '/') out += pathSeparator();
    out += p;
  }
  return out;
}

std::string parentDir(std::string_view path) {
  size_t sep = pathSeparator() == '/' ? path.rfind('/') : path.find_last_of("/\\");
  if (sep == std::string_view::npos) return "";
  return std::string(path.substr(0, sep == 0 ? 1 : sep));
}

Result<> savePrivateFile(const std::string& path, std::string_view data) {
  if (auto r = makeDirs(parentDir(path), 0700); !r) return r;
  return replaceFile(path, data, 0600);
}

std::optional<std::string> ownerOnlyAccess(unsigned mode, std::string_view sid, bool directory) {
  if ((mode & 077) != 0 || sid.empty()) return std::nullopt;
  // P: not inherited from the folder; FA: full access; OICI: passed on to files
  // and directories created inside.
  return "D:P(A;" + std::string(directory ? "OICI" : "") + ";FA;;;" + std::string(sid) + ")";
}

size_t wholeUtf8Prefix(std::string_view bytes) {
  // Only the last three bytes can start a character that is still open.
  size_t n = bytes.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    auto c = static_cast<unsigned char>(bytes[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    size_t want = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    return want > back ? n - back : n;
  }
  return n;
}

}  // namespace vx::platform
