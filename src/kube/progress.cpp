// The spinner of vx kube doctor: one thread redraws the running check's line in
// place; finished lines and standard error writes take it off first, under the
// same lock, so the screen never shows half of one and half of the other.
#include "kube/progress.h"

#include <chrono>

#include <fmt/core.h>

#include "cli/output.h"

namespace vx::kube {

namespace {

// Fast checks finish before the first frame and never flicker.
constexpr auto kFrameEvery = std::chrono::milliseconds(100);
// Plain characters, which every console shows.
constexpr std::string_view kFrames = "|/-\\";

}  // namespace

CheckProgress::CheckProgress(std::ostream& out, std::ostream& err, bool spin)
    : out_(out), err_(err), spin_(spin), status_(out, cli::StatusLine::Wipe::blanks) {}

CheckProgress::~CheckProgress() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    clearLocked();
  }
  wake_.notify_all();
  if (spinner_.joinable()) spinner_.join();
}

void CheckProgress::begin(std::string_view name) {
  if (!spin_) return;
  std::lock_guard lock(mu_);
  running_ = std::string(name);
  if (!spinner_.joinable()) spinner_ = std::thread([this] { spinLoop(); });
}

void CheckProgress::line(std::string_view text) {
  std::lock_guard lock(mu_);
  clearLocked();
  running_.clear();
  out_ << text;
  out_.flush();
}

void CheckProgress::clearLocked() {
  status_.clear();
}

void CheckProgress::spinLoop() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    wake_.wait_for(lock, kFrameEvery);
    if (stop_ || running_.empty()) continue;
    status_.show(fmt::format("{}   {:<12} ...", kFrames[frame_++ % kFrames.size()], running_));
  }
}

CheckProgress::ClearingBuf::int_type CheckProgress::ClearingBuf::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  char ch = traits_type::to_char_type(c);
  return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
}

std::streamsize CheckProgress::ClearingBuf::xsputn(const char* s, std::streamsize n) {
  std::lock_guard lock(owner_.mu_);
  owner_.clearLocked();
  owner_.err_.write(s, n);
  return owner_.err_ ? n : 0;
}

int CheckProgress::ClearingBuf::sync() {
  std::lock_guard lock(owner_.mu_);
  owner_.err_.flush();
  return owner_.err_ ? 0 : -1;
}

}  // namespace vx::kube
