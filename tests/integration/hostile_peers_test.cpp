// Hostile D-Bus peers against the running program's tray: every method of both objects called
// with wrong argument types, missing and extra arguments, unknown interfaces and members and
// huge arrays, then bursts of calls from several connections at once. Every call must be
// answered by the program itself, and the tray must answer as before afterwards.
#include <gtest/gtest.h>
#include <signal.h>

#include <poll.h>

#include <iostream>

#include "dbus_session.hpp"
#include "dbus_values.hpp"
#include "dbus_watcher.hpp"
#include "tray/bus_interfaces.hpp"
#include "x_test_env.hpp"

using namespace testing_support;

namespace {

constexpr const char* ITEM_PATH = "/StatusNotifierItem";
constexpr const char* MENU_PATH = "/MenuBar";
constexpr const char* INVALID_ARGS = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr const char* UNKNOWN_INTERFACE = "org.freedesktop.DBus.Error.UnknownInterface";
constexpr const char* UNKNOWN_METHOD = "org.freedesktop.DBus.Error.UnknownMethod";
// How much the program's peak memory may grow over a burst after a warm-up burst.
constexpr long MEMORY_GROWTH_LIMIT_KIB = 2048;

// ---- Arguments of any signature ----

// The complete types of a signature, in order.
std::vector<std::string> complete_types(std::string_view signature) {
  std::vector<std::string> types;
  size_t at = 0;
  while (at < signature.size()) {
    size_t end = at;
    int depth = 0;
    do {
      const char c = signature[end++];
      depth += c == '(' || c == '{';
      depth -= c == ')' || c == '}';
      if (c == 'a')
        continue;  // an array's element type follows
      if (depth == 0)
        break;
    } while (end < signature.size());
    types.emplace_back(signature.substr(at, end - at));
    at = end;
  }
  return types;
}

// How many elements an array gets: `huge` when the value is to be huge, else one.
struct Sizes {
  size_t huge = 0;
};

// Appends a value of the complete type: numbers 0 (the menu's root, which nothing activates),
// strings "x", variants holding an int32 (or a huge int32 array), arrays of one element (or a
// huge number of them).
int append_value(sd_bus_message* m, std::string_view type, const Sizes& sizes) {
  const char c = type.front();
  switch (c) {
    case 'y': {
      const uint8_t v = 0;
      return sd_bus_message_append_basic(m, c, &v);
    }
    case 'b':
    case 'i':
    case 'u':
    case 'h': {
      const int32_t v = 0;
      return sd_bus_message_append_basic(m, c == 'h' ? 'i' : c, &v);
    }
    case 'n':
    case 'q': {
      const int16_t v = 0;
      return sd_bus_message_append_basic(m, c, &v);
    }
    case 'x':
    case 't': {
      const int64_t v = 0;
      return sd_bus_message_append_basic(m, c, &v);
    }
    case 'd': {
      const double v = 0;
      return sd_bus_message_append_basic(m, c, &v);
    }
    case 's':
      return sd_bus_message_append_basic(m, c, "x");
    case 'o':
      return sd_bus_message_append_basic(m, c, "/x");
    case 'g':
      return sd_bus_message_append_basic(m, c, "i");
    case 'v': {
      const std::string inner = sizes.huge ? "ai" : "i";
      int r = sd_bus_message_open_container(m, 'v', inner.c_str());
      if (r >= 0)
        r = append_value(m, inner, sizes);
      return r < 0 ? r : sd_bus_message_close_container(m);
    }
    case 'a': {
      const std::string element(type.substr(1));
      const size_t count = sizes.huge ? sizes.huge : 1;
      if (element == "i") {
        const std::vector<int32_t> zeros(count, 0);
        return sd_bus_message_append_array(m, 'i', zeros.data(), zeros.size() * sizeof(int32_t));
      }
      int r = sd_bus_message_open_container(m, 'a', element.c_str());
      for (size_t i = 0; i < count && r >= 0; ++i)
        r = append_value(m, element, Sizes{});
      return r < 0 ? r : sd_bus_message_close_container(m);
    }
    case '(':
    case '{': {
      const std::string members(type.substr(1, type.size() - 2));
      int r = sd_bus_message_open_container(m, c == '(' ? 'r' : 'e', members.c_str());
      for (const std::string& member : complete_types(members)) {
        if (r >= 0)
          r = append_value(m, member, Sizes{});
      }
      return r < 0 ? r : sd_bus_message_close_container(m);
    }
    default:
      return -EINVAL;
  }
}

// A type unlike the given one, for a wrong argument.
std::string other_type(const std::string& type) {
  if (type == "s")
    return "i";
  if (type == "ai")
    return "as";
  if (type.front() == 'a')
    return "ai";
  return "s";
}

std::string joined(const std::vector<std::string>& types) {
  std::string signature;
  for (const std::string& type : types)
    signature += type;
  return signature;
}

// ---- The calls ----

struct HostileCall {
  std::string what;
  std::string path;
  std::string interface;  // empty: the call names none
  std::string member;
  std::string signature;       // of the arguments sent
  size_t huge = 0;             // the size of the one huge array among them, if any
  size_t huge_at = 0;          // which argument it is
  std::string expected_error;  // empty: any answer of the program's
};

int append_arguments(sd_bus_message* m, const HostileCall& call) {
  const std::vector<std::string> types = complete_types(call.signature);
  for (size_t i = 0; i < types.size(); ++i) {
    const Sizes sizes{call.huge && i == call.huge_at ? call.huge : 0};
    if (int r = append_value(m, types[i], sizes); r < 0)
      return r;
  }
  return 0;
}

// An array element count per element type that makes a message of well over ten megabytes,
// below the bus's 32 MiB limit.
size_t huge_count(const std::string& array_type) {
  if (array_type == "ai")
    return 4'000'000;
  if (array_type == "as")
    return 1'500'000;
  return 500'000;
}

// Every method of the object, misused in every way; every interface asked for an unknown
// member; unknown interfaces; and the object's own methods named without an interface.
std::vector<HostileCall> misuses_of(const std::string& path,
                                    std::span<const tapvane::BusInterface> interfaces) {
  std::vector<HostileCall> calls;
  for (const tapvane::BusInterface& interface : interfaces) {
    const std::string iface(interface.name);
    for (const tapvane::BusMethod& method : interface.methods) {
      const std::string member(method.name);
      const std::string where = path + " " + iface + "." + member;
      const std::vector<std::string> args = complete_types(tapvane::in_signature(method));
      // The D-Bus library answers Peer calls itself, before the object sees them, and does not
      // look at their arguments.
      const bool library_answers = iface == tapvane::PEER_INTERFACE;
      auto add = [&](std::string what, std::vector<std::string> types, std::string expected) {
        calls.push_back({where + ": " + what, path, iface, member, joined(types), 0, 0,
                         library_answers ? "" : std::move(expected)});
      };
      auto plus = [&](std::initializer_list<const char*> extra) {
        auto more = args;
        more.insert(more.end(), extra.begin(), extra.end());
        return more;
      };
      add("an extra argument", plus({"s"}), INVALID_ARGS);
      add("two extra arguments", plus({"ai", "v"}), INVALID_ARGS);
      for (size_t i = 0; i < args.size(); ++i) {
        auto wrong = args;
        wrong[i] = other_type(args[i]);
        add("argument " + std::to_string(i + 1) + " of type " + wrong[i], wrong, INVALID_ARGS);
        add("only " + std::to_string(i) + " of the arguments",
            std::vector<std::string>(args.begin(), args.begin() + static_cast<ptrdiff_t>(i)),
            INVALID_ARGS);
      }
      if (args.size() > 1) {
        add("the arguments in reverse order", std::vector<std::string>(args.rbegin(), args.rend()),
            joined(args) == joined({args.rbegin(), args.rend()}) ? "" : INVALID_ARGS);
      }
      for (size_t i = 0; i < args.size(); ++i) {
        if (args[i].front() == 'a' || args[i] == "v") {
          const size_t count = huge_count(args[i] == "v" ? "ai" : args[i]);
          calls.push_back({where + ": argument " + std::to_string(i + 1) + " with " +
                               std::to_string(count) + " elements",
                           path, iface, member, joined(args), count, i, ""});
        }
      }
      // Without an interface the first method of the name answers.
      calls.push_back({where + " without an interface: an extra argument", path, "", member,
                       joined(args) + "s", 0, 0, INVALID_ARGS});
    }
    calls.push_back({path + " " + iface + ".NoSuchMethod", path, iface, "NoSuchMethod", "", 0, 0,
                     UNKNOWN_METHOD});
    calls.push_back(
        {path + " " + iface + ".Activate", path, iface, "Activate", "ii", 0, 0, UNKNOWN_METHOD});
  }
  for (const char* unknown : {"org.example.NoSuchInterface", "org.kde.StatusNotifierItemX",
                              "com.canonical.dbusmenu.extra", "org.freedesktop.DBus"}) {
    calls.push_back(
        {path + " " + unknown + ".Get", path, unknown, "Get", "ss", 0, 0, UNKNOWN_INTERFACE});
  }
  calls.push_back({path + " NoSuchMethod without an interface", path, "", "NoSuchMethod", "", 0, 0,
                   UNKNOWN_METHOD});
  return calls;
}

std::vector<HostileCall> all_misuses() {
  auto calls = misuses_of(ITEM_PATH, tapvane::item_object_interfaces());
  auto menu = misuses_of(MENU_PATH, tapvane::menu_object_interfaces());
  calls.insert(calls.end(), menu.begin(), menu.end());
  for (const char* path : {"/", "/StatusNotifierItem/x", "/MenuBar2", "/org/freedesktop/DBus"}) {
    calls.push_back({std::string(path) + " GetLayout", path, "com.canonical.dbusmenu", "GetLayout",
                     "iias", 0, 0, "org.freedesktop.DBus.Error.UnknownObject"});
  }
  return calls;
}

// ---- A peer that sends many calls at once ----

struct Answer {
  bool from_program = false;  // the reply came from the tray's connection, not from the bus
  std::string error_name;     // empty: a method return
};

// One connection that keeps up to `in_flight` calls waiting at a time (the bus refuses more than
// 128 per connection) and collects one answer for each, in the order of the calls. Several of
// them are driven from one thread: libsystemd keeps process-wide state that its connections
// touch without a lock.
class HostilePeer {
 public:
  HostilePeer(const std::string& address, std::string destination, std::string program,
              std::vector<const HostileCall*> calls, size_t in_flight)
      : client_(address),
        destination_(std::move(destination)),
        program_(std::move(program)),
        calls_(std::move(calls)),
        in_flight_(in_flight),
        answers_(calls_.size()) {}
  HostilePeer(const HostilePeer&) = delete;
  HostilePeer& operator=(const HostilePeer&) = delete;

  bool done() const { return failed_ || answered_ == calls_.size(); }
  const std::vector<Answer>& answers() const { return answers_; }
  size_t answered() const { return answered_; }

  // Sends what the window allows and takes in what has come, until neither moves; false once
  // the peer has failed.
  bool step() {
    for (size_t before = SIZE_MAX; !failed_ && before != answered_;) {
      before = answered_;
      while (sent_ < calls_.size() && sent_ - answered_ < in_flight_) {
        if (!send(*calls_[sent_], sent_)) {
          ADD_FAILURE() << "cannot send " << calls_[sent_]->what;
          failed_ = true;
          return false;
        }
        ++sent_;
      }
      int r = 0;
      while ((r = sd_bus_process(client_.bus(), nullptr)) > 0) {
      }
      if (r < 0) {
        ADD_FAILURE() << "the peer's connection failed: " << strerror(-r);
        failed_ = true;
      }
    }
    (void)sd_bus_flush(client_.bus());
    return !failed_;
  }

  pollfd poll_entry() const {
    return {sd_bus_get_fd(client_.bus()), static_cast<short>(sd_bus_get_events(client_.bus())), 0};
  }

 private:
  struct Pending {
    HostilePeer* peer;
    size_t index;
  };

  bool send(const HostileCall& call, size_t index) {
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_method_call(client_.bus(), &raw, destination_.c_str(), call.path.c_str(),
                                       call.interface.empty() ? nullptr : call.interface.c_str(),
                                       call.member.c_str()) < 0)
      return false;
    BusMessage message(raw);
    if (append_arguments(message.get(), call) < 0)
      return false;
    pending_.push_back(std::make_unique<Pending>(Pending{this, index}));
    return sd_bus_call_async(client_.bus(), nullptr, message.get(), &HostilePeer::on_reply,
                             pending_.back().get(), 30'000'000ull * SANITIZER_SLOWDOWN) >= 0;
  }

  static int on_reply(sd_bus_message* reply, void* data, sd_bus_error*) {
    auto* pending = static_cast<Pending*>(data);
    HostilePeer& peer = *pending->peer;
    Answer& answer = peer.answers_[pending->index];
    const char* sender = sd_bus_message_get_sender(reply);
    answer.from_program = sender && peer.program_ == sender;
    if (const sd_bus_error* error = sd_bus_message_get_error(reply))
      answer.error_name = error->name ? error->name : "?";
    ++peer.answered_;
    return 1;
  }

  BusClient client_;
  std::string destination_;
  std::string program_;
  std::vector<const HostileCall*> calls_;
  size_t in_flight_;
  std::vector<Answer> answers_;
  std::vector<std::unique_ptr<Pending>> pending_;
  size_t sent_ = 0;
  size_t answered_ = 0;
  bool failed_ = false;
};

// Drives the peers until each has all its answers (or the time is up).
void drive(std::vector<std::unique_ptr<HostilePeer>>& peers) {
  const auto deadline = Clock::now() + 120s * SANITIZER_SLOWDOWN;
  for (;;) {
    std::vector<pollfd> fds;
    for (auto& peer : peers) {
      if (!peer->done() && peer->step() && !peer->done())
        fds.push_back(peer->poll_entry());
    }
    if (fds.empty() || Clock::now() > deadline)
      break;
    ::poll(fds.data(), fds.size(), 100);
  }
  for (auto& peer : peers)
    EXPECT_TRUE(peer->done()) << peer->answered() << " calls answered";
}

// ---- The test ----

class HostilePeers : public testing::Test {
 protected:
  void SetUp() override {
    auto env = program_env(server.display(), home.path());
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    run.emplace(env);
    ASSERT_TRUE(run->wait_until_ready()) << run->process().stderr_text();
    ASSERT_TRUE(watcher.wait_for_registrations(1));
    item_name = watcher.registrations().front().service;
    program = watcher.registrations().front().sender;
  }

  // What a host reads: every property of the item and the whole menu.
  std::string host_view() {
    BusClient host(bus.address());
    std::string view;
    CallResult all = host.call(item_name, ITEM_PATH, "org.freedesktop.DBus.Properties", "GetAll",
                               [](sd_bus_message* m) {
                                 return sd_bus_message_append(m, "s", "org.kde.StatusNotifierItem");
                               });
    EXPECT_TRUE(all.ok()) << all.error_name << ": " << all.error_message;
    if (all.ok()) {
      for (const auto& [name, value] : read_property_map(all.reply.get()))
        view += name + "=" + value + "\n";
    }
    CallResult layout =
        host.call(item_name, MENU_PATH, "com.canonical.dbusmenu", "GetLayout",
                  [](sd_bus_message* m) { return sd_bus_message_append(m, "iias", 0, -1, 0); });
    EXPECT_TRUE(layout.ok()) << layout.error_name << ": " << layout.error_message;
    if (layout.ok())
      view += read_all_text(layout.reply.get());
    return view;
  }

  // `connections` peers at once, each sending `per_connection` calls taken in turn from the
  // list; every answer must come from the program.
  void burst(const std::vector<const HostileCall*>& mix, int connections, int per_connection) {
    std::vector<std::unique_ptr<HostilePeer>> peers;
    for (int c = 0; c < connections; ++c) {
      std::vector<const HostileCall*> calls;
      for (int i = 0; i < per_connection; ++i)
        calls.push_back(mix[static_cast<size_t>(c * per_connection + i) % mix.size()]);
      peers.push_back(
          std::make_unique<HostilePeer>(bus.address(), item_name, program, std::move(calls), 64));
    }
    drive(peers);
    int answered = 0;
    int not_from_program = 0;
    for (const auto& peer : peers) {
      for (size_t i = 0; i < peer->answered(); ++i)
        ++answered;
      for (const Answer& a : peer->answers())
        not_from_program += !a.from_program;
    }
    EXPECT_EQ(answered, connections * per_connection);
    EXPECT_EQ(not_from_program, 0) << "answers that the bus gave instead of the program";
  }

  XvfbServer server;
  TempDir home;
  DbusDaemon bus;
  TestWatcher watcher{bus.address()};
  std::optional<TapvaneRun> run;
  std::string item_name;
  std::string program;  // the unique name of the program's connection
};

TEST_F(HostilePeers, EveryMisuseIsAnsweredAndTheTrayServesAsBefore) {
  const std::string before = host_view();
  ASSERT_NE(before.find("Выключить"), std::string::npos) << before;
  const std::vector<HostileCall> misuses = all_misuses();

  // One at a time, each answer checked.
  std::vector<const HostileCall*> each;
  for (const HostileCall& call : misuses)
    each.push_back(&call);
  std::vector<std::unique_ptr<HostilePeer>> peers;
  peers.push_back(std::make_unique<HostilePeer>(bus.address(), item_name, program, each, 1));
  drive(peers);
  const std::vector<Answer>& answers = peers.front()->answers();
  size_t huge = 0;
  for (size_t i = 0; i < misuses.size() && i < answers.size(); ++i) {
    SCOPED_TRACE(misuses[i].what);
    EXPECT_TRUE(answers[i].from_program) << answers[i].error_name;
    if (!misuses[i].expected_error.empty()) {
      EXPECT_EQ(answers[i].error_name, misuses[i].expected_error);
    }
    huge += misuses[i].huge > 0;
  }
  ASSERT_TRUE(run->process().running());
  std::cout << misuses.size() << " misuses (" << huge << " with huge arrays) answered\n";
  RecordProperty("misuses", static_cast<int>(misuses.size()));

  // Bursts from several connections: the small misuses and a host's ordinary calls, mixed.
  std::vector<HostileCall> ordinary = {
      {"Ping", ITEM_PATH, "org.freedesktop.DBus.Peer", "Ping", "", 0, 0, ""},
      {"Introspect", MENU_PATH, "org.freedesktop.DBus.Introspectable", "Introspect", "", 0, 0, ""},
      {"GetLayout", MENU_PATH, "com.canonical.dbusmenu", "GetLayout", "iias", 0, 0, ""},
      {"AboutToShow", MENU_PATH, "com.canonical.dbusmenu", "AboutToShow", "i", 0, 0, ""},
      {"Scroll", ITEM_PATH, "org.kde.StatusNotifierItem", "Scroll", "is", 0, 0, ""},
  };
  std::vector<const HostileCall*> mix;
  for (const HostileCall& call : misuses) {
    if (call.huge == 0) {
      mix.push_back(&call);
      mix.push_back(&ordinary[mix.size() % ordinary.size()]);
    }
  }
  constexpr int CONNECTIONS = 8;
  constexpr int PER_CONNECTION = 1'250;
  burst(mix, CONNECTIONS, PER_CONNECTION);  // the warm-up: what a burst costs at its peak
  const MemoryUse warm = memory_use(run->process().pid()).value_or(MemoryUse{});
  const auto start = Clock::now();
  burst(mix, CONNECTIONS, PER_CONNECTION);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  const MemoryUse after = memory_use(run->process().pid()).value_or(MemoryUse{});
  ASSERT_TRUE(run->process().running());
  if (MEMORY_FIGURES_COUNT) {
    EXPECT_LE(after.hwm_kib - warm.hwm_kib, MEMORY_GROWTH_LIMIT_KIB)
        << "VmHWM " << warm.hwm_kib << " -> " << after.hwm_kib << " KiB";
  }
  std::cout << CONNECTIONS * PER_CONNECTION << " calls from " << CONNECTIONS
            << " connections answered in " << took.count() << " ms; VmRSS " << warm.rss_kib
            << " -> " << after.rss_kib << " KiB, VmHWM " << warm.hwm_kib << " -> " << after.hwm_kib
            << " KiB\n";

  EXPECT_EQ(host_view(), before);
  EXPECT_EQ(watcher.registrations().size(), 1u);
  const std::string start_up_lines = run->process().stderr_text();
  run->process().signal(SIGINT);
  EXPECT_EQ(run->process().wait_exit(), 0);
  EXPECT_EQ(run->process().stderr_text(), start_up_lines);
}

}  // namespace
