#include "dbus_values.hpp"

#include <stdexcept>
#include <string_view>

namespace testing_support {

namespace {

void check(int r, const char* what) {
  if (r < 0) {
    throw std::runtime_error(std::string("cannot read ") + what);
  }
}

std::string read_contents(sd_bus_message* message, char type, const char* contents);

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
      int flag = 0;
      check(sd_bus_message_read_basic(message, type, &flag), "boolean");
      return flag ? "true" : "false";
    }
    case 'y': {
      uint8_t byte = 0;
      check(sd_bus_message_read_basic(message, type, &byte), "byte");
      return std::to_string(byte);
    }
    case 'n': {
      int16_t number = 0;
      check(sd_bus_message_read_basic(message, type, &number), "int16");
      return std::to_string(number);
    }
    case 'q': {
      uint16_t number = 0;
      check(sd_bus_message_read_basic(message, type, &number), "uint16");
      return std::to_string(number);
    }
    case 'i': {
      int32_t number = 0;
      check(sd_bus_message_read_basic(message, type, &number), "int32");
      return std::to_string(number);
    }
    case 'u': {
      uint32_t number = 0;
      check(sd_bus_message_read_basic(message, type, &number), "uint32");
      return std::to_string(number);
    }
    case 'x': {
      int64_t number = 0;
      check(sd_bus_message_read_basic(message, type, &number), "int64");
      return std::to_string(number);
    }
    case 't': {
      uint64_t number = 0;
      check(sd_bus_message_read_basic(message, type, &number), "uint64");
      return std::to_string(number);
    }
    case 'd': {
      double number = 0;
      check(sd_bus_message_read_basic(message, type, &number), "double");
      return std::to_string(number);
    }
    default:
      throw std::runtime_error(std::string("unexpected type ") + type);
  }
}

std::string read_contents(sd_bus_message* message, char type, const char* contents) {
  if (type != 'a' && type != 'r' && type != 'v' && type != 'e') {
    return read_basic(message, type);
  }
  check(sd_bus_message_enter_container(message, type, contents), "container");
  std::string text;
  if (type == 'v') {
    text = "<" + std::string(contents) + ":" + read_value_text(message) + ">";
  } else if (type == 'e') {
    std::string key = read_value_text(message);
    text = key + ": " + read_value_text(message);
  } else {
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
    if (!text.empty()) {
      text += ", ";
    }
    text += read_contents(message, type, contents);
  }
}

std::map<std::string, std::string> read_property_map(sd_bus_message* message) {
  std::map<std::string, std::string> entries;
  check(sd_bus_message_enter_container(message, 'a', "{sv}"), "a{sv}");
  while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
    const char* key = nullptr;
    check(sd_bus_message_read_basic(message, 's', &key), "key");
    char type = 0;
    const char* contents = nullptr;
    check(sd_bus_message_peek_type(message, &type, &contents), "variant");
    std::string value = read_contents(message, type, contents);
    // "<s:\"x\">" becomes "s:\"x\"".
    entries[key] = value.substr(1, value.size() - 2);
    check(sd_bus_message_exit_container(message), "entry end");
  }
  check(sd_bus_message_exit_container(message), "a{sv} end");
  return entries;
}

}  // namespace testing_support
