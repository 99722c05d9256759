/*
 * Pins how an Error reads: diagnostic() puts quotes round a text() error but not round an
 * x_client() or signal() one, while message() gives the bare words, for io() the system's wording
 * plus errno.
 */
#include "common/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

using tapvane::Error;

TEST(Error, OwnTextsAreQuotedOthersSpeakForThemselves) {
  EXPECT_EQ(Error::text("расширение XKB недоступно").diagnostic(), "\"расширение XKB недоступно\"");
  EXPECT_EQ(Error::x_client("X error BadAccess (GrabKey)").diagnostic(),
            "X error BadAccess (GrabKey)");
  EXPECT_EQ(Error::signal("SIGINT handler already installed").diagnostic(),
            "SIGINT handler already installed");
  EXPECT_EQ(Error::text("палитра не развёрнута").message(), "палитра не развёрнута");
}

TEST(Error, OsErrorsCarryTheirNumber) {
  EXPECT_EQ(Error::io(ENOENT).message(), "No such file or directory (os error 2)");
}
