#include "tray/tray_service.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>

#include "tray/tray_values.hpp"

namespace tapvane {

namespace {

// Counts the starts of the process, so each one asks for a name of its own.
std::atomic<unsigned> name_counter{0};

std::string reply_error_text(sd_bus_message* reply) {
  const sd_bus_error* error = sd_bus_message_get_error(reply);
  std::string text = error && error->name ? error->name : "unknown error";
  if (error && error->message && *error->message) {
    text += ": ";
    text += error->message;
  }
  return text;
}

TrayService& service_of(void* self) {
  return *static_cast<TrayService*>(self);
}

}  // namespace

std::string item_bus_name(long pid, unsigned counter) {
  return std::string(ITEM_NAME_PREFIX) + std::to_string(pid) + "-" + std::to_string(counter);
}

TrayService::TrayService(std::unique_ptr<TrayItem> item, std::shared_ptr<TrayRequestQueue> queue)
    : item_(std::move(item)),
      menu_(build_menu(item_->menu())),
      digests_(read_tray_values(*item_)),
      item_xml_(introspection_xml(item_object_interfaces())),
      menu_xml_(introspection_xml(menu_object_interfaces())),
      queue_(std::move(queue)) {}

TrayService::~TrayService() = default;

std::expected<void, TrayError> TrayService::start(const std::string& address) {
  sd_event* event = nullptr;
  int r = sd_event_new(&event);
  event_.reset(event);
  if (r < 0) {
    return std::unexpected(TrayError::dbus("cannot create the event loop: " + errno_text(r)));
  }
  sd_event_source* wake = nullptr;
  r = sd_event_add_io(event_.get(), &wake, queue_->wake_fd(), EPOLLIN, &TrayService::on_wake, this);
  wake_source_.reset(wake);
  if (r < 0) {
    return std::unexpected(TrayError::dbus("cannot watch the request queue: " + errno_text(r)));
  }

  sd_bus* bus = nullptr;
  r = sd_bus_new(&bus);
  bus_.reset(bus);
  if (r < 0) {
    return std::unexpected(TrayError::dbus("cannot create a connection: " + errno_text(r)));
  }
  if (auto problem = address_problem(address)) {
    return std::unexpected(TrayError::dbus("invalid bus address '" + address + "': " + *problem));
  }
  address_ = address;
  const std::string where = "cannot connect to the bus at '" + address + "': ";
  r = sd_bus_set_address(bus, address.c_str());
  if (r < 0) {
    return std::unexpected(TrayError::dbus(where + errno_text(r)));
  }
  (void)sd_bus_set_bus_client(bus, 1);
  // Nothing here takes file descriptors, so a peer cannot push any on us.
  (void)sd_bus_negotiate_fds(bus, 0);
  // A bus that goes away leaves the service idle until it is stopped.
  (void)sd_bus_set_exit_on_disconnect(bus, 0);

  sd_bus_slot* slot = nullptr;
  r = sd_bus_add_object(bus, &slot, std::string(ITEM_OBJECT_PATH).c_str(),
                        &TrayService::on_item_call, this);
  item_slot_.reset(slot);
  if (r < 0) {
    return std::unexpected(TrayError::dbus("cannot export the item: " + errno_text(r)));
  }
  r = sd_bus_add_object(bus, &slot, std::string(MENU_OBJECT_PATH).c_str(),
                        &TrayService::on_menu_call, this);
  menu_slot_.reset(slot);
  if (r < 0) {
    return std::unexpected(TrayError::dbus("cannot export the menu: " + errno_text(r)));
  }
  r = sd_bus_attach_event(bus, event_.get(), SD_EVENT_PRIORITY_NORMAL);
  if (r < 0) {
    return std::unexpected(TrayError::dbus("cannot attach the connection: " + errno_text(r)));
  }
  r = sd_bus_start(bus);
  if (r < 0) {
    return std::unexpected(TrayError::dbus(where + errno_text(r)));
  }

  // The steps go out one after the other from the replies; the loop runs until the last one
  // has answered or one has failed. Method calls to the objects are served meanwhile.
  request_name();
  while (!start_outcome_) {
    r = sd_event_run(event_.get(), UINT64_MAX);
    if (r < 0) {
      finish_start(std::unexpected(TrayError::dbus("event loop failed: " + errno_text(r))));
    }
    settle_closed_bus();
    if (!start_outcome_ && sd_bus_is_open(bus_.get()) <= 0) {
      finish_start(std::unexpected(TrayError::dbus("the connection to the bus was closed")));
    }
  }
  return *start_outcome_;
}

void TrayService::settle_closed_bus() {
  // sd-bus finishes a connection that failed only in a later sd_bus_process (that is when the
  // calls still waiting get their errors), but once the socket is gone the event loop may have
  // nothing left that would wake it for that. So it is done here, after every iteration.
  if (sd_bus_is_open(bus_.get()) <= 0) {
    while (sd_bus_process(bus_.get(), nullptr) > 0) {
    }
  }
}

void TrayService::finish_start(std::expected<void, TrayError> outcome) {
  if (!start_outcome_) {
    start_outcome_ = std::move(outcome);
  }
}

void TrayService::request_name() {
  bus_name_ = item_bus_name(static_cast<long>(::getpid()), ++name_counter);
  const int r =
      sd_bus_call_method_async(bus_.get(), nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "RequestName", &TrayService::on_name_reply,
                               this, "su", bus_name_.c_str(), REQUEST_NAME_FLAGS);
  if (r < 0) {
    finish_start(std::unexpected(
        TrayError::dbus("cannot request the name " + bus_name_ + ": " + errno_text(r))));
  }
}

int TrayService::on_name_reply(sd_bus_message* reply, void* self, sd_bus_error*) noexcept {
  TrayService& service = service_of(self);
  const std::string what = "cannot request the name " + service.bus_name_ + ": ";
  if (sd_bus_message_is_method_error(reply, nullptr)) {
    // The first call is where a connection that never came up shows.
    service.finish_start(std::unexpected(TrayError::dbus(
        sd_bus_is_open(service.bus_.get()) > 0
            ? what + reply_error_text(reply)
            : "cannot connect to the bus at '" + service.address_ + "': the connection closed")));
    return 1;
  }
  uint32_t answer = 0;
  const int r = sd_bus_message_read(reply, "u", &answer);
  if (r < 0) {
    service.finish_start(std::unexpected(TrayError::dbus(what + errno_text(r))));
    return 1;
  }
  // 1: now the primary owner; 4: it already was. Anything else leaves the name with another.
  if (answer != 1 && answer != 4) {
    service.finish_start(std::unexpected(TrayError::dbus(
        what + "it stays with another connection (answer " + std::to_string(answer) + ")")));
    return 1;
  }
  service.register_item(&TrayService::on_register_reply);
  return 1;
}

void TrayService::register_item(sd_bus_message_handler_t on_reply) {
  const int r = sd_bus_call_method_async(
      bus_.get(), nullptr, std::string(WATCHER_NAME).c_str(), std::string(WATCHER_PATH).c_str(),
      std::string(WATCHER_NAME).c_str(), "RegisterStatusNotifierItem", on_reply, this, "s",
      bus_name_.c_str());
  if (r < 0) {
    finish_start(std::unexpected(
        TrayError::dbus("cannot call RegisterStatusNotifierItem: " + errno_text(r))));
  }
}

int TrayService::on_register_reply(sd_bus_message* reply, void* self, sd_bus_error*) noexcept {
  TrayService& service = service_of(self);
  if (sd_bus_message_is_method_error(reply, nullptr)) {
    const sd_bus_error* error = sd_bus_message_get_error(reply);
    const std::string_view name = error && error->name ? error->name : "";
    // The watcher (or the bus on its behalf) said no. A connection that closed meanwhile is a
    // bus failure, though its replies are made up in the same form.
    if (name.starts_with("org.freedesktop.DBus.Error.") && sd_bus_is_open(service.bus_.get()) > 0) {
      service.finish_start(std::unexpected(TrayError::watcher(reply_error_text(reply))));
    } else {
      service.finish_start(std::unexpected(
          TrayError::dbus("RegisterStatusNotifierItem failed: " + reply_error_text(reply))));
    }
    return 1;
  }
  service.read_host_property();
  return 1;
}

void TrayService::read_host_property() {
  const int r = sd_bus_call_method_async(
      bus_.get(), nullptr, std::string(WATCHER_NAME).c_str(), std::string(WATCHER_PATH).c_str(),
      "org.freedesktop.DBus.Properties", "Get", &TrayService::on_host_reply, this, "ss",
      std::string(WATCHER_NAME).c_str(), "IsStatusNotifierHostRegistered");
  if (r < 0) {
    finish_start(std::unexpected(
        TrayError::dbus("cannot read IsStatusNotifierHostRegistered: " + errno_text(r))));
  }
}

int TrayService::on_host_reply(sd_bus_message* reply, void* self, sd_bus_error*) noexcept {
  TrayService& service = service_of(self);
  if (sd_bus_message_is_method_error(reply, nullptr)) {
    service.finish_start(std::unexpected(
        TrayError::dbus("cannot read IsStatusNotifierHostRegistered: " + reply_error_text(reply))));
    return 1;
  }
  int registered = 0;
  if (sd_bus_message_read(reply, "v", "b", &registered) < 0) {
    service.finish_start(
        std::unexpected(TrayError::dbus("IsStatusNotifierHostRegistered is not a boolean")));
    return 1;
  }
  if (!registered) {
    service.finish_start(std::unexpected(TrayError::no_host()));
    return 1;
  }
  service.subscribe_to_watcher();
  return 1;
}

void TrayService::subscribe_to_watcher() {
  // Only the bus itself sends as org.freedesktop.DBus, so no peer can fake an owner change.
  const std::string rule =
      "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
      "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" +
      std::string(WATCHER_NAME) + "'";
  sd_bus_slot* slot = nullptr;
  const int r = sd_bus_add_match_async(bus_.get(), &slot, rule.c_str(),
                                       &TrayService::on_watcher_owner_changed,
                                       &TrayService::on_subscribed, this);
  watcher_match_.reset(slot);
  if (r < 0) {
    finish_start(std::unexpected(
        TrayError::dbus("cannot subscribe to the owner changes of the watcher: " + errno_text(r))));
  }
}

int TrayService::on_subscribed(sd_bus_message* reply, void* self, sd_bus_error*) noexcept {
  TrayService& service = service_of(self);
  if (sd_bus_message_is_method_error(reply, nullptr)) {
    service.finish_start(std::unexpected(TrayError::dbus(
        "cannot subscribe to the owner changes of the watcher: " + reply_error_text(reply))));
    return 1;
  }
  service.finish_start({});
  return 1;
}

int TrayService::on_watcher_owner_changed(sd_bus_message* signal, void* self,
                                          sd_bus_error*) noexcept {
  TrayService& service = service_of(self);
  const char* name = nullptr;
  const char* old_owner = nullptr;
  const char* new_owner = nullptr;
  if (sd_bus_message_read(signal, "sss", &name, &old_owner, &new_owner) < 0) {
    return 0;
  }
  // A watcher that takes over the name starts with no items: tell it about this one.
  if (WATCHER_NAME == name && *new_owner != '\0') {
    (void)sd_bus_call_method_async(service.bus_.get(), nullptr, std::string(WATCHER_NAME).c_str(),
                                   std::string(WATCHER_PATH).c_str(),
                                   std::string(WATCHER_NAME).c_str(), "RegisterStatusNotifierItem",
                                   &TrayService::on_reregister_reply, self, "s",
                                   service.bus_name_.c_str());
  }
  return 0;
}

int TrayService::on_reregister_reply(sd_bus_message*, void*, sd_bus_error*) noexcept {
  // Nothing to do about a refusal: the item stays on the bus for whichever watcher comes next.
  return 1;
}

void TrayService::run() {
  while (sd_event_get_state(event_.get()) != SD_EVENT_FINISHED) {
    if (sd_event_run(event_.get(), UINT64_MAX) < 0) {
      return;
    }
    settle_closed_bus();
  }
}

int TrayService::on_wake(sd_event_source*, int, uint32_t, void* self) noexcept {
  TrayService& service = service_of(self);
  if (service.queue_->take_wake_up()) {
    (void)sd_event_exit(service.event_.get(), 0);
  }
  return 0;
}

}  // namespace tapvane
