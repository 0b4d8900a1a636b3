// The frames of a terminal session: what the client sends (input, size), what
// the service sends, the words for the ways the service ends a session, and
// the state kept across the session's connections.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vx::hosts {

// A frame from the service. Unknown keys are ignored.
struct serverFrame {
  std::string Type;
  std::string Data;               // "stdout": standard base64
  std::optional<int64_t> Off;     // "stdout": offset of the first byte
  std::optional<long long> Code;  // "exit"
  std::string Message;            // "error"
  std::string Reason;             // "error"
  long long Proto = 0;
  int64_t GraceMS = 0;  // "hello"
};

// A text message decoded as a frame; an error when it is not one.
Result<serverFrame> decodeFrame(std::string_view text);

// Limits a terminal dimension to 1..65535.
long long clampDim(long long n);
// {"data":"<base64>","type":"stdin"}
std::string stdinFrame(std::string_view bytes);
// {"cols":C,"rows":R,"type":"resize"} with both clamped.
std::string resizeFrame(long long cols, long long rows);

// The text shown for an "error" frame that ends the session.
std::string endingMessage(const serverFrame& f);
// The text for a read that ended with one of the service's closing statuses
// (4403, 4404, 4409); none for any other error.
std::optional<std::string> endingClose(const Error& err);

// The longest reconnection window: a grace period from the service is taken
// up to this, so that a deadline of now plus the window always exists.
constexpr std::chrono::milliseconds kLongestWindow{24 * 60 * 60 * 1000};

// What one session keeps across its connections.
struct hostStream {
  int64_t streamOffset = 0;  // just past the last output byte that came with a usable offset
  bool helloSeen = false;    // a hello arrived on some connection; never cleared
  int64_t graceWindow = 0;   // milliseconds, from the latest hello

  // How long to try to reattach after a loss: the grace period less 5 s when
  // it is over 10 s, else half of it; never below 0 nor above kLongestWindow.
  std::chrono::milliseconds window() const;

  // Notes an output frame of `bytes` bytes at `off`: the resume point moves
  // just past it. An offset that is negative, or whose end does not fit in 64
  // bits, cannot be asked for again: the last good resume point stays.
  void advance(std::optional<int64_t> off, size_t bytes);
};

// Where a resumed connection asks for output from `offset`.
std::string resumeURL(std::string_view wsURL, int64_t offset);

}  // namespace vx::hosts
