// Parts of self-update that are not built yet.
#include "update/update.h"

namespace vx::update {

void noticeUpdate(Context&) {}
Result<int> cmdUpdate(Context&, const Args&) {
  return failf("update: not built yet");
}

}  // namespace vx::update
