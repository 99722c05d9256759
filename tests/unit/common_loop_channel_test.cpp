/*
 * Exercises the channel that carries LoopMessage values from several threads to one receiver. Each
 * test makes a fresh sender and receiver pair, and the senders' lifetime decides what a receive
 * reports: a message while any is queued, Timeout while a sender lives but nothing comes, Closed
 * once the queue is empty and the last sender is gone.
 */
#include "common/loop_channel.hpp"

#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <vector>

using namespace tapvane;
using namespace std::chrono_literals;
using Status = LoopReceiver::Status;

TEST(LoopChannel, SeveralProducersLoseNothingAndKeepEachOrder) {
  auto [sender, receiver] = make_loop_channel();
  constexpr int PRODUCERS = 6;
  constexpr int PER_PRODUCER = 20000;
  std::vector<std::thread> producers;
  for (int p = 0; p < PRODUCERS; ++p) {
    producers.emplace_back([clone = sender, p] {
      for (int i = 0; i < PER_PRODUCER; ++i) {
        // kind tells the producer, payload carries a running number modulo 256
        ASSERT_TRUE(clone.send(LoopMessage{static_cast<MessageKind>(p), static_cast<uint8_t>(i)}));
      }
    });
  }
  // next[p] is the count received from producer p and so also the number its next message must
  // carry; order is checked per producer, since the threads interleave freely.
  std::array<int, PRODUCERS> next{};
  for (int n = 0; n < PRODUCERS * PER_PRODUCER; ++n) {
    auto got = receiver.receive();
    ASSERT_EQ(got.status, Status::Message);
    auto p = static_cast<size_t>(got.message.kind);
    ASSERT_LT(p, next.size());
    // Both sides wrap alike: message 256 of a producer carries payload 0.
    ASSERT_EQ(got.message.payload, static_cast<uint8_t>(next[p])) << "producer " << p;
    ++next[p];
  }
  for (auto& t : producers)
    t.join();
  for (int count : next)
    EXPECT_EQ(count, PER_PRODUCER);
  // The original sender is still alive, so an empty queue must give Timeout here, not Closed; a
  // duplicated message would show up instead.
  EXPECT_EQ(receiver.receive_until(std::chrono::steady_clock::now()).status, Status::Timeout);
}

TEST(LoopChannel, DeadlineReturnsOnTimeWhenNothingComes) {
  auto [sender, receiver] = make_loop_channel();
  auto start = std::chrono::steady_clock::now();
  auto got = receiver.receive_until(start + 30ms);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(got.status, Status::Timeout);
  EXPECT_GE(waited, 30ms);
  EXPECT_LT(waited, 2s);  // only guards against a hang
}

TEST(LoopChannel, DeadlineWaitWakesForAMessage) {
  auto [sender, receiver] = make_loop_channel();
  std::thread late([s = sender] {
    std::this_thread::sleep_for(20ms);
    s.send(LoopMessage::of(MessageKind::Redraw));
  });
  // The deadline lies far beyond the 20 ms delay, so only the arriving message can end the wait
  // with Status::Message.
  auto got = receiver.receive_until(std::chrono::steady_clock::now() + 60s);
  late.join();
  EXPECT_EQ(got.status, Status::Message);
  EXPECT_EQ(got.message, LoopMessage::of(MessageKind::Redraw));
}

TEST(LoopChannel, ClosedOnlyWhenEverySenderIsGoneAndTheQueueIsEmpty) {
  auto [sender, receiver] = make_loop_channel();
  LoopSender clone = sender;
  { LoopSender drop = std::move(sender); }
  EXPECT_EQ(receiver.receive_until(std::chrono::steady_clock::now() + 5ms).status, Status::Timeout);
  clone.send(LoopMessage::button_up(MouseButton::Right));
  { LoopSender drop = std::move(clone); }
  auto got = receiver.receive();
  ASSERT_EQ(got.status, Status::Message);
  EXPECT_EQ(got.message.button(), MouseButton::Right);
  // The queued message had to come out first; Closed may not overtake it.
  EXPECT_EQ(receiver.receive().status, Status::Closed);
  EXPECT_EQ(receiver.receive_until(std::chrono::steady_clock::now() + 1s).status, Status::Closed);
}

TEST(LoopChannel, BlockedReceiveWakesWhenTheLastSenderGoes) {
  auto [sender, receiver] = make_loop_channel();
  // The lambda is mutable so that the captured sender can be moved out and destroyed while
  // receive() may already be blocked.
  std::thread dropper([s = std::move(sender)]() mutable {
    std::this_thread::sleep_for(10ms);
    LoopSender gone = std::move(s);
  });
  EXPECT_EQ(receiver.receive().status, Status::Closed);
  dropper.join();
}

TEST(LoopChannel, SendFailsOnceTheReceiverIsGone) {
  auto [sender, receiver] = make_loop_channel();
  EXPECT_TRUE(sender.send(LoopMessage::of(MessageKind::Quit)));
  { LoopReceiver gone = std::move(receiver); }
  EXPECT_FALSE(sender.send(LoopMessage::of(MessageKind::Quit)));
  // A copy made after the receiver has gone must see the closed state too.
  LoopSender clone = sender;
  EXPECT_FALSE(clone.send(LoopMessage::button_down(MouseButton::Left)));
}

TEST(LoopMessage, KindsAndButtonsHaveTheirWireValues) {
  EXPECT_EQ(static_cast<int>(MessageKind::ButtonDown), 0);
  EXPECT_EQ(static_cast<int>(MessageKind::EventThreadEnded), 6);
  EXPECT_EQ(x_button(MouseButton::Left), 1);
  EXPECT_EQ(x_button(MouseButton::Right), 3);
  EXPECT_EQ(LoopMessage::button_down(MouseButton::Middle).payload, 1);
}
