// Cancellation and the one-shot done signal that blocking network calls,
// relays and their owners share across threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace vx::net {

// A cancellation a caller shares with blocking network calls. Calls that wait
// register what ends their wait; cancel() runs those at once.
class CancelToken {
 public:
  CancelToken() = default;
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  void cancel();
  bool cancelled() const { return cancelled_.load(); }
  // Waits at most `d`; true when cancelled.
  bool waitFor(std::chrono::milliseconds d) const;

  // While alive, `fn` runs once at cancellation (at once when the token is
  // already cancelled). `fn` must be short and must not touch registrations.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& o) noexcept : token_(o.token_), id_(o.id_) { o.token_ = nullptr; }
    Registration& operator=(Registration&&) = delete;
    ~Registration();

   private:
    friend class CancelToken;
    Registration(const CancelToken* t, uint64_t id) : token_(t), id_(id) {}
    const CancelToken* token_ = nullptr;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Registration onCancel(std::function<void()> fn) const;

 private:
  std::atomic<bool> cancelled_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable uint64_t nextId_ = 1;
  mutable std::vector<std::pair<uint64_t, std::function<void()>>> callbacks_;
};

// A one-shot signal: close() once, anyone may wait for it.
class DoneSignal {
 public:
  void close();
  bool closed() const;
  // Waits at most `d`; true when the signal is closed.
  bool waitFor(std::chrono::milliseconds d) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
};

}  // namespace vx::net
