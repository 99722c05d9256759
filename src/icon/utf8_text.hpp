// UTF-8 checks for texts that come from outside: environment values and file paths.
#pragma once

#include <string>
#include <string_view>

namespace tapvane {

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing past
// U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text for showing to the user: each maximal ill-formed subsequence
// becomes one U+FFFD, the rest is copied unchanged.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace tapvane
