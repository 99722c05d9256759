/*
 * Brings up a tray on a private bus in dependency order: daemon, bus address in the environment,
 * watcher, tray, and finally the client.
 */
#include "dbus_tray_env.hpp"

#include <stdexcept>

namespace testing_support {

TrayOnTestBus::TrayOnTestBus(std::optional<tapvane::ArgbIcon> icon)
    : daemon_(std::make_unique<DbusDaemon>()) {
  env_ = std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", daemon_->address());
  watcher_ = std::make_unique<TestWatcher>(daemon_->address());
  auto [sender, receiver] = tapvane::make_loop_channel();
  receiver_.emplace(std::move(receiver));
  {
    // finish() runs before the check below, so the exception can carry what was printed during the
    // start.
    StderrCapture capture;
    tray_ = tapvane::start_tray(std::move(icon), std::move(sender));
    stderr_ = capture.finish();
  }
  if (!tray_) {
    throw std::runtime_error("the tray did not start: " + stderr_);
  }
  if (!watcher_->wait_for_registrations(1)) {
    throw std::runtime_error("the tray did not register");
  }
  name_ = watcher_->registrations().front().service;
  client_ = std::make_unique<BusClient>(daemon_->address());
}

TrayOnTestBus::~TrayOnTestBus() {
  stop();
}

void TrayOnTestBus::stop() {
  if (tray_) {
    tray_->stop();
    // Clearing the handle makes a second stop(), such as the destructor's, do nothing.
    tray_.reset();
  }
}

}  // namespace testing_support
