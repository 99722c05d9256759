// The com.canonical.dbusmenu methods of the menu object. Arguments from the host are read in
// place: id lists as arrays straight from the message, name lists one string at a time into a
// filter of the names the menu uses, so no list from outside is copied whole.
#include <cstdint>
#include <cstring>
#include <vector>

#include "tray/bus_marshal.hpp"
#include "tray/bus_reply.hpp"
#include "tray/tray_service.hpp"

namespace tapvane {

namespace {

BusError unknown_menu_item(int32_t id) {
  return {std::string(ERROR_INVALID_ARGS), "Unknown menu item " + std::to_string(id)};
}

BusError no_menu_item_found() {
  return {std::string(ERROR_INVALID_ARGS), "None of the menu items exists"};
}

// A negative sd-bus result while reading arguments is blamed on the caller: it becomes InvalidArgs
// with the errno text as its message.
BusError bad_arguments(int r) {
  return {std::string(ERROR_INVALID_ARGS), errno_text(r)};
}

// Reads an "as" of property names into the filter.
int read_property_names(sd_bus_message* call, MenuPropertyFilter& filter) {
  int r = sd_bus_message_enter_container(call, 'a', "s");
  if (r < 0) {
    return r;
  }
  const char* name = nullptr;
  // A positive result means one more string, 0 the end of the array and a negative one a malformed
  // message. The name points into the message, so it is handed to the filter at once.
  while ((r = sd_bus_message_read_basic(call, 's', &name)) > 0) {
    filter.ask_for(name);
  }
  if (r < 0) {
    return r;
  }
  // The array can be left only after its last element has been read, which the loop above has
  // ensured.
  return sd_bus_message_exit_container(call);
}

// Reads an "ai" without copying it.
int read_ids(sd_bus_message* call, std::span<const int32_t>& ids, std::vector<int32_t>& storage) {
  // On success ids views either the message body or storage, so the caller must keep both the
  // message and storage alive, and storage unchanged, while it uses ids.
  const void* data = nullptr;
  size_t size = 0;
  const int r = sd_bus_message_read_array(call, 'i', &data, &size);
  if (r < 0) {
    return r;
  }
  // The message body keeps 32-bit alignment for the array; copy only if it ever did not.
  if (reinterpret_cast<uintptr_t>(data) % alignof(int32_t) != 0) {
    storage.resize(size / sizeof(int32_t));
    std::memcpy(storage.data(), data, storage.size() * sizeof(int32_t));
    ids = storage;
  } else {
    // size counts bytes, not elements: 12 bytes give a span of 3 ids.
    ids = std::span(static_cast<const int32_t*>(data), size / sizeof(int32_t));
  }
  return 0;
}

// Lists a node before its children, depth first, so the node passed in comes first. The pointers
// lead into the tree itself and hold only while the tree stays in place and unchanged.
void collect_nodes(const MenuNode& node, std::vector<const MenuNode*>& nodes) {
  nodes.push_back(&node);
  for (const MenuNode& child : node.children) {
    collect_nodes(child, nodes);
  }
}

}  // namespace

// Returns false after it has already answered the call with an error, so a caller that gets false
// must return without sending a second reply.
bool TrayService::refresh_before_reply(sd_bus_message* call) {
  if (auto refreshed = refresh(); !refreshed) {
    reply_error(call, {std::string(ERROR_FAILED), refreshed.error().message()});
    return false;
  }
  return true;
}

void TrayService::activate(const MenuNode& node) {
  // The root opens the menu and cannot be activated.
  if (node.activate) {
    node.activate(*item_);
  }
}

// Sends each menu method to its handler. A handler answers the call itself on every path, errors
// included, so nothing is left to reply to here.
void TrayService::handle_menu_method(MethodId method, sd_bus_message* call) {
  switch (method) {
    case MethodId::MenuGetLayout:
      menu_get_layout(call);
      return;
    case MethodId::MenuGetGroupProperties:
      menu_get_group_properties(call);
      return;
    case MethodId::MenuGetProperty:
      menu_get_property(call);
      return;
    case MethodId::MenuEvent:
      menu_event(call);
      return;
    case MethodId::MenuEventGroup:
      menu_event_group(call);
      return;
    case MethodId::MenuAboutToShow:
      menu_about_to_show(call);
      return;
    case MethodId::MenuAboutToShowGroup:
      menu_about_to_show_group(call);
      return;
    default:
      reply_error(call, unknown_method(sd_bus_message_get_member(call)));
      return;
  }
}

// Arguments are read in message order: parent, depth, then the property names. All of them are
// read before the parent is looked up, so a malformed call gets the argument error even when its
// parent id is unknown too.
void TrayService::menu_get_layout(sd_bus_message* call) {
  int32_t parent = 0;
  int32_t depth = 0;
  int r = sd_bus_message_read(call, "ii", &parent, &depth);
  MenuPropertyFilter filter(menu_);
  if (r >= 0) {
    r = read_property_names(call, filter);
  }
  if (r < 0) {
    reply_error(call, bad_arguments(r));
    return;
  }
  const MenuNode* node = find_menu_node(menu_, parent);
  if (!node) {
    reply_error(call, unknown_menu_item(parent));
    return;
  }
  const MenuLayout layout = menu_layout(*node, depth, filter);
  reply_with(call, [&](sd_bus_message* reply) {
    // The revision precedes the layout in the reply. If appending it fails, that error is returned
    // and the layout is not attempted.
    const int appended = sd_bus_message_append_basic(reply, 'u', &MENU_LAYOUT_REVISION);
    return appended < 0 ? appended : append_menu_layout(reply, layout);
  });
}

void TrayService::menu_get_group_properties(sd_bus_message* call) {
  std::span<const int32_t> ids;
  std::vector<int32_t> storage;
  int r = read_ids(call, ids, storage);
  MenuPropertyFilter filter(menu_);
  if (r >= 0) {
    r = read_property_names(call, filter);
  }
  if (r < 0) {
    reply_error(call, bad_arguments(r));
    return;
  }
  // Each item at most once, however often it was asked for; unknown ids are passed over.
  std::vector<const MenuNode*> all;
  // The whole tree is laid out flat, root included, so that taken can mark nodes by their index.
  collect_nodes(menu_, all);
  std::vector<const MenuNode*> chosen;
  // An empty id list asks for every node.
  if (ids.empty()) {
    chosen = all;
  } else {
    std::vector<bool> taken(all.size(), false);
    // Chosen nodes keep the order of the request. With nodes 0 and 1 and a request for 1, 7, 1,
    // the first 1 marks index 1 as taken, 7 matches nothing and the second 1 is skipped, leaving
    // just node 1.
    for (int32_t id : ids) {
      for (size_t i = 0; i < all.size(); ++i) {
        if (!taken[i] && all[i]->id == id) {
          taken[i] = true;
          chosen.push_back(all[i]);
        }
      }
      // Once every node is chosen the remaining ids can add nothing, so a long list of repeats is
      // not walked to its end.
      if (chosen.size() == all.size()) {
        break;
      }
    }
  }
  reply_with(call, [&](sd_bus_message* reply) {
    // appended carries the first failure through the building of the reply: each step runs only if
    // the one before it succeeded, and the negative code is what the callback returns.
    int appended = sd_bus_message_open_container(reply, 'a', "(ia{sv})");
    for (const MenuNode* node : chosen) {
      if (appended < 0) {
        break;
      }
      appended = sd_bus_message_open_container(reply, 'r', "ia{sv}");
      if (appended >= 0) {
        appended = sd_bus_message_append_basic(reply, 'i', &node->id);
      }
      if (appended >= 0) {
        appended = append_menu_properties(reply, filtered_properties(*node, filter));
      }
      if (appended >= 0) {
        appended = sd_bus_message_close_container(reply);
      }
    }
    return appended < 0 ? appended : sd_bus_message_close_container(reply);
  });
}

// Looks only at the properties the node lists. An unknown id and a name missing from that list
// both give InvalidArgs, with different messages.
void TrayService::menu_get_property(sd_bus_message* call) {
  int32_t id = 0;
  const char* name = nullptr;
  const int r = sd_bus_message_read(call, "is", &id, &name);
  if (r < 0) {
    reply_error(call, bad_arguments(r));
    return;
  }
  const MenuNode* node = find_menu_node(menu_, id);
  if (!node) {
    reply_error(call, unknown_menu_item(id));
    return;
  }
  for (const MenuProperty& property : node->properties) {
    if (property.name == name) {
      reply_with(call,
                 [&](sd_bus_message* reply) { return append_menu_variant(reply, property.value); });
      return;
    }
  }
  reply_error(call, {std::string(ERROR_INVALID_ARGS),
                     "Menu item " + std::to_string(id) + " has no property '" + name + "'"});
}

void TrayService::menu_event(sd_bus_message* call) {
  int32_t id = 0;
  const char* event = nullptr;
  int r = sd_bus_message_read(call, "is", &id, &event);
  if (r >= 0) {
    // Skipping still checks that a variant and an unsigned integer follow; a message without them
    // is refused before any action runs.
    r = sd_bus_message_skip(call, "vu");  // the event's data and time are of no use here
  }
  if (r < 0) {
    reply_error(call, bad_arguments(r));
    return;
  }
  const MenuNode* node = find_menu_node(menu_, id);
  if (!node) {
    reply_error(call, unknown_menu_item(id));
    return;
  }
  // Other event names are accepted too: they run nothing and get the same empty reply. The action
  // runs before the refresh, so a failed refresh turns the reply into an error but does not undo
  // the click.
  if (std::string_view(event) == "clicked") {
    activate(*node);
  }
  if (!refresh_before_reply(call)) {
    return;
  }
  reply_empty(call);
}

// Events are handled as they are read, so clicks that precede a malformed entry have already run
// when the error is sent. For ids 1 and 9, with only 1 in the menu, count is 2, unknown holds 9,
// and the reply is the list with 9.
void TrayService::menu_event_group(sd_bus_message* call) {
  std::vector<int32_t> unknown;
  size_t count = 0;
  int r = sd_bus_message_enter_container(call, 'a', "(isvu)");
  while (r >= 0) {
    r = sd_bus_message_enter_container(call, 'r', "isvu");
    // Zero means the array has no more entries. It leaves r at 0, so the array itself is closed
    // below; a negative r skips that and leads to the error reply.
    if (r <= 0) {
      break;
    }
    int32_t id = 0;
    const char* event = nullptr;
    r = sd_bus_message_read(call, "is", &id, &event);
    if (r >= 0) {
      r = sd_bus_message_skip(call, "vu");
    }
    if (r >= 0) {
      // The struct must be left before the next pass, which expects to stand at the start of the
      // following entry.
      r = sd_bus_message_exit_container(call);
    }
    if (r < 0) {
      break;
    }
    ++count;
    if (const MenuNode* node = find_menu_node(menu_, id)) {
      if (std::string_view(event) == "clicked") {
        activate(*node);
      }
    } else {
      unknown.push_back(id);
    }
  }
  if (r >= 0) {
    r = sd_bus_message_exit_container(call);
  }
  if (r < 0) {
    reply_error(call, bad_arguments(r));
    return;
  }
  // Only a group in which every event named an unknown item is an error. The test on count lets an
  // empty group through to a normal reply with an empty list.
  if (count > 0 && unknown.size() == count) {
    reply_error(call, no_menu_item_found());
    return;
  }
  if (!refresh_before_reply(call)) {
    return;
  }
  reply_with(call, [&](sd_bus_message* reply) {
    // The length is in bytes: two unknown ids make 8. An id sent twice is listed twice.
    return sd_bus_message_append_array(reply, 'i', unknown.data(),
                                       unknown.size() * sizeof(int32_t));
  });
}

void TrayService::menu_about_to_show(sd_bus_message* call) {
  int32_t id = 0;
  const int r = sd_bus_message_read(call, "i", &id);
  if (r < 0) {
    reply_error(call, bad_arguments(r));
    return;
  }
  // The node itself is not used; the lookup only turns away unknown ids.
  if (!find_menu_node(menu_, id)) {
    reply_error(call, unknown_menu_item(id));
    return;
  }
  if (!refresh_before_reply(call)) {
    return;
  }
  // The menu never changes, so the host's copy is always up to date.
  reply_with(call, [](sd_bus_message* reply) { return sd_bus_message_append(reply, "b", 0); });
}

// Answers with two id lists: the items needing an update, which stays empty, and the unknown ids.
// With only item 1 in the menu, a request for 1 and 9 gives an empty list and one with 9, a
// request for 9 alone gives an error, and an empty request gives two empty lists.
void TrayService::menu_about_to_show_group(sd_bus_message* call) {
  std::span<const int32_t> ids;
  std::vector<int32_t> storage;
  const int r = read_ids(call, ids, storage);
  if (r < 0) {
    reply_error(call, bad_arguments(r));
    return;
  }
  std::vector<int32_t> unknown;
  for (int32_t id : ids) {
    if (!find_menu_node(menu_, id)) {
      unknown.push_back(id);
    }
  }
  if (!ids.empty() && unknown.size() == ids.size()) {
    reply_error(call, no_menu_item_found());
    return;
  }
  if (!refresh_before_reply(call)) {
    return;
  }
  reply_with(call, [&](sd_bus_message* reply) {
    int appended = sd_bus_message_append_array(reply, 'i', nullptr, 0);  // no updates needed
    if (appended >= 0) {
      appended =
          sd_bus_message_append_array(reply, 'i', unknown.data(), unknown.size() * sizeof(int32_t));
    }
    return appended;
  });
}

}  // namespace tapvane
