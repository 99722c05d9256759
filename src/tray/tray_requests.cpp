/*
 * Pairs a mutex-guarded state with an eventfd counter. Senders change the state under the lock
 * before they write the counter, so take_wake_up, which reads the counter first, finds the change.
 * close() sets closed_ and takes the waiting promises in one locked step, so no request can slip
 * in between and stay unanswered.
 */
#include "tray/tray_requests.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace tapvane {

Result<std::shared_ptr<TrayRequestQueue>> TrayRequestQueue::create() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    return fail(Error::io(errno));
  }
  return std::make_shared<TrayRequestQueue>(fd);
}

TrayRequestQueue::~TrayRequestQueue() {
  ::close(wake_fd_);
}

void TrayRequestQueue::wake() {
  const uint64_t one = 1;
  // Fails only when the counter is already near its limit, and then the loop wakes anyway.
  while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

std::optional<std::future<void>> TrayRequestQueue::request_stop() {
  std::future<void> answer;
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      return std::nullopt;
    }
    waiting_.emplace_back();
    answer = waiting_.back().get_future();
  }
  wake();
  return answer;
}

void TrayRequestQueue::close_sender() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      return;
    }
    sender_gone_ = true;
  }
  wake();
}

bool TrayRequestQueue::take_wake_up() {
  uint64_t count = 0;
  // The descriptor does not block: with an empty counter the read fails at once and the state
  // still decides.
  while (::read(wake_fd_, &count, sizeof count) < 0 && errno == EINTR) {
  }
  std::lock_guard lock(mutex_);
  return !waiting_.empty() || sender_gone_;
}

void TrayRequestQueue::close() {
  std::vector<std::promise<void>> answered;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    answered.swap(waiting_);
  }
  // The promises are kept after the lock is released, so a woken waiter does not meet a held
  // mutex.
  for (std::promise<void>& promise : answered) {
    promise.set_value();
  }
}

}  // namespace tapvane
