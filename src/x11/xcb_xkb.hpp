// xcb's XKB header names a struct field "explicit", a C++ keyword; rename it while it is read.
#pragma once

#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
