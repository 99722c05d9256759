// A gate for the test X proxy: holds one reply until the test lets it go, so that the program
// waits at a chosen point for as long as the test likes. The proxy thread blocks meanwhile.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace testing_support {

class ReplyGate {
 public:
  // Called by the proxy's rewrite: marks the gate reached and blocks until it is opened.
  void pass() {
    std::unique_lock lock(mutex_);
    reached_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  // True once a reply has reached the gate; false when the timeout passes first.
  bool wait_reached(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return reached_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reached_ = false;
  bool open_ = false;
};

// Opens the gate when it goes; declared after the proxy, it runs before the proxy joins its
// thread, so a held reply never keeps that join waiting.
struct GateOpener {
  std::shared_ptr<ReplyGate> gate;
  ~GateOpener() { gate->open(); }
};

}  // namespace testing_support
