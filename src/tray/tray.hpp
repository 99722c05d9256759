// The tray phase of start-up and the tray step of shutdown, both on the main thread.
//
// start_tray builds the TrayItem, creates the tray service, runs its start to the end (the
// main thread blocks meanwhile) and on success starts the tray thread, which serves the tray
// host from then on. TrayHandle::stop asks that service to stop and waits for its answer.
#pragma once

#include <memory>
#include <optional>

#include "common/loop_channel.hpp"
#include "icon/picture.hpp"

namespace tapvane {

class TrayRequestQueue;

class TrayHandle {
 public:
  TrayHandle(TrayHandle&& other) noexcept = default;
  TrayHandle& operator=(TrayHandle&& other) noexcept;
  TrayHandle(const TrayHandle&) = delete;
  TrayHandle& operator=(const TrayHandle&) = delete;
  // Without a stop the service winds down on its own; nobody waits for it.
  ~TrayHandle();

  // Blocks until the service has answered or is gone; at once when it is already gone.
  void stop();

 private:
  friend std::optional<TrayHandle> start_tray(std::optional<ArgbIcon> icon, LoopSender sender);
  explicit TrayHandle(std::shared_ptr<TrayRequestQueue> queue);
  void release();

  std::shared_ptr<TrayRequestQueue> queue_;
};

// On failure prints "Трей недоступен ({}); выход — Ctrl+C." and gives none.
std::optional<TrayHandle> start_tray(std::optional<ArgbIcon> icon, LoopSender sender);

}  // namespace tapvane
