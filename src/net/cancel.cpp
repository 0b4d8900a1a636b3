// Cancellation tokens and done signals.
#include "net/cancel.h"

namespace vx::net {

void CancelToken::cancel() {
  std::lock_guard lock(mu_);
  if (cancelled_.exchange(true)) return;
  cv_.notify_all();
  // Run under the lock so that a registration being destroyed on another
  // thread waits for its callback to finish.
  for (auto& [id, fn] : callbacks_) fn();
  callbacks_.clear();
}

bool CancelToken::waitFor(std::chrono::milliseconds d) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [this] { return cancelled_.load(); });
}

CancelToken::Registration CancelToken::onCancel(std::function<void()> fn) const {
  std::unique_lock lock(mu_);
  if (cancelled_.load()) {
    lock.unlock();
    fn();
    return {};
  }
  uint64_t id = nextId_++;
  callbacks_.emplace_back(id, std::move(fn));
  return Registration(this, id);
}

CancelToken::Registration::~Registration() {
  if (token_ == nullptr) return;
  std::lock_guard lock(token_->mu_);
  std::erase_if(token_->callbacks_, [this](const auto& c) { return c.first == id_; });
}

void DoneSignal::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool DoneSignal::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool DoneSignal::waitFor(std::chrono::milliseconds d) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [this] { return closed_; });
}

}  // namespace vx::net
