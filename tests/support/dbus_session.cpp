/*
 * Runs a private dbus-daemon from a generated configuration, talks to it over sd-bus, and swaps
 * process-wide state (standard error, environment variables) for a limited time. A daemon's
 * constructor returns only after its address has been read, and that address is what a client
 * needs to connect. Property reads and owner lookups are built on BusClient::call, which hands a
 * failed call back in its result, while failures in setting up or building a message throw.
 * Redirections and variable changes affect the whole process, so nested ones must be undone in
 * reverse order.
 */
#include "dbus_session.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "x_test_env.hpp"

namespace testing_support {

namespace {

// sd-bus reports failure as a negative errno, so the sign is flipped for the exception: -2 becomes
// code 2, ENOENT. Zero and positive results pass.
void check(int r, const std::string& what) {
  if (r < 0) {
    throw std::system_error(-r, std::generic_category(), what);
  }
}

}  // namespace

DbusDaemon::DbusDaemon() {
  start("unix:dir=" + dir_.path());
}

DbusDaemon::DbusDaemon(const std::string& socket_path) {
  start("unix:path=" + socket_path);
}

void DbusDaemon::start(const std::string& listen) {
  // The configuration lives in dir_ even when the caller chose the socket path.
  const std::string config = dir_.path() + "/bus.conf";
  {
    // The inner scope closes the stream, so the whole file is written out before the daemon reads
    // it.
    std::ofstream out(config);
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>"
        << listen
        << "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
  }
  // With --nofork the daemon stays the direct child, so pid() and the signal in kill_now() reach
  // the daemon itself.
  process_ = std::make_unique<ChildProcess>(
      "/usr/bin/dbus-daemon",
      std::vector<std::string>{"--config-file=" + config, "--print-address", "--nofork"},
      std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}});
  // The daemon prints its address once it listens.
  const auto deadline = Clock::now() + 10s;
  for (;;) {
    const std::string& out = process_->stdout_text();
    // Only a full line counts: an address still lacking its newline is left for the next round.
    if (auto end = out.find('\n'); end != std::string::npos) {
      address_ = out.substr(0, end);
      return;
    }
    // An early exit fails at once with the daemon's own error text instead of using up the 10
    // seconds.
    if (!process_->running() || Clock::now() > deadline) {
      throw std::runtime_error("dbus-daemon did not start: " + process_->stderr_text());
    }
    process_->wait_for_stderr("\n", 20ms);  // waits on the child's output, not a sleep
  }
}

// Members are destroyed in reverse order, so process_ goes before dir_, which holds its
// configuration.
DbusDaemon::~DbusDaemon() = default;

void DbusDaemon::kill_now() {
  // SIGKILL cannot be caught, so the daemon does no orderly shutdown. process_ and address_ stay
  // set afterwards.
  process_->signal(SIGKILL);
  process_->wait_exit(10s);
}

BusClient::BusClient(const std::string& address) {
  check(sd_bus_new(&bus_), "sd_bus_new");
  check(sd_bus_set_address(bus_, address.c_str()), "sd_bus_set_address");
  // Makes sd-bus greet the daemon and obtain a unique name. Like the address, it has to be set
  // before the start.
  check(sd_bus_set_bus_client(bus_, 1), "sd_bus_set_bus_client");
  check(sd_bus_start(bus_), "sd_bus_start " + address);
}

BusClient::~BusClient() {
  // Queued outgoing messages are written before the connection closes.
  sd_bus_flush_close_unref(bus_);
}

std::string BusClient::unique_name() const {
  const char* name = nullptr;
  check(sd_bus_get_unique_name(bus_, &name), "sd_bus_get_unique_name");
  return name;
}

CallResult BusClient::call(const std::string& destination, const std::string& path,
                           const std::string& interface, const std::string& member,
                           const std::function<int(sd_bus_message*)>& append) {
  sd_bus_message* raw = nullptr;
  // A D-Bus call may leave out its interface, but an empty string is not a valid one, so empty is
  // passed as null.
  check(sd_bus_message_new_method_call(bus_, &raw, destination.c_str(), path.c_str(),
                                       interface.empty() ? nullptr : interface.c_str(),
                                       member.c_str()),
        "new_method_call");
  // Ownership is taken before the arguments are appended, so a throw there still releases the
  // message.
  BusMessage message(raw);
  if (append) {
    check(append(message.get()), "append arguments of " + member);
  }
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // sd-bus's own default (25 s) is short for a call of millions of elements to a sanitized
  // program on a busy machine; the answer is what is waited for.
  constexpr uint64_t CALL_TIMEOUT_USEC = 25'000'000ull * SANITIZER_SLOWDOWN;
  const int r = sd_bus_call(bus_, message.get(), CALL_TIMEOUT_USEC, &error, &reply);
  CallResult result;
  // An error reply from the peer and a local failure such as a timeout both arrive here as a
  // negative result.
  if (r >= 0) {
    result.reply.reset(reply);
  } else {
    result.error_name = error.name ? error.name : "";
    result.error_message = error.message ? error.message : "";
  }
  // Frees the error's strings, which is why they were copied into the result first.
  sd_bus_error_free(&error);
  return result;
}

CallResult BusClient::get_property(const std::string& destination, const std::string& path,
                                   const std::string& interface, const std::string& name) {
  // Capturing by reference works because call() runs the function before it returns.
  return call(destination, path, "org.freedesktop.DBus.Properties", "Get", [&](sd_bus_message* m) {
    return sd_bus_message_append(m, "ss", interface.c_str(), name.c_str());
  });
}

std::optional<std::string> BusClient::name_owner(const std::string& name) {
  CallResult result =
      call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
           [&](sd_bus_message* m) { return sd_bus_message_append(m, "s", name.c_str()); });
  // Any failed call gives no owner, not just the error for an unowned name.
  if (!result.ok()) {
    return std::nullopt;
  }
  // The string belongs to the reply, so it is copied before the result goes away.
  const char* owner = nullptr;
  check(sd_bus_message_read(result.reply.get(), "s", &owner), "read GetNameOwner");
  return std::string(owner);
}

StderrCapture::StderrCapture() {
  // mkstemp fills in the Xs in place, so this must be a writable array. The name is unlinked
  // straight away and the open descriptor keeps the file alive.
  char path[] = "/tmp/tapvane-stderr-XXXXXX";
  file_ = ::mkstemp(path);
  if (file_ < 0) {
    throw std::system_error(errno, std::generic_category(), "mkstemp");
  }
  ::unlink(path);
  saved_ = ::dup(STDERR_FILENO);
  ::dup2(file_, STDERR_FILENO);
}

StderrCapture::~StderrCapture() {
  (void)finish();
}

std::string StderrCapture::finish() {
  // A negative saved_ marks a finished capture, so a second call, such as the destructor's,
  // returns an empty string.
  if (saved_ < 0) {
    return {};
  }
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  saved_ = -1;
  std::string text;
  char buffer[4096];
  ::lseek(file_, 0, SEEK_SET);
  // The duplicated descriptors share one offset, left at the end by the writes; without the rewind
  // nothing would be read.
  for (ssize_t got; (got = ::read(file_, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<size_t>(got));
  }
  ::close(file_);
  file_ = -1;
  return text;
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  // The old value is copied because setenv may invalidate the pointer.
  if (const char* old = std::getenv(name_.c_str())) {
    old_ = old;
  }
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  // A variable that was unset before is unset again, not left as an empty string.
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace testing_support
