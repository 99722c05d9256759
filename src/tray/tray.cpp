/*
 * Starts the tray service on the calling thread, then hands it to a detached thread and keeps only
 * the shared request queue as the link to it. Stopping goes through that queue: the handle posts a
 * request and waits, and the service thread closes the queue once the service is destroyed.
 */
#include "tray/tray.hpp"

#include <thread>

#include "common/console.hpp"
#include "tray/bus_address.hpp"
#include "tray/tray_requests.hpp"
#include "tray/tray_service.hpp"

namespace tapvane {

namespace {

// run_tray_thread: the service's loop, then its end. The answer to a stop goes out only after
// the connection and everything else of the service are gone.
void run_tray_thread(std::unique_ptr<TrayService> service,
                     std::shared_ptr<TrayRequestQueue> queue) {
  service->run();
  service.reset();
  queue->close();
}

}  // namespace

TrayHandle::TrayHandle(std::shared_ptr<TrayRequestQueue> queue) : queue_(std::move(queue)) {}

TrayHandle& TrayHandle::operator=(TrayHandle&& other) noexcept {
  // Without this check a self-move would release the handle's own queue.
  if (this != &other) {
    release();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

TrayHandle::~TrayHandle() {
  release();
}

void TrayHandle::release() {
  if (queue_) {
    queue_->close_sender();
    queue_.reset();
  }
}

void TrayHandle::stop() {
  if (!queue_) {
    return;
  }
  // No answer object means there is nothing to wait for.
  if (auto answer = queue_->request_stop()) {
    answer->wait();
  }
  // With the queue dropped, a second stop returns at once and the destructor does nothing.
  queue_.reset();
}

std::optional<TrayHandle> start_tray(std::optional<ArgbIcon> icon, LoopSender sender) {
  auto queue = TrayRequestQueue::create();
  if (!queue) {
    print_line(tray_unavailable_line(TrayError::dbus(queue.error().message())));
    return std::nullopt;
  }
  auto service = std::make_unique<TrayService>(
      std::make_unique<TrayItem>(std::move(icon), std::move(sender)), *queue);
  if (auto started = service->start(session_bus_address(read_bus_environment())); !started) {
    // The failed service is torn down before the message is printed.
    service.reset();
    print_line(tray_unavailable_line(started.error()));
    return std::nullopt;
  }
  // The thread gets its own reference to the queue, so the queue outlives a handle that is dropped
  // early.
  std::thread(run_tray_thread, std::move(service), *queue).detach();
  return TrayHandle(std::move(*queue));
}

}  // namespace tapvane
