// Bringing the tray item up at start-up and taking it down at shutdown; the main thread calls
// both. start_tray waits until the item is on the bus (or has failed to get there) and then
// hands the running service to a thread of its own; the handle it returns is the main
// thread's only way to reach that thread again, to stop it.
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
