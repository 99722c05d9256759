// LoopChannel: the unbounded many-senders, one-receiver queue into the main loop.
//
// Any thread may hold a LoopSender (copies are the clones); only the main thread holds the
// LoopReceiver. A send never blocks and fails only once the receiver is gone. A receive
// reports the channel closed only once every sender is gone and the queue is empty.
#pragma once

#include <chrono>
#include <memory>
#include <utility>

#include "common/loop_message.hpp"

namespace tapvane {

namespace detail {
struct ChannelState;
}

class LoopSender {
 public:
  LoopSender(const LoopSender& other);
  LoopSender& operator=(const LoopSender& other);
  LoopSender(LoopSender&& other) noexcept = default;
  LoopSender& operator=(LoopSender&& other) noexcept;
  ~LoopSender();

  // False when the receiver is gone; the message is then dropped.
  bool send(LoopMessage message) const;

 private:
  friend std::pair<LoopSender, class LoopReceiver> make_loop_channel();
  explicit LoopSender(std::shared_ptr<detail::ChannelState> state);
  void release();

  std::shared_ptr<detail::ChannelState> state_;
};

class LoopReceiver {
 public:
  enum class Status { Message, Timeout, Closed };
  struct Received {
    Status status;
    LoopMessage message{MessageKind::Quit, 0};  // meaningful only with Status::Message
  };

  LoopReceiver(LoopReceiver&&) noexcept = default;
  LoopReceiver& operator=(LoopReceiver&&) noexcept = default;
  LoopReceiver(const LoopReceiver&) = delete;
  LoopReceiver& operator=(const LoopReceiver&) = delete;
  ~LoopReceiver();

  // Blocks until a message comes or the channel is closed.
  Received receive();
  // Waits until the deadline on the monotonic clock at the latest.
  Received receive_until(std::chrono::steady_clock::time_point deadline);

 private:
  friend std::pair<LoopSender, LoopReceiver> make_loop_channel();
  explicit LoopReceiver(std::shared_ptr<detail::ChannelState> state);

  std::shared_ptr<detail::ChannelState> state_;
};

std::pair<LoopSender, LoopReceiver> make_loop_channel();

}  // namespace tapvane
