// A StatusNotifierWatcher of the test suite's own: owns "org.kde.StatusNotifierWatcher" on a
// connection of its own and serves /StatusNotifierWatcher from a thread of its own, so that it
// answers while the code under test blocks in its start.
#pragma once

#include <systemd/sd-bus.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

struct WatcherOptions {
  bool host_registered = true;
  // Serve IsStatusNotifierHostRegistered as a string instead of a boolean.
  bool host_property_as_string = false;
  // Refuse RegisterStatusNotifierItem with this error name (and message "refused by the test").
  std::optional<std::string> register_error;
  // Before answering a registration, read the item's properties as a host would (with a
  // blocking call, so the item must serve while it waits for the registration's answer).
  bool read_item_before_answering = false;
};

struct Registration {
  std::string service;  // the argument
  std::string sender;   // the caller's unique name
  // With read_item_before_answering: how many properties GetAll gave, or -1 on an error.
  int item_properties = 0;
};

class TestWatcher {
 public:
  TestWatcher(const std::string& address, WatcherOptions options = {});
  ~TestWatcher();
  TestWatcher(const TestWatcher&) = delete;
  TestWatcher& operator=(const TestWatcher&) = delete;

  std::string unique_name() const { return unique_name_; }
  std::vector<Registration> registrations();
  // Waits until at least `count` registrations have come in.
  bool wait_for_registrations(size_t count,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  static int on_register(sd_bus_message* call, void* self, sd_bus_error* error);
  static int on_host_property(sd_bus* bus, const char* path, const char* interface,
                              const char* property, sd_bus_message* reply, void* self,
                              sd_bus_error* error);
  void serve();

  WatcherOptions options_;
  sd_bus* bus_ = nullptr;
  sd_bus_slot* slot_ = nullptr;
  int stop_fd_ = -1;
  std::string unique_name_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Registration> registrations_;
  std::thread thread_;
};

}  // namespace testing_support
