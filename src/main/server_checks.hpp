// The start-up checks of the X server's extensions: XTEST, and XKEYBOARD with detectable
// auto-repeat for this client (so that a held digit gives one press, not a stream of
// press/release pairs that would click over and over).
#pragma once

#include <cstdint>

#include "common/error.hpp"
#include "x11/connection.hpp"

namespace tapvane {

inline constexpr const char* XTEST_UNAVAILABLE =
    "расширение XTest недоступно (нужен обычный X.org)";
inline constexpr const char* XKB_UNAVAILABLE = "расширение XKB недоступно";
inline constexpr const char* NO_DETECTABLE_AUTO_REPEAT =
    "сервер не поддерживает detectable auto-repeat";

Result<void> require_xtest(const XConnection& conn);
Result<void> require_xkb_detectable_auto_repeat(const XConnection& conn);

// The verdicts on the replies, apart from the requests.
Result<void> check_xkb_use_extension(bool supported);
Result<void> check_per_client_flags(uint32_t value);

}  // namespace tapvane
