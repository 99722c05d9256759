// The whole program: start-up, the main loop and the shutdown, on the main thread.
#pragma once

#include "common/error.hpp"

namespace tapvane {

inline constexpr const char* USAGE_LINE =
    "Win+1 — ЛКМ, Win+2 — СКМ, Win+3 — ПКМ, Win+4 — режим прокрутки. Выход: меню трея или "
    "Ctrl+C.";
inline constexpr const char* NO_SCROLL_KEY_LINE =
    "Клавиша 4 не найдена в текущей раскладке — режим прокрутки недоступен.";

std::string missing_key_text(char digit);

// Success after an orderly end; the error of the first fatal start-up step otherwise.
Result<void> run_tapvane();

}  // namespace tapvane
