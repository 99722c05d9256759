/*
 * Decides at start-up whether the X server offers what the program depends on, returning the first
 * failure as an error. Each extension is checked for presence before its own requests are sent.
 * The XKEYBOARD path then negotiates, switches on detectable auto-repeat and judges the flags that
 * come back.
 */
#include "main/server_checks.hpp"

#include <xcb/xtest.h>
#include "x11/xcb_xkb.hpp"

namespace tapvane {

namespace {
constexpr uint32_t DETECTABLE_AUTO_REPEAT = 1;  // XkbPerClientFlags bit 0
}

Result<void> require_xtest(const XConnection& conn) {
  if (auto present = conn.require_extension(&xcb_test_id, "XTEST"); !present) {
    return fail(present.error());
  }
  // Tested separately so that a lost connection is reported as such and not as missing XTEST by
  // the reply check below.
  if (auto broken = conn.connection_error()) {
    return fail(*broken);
  }
  // Any well-formed reply will do: the version numbers it reports are not examined.
  auto reply = conn.await_reply(xcb_test_get_version(conn.raw(), 2, 2), xcb_test_get_version_reply,
                                "XTEST GetVersion");
  if (!reply) {
    return fail(Error::text(XTEST_UNAVAILABLE));
  }
  return {};
}

Result<void> check_xkb_use_extension(bool supported) {
  if (!supported) {
    return fail(Error::text(XKB_UNAVAILABLE));
  }
  return {};
}

Result<void> check_per_client_flags(uint32_t value) {
  // The value is the flag set in the server's reply, so a clear bit means the setting did not
  // take: 3 passes, 2 fails.
  if ((value & DETECTABLE_AUTO_REPEAT) == 0) {
    return fail(Error::text(NO_DETECTABLE_AUTO_REPEAT));
  }
  return {};
}

Result<void> require_xkb_detectable_auto_repeat(const XConnection& conn) {
  if (auto present = conn.require_extension(&xcb_xkb_id, "XKEYBOARD"); !present) {
    return fail(present.error());
  }
  // XKB requires this request from a client before its other requests.
  auto use = conn.await_reply(xcb_xkb_use_extension(conn.raw(), 1, 0), xcb_xkb_use_extension_reply,
                              "XkbUseExtension");
  if (!use) {
    return fail(use.error());
  }
  if (auto supported = check_xkb_use_extension((*use)->supported != 0); !supported) {
    return supported;
  }
  // The change mask and the value name the same bit: it is turned on, and the client's other flags
  // keep their state.
  auto flags = conn.await_reply(
      xcb_xkb_per_client_flags(conn.raw(), XCB_XKB_ID_USE_CORE_KBD,
                               XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT,
                               XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT, 0, 0, 0),
      xcb_xkb_per_client_flags_reply, "XkbPerClientFlags");
  if (!flags) {
    return fail(flags.error());
  }
  return check_per_client_flags((*flags)->value);
}

}  // namespace tapvane
