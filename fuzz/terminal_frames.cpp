// Terminal frames from the service. Any text is decoded or refused; what a
// decoded frame does to the session's state stays in bounds: the reconnection
// window lies within 0..24 h so that a deadline can be taken from it, and the
// resume offset never goes negative and moves only to the end of a frame that
// fits in 64 bits.
#include <chrono>

#include "base/encoding.h"
#include "check.h"
#include "hosts/frames.h"

using namespace vx;
using vx::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto f = hosts::decodeFrame(fuzz::text(data, size));
  if (!f) return 0;
  (void)hosts::endingMessage(*f);

  hosts::hostStream stream;
  stream.streamOffset = 7;  // a good offset from an earlier frame
  stream.graceWindow = f->GraceMS;
  auto window = stream.window();
  require(window.count() >= 0 && window <= hosts::kLongestWindow, "the window lies within 0..24 h");
  // Undefined behaviour here (under UBSan) is what the clamp prevents.
  auto deadline = std::chrono::steady_clock::now() + window;
  require(deadline >= std::chrono::steady_clock::time_point{}, "the deadline exists");

  if (auto bytes = base64Decode(f->Data, true)) {
    stream.advance(f->Off, bytes->size());
    require(stream.streamOffset >= 0, "the resume offset is never negative");
    bool moved = stream.streamOffset != 7;
    require(!moved ||
                (f->Off && *f->Off >= 0 && stream.streamOffset - int64_t(bytes->size()) == *f->Off),
            "the resume offset moves only to the end of the frame");
    auto url = hosts::resumeURL("wss://h/s", stream.streamOffset);
    require(url.find('-') == std::string::npos, "a resume asks for no negative offset");
  }
  return 0;
}
