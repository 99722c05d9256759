#include "x11/connection.hpp"

#include <poll.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <array>
#include <cstdlib>

namespace tapvane {

namespace {

// Names of the core protocol's errors, by code.
constexpr std::array<const char*, 18> CORE_ERROR_NAMES = {
    nullptr,       "BadRequest", "BadValue",    "BadWindow",   "BadPixmap", "BadAtom",
    "BadCursor",   "BadFont",    "BadMatch",    "BadDrawable", "BadAccess", "BadAlloc",
    "BadColormap", "BadGC",      "BadIDChoice", "BadName",     "BadLength", "BadImplementation",
};

std::string display_name() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr) {
    return "(DISPLAY is not set)";
  }
  // Appended, not "\"" + std::string(display): g++ 12 at -O3 warns falsely (-Wrestrict) there.
  std::string quoted = "\"";
  quoted.append(display).append("\"");
  return quoted;
}

}  // namespace

std::string x_error_text(const xcb_generic_error_t& error, std::string_view request) {
  std::string name;
  if (error.error_code < CORE_ERROR_NAMES.size() && CORE_ERROR_NAMES[error.error_code]) {
    name = CORE_ERROR_NAMES[error.error_code];
  } else {
    name = "error code " + std::to_string(error.error_code);
  }
  return "X error " + name + " (" + std::string(request) + ")";
}

std::string connection_error_text(int code) {
  switch (code) {
    case XCB_CONN_ERROR:
      return "connection to the X server failed";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
      return "connection closed: an extension is not supported by the X server";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
      return "connection closed: out of memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
      return "connection closed: a request exceeded the X server's maximum length";
    case XCB_CONN_CLOSED_PARSE_ERR:
      return "invalid display name";
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      return "the X server has no screen of that number";
    case XCB_CONN_CLOSED_FDPASSING_FAILED:
      return "connection closed: passing a file descriptor failed";
    default:
      return "connection error " + std::to_string(code);
  }
}

Result<std::shared_ptr<XConnection>> XConnection::connect() {
  int screen_number = 0;
  xcb_connection_t* conn = xcb_connect(nullptr, &screen_number);
  if (int code = xcb_connection_has_error(conn); code != 0) {
    xcb_disconnect(conn);
    return fail(Error::x_client("X connection error for display " + display_name() + ": " +
                                connection_error_text(code)));
  }
  return adopt(conn, screen_number);
}

Result<std::shared_ptr<XConnection>> XConnection::adopt(xcb_connection_t* conn, int screen_number) {
  auto it = xcb_setup_roots_iterator(xcb_get_setup(conn));
  for (int i = 0; i < screen_number && it.rem > 0; ++i) {
    xcb_screen_next(&it);
  }
  if (it.rem <= 0 || screen_number < 0) {
    xcb_disconnect(conn);
    return fail(Error::x_client("X connection error for display " + display_name() + ": " +
                                connection_error_text(XCB_CONN_CLOSED_INVALID_SCREEN)));
  }
  return std::shared_ptr<XConnection>(new XConnection(conn, screen_number, it.data->root));
}

XConnection::~XConnection() {
  xcb_disconnect(conn_);
}

std::optional<Error> XConnection::connection_error() const {
  if (int code = xcb_connection_has_error(conn_); code != 0) {
    return Error::x_client("X connection error: " + connection_error_text(code));
  }
  return std::nullopt;
}

Result<const xcb_query_extension_reply_t*> XConnection::require_extension(
    xcb_extension_t* extension, std::string_view name) const {
  const xcb_query_extension_reply_t* data = xcb_get_extension_data(conn_, extension);
  if (data == nullptr) {
    if (auto error = connection_error()) {
      return fail(*error);
    }
    return fail(
        Error::x_client("X connection error: cannot query the extension " + std::string(name)));
  }
  if (!data->present) {
    return fail(
        Error::x_client("the X server does not support the extension " + std::string(name)));
  }
  return data;
}

bool XConnection::has_extension(xcb_extension_t* extension) const {
  const xcb_query_extension_reply_t* data = xcb_get_extension_data(conn_, extension);
  return data != nullptr && data->present;
}

Error XConnection::reply_failure(xcb_generic_error_t* error, std::string_view request) const {
  if (error != nullptr) {
    Error result = Error::x_client(x_error_text(*error, request));
    std::free(error);
    return result;
  }
  if (auto broken = connection_error()) {
    return *broken;
  }
  return Error::x_client("no reply to " + std::string(request) + " from the X server");
}

Result<void> XConnection::await_outcome(xcb_void_cookie_t cookie, std::string_view request) const {
  xcb_generic_error_t* error = xcb_request_check(conn_, cookie);
  if (error != nullptr) {
    return fail(reply_failure(error, request));
  }
  // xcb_request_check also answers "no error" when the connection broke before the verdict.
  if (auto broken = connection_error()) {
    return fail(*broken);
  }
  return {};
}

Result<uint32_t> XConnection::generate_id() const {
  uint32_t id = xcb_generate_id(conn_);
  if (id == static_cast<uint32_t>(-1)) {
    if (auto broken = connection_error()) {
      return fail(*broken);
    }
    return fail(Error::x_client("X connection error: out of resource ids"));
  }
  return id;
}

bool XConnection::flush() const {
  return xcb_flush(conn_) > 0;
}

bool XConnection::sync_with_server(std::chrono::milliseconds limit) const {
  using Clock = std::chrono::steady_clock;
  // How long one wait may sleep before it looks for the reply again.
  constexpr std::chrono::milliseconds SLICE{5};
  const auto deadline = Clock::now() + limit;
  // The server answers requests in order: this reply means that everything before it is done.
  const xcb_get_input_focus_cookie_t cookie = xcb_get_input_focus(conn_);
  if (!flush()) {
    return false;
  }
  const int fd = xcb_get_file_descriptor(conn_);
  bool woke_in_vain = false;
  for (;;) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    // xcb has no time limit on a reply, so the reply is polled for. The event thread is
    // usually blocked reading this connection, and then it is the one that takes the reply off
    // the socket and queues it for this request; xcb_poll_for_reply only looks into that queue
    // (it reads the socket itself only while no other thread does). So readiness of the socket
    // is merely a hint: the event thread may take the bytes before this thread looks, and
    // readiness may last while it has not yet taken them. Hence every wait is short (a reply
    // taken by the other thread is seen within one slice) and, after a readiness that brought
    // no reply, the next wait is a plain sleep, so a socket that stays readable cannot make
    // this loop spin.
    if (xcb_poll_for_reply(conn_, cookie.sequence, &reply, &error) != 0) {
      std::free(reply);
      std::free(error);
      return xcb_connection_has_error(conn_) == 0;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) {
      return false;
    }
    const int timeout = static_cast<int>(std::min(left, SLICE).count());
    if (woke_in_vain) {
      ::poll(nullptr, 0, timeout);
      woke_in_vain = false;
      continue;
    }
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, timeout) > 0) {
      if ((readable.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        return false;  // the server is gone: nothing is left to wait for
      }
      woke_in_vain = true;
    }
  }
}

Result<XcbEvent> XConnection::wait_for_event() const {
  xcb_generic_event_t* event = xcb_wait_for_event(conn_);
  if (event == nullptr) {
    if (auto broken = connection_error()) {
      return fail(*broken);
    }
    return fail(Error::x_client("X connection error: cannot read the next event"));
  }
  return own_reply(event);
}

}  // namespace tapvane
