// Method calls on the item object and the menu object: finding the method in the interface
// tables, checking the arguments, and the answers of Peer, Introspectable, Properties and the
// item's own interface.
#include <systemd/sd-id128.h>

#include "tray/bus_marshal.hpp"
#include "tray/bus_reply.hpp"
#include "tray/property_refresh.hpp"
#include "tray/tray_service.hpp"
#include "tray/tray_values.hpp"

namespace tapvane {

namespace {

// The refresh's signals, sent on the service's connection.
class BusSignalEmitter final : public TraySignalEmitter {
 public:
  // The connection is borrowed, so the emitter must not outlive the service's bus.
  explicit BusSignalEmitter(sd_bus* bus) : bus_(bus) {}

  Result<void> item_signal(std::string_view member, std::optional<std::string> argument) override {
    sd_bus_message* raw = nullptr;
    int r =
        sd_bus_message_new_signal(bus_, &raw, std::string(ITEM_OBJECT_PATH).c_str(),
                                  std::string(ITEM_INTERFACE).c_str(), std::string(member).c_str());
    // Takes ownership at once, so every return path frees the message. If creation failed, raw is
    // still null and the handle is empty; the negative r then skips the remaining steps.
    MessagePtr signal(raw);
    if (r >= 0 && argument) {
      r = sd_bus_message_append_basic(signal.get(), 's', argument->c_str());
    }
    if (r >= 0) {
      r = sd_bus_send(bus_, signal.get(), nullptr);
    }
    if (r < 0) {
      return fail(Error::dbus("cannot send " + std::string(member) + ": " + errno_text(r)));
    }
    return {};
  }

  // The body is built in the order the signal's signature demands: interface name, changed values,
  // invalidated names.
  Result<void> properties_changed(TrayObject object, std::string_view interface,
                                  const std::vector<NamedValue>& changed) override {
    const std::string_view path = object == TrayObject::Item ? ITEM_OBJECT_PATH : MENU_OBJECT_PATH;
    sd_bus_message* raw = nullptr;
    int r =
        sd_bus_message_new_signal(bus_, &raw, std::string(path).c_str(),
                                  std::string(PROPERTIES_INTERFACE).c_str(), "PropertiesChanged");
    MessagePtr signal(raw);
    if (r >= 0) {
      r = sd_bus_message_append_basic(signal.get(), 's', std::string(interface).c_str());
    }
    if (r >= 0) {
      r = append_named_values(signal.get(), changed);
    }
    if (r >= 0) {
      // A null list appends an empty string array. The array cannot be left out, since receivers
      // expect three arguments.
      r = sd_bus_message_append_strv(signal.get(), nullptr);
    }
    if (r >= 0) {
      r = sd_bus_send(bus_, signal.get(), nullptr);
    }
    if (r < 0) {
      return fail(Error::dbus("cannot send PropertiesChanged: " + errno_text(r)));
    }
    return {};
  }

 private:
  sd_bus* bus_;
};

// Builds the error text from the signature received and the one in the method table. A string sent
// to a method without arguments is reported as 's', expecting ''.
BusError invalid_arguments(sd_bus_message* call, const BusMethod& method,
                           std::string_view interface) {
  const char* got = sd_bus_message_get_signature(call, 1);
  return {std::string(ERROR_INVALID_ARGS), "Invalid arguments '" + std::string(got ? got : "") +
                                               "' to call " + std::string(interface) + "." +
                                               std::string(method.name) + "(), expecting '" +
                                               in_signature(method) + "'."};
}

}  // namespace

// Takes a fresh snapshot of the item's values, compares it with digests_ and sends the differences
// on the service's own bus. The emitter and the snapshot live only for this call.
Result<void> TrayService::refresh() {
  BusSignalEmitter emitter(bus_.get());
  return refresh_tray_properties(read_tray_values(*item_), digests_, emitter);
}

// sd-bus calls this from C code, so it is noexcept: an exception ends the process instead of
// unwinding through C frames. self must be the TrayService. The error parameter stays unused
// because dispatch sends its error replies itself.
int TrayService::on_item_call(sd_bus_message* call, void* self, sd_bus_error*) noexcept {
  return static_cast<TrayService*>(self)->dispatch(TrayObject::Item, call);
}

int TrayService::on_menu_call(sd_bus_message* call, void* self, sd_bus_error*) noexcept {
  return static_cast<TrayService*>(self)->dispatch(TrayObject::Menu, call);
}

// Resolves the call in the object's interface tables, checks its signature and passes it to a
// handler. Returning 0 leaves the message to others; 1 says it was dealt with, which includes
// calls answered with an error, so that sd-bus does not add an answer of its own.
int TrayService::dispatch(TrayObject object, sd_bus_message* call) {
  if (sd_bus_message_is_method_call(call, nullptr, nullptr) <= 0) {
    return 0;
  }
  const std::span<const BusInterface> interfaces =
      object == TrayObject::Item ? item_object_interfaces() : menu_object_interfaces();
  const char* interface_name = sd_bus_message_get_interface(call);
  const char* member = sd_bus_message_get_member(call);
  const std::string_view member_name = member ? member : "";

  const BusInterface* interface = nullptr;
  const BusMethod* method = nullptr;
  if (interface_name) {
    // A named interface is binding: if it lacks the method, the other interfaces are not searched.
    interface = find_interface(interfaces, interface_name);
    if (!interface) {
      reply_error(call, unknown_interface(interface_name));
      return 1;
    }
    method = find_method(*interface, member_name);
  } else {
    // A call without an interface names the first method of that name.
    for (const BusInterface& candidate : interfaces) {
      // Table order decides when two interfaces share a method name. If none matches, the last
      // lookup leaves method null for the check below.
      if ((method = find_method(candidate, member_name))) {
        interface = &candidate;
        break;
      }
    }
  }
  if (!method) {
    reply_error(call, unknown_method(member_name));
    return 1;
  }
  // Checked before any handler runs, so handlers can read their arguments by the types in the
  // table. A negative result, meaning the check itself failed, is refused like a mismatch.
  if (sd_bus_message_has_signature(call, in_signature(*method).c_str()) <= 0) {
    reply_error(call, invalid_arguments(call, *method, interface->name));
    return 1;
  }

  switch (method->id) {
    case MethodId::PeerPing:
    case MethodId::PeerGetMachineId:
      handle_peer(method->id, call);
      break;
    case MethodId::Introspect: {
      // Each object has its own description, so the same method answers differently on the two
      // paths.
      const std::string& xml = object == TrayObject::Item ? item_xml_ : menu_xml_;
      reply_with(call, [&](sd_bus_message* reply) {
        return sd_bus_message_append_basic(reply, 's', xml.c_str());
      });
      break;
    }
    case MethodId::PropertiesGet:
    case MethodId::PropertiesGetAll:
    case MethodId::PropertiesSet:
      handle_properties(object, method->id, call);
      break;
    // What remains belongs to the object's own interface; the lookup used this object's tables, so
    // the object alone decides the handler.
    default:
      if (object == TrayObject::Item) {
        handle_item_method(method->id, call);
      } else {
        handle_menu_method(method->id, call);
      }
      break;
  }
  return 1;
}

void TrayService::handle_peer(MethodId method, sd_bus_message* call) {
  if (method == MethodId::PeerPing) {
    reply_empty(call);
    return;
  }
  sd_id128_t id;
  const int r = sd_id128_get_machine(&id);
  if (r < 0) {
    reply_error(call, failure("cannot read the machine id", r));
    return;
  }
  // Room for the id's 32 hex digits and the closing NUL. The lambda may refer to this local
  // because reply_with runs it before returning.
  char text[SD_ID128_STRING_MAX];
  sd_id128_to_string(id, text);
  reply_with(call,
             [&](sd_bus_message* reply) { return sd_bus_message_append_basic(reply, 's', text); });
}

// Reads the names, then answers from the property functions. Get and GetAll receive digests_ along
// with the item, the same digests that refresh compares against.
void TrayService::handle_properties(TrayObject object, MethodId method, sd_bus_message* call) {
  // Both strings point into the call message and are not freed here; they stay valid while the
  // message does.
  const char* interface = nullptr;
  const char* name = nullptr;
  int r = 0;
  // GetAll carries only an interface name, so name stays null and must not be used on that path.
  if (method == MethodId::PropertiesGetAll) {
    r = sd_bus_message_read_basic(call, 's', &interface);
  } else {
    // For Set this reads just the two names and leaves the value unread.
    r = sd_bus_message_read(call, "ss", &interface, &name);
  }
  if (r < 0) {
    reply_error(call, {std::string(ERROR_INVALID_ARGS), errno_text(r)});
    return;
  }

  if (method == MethodId::PropertiesGet) {
    auto value = properties_get(object, interface, name, *item_, digests_);
    if (!value) {
      // The lookup finishes before a reply is started, so a failed one is answered with its own
      // error, not as a failure to send.
      reply_error(call, value.error());
      return;
    }
    reply_with(call, [&](sd_bus_message* reply) { return append_variant(reply, *value); });
  } else if (method == MethodId::PropertiesGetAll) {
    auto values = properties_get_all(object, interface, *item_, digests_);
    if (!values) {
      reply_error(call, values.error());
      return;
    }
    reply_with(call, [&](sd_bus_message* reply) { return append_named_values(reply, *values); });
  } else {
    // Set is answered with an error in every case, so no property changes through the bus.
    reply_error(call, properties_set(object, interface, name));
  }
}

// Answers calls on the item's own interface. None of them changes the item: each ends in an empty
// reply or an error.
void TrayService::handle_item_method(MethodId method, sd_bus_message* call) {
  switch (method) {
    case MethodId::ItemContextMenu:
      // The method is in the table yet refused by name, which points the caller to the menu object
      // instead of a plain unknown-method error.
      reply_error(call, {std::string(ERROR_UNKNOWN_METHOD), "Not supported, please use `menu`"});
      return;
    case MethodId::ItemSecondaryActivate:
    case MethodId::ItemScroll:
      // The item does nothing on these; the refresh afterwards has nothing to report either,
      // and its failure would not concern the caller.
      reply_empty(call);
      (void)refresh();
      return;
    // The token is accepted so that the caller sees success, but it is neither read nor kept.
    case MethodId::ItemProvideXdgActivationToken:
      reply_empty(call);
      return;
    default:
      reply_error(call, unknown_method(sd_bus_message_get_member(call)));
      return;
  }
}

}  // namespace tapvane
