// The tray service's request queue: how the main thread asks the service on the tray thread to
// stop, and how the answer comes back. The request crosses through an eventfd that the
// service's event loop watches; the answer is a promise that the service keeps once it has
// shut down. Once the service loop has ended the queue is closed, and a stop asked for after
// that is answered at once.
#pragma once

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/error.hpp"

namespace tapvane {

class TrayRequestQueue {
 public:
  static Result<std::shared_ptr<TrayRequestQueue>> create();
  // Takes over the eventfd.
  explicit TrayRequestQueue(int wake_fd) : wake_fd_(wake_fd) {}
  ~TrayRequestQueue();
  TrayRequestQueue(const TrayRequestQueue&) = delete;
  TrayRequestQueue& operator=(const TrayRequestQueue&) = delete;

  // Main thread. None when the queue is already closed.
  std::optional<std::future<void>> request_stop();
  // Main thread: the handle is gone without a stop; the service then ends as well, and
  // nobody waits for it.
  void close_sender();

  // Tray thread.
  int wake_fd() const { return wake_fd_; }
  // Empties the wake-up counter; true when the service is to end.
  bool take_wake_up();
  // Answers every stop request; later ones find the queue closed.
  void close();

 private:
  void wake();

  int wake_fd_;
  std::mutex mutex_;
  bool closed_ = false;
  bool sender_gone_ = false;
  std::vector<std::promise<void>> waiting_;
};

}  // namespace tapvane
