// A tray started in this process on a private session bus with the test's own watcher, and a
// client that talks to it as a tray host would.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/loop_channel.hpp"
#include "dbus_session.hpp"
#include "dbus_watcher.hpp"
#include "icon/picture.hpp"
#include "tray/tray.hpp"

namespace testing_support {

class TrayOnTestBus {
 public:
  // Starts the tray with the icon (or none); throws when the tray does not come up.
  explicit TrayOnTestBus(std::optional<tapvane::ArgbIcon> icon = std::nullopt);
  ~TrayOnTestBus();

  DbusDaemon& daemon() { return *daemon_; }
  BusClient& client() { return *client_; }
  // The name that the tray registered with the watcher.
  const std::string& name() const { return name_; }
  const std::string& stderr_text() const { return stderr_; }
  std::optional<tapvane::LoopReceiver>& receiver() { return receiver_; }
  std::unique_ptr<TestWatcher>& watcher() { return watcher_; }
  // Stops the tray (the destructor does it too).
  void stop();

 private:
  std::unique_ptr<DbusDaemon> daemon_;
  std::unique_ptr<ScopedEnv> env_;
  std::unique_ptr<TestWatcher> watcher_;
  std::optional<tapvane::LoopReceiver> receiver_;
  std::optional<tapvane::TrayHandle> tray_;
  std::unique_ptr<BusClient> client_;
  std::string name_;
  std::string stderr_;
};

}  // namespace testing_support
