/*
 * Plays a status notifier watcher on a test bus. The constructor connects, publishes the object
 * and waits until it owns the bus name, all on the caller's thread; only then does it start a
 * thread that runs serve(). From then until the join in the destructor that thread alone drives
 * the connection and dispatches calls to the static handlers. They record registrations under
 * mutex_, which the test reads through registrations() or wait_for_registrations(). An eventfd
 * wakes the loop to stop it.
 */
#include "dbus_watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace testing_support {

namespace {

constexpr const char* WATCHER = "org.kde.StatusNotifierWatcher";

void check(int r, const std::string& what) {
  if (r < 0) {
    throw std::system_error(-r, std::generic_category(), what);
  }
}

}  // namespace

int TestWatcher::on_register(sd_bus_message* call, void* self, sd_bus_error* error) {
  auto& watcher = *static_cast<TestWatcher*>(self);
  const char* service = nullptr;
  int r = sd_bus_message_read(call, "s", &service);
  if (r < 0) {
    return r;
  }
  // A refused call returns before anything is recorded, so wait_for_registrations() does not count
  // it.
  if (watcher.options_.register_error) {
    return sd_bus_error_set(error, watcher.options_.register_error->c_str(), "refused by the test");
  }
  const char* sender = sd_bus_message_get_sender(call);
  Registration registration{service, sender ? sender : "", 0};
  if (watcher.options_.read_item_before_answering) {
    // Stays -1 when GetAll fails; a successful reply starts again from 0, so an item that gives no
    // properties differs from one that did not answer.
    registration.item_properties = -1;
    sd_bus_message* reply = nullptr;
    if (sd_bus_call_method(watcher.bus_, service, "/StatusNotifierItem",
                           "org.freedesktop.DBus.Properties", "GetAll", nullptr, &reply, "s",
                           "org.kde.StatusNotifierItem") >= 0) {
      registration.item_properties = 0;
      if (sd_bus_message_enter_container(reply, 'a', "{sv}") > 0) {
        while (sd_bus_message_skip(reply, "{sv}") > 0) {
          ++registration.item_properties;
        }
      }
      sd_bus_message_unref(reply);
    }
  }
  {
    // Recorded before the reply is sent, so a caller that has its answer finds the registration
    // already in the list. The lock is not held during the blocking GetAll.
    std::lock_guard lock(watcher.mutex_);
    watcher.registrations_.push_back(std::move(registration));
  }
  watcher.changed_.notify_all();
  return sd_bus_reply_method_return(call, "");
}

int TestWatcher::on_host_property(sd_bus*, const char*, const char*, const char*,
                                  sd_bus_message* reply, void* self, sd_bus_error*) {
  auto& watcher = *static_cast<TestWatcher*>(self);
  const int registered = watcher.options_.host_registered ? 1 : 0;
  return sd_bus_message_append(reply, "b", registered);
}

namespace {

int host_property_string(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                         void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "s", "yes");
}

uint64_t monotonic_usec() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

}  // namespace

TestWatcher::TestWatcher(const std::string& address, WatcherOptions options)
    : options_(std::move(options)) {
  // sd-bus keeps a pointer to the table rather than a copy, so both are static. They differ only
  // in the property's signature and getter, which have to agree.
  static const sd_bus_vtable vtable_bool[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", &TestWatcher::on_register,
                    SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_PROPERTY("IsStatusNotifierHostRegistered", "b", &TestWatcher::on_host_property, 0, 0),
      SD_BUS_VTABLE_END,
  };
  static const sd_bus_vtable vtable_string[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", &TestWatcher::on_register,
                    SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_PROPERTY("IsStatusNotifierHostRegistered", "s", &host_property_string, 0, 0),
      SD_BUS_VTABLE_END,
  };
  check(sd_bus_new(&bus_), "sd_bus_new");
  check(sd_bus_set_address(bus_, address.c_str()), "sd_bus_set_address");
  // Makes the connection say Hello to the bus daemon, without which it would get no unique name.
  check(sd_bus_set_bus_client(bus_, 1), "sd_bus_set_bus_client");
  check(sd_bus_start(bus_), "sd_bus_start");
  check(sd_bus_add_object_vtable(bus_, &slot_, "/StatusNotifierWatcher", WATCHER,
                                 options_.host_property_as_string ? vtable_string : vtable_bool,
                                 this),
        "add watcher object");
  const char* unique = nullptr;
  check(sd_bus_get_unique_name(bus_, &unique), "unique name");
  unique_name_ = unique;

  // Queue for the name: a watcher that was just stopped may still own it for a moment.
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r =
      sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "RequestName", &error, &reply, "su", WATCHER, 0u);
  sd_bus_error_free(&error);
  check(r, "RequestName");
  uint32_t answer = 0;
  r = sd_bus_message_read(reply, "u", &answer);
  sd_bus_message_unref(reply);
  check(r, "read RequestName");
  // Until the name is ours, a round trip to the bus at a time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // RequestName answers 1 for the owner and 2 for a place in the queue. After a 2 the daemon hands
  // the name over later, so ask who owns it until the answer is our unique name.
  while (answer != 1) {
    sd_bus_error owner_error = SD_BUS_ERROR_NULL;
    sd_bus_message* owner_reply = nullptr;
    r = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "GetNameOwner", &owner_error, &owner_reply, "s",
                           WATCHER);
    sd_bus_error_free(&owner_error);
    if (r >= 0) {
      const char* owner = nullptr;
      if (sd_bus_message_read(owner_reply, "s", &owner) >= 0 && unique_name_ == owner) {
        answer = 1;
      }
      sd_bus_message_unref(owner_reply);
    }
    if (answer != 1 && std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("the test watcher did not get its name");
    }
  }

  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd_ < 0) {
    throw std::system_error(errno, std::generic_category(), "eventfd");
  }
  thread_ = std::thread([this] { serve(); });
}

TestWatcher::~TestWatcher() {
  // The eventfd keeps its count, so a stop written before the thread reaches poll() still ends it.
  // The join must come before the slot and the connection are released, as the thread still works
  // with them.
  const uint64_t one = 1;
  (void)::write(stop_fd_, &one, sizeof one);
  thread_.join();
  ::close(stop_fd_);
  sd_bus_slot_unref(slot_);
  sd_bus_flush_close_unref(bus_);
}

void TestWatcher::serve() {
  for (;;) {
    int r = 0;
    // Empty sd-bus's own queue before sleeping: messages already read from the socket would not
    // wake poll().
    while ((r = sd_bus_process(bus_, nullptr)) > 0) {
    }
    if (r < 0) {
      return;  // the bus is gone
    }
    (void)sd_bus_flush(bus_);
    uint64_t timeout_usec = UINT64_MAX;
    (void)sd_bus_get_timeout(bus_, &timeout_usec);
    int timeout_ms = -1;
    if (timeout_usec != UINT64_MAX) {
      const uint64_t now_usec = monotonic_usec();
      // The timeout is an absolute CLOCK_MONOTONIC time. The rest is rounded up, so 1500 µs become
      // 2 ms and 300 µs become 1 ms instead of a busy 0; the cap of 60000 keeps the value within
      // int.
      timeout_ms =
          timeout_usec <= now_usec
              ? 0
              : static_cast<int>(std::min<uint64_t>((timeout_usec - now_usec + 999) / 1000, 60000));
    }
    pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0},
                     {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, timeout_ms) < 0 && errno != EINTR) {
      return;
    }
    if (fds[1].revents & POLLIN) {
      return;
    }
  }
}

std::vector<Registration> TestWatcher::registrations() {
  std::lock_guard lock(mutex_);
  return registrations_;
}

bool TestWatcher::wait_for_registrations(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate is checked before waiting, so registrations that came in earlier count too.
  return changed_.wait_for(lock, timeout, [&] { return registrations_.size() >= count; });
}

}  // namespace testing_support
