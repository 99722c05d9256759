/*
 * Senders and the receiver share one ChannelState, whose fields are read and changed under its
 * mutex, and messages leave in the order they were queued. The sender count tells the receiver
 * when nothing more can come, so each LoopSender holding a state accounts for exactly one. Sending
 * and the last release both wake a waiting receiver, while the receiver's end only sets a flag
 * that later sends check.
 */
#include "common/loop_channel.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace tapvane {

namespace detail {
struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<LoopMessage> queue;
  size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

LoopSender::LoopSender(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex);
  ++state_->senders;
}

LoopSender::LoopSender(const LoopSender& other) : state_(other.state_) {
  if (state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
}

LoopSender& LoopSender::operator=(const LoopSender& other) {
  if (this != &other) {
    // The copy takes its count before the old one is given up; moving its state out leaves its
    // destructor nothing to release.
    LoopSender copy(other);
    release();
    state_ = std::move(copy.state_);
  }
  return *this;
}

LoopSender& LoopSender::operator=(LoopSender&& other) noexcept {
  if (this != &other) {
    release();
    // The count travels with the pointer, so nothing is added here.
    state_ = std::move(other.state_);
  }
  return *this;
}

LoopSender::~LoopSender() {
  release();
}

void LoopSender::release() {
  if (!state_) {
    return;
  }
  bool last = false;
  {
    std::lock_guard lock(state_->mutex);
    last = --state_->senders == 0;
  }
  // Without this wake-up a receiver waiting on an empty queue would never notice that senders
  // reached 0.
  if (last) {
    state_->ready.notify_all();
  }
  state_.reset();
}

bool LoopSender::send(LoopMessage message) const {
  if (!state_) {
    return false;
  }
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) {
      return false;
    }
    state_->queue.push_back(message);
  }
  state_->ready.notify_one();
  return true;
}

LoopReceiver::LoopReceiver(std::shared_ptr<detail::ChannelState> state)
    : state_(std::move(state)) {}

LoopReceiver::~LoopReceiver() {
  // A moved-from receiver has no state left to close.
  if (!state_) {
    return;
  }
  std::lock_guard lock(state_->mutex);
  state_->receiver_alive = false;
  state_->queue.clear();
}

LoopReceiver::Received LoopReceiver::receive() {
  std::unique_lock lock(state_->mutex);
  state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
  // Checked before closure is reported, so messages queued by senders already gone are still
  // delivered.
  if (state_->queue.empty()) {
    return {Status::Closed};
  }
  LoopMessage message = state_->queue.front();
  state_->queue.pop_front();
  return {Status::Message, message};
}

LoopReceiver::Received LoopReceiver::receive_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(state_->mutex);
  bool ready = state_->ready.wait_until(
      lock, deadline, [&] { return !state_->queue.empty() || state_->senders == 0; });
  // False means the deadline passed with the queue still empty and a sender still alive.
  if (!ready) {
    return {Status::Timeout};
  }
  if (state_->queue.empty()) {
    return {Status::Closed};
  }
  LoopMessage message = state_->queue.front();
  state_->queue.pop_front();
  return {Status::Message, message};
}

std::pair<LoopSender, LoopReceiver> make_loop_channel() {
  auto state = std::make_shared<detail::ChannelState>();
  return {LoopSender(state), LoopReceiver(state)};
}

}  // namespace tapvane
