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

}  // namespace vx::platform
