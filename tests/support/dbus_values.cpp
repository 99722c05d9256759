/*
 * Turns the values in an sd-bus message into text that a test can compare. The reader peeks at the
 * next type, then consumes the value, recursing through read_contents and read_value_text for
 * nested containers. The message's own read position is the shared state, so the order of reads
 * matters and a value that was read is not seen again. Malformed or unsupported content throws,
 * leaving the position wherever it was.
 */
#include "dbus_values.hpp"

#include <stdexcept>
#include <string_view>

namespace testing_support {

namespace {

// Zero passes, since a peek returns it at the end of the data; callers test for that themselves.
void check(int r, const char* what) {
  if (r < 0) {
    throw std::runtime_error(std::string("cannot read ") + what);
  }
}

std::string read_contents(sd_bus_message* message, char type, const char* contents);

// Number must have exactly the width that sd-bus stores for the type, as it writes through the
// pointer. Bytes print as numbers: 65 gives 65, not A.
template <class Number>
std::string read_number(sd_bus_message* message, char type, const char* what) {
  Number number = 0;
  check(sd_bus_message_read_basic(message, type, &number), what);
  return std::to_string(number);
}

std::string read_basic(sd_bus_message* message, char type) {
  switch (type) {
    case 's':
    case 'o':
    case 'g': {
      const char* text = nullptr;
      check(sd_bus_message_read_basic(message, type, &text), "string");
      return "\"" + std::string(text) + "\"";
    }
    case 'b': {
      // sd-bus stores a boolean as an int, so a bool would be too small here.
      int flag = 0;
      check(sd_bus_message_read_basic(message, type, &flag), "boolean");
      return flag ? "true" : "false";
    }
    case 'y':
      return read_number<uint8_t>(message, type, "byte");
    case 'n':
      return read_number<int16_t>(message, type, "int16");
    case 'q':
      return read_number<uint16_t>(message, type, "uint16");
    case 'i':
      return read_number<int32_t>(message, type, "int32");
    case 'u':
      return read_number<uint32_t>(message, type, "uint32");
    case 'x':
      return read_number<int64_t>(message, type, "int64");
    case 't':
      return read_number<uint64_t>(message, type, "uint64");
    case 'd':
      return read_number<double>(message, type, "double");
    default:
      throw std::runtime_error(std::string("unexpected type ") + type);
  }
}

// The type and contents must come from a peek at the current position.
std::string read_contents(sd_bus_message* message, char type, const char* contents) {
  if (type != 'a' && type != 'r' && type != 'v' && type != 'e') {
    return read_basic(message, type);
  }
  check(sd_bus_message_enter_container(message, type, contents), "container");
  std::string text;
  if (type == 'v') {
    text = "<" + std::string(contents) + ":" + read_value_text(message) + ">";
  } else if (type == 'e') {
    // The key is read in its own statement because the operands of + have no fixed evaluation
    // order, and the key comes first in the message.
    std::string key = read_value_text(message);
    text = key + ": " + read_value_text(message);
  } else {
    // A dictionary is an array whose element signature starts with a brace: a{sv} has contents
    // {sv}. An empty one gives {}, an empty plain array [].
    const bool dictionary = type == 'a' && contents[0] == '{';
    const char* open = type == 'r' ? "(" : dictionary ? "{" : "[";
    const char* close = type == 'r' ? ")" : dictionary ? "}" : "]";
    text = open;
    bool first = true;
    for (;;) {
      char inner_type = 0;
      const char* inner_contents = nullptr;
      const int r = sd_bus_message_peek_type(message, &inner_type, &inner_contents);
      check(r, "element type");
      // Zero means the end of this container, not of the whole message.
      if (r == 0) {
        break;
      }
      if (!first) {
        text += ", ";
      }
      first = false;
      text += read_contents(message, inner_type, inner_contents);
    }
    text += close;
  }
  // sd-bus refuses to leave a container with unread elements, so everything inside has to be
  // consumed first.
  check(sd_bus_message_exit_container(message), "container end");
  return text;
}

}  // namespace

std::string read_value_text(sd_bus_message* message) {
  char type = 0;
  const char* contents = nullptr;
  const int r = sd_bus_message_peek_type(message, &type, &contents);
  check(r, "type");
  if (r == 0) {
    throw std::runtime_error("no value left");
  }
  return read_contents(message, type, contents);
}

// Reads from the current position to the end: an int32 1 and a string a give 1, "a", and no values
// give an empty string.
std::string read_all_text(sd_bus_message* message) {
  std::string text;
  for (;;) {
    char type = 0;
    const char* contents = nullptr;
    const int r = sd_bus_message_peek_type(message, &type, &contents);
    check(r, "type");
    if (r == 0) {
      return text;
    }
    // No value renders as empty text, so non-empty text means a separator is due.
    if (!text.empty()) {
      text += ", ";
    }
    text += read_contents(message, type, contents);
  }
}

std::map<std::string, std::string> read_property_map(sd_bus_message* message) {
  std::map<std::string, std::string> entries;
  check(sd_bus_message_enter_container(message, 'a', "{sv}"), "a{sv}");
  // Entering returns zero once the array has no more entries, which ends the loop.
  while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
    const char* key = nullptr;
    check(sd_bus_message_read_basic(message, 's', &key), "key");
    char type = 0;
    const char* contents = nullptr;
    check(sd_bus_message_peek_type(message, &type, &contents), "variant");
    // A repeated key would keep its last value.
    std::string value = read_contents(message, type, contents);
    // "<s:\"x\">" becomes "s:\"x\"".
    entries[key] = value.substr(1, value.size() - 2);
    check(sd_bus_message_exit_container(message), "entry end");
  }
  check(sd_bus_message_exit_container(message), "a{sv} end");
  return entries;
}

}  // namespace testing_support
