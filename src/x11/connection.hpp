// The one X connection of the program, shared by the main thread and the X event thread.
//
// xcb serialises requests itself, so both threads send on it freely; only the event thread
// waits for events. Requests go out in one of three ways:
//   - a query whose reply is awaited (await_reply);
//   - a reply-less request whose outcome is awaited (send the *_checked form, then await_outcome);
//   - a request nobody waits for (the plain xcb call): its X error later reaches the event
//     thread as an error event and is dropped there.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tapvane {

// xcb hands out replies and events allocated with malloc. A deleter of its own, since taking
// the address of a standard library function is unspecified.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

template <class T>
using XcbReply = std::unique_ptr<T, FreeDeleter>;
using XcbEvent = XcbReply<xcb_generic_event_t>;

template <class T>
XcbReply<T> own_reply(T* raw) {
  return XcbReply<T>(raw);
}

// "X error BadAccess (GrabKey)": the error's name and the request that caused it.
std::string x_error_text(const xcb_generic_error_t& error, std::string_view request);
// The words for one of xcb's connection error codes.
std::string connection_error_text(int code);

class XConnection {
 public:
  // Connects to the server that DISPLAY names (xcb reads the X authority file itself).
  static Result<std::shared_ptr<XConnection>> connect();
  // Adopts a connection made elsewhere (tests).
  static Result<std::shared_ptr<XConnection>> adopt(xcb_connection_t* conn, int screen_number);

  ~XConnection();
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  xcb_connection_t* raw() const { return conn_; }
  const xcb_setup_t* setup() const { return xcb_get_setup(conn_); }
  // The root window of the screen that the display name chose.
  xcb_window_t root() const { return root_; }
  int screen_number() const { return screen_number_; }

  // The connection's failure, if it has failed.
  std::optional<Error> connection_error() const;

  // The server's answer for an extension: an error when it lacks the extension or the
  // connection fails while asking.
  Result<const xcb_query_extension_reply_t*> require_extension(xcb_extension_t* extension,
                                                               std::string_view name) const;
  // The server offers the extension (false also on a failed connection).
  bool has_extension(xcb_extension_t* extension) const;

  // Waits for the reply of a query; the request name goes into the error text.
  template <class Reply, class Cookie>
  Result<XcbReply<Reply>> await_reply(Cookie cookie,
                                      Reply* (*reply_fn)(xcb_connection_t*, Cookie,
                                                         xcb_generic_error_t**),
                                      std::string_view request) const {
    xcb_generic_error_t* error = nullptr;
    Reply* reply = reply_fn(conn_, cookie, &error);
    if (reply != nullptr) {
      std::free(error);
      return own_reply(reply);
    }
    return fail(reply_failure(error, request));
  }

  // Waits for the outcome of a request sent in its checked form.
  Result<void> await_outcome(xcb_void_cookie_t cookie, std::string_view request) const;

  // A fresh resource id.
  Result<uint32_t> generate_id() const;

  // Sends what is buffered; false when the connection has failed.
  bool flush() const;

  // Waits until the server has carried out every request sent so far, at most `limit`: true
  // once it has, false when the time is up or the connection has failed (at once then).
  bool sync_with_server(std::chrono::milliseconds limit) const;

  // Blocks for the next event; an error once the connection has failed.
  Result<XcbEvent> wait_for_event() const;

 private:
  XConnection(xcb_connection_t* conn, int screen_number, xcb_window_t root)
      : conn_(conn), screen_number_(screen_number), root_(root) {}
  Error reply_failure(xcb_generic_error_t* error, std::string_view request) const;

  xcb_connection_t* conn_;
  int screen_number_;
  xcb_window_t root_;
};

using SharedConnection = std::shared_ptr<XConnection>;

}  // namespace tapvane
