/*
 * Serialises property values, menu properties and the menu tree into sd-bus messages. The append
 * functions open a container, write its contents in signature order and close it again; variants
 * pick their writer with std::visit, and both kinds of dictionary go through one template.
 * TRY_APPEND returns from the enclosing function at the first error and leaves the containers
 * opened so far open, so a message that failed part-way must be dropped, not sent.
 */
#include "tray/bus_marshal.hpp"

#include <string>

namespace tapvane {

namespace {

// Runs the steps in order and stops at the first failure.
#define TRY_APPEND(expression)   \
  do {                           \
    const int r_ = (expression); \
    if (r_ < 0) {                \
      return r_;                 \
    }                            \
  } while (false)

// The text is passed as a C string and so ends at its first NUL.
int append_string(sd_bus_message* message, const std::string& text) {
  return sd_bus_message_append_basic(message, 's', text.c_str());
}

int append_icons(sd_bus_message* message, std::span<const ArgbIcon> icons) {
  TRY_APPEND(sd_bus_message_open_container(message, 'a', "(iiay)"));
  for (const ArgbIcon& icon : icons) {
    // A structure is opened with its bare contents, "iiay", while the array around it names the
    // element type with parentheses, "(iiay)".
    TRY_APPEND(sd_bus_message_open_container(message, 'r', "iiay"));
    // The arguments are variadic and not converted to the type in the signature, so width and
    // height must be 32-bit integers.
    TRY_APPEND(sd_bus_message_append(message, "ii", icon.width, icon.height));
    TRY_APPEND(sd_bus_message_append_array(message, 'y', icon.data.data(), icon.data.size()));
    TRY_APPEND(sd_bus_message_close_container(message));
  }
  return sd_bus_message_close_container(message);
}

// An empty vector still writes the array, with no elements; leaving it out would break the
// signature.
int append_strings(sd_bus_message* message, const std::vector<std::string>& strings) {
  TRY_APPEND(sd_bus_message_open_container(message, 'a', "s"));
  for (const std::string& text : strings) {
    TRY_APPEND(append_string(message, text));
  }
  return sd_bus_message_close_container(message);
}

// Writes the contents of a variant that append_variant has already opened, so each overload must
// produce exactly the type that signature_of names. std::visit passes the type held; without the
// bool overload a flag would still compile, promoted to int, and go out as 'i'.
struct ValueWriter {
  sd_bus_message* message;

  int operator()(const std::string& text) const { return append_string(message, text); }
  int operator()(int32_t number) const {
    return sd_bus_message_append_basic(message, 'i', &number);
  }
  int operator()(uint32_t number) const {
    return sd_bus_message_append_basic(message, 'u', &number);
  }
  int operator()(bool flag) const {
    const int value = flag ? 1 : 0;  // sd-bus takes booleans as int
    return sd_bus_message_append_basic(message, 'b', &value);
  }
  int operator()(const ObjectPath& path) const {
    return sd_bus_message_append_basic(message, 'o', path.path.c_str());
  }
  int operator()(const std::vector<std::string>& strings) const {
    return append_strings(message, strings);
  }
  int operator()(const std::vector<ArgbIcon>& icons) const { return append_icons(message, icons); }
  int operator()(const ToolTip& tool_tip) const {
    // The order of the four members below is fixed by this signature: icon name, icons, title,
    // description.
    TRY_APPEND(sd_bus_message_open_container(message, 'r', "sa(iiay)ss"));
    TRY_APPEND(append_string(message, tool_tip.icon_name));
    TRY_APPEND(append_icons(message, tool_tip.icon_pixmap));
    TRY_APPEND(append_string(message, tool_tip.title));
    TRY_APPEND(append_string(message, tool_tip.description));
    return sd_bus_message_close_container(message);
  }
};

struct MenuValueWriter {
  sd_bus_message* message;

  int operator()(const std::string& text) const { return append_string(message, text); }
  int operator()(bool flag) const {
    const int value = flag ? 1 : 0;
    return sd_bus_message_append_basic(message, 'b', &value);
  }
  int operator()(const std::vector<uint8_t>& bytes) const {
    return sd_bus_message_append_array(message, 'y', bytes.data(), bytes.size());
  }
  // An array of key combinations, each an array of strings: {{"Control", "q"}} goes out as one
  // inner array with two strings.
  int operator()(const std::vector<std::vector<std::string>>& shortcut) const {
    TRY_APPEND(sd_bus_message_open_container(message, 'a', "as"));
    for (const std::vector<std::string>& keys : shortcut) {
      TRY_APPEND(append_strings(message, keys));
    }
    return sd_bus_message_close_container(message);
  }
};

// Goes by the position of the alternative in MenuValue, so reordering or adding alternatives there
// means changing these cases. Each result must match what MenuValueWriter writes for that
// alternative.
std::string menu_signature(const MenuValue& value) {
  switch (value.index()) {
    case 0:
      return "s";
    case 1:
      return "b";
    case 2:
      return "ay";
    default:
      return "aas";
  }
}

}  // namespace

int append_variant(sd_bus_message* message, const PropertyValue& value) {
  // The copy supplies the zero-terminated text that sd-bus expects.
  const std::string signature(signature_of(value));
  TRY_APPEND(sd_bus_message_open_container(message, 'v', signature.c_str()));
  TRY_APPEND(std::visit(ValueWriter{message}, value));
  return sd_bus_message_close_container(message);
}

namespace {

// An a{sv} of entries with a name and a value that append_value writes as a variant.
template <class Entry, class AppendValue>
int append_dictionary(sd_bus_message* message, std::span<const Entry> entries,
                      AppendValue append_value) {
  TRY_APPEND(sd_bus_message_open_container(message, 'a', "{sv}"));
  for (const Entry& entry : entries) {
    TRY_APPEND(sd_bus_message_open_container(message, 'e', "sv"));
    TRY_APPEND(append_string(message, entry.name));
    TRY_APPEND(append_value(message, entry.value));
    TRY_APPEND(sd_bus_message_close_container(message));
  }
  return sd_bus_message_close_container(message);
}

}  // namespace

// Entries keep their order, and a name that occurs twice is written twice.
int append_named_values(sd_bus_message* message, std::span<const NamedValue> values) {
  return append_dictionary(message, values, append_variant);
}

int append_menu_variant(sd_bus_message* message, const MenuValue& value) {
  const std::string signature = menu_signature(value);
  TRY_APPEND(sd_bus_message_open_container(message, 'v', signature.c_str()));
  TRY_APPEND(std::visit(MenuValueWriter{message}, value));
  return sd_bus_message_close_container(message);
}

int append_menu_properties(sd_bus_message* message, std::span<const MenuProperty> properties) {
  return append_dictionary(message, properties, append_menu_variant);
}

// Calls itself for each child, so the message nests as deep as the tree. A node without children
// still writes its empty "av", which the signature requires.
int append_menu_layout(sd_bus_message* message, const MenuLayout& layout) {
  TRY_APPEND(sd_bus_message_open_container(message, 'r', "ia{sv}av"));
  TRY_APPEND(sd_bus_message_append_basic(message, 'i', &layout.id));
  TRY_APPEND(append_menu_properties(message, layout.properties));
  TRY_APPEND(sd_bus_message_open_container(message, 'a', "v"));
  for (const MenuLayout& child : layout.children) {
    // Each child is wrapped in its own variant, whose signature is the whole structure with
    // parentheses; the call below then opens that structure.
    TRY_APPEND(sd_bus_message_open_container(message, 'v', "(ia{sv}av)"));
    TRY_APPEND(append_menu_layout(message, child));
    TRY_APPEND(sd_bus_message_close_container(message));
  }
  TRY_APPEND(sd_bus_message_close_container(message));
  return sd_bus_message_close_container(message);
}

#undef TRY_APPEND

}  // namespace tapvane
