// Where the session bus is looked for, and what counts as a D-Bus address.
#include <gtest/gtest.h>

#include "tray/bus_address.hpp"

namespace tapvane {
namespace {

struct AddressCase {
  // Doubles as the test's name through the generator at the end of the suite, so it must be unique
  // and made of letters, digits and underscores.
  const char* name;
  // Holds, in this order, the session address, the runtime directory and the user id; nullopt
  // stands for a variable that is not set.
  BusEnvironment environment;
  std::string expected;
};

void PrintTo(const AddressCase& c, std::ostream* os) {
  *os << c.name;
}

class SessionBusAddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(SessionBusAddressTest, FollowsTheEnvironment) {
  EXPECT_EQ(session_bus_address(GetParam().environment), GetParam().expected);
}

// The address wins when it is set, even if empty; next comes the runtime directory with "/bus"
// added; last the path built from the user id. A value that is not UTF-8 counts as not set, so an
// address ending in \xff falls through to /run/x. Escaping works byte by byte in lower-case
// hexadecimal: \xd0\xb6 becomes %d0%b6.
INSTANTIATE_TEST_SUITE_P(
    Rules, SessionBusAddressTest,
    ::testing::Values(
        AddressCase{
            "NothingSet", {std::nullopt, std::nullopt, 1000}, "unix:path=/run/user/1000/bus"},
        AddressCase{
            "RootWithNothingSet", {std::nullopt, std::nullopt, 0}, "unix:path=/run/user/0/bus"},
        AddressCase{
            "AddressSet", {"unix:path=/tmp/b,guid=1", "/run/x", 1000}, "unix:path=/tmp/b,guid=1"},
        // Used as it is: whether it works shows when connecting, and nothing else is tried.
        AddressCase{"AddressNotUsable", {"not-an-address", "/run/x", 1000}, "not-an-address"},
        AddressCase{"AddressEmpty", {"", "/run/x", 1000}, ""},
        AddressCase{
            "AddressNotUtf8", {"unix:path=/tmp/\xff", "/run/x", 1000}, "unix:path=/run/x/bus"},
        AddressCase{"RuntimeDirSet",
                    {std::nullopt, "/run/user/4242", 1000},
                    "unix:path=/run/user/4242/bus"},
        AddressCase{"RuntimeDirNotUtf8",
                    {std::nullopt, "/tmp/\xc3\x28", 1000},
                    "unix:path=/run/user/1000/bus"},
        // Characters that mean something in an address are escaped, so the path stays whole.
        AddressCase{"RuntimeDirWithSpecialCharacters",
                    {std::nullopt, "/tmp/a,b;c=d%e f", 7},
                    "unix:path=/tmp/a%2cb%3bc%3dd%25e%20f/bus"},
        AddressCase{
            "RuntimeDirNotAscii", {std::nullopt, "/tmp/\xd0\xb6", 7}, "unix:path=/tmp/%d0%b6/bus"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(AddressProblemTest, TellsWhatIsWrong) {
  struct Case {
    const char* address;
    std::optional<std::string> problem;
  };
  // Only the syntax is judged, and nullopt means that it holds. A transport without any keys
  // passes, as "autolaunch:" shows, and empty entries between semicolons count for nothing, so
  // ";;" reads as an empty address. One good entry does not excuse a bad one after it.
  const Case cases[] = {
      {"unix:path=/run/user/1000/bus", std::nullopt},
      {"unix:path=/tmp/x,guid=0123;tcp:host=localhost,port=4", std::nullopt},
      {"unix:abstract=/tmp/dbus-X%2cY", std::nullopt},
      {"autolaunch:", std::nullopt},
      {"", "the address is empty"},
      {";;", "the address is empty"},
      {"not-a-dbus-address", "no ':' after the transport name"},
      {":path=/x", "no transport name before ':'"},
      {"unix:path", "'path' is not key=value"},
      {"unix:=x", "a value without a key"},
      {"unix:path=/x%2", "a '%' that is not followed by two hexadecimal digits"},
      {"unix:path=/x%zz", "a '%' that is not followed by two hexadecimal digits"},
      {"unix:path=/ok;broken", "no ':' after the transport name"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(address_problem(c.address), c.problem) << c.address;
  }
}

}  // namespace
}  // namespace tapvane
