// The doctor's lines as its checks finish, and on a terminal a spinner on the
// line of the check that is running, so that a slow probe never looks like a
// hang. Off a terminal only the lines are written.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <thread>

#include "cli/output.h"

namespace vx::kube {

class CheckProgress {
 public:
  // `spin`: standard output is a terminal.
  CheckProgress(std::ostream& out, std::ostream& err, bool spin);
  ~CheckProgress();
  CheckProgress(const CheckProgress&) = delete;
  CheckProgress& operator=(const CheckProgress&) = delete;

  // Shows `name` as the running check until the next line.
  void begin(std::string_view name);
  // Writes a finished line in place of the spinner, at once.
  void line(std::string_view text);
  // Standard error for the checks: on a terminal, writing to it first takes
  // the spinner off the shared screen line.
  std::ostream& err() { return spin_ ? errStream_ : err_; }

 private:
  class ClearingBuf final : public std::streambuf {
   public:
    explicit ClearingBuf(CheckProgress& owner) : owner_(owner) {}

   protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

   private:
    CheckProgress& owner_;
  };

  void spinLoop();
  void clearLocked();

  std::ostream& out_;
  std::ostream& err_;
  const bool spin_;
  ClearingBuf errBuf_{*this};
  std::ostream errStream_{&errBuf_};
  std::mutex mu_;
  std::condition_variable wake_;
  std::string running_;     // the check on show, "" between checks
  cli::StatusLine status_;  // the spinner line
  unsigned frame_ = 0;
  bool stop_ = false;
  std::thread spinner_;
};

}  // namespace vx::kube
