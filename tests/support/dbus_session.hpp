// A private session bus for a test, a plain client connection on it, and a capture of the
// process's standard error for the lines that the code under test prints.
#pragma once

#include <systemd/sd-bus.h>

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "process.hpp"

namespace testing_support {

// dbus-daemon with a configuration of the test's own (no activatable services, so nothing on
// the machine can answer for a name the test leaves unowned), killed by the destructor.
class DbusDaemon {
 public:
  // Listens in a fresh directory of its own, or at the given socket path.
  DbusDaemon();
  explicit DbusDaemon(const std::string& socket_path);
  ~DbusDaemon();
  DbusDaemon(const DbusDaemon&) = delete;
  DbusDaemon& operator=(const DbusDaemon&) = delete;

  const std::string& address() const { return address_; }
  pid_t pid() const { return process_->pid(); }
  // Ends the daemon at once, as a crash would, and reaps it.
  void kill_now();

 private:
  void start(const std::string& listen);

  TempDir dir_;
  std::unique_ptr<ChildProcess> process_;
  std::string address_;
};

struct BusMessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using BusMessage = std::unique_ptr<sd_bus_message, BusMessageUnref>;

// The outcome of one method call: the reply, or the error's name and message.
struct CallResult {
  BusMessage reply;
  std::string error_name;
  std::string error_message;

  bool ok() const { return reply != nullptr; }
};

// A client connection of the test, used from one thread.
class BusClient {
 public:
  explicit BusClient(const std::string& address);
  ~BusClient();
  BusClient(const BusClient&) = delete;
  BusClient& operator=(const BusClient&) = delete;

  sd_bus* bus() const { return bus_; }
  std::string unique_name() const;

  // Calls and waits for the answer; `append` writes the arguments.
  CallResult call(const std::string& destination, const std::string& path,
                  const std::string& interface, const std::string& member,
                  const std::function<int(sd_bus_message*)>& append = {});
  // org.freedesktop.DBus.Properties.Get; the reply is positioned at the variant.
  CallResult get_property(const std::string& destination, const std::string& path,
                          const std::string& interface, const std::string& name);
  // The unique name owning the name, or none.
  std::optional<std::string> name_owner(const std::string& name);

 private:
  sd_bus* bus_ = nullptr;
};

// Points file descriptor 2 at a file until finish(), which gives back what was written.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  std::string finish();

 private:
  int saved_ = -1;
  int file_ = -1;
};

// Sets an environment variable (or unsets it with none) for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace testing_support
