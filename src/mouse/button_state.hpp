// The main loop's record of one emulated pointer button.
#pragma once

#include "common/loop_message.hpp"

namespace tapvane {

struct ButtonState {
  bool pressed = false;  // the program holds this pointer button down through XTEST
  MouseButton button;
};

}  // namespace tapvane
