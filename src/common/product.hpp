// The program's identity, shared by the tray and the picture file names.
#pragma once

namespace tapvane {

inline constexpr const char* TRAY_ID = "tapvane";
inline constexpr const char* TRAY_TITLE = "Tapvane";

}  // namespace tapvane
