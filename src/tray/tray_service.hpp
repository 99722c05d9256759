// TrayService: the StatusNotifierItem at /StatusNotifierItem and its com.canonical.dbusmenu menu
// at /MenuBar on a session-bus connection of its own, driven by an sd-event loop.
//
// Threads: the main thread creates the service and runs its start (the loop runs on the main
// thread until the start has finished); after a successful start the service moves to the tray
// thread, which alone touches it and its sd-bus and sd-event objects until it ends. The main
// thread reaches it afterwards only through the request queue.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tray/bus_address.hpp"
#include "tray/bus_interfaces.hpp"
#include "tray/menu_layout.hpp"
#include "tray/property_digests.hpp"
#include "tray/sd_handles.hpp"
#include "tray/tray_error.hpp"
#include "tray/tray_item.hpp"
#include "tray/tray_properties.hpp"
#include "tray/tray_requests.hpp"

namespace tapvane {

inline constexpr std::string_view WATCHER_NAME = "org.kde.StatusNotifierWatcher";
inline constexpr std::string_view WATCHER_PATH = "/StatusNotifierWatcher";
inline constexpr std::string_view ITEM_NAME_PREFIX = "org.kde.StatusNotifierItem-";
// Allow replacement, replace an existing owner, do not queue.
inline constexpr uint32_t REQUEST_NAME_FLAGS = 7;

// "org.kde.StatusNotifierItem-<pid>-<counter>"
std::string item_bus_name(long pid, unsigned counter);

class TrayService {
 public:
  // Reads the item's menu, title, icon name, icon pixmap and tool tip, in that order, and
  // fills the digests from them.
  TrayService(std::unique_ptr<TrayItem> item, std::shared_ptr<TrayRequestQueue> queue);
  ~TrayService();
  TrayService(const TrayService&) = delete;
  TrayService& operator=(const TrayService&) = delete;

  // Connects to the bus with both objects exported, requests the item's name, registers it
  // with the watcher, asks whether a tray host exists and subscribes to the watcher's owner
  // changes. Runs the loop on the calling thread until all that has finished.
  std::expected<void, TrayError> start(const std::string& address);

  // Serves the host until a stop is asked for or the handle is gone.
  void run();

  const std::string& bus_name() const { return bus_name_; }

 private:
  // The steps of the start, each one run from the reply to the one before. The callbacks that
  // sd-bus and sd-event call are noexcept: nothing may unwind through their C frames, and
  // running out of memory there ends the process.
  void request_name();
  void register_item(sd_bus_message_handler_t on_reply);
  void read_host_property();
  void subscribe_to_watcher();
  void finish_start(std::expected<void, TrayError> outcome);
  void settle_closed_bus();

  static int on_name_reply(sd_bus_message* reply, void* self, sd_bus_error* error) noexcept;
  static int on_register_reply(sd_bus_message* reply, void* self, sd_bus_error* error) noexcept;
  static int on_host_reply(sd_bus_message* reply, void* self, sd_bus_error* error) noexcept;
  static int on_subscribed(sd_bus_message* reply, void* self, sd_bus_error* error) noexcept;
  static int on_watcher_owner_changed(sd_bus_message* signal, void* self,
                                      sd_bus_error* error) noexcept;
  static int on_reregister_reply(sd_bus_message* reply, void* self, sd_bus_error* error) noexcept;
  static int on_wake(sd_event_source* source, int fd, uint32_t events, void* self) noexcept;

  // Method calls on the two objects.
  static int on_item_call(sd_bus_message* call, void* self, sd_bus_error* error) noexcept;
  static int on_menu_call(sd_bus_message* call, void* self, sd_bus_error* error) noexcept;
  int dispatch(TrayObject object, sd_bus_message* call);
  void handle_item_method(MethodId method, sd_bus_message* call);
  void handle_menu_method(MethodId method, sd_bus_message* call);
  void handle_properties(TrayObject object, MethodId method, sd_bus_message* call);
  void handle_peer(MethodId method, sd_bus_message* call);

  void menu_get_layout(sd_bus_message* call);
  void menu_get_group_properties(sd_bus_message* call);
  void menu_get_property(sd_bus_message* call);
  void menu_event(sd_bus_message* call);
  void menu_event_group(sd_bus_message* call);
  void menu_about_to_show(sd_bus_message* call);
  void menu_about_to_show_group(sd_bus_message* call);

  // Runs the refresh over this service's bus.
  Result<void> refresh();
  // The refresh that a menu call runs before its answer; when it fails, the call is answered
  // with that failure and false comes back.
  bool refresh_before_reply(sd_bus_message* call);
  void activate(const MenuNode& node);

  std::unique_ptr<TrayItem> item_;
  MenuNode menu_;
  PropertyDigests digests_;
  std::string item_xml_;
  std::string menu_xml_;
  std::shared_ptr<TrayRequestQueue> queue_;
  std::string address_;
  std::string bus_name_;
  std::optional<std::expected<void, TrayError>> start_outcome_;

  // Declared last so that they go first: no callback runs once the bus is gone.
  EventPtr event_;
  EventSourcePtr wake_source_;
  BusPtr bus_;
  SlotPtr item_slot_;
  SlotPtr menu_slot_;
  SlotPtr watcher_match_;
};

}  // namespace tapvane
