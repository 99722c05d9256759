// The tray item as a tray host sees it: properties, methods, the menu and its events, on a
// private session bus, with the tray started in this process.
#include <gtest/gtest.h>

#include <unistd.h>

#include <future>
#include <regex>
#include <set>

#include "dbus_tray_env.hpp"
#include "dbus_values.hpp"

namespace testing_support {
namespace {

constexpr const char* ITEM_PATH = "/StatusNotifierItem";
constexpr const char* MENU_PATH = "/MenuBar";
constexpr const char* ITEM = "org.kde.StatusNotifierItem";
constexpr const char* MENU = "com.canonical.dbusmenu";
constexpr const char* PROPERTIES = "org.freedesktop.DBus.Properties";
constexpr const char* TOOL_TIP =
    "(\"\", [], \"Tapvane\", \"Win+1 — ЛКМ, Win+2 — ЦКМ, Win+3 — ПКМ, Win+4 — прокрутка\")";

tapvane::ArgbIcon small_icon() {
  // Two pixels by one at four bytes a pixel make the eight bytes. The same numbers come back in
  // the IconPixmap text of item_properties.
  return tapvane::ArgbIcon{2, 1, {255, 1, 2, 3, 128, 4, 5, 6}};
}

// The expected values are written as type signature, colon, value. The icon changes just two
// entries: with one, IconName is empty and IconPixmap carries the pixels; without one, IconName
// names a themed icon and IconPixmap is an empty array.
std::map<std::string, std::string> item_properties(bool with_icon) {
  return {
      {"Category", "s:\"ApplicationStatus\""},
      {"Id", "s:\"tapvane\""},
      {"Title", "s:\"Tapvane\""},
      {"Status", "s:\"Active\""},
      {"WindowId", "i:0"},
      {"IconThemePath", "s:\"\""},
      {"Menu", "o:\"/MenuBar\""},
      {"ItemIsMenu", "b:true"},
      {"IconName", with_icon ? "s:\"\"" : "s:\"input-mouse\""},
      {"IconPixmap", with_icon ? "a(iiay):[(2, 1, [255, 1, 2, 3, 128, 4, 5, 6])]" : "a(iiay):[]"},
      {"OverlayIconName", "s:\"\""},
      {"OverlayIconPixmap", "a(iiay):[]"},
      {"AttentionIconName", "s:\"\""},
      {"AttentionIconPixmap", "a(iiay):[]"},
      {"AttentionMovieName", "s:\"\""},
      {"ToolTip", std::string("(sa(iiay)ss):") + TOOL_TIP},
  };
}

// Counts the signals that the tray sends, read after a round trip to the tray.
class SignalCounter {
 public:
  // Callers pass the tray's unique name, because that is what a delivered message carries as its
  // sender. The client is kept by reference and must outlive the counter.
  SignalCounter(BusClient& client, const std::string& sender) : client_(client) {
    const std::string rule = "type='signal',sender='" + sender + "'";
    // The match keeps a bare pointer to this object as its user data, so the counter must stay at
    // one address until its destructor drops the slot.
    if (sd_bus_add_match(client.bus(), &slot_, rule.c_str(), &SignalCounter::on_signal, this) < 0) {
      throw std::runtime_error("add_match");
    }
  }
  ~SignalCounter() { sd_bus_slot_unref(slot_); }

  // Anything the tray sent before it answered this Ping has arrived by the time it answers.
  std::vector<std::string> after_round_trip(const std::string& name) {
    CallResult ping = client_.call(name, ITEM_PATH, "org.freedesktop.DBus.Peer", "Ping");
    EXPECT_TRUE(ping.ok()) << ping.error_name;
    // A positive result means that something was handled and more may be queued. The loop runs
    // on_signal for what is waiting and ends at zero, or at a negative error.
    while (sd_bus_process(client_.bus(), nullptr) > 0) {
    }
    // The list is never cleared, so it holds what was seen since construction and not just since
    // the previous round trip.
    return seen_;
  }

 private:
  static int on_signal(sd_bus_message* m, void* self, sd_bus_error*) {
    const char* member = sd_bus_message_get_member(m);
    static_cast<SignalCounter*>(self)->seen_.push_back(member ? member : "");
    // Zero tells sd-bus that the message is not consumed, so other handlers on the same connection
    // still get it.
    return 0;
  }

  BusClient& client_;
  sd_bus_slot* slot_ = nullptr;
  std::vector<std::string> seen_;
};

class TrayBusTest : public ::testing::Test {
 protected:
  // An empty append sends the call without arguments.
  CallResult call(const char* path, const char* interface, const char* member,
                  const std::function<int(sd_bus_message*)>& append = {}) {
    return tray.client().call(tray.name(), path, interface, member, append);
  }
  // Folds success and failure into one string, so that a single comparison checks either. A reply
  // without values gives an empty string, and a failure gives "error", the error's name and its
  // message.
  std::string call_text(const char* path, const char* interface, const char* member,
                        const std::function<int(sd_bus_message*)>& append = {}) {
    CallResult result = call(path, interface, member, append);
    if (!result.ok()) {
      return "error " + result.error_name + ": " + result.error_message;
    }
    return read_all_text(result.reply.get());
  }
  // Quit messages that reached the main loop's end of the channel so far.
  int quits_received() {
    int count = 0;
    for (;;) {
      // The deadline is already reached, so this takes what is waiting and does not wait for more.
      // Messages are consumed on the way: a second count starts from zero, and tests use that to
      // check one step at a time.
      auto got = tray.receiver()->receive_until(std::chrono::steady_clock::now());
      if (got.status != tapvane::LoopReceiver::Status::Message) {
        return count;
      }
      // A message of another kind fails the test but is still counted, so the loop goes on to
      // empty the channel.
      EXPECT_EQ(got.message.kind, tapvane::MessageKind::Quit);
      ++count;
    }
  }

  TrayOnTestBus tray;
};

TEST_F(TrayBusTest, OwnsItsNameAndRegistersItWithTheWatcher) {
  // The tray runs inside the test process, so the process id in its name is our own. The last part
  // is a number without a leading zero.
  const std::regex pattern("org\\.kde\\.StatusNotifierItem-" + std::to_string(::getpid()) +
                           "-[1-9][0-9]*");
  EXPECT_TRUE(std::regex_match(tray.name(), pattern)) << tray.name();
  // The name was the tray's own when it registered, and the registration came from its owner.
  const auto owner = tray.client().name_owner(tray.name());
  ASSERT_TRUE(owner);
  // The bus stamps a message with the unique name of the connection that sent it, so equality here
  // means that the registering connection is the one that owns the well-known name.
  EXPECT_EQ(*owner, tray.watcher()->registrations().front().sender);
  EXPECT_EQ(tray.stderr_text(), "");
  EXPECT_EQ(tray.watcher()->registrations().size(), 1u);
}

TEST_F(TrayBusTest, AnswersOnItsUniqueNameToo) {
  const auto owner = tray.client().name_owner(tray.name());
  ASSERT_TRUE(owner);
  // A host may address the tray by the unique name it saw as the sender of the registration, and
  // must get the same objects there.
  CallResult result = tray.client().get_property(*owner, ITEM_PATH, ITEM, "Id");
  ASSERT_TRUE(result.ok()) << result.error_name;
  EXPECT_EQ(read_value_text(result.reply.get()), "<s:\"tapvane\">");
}

TEST_F(TrayBusTest, GetGivesEachPropertyWithItsType) {
  // The fixture starts its tray without an icon, hence the table without one.
  const auto expected = item_properties(false);
  for (const auto& [name, value] : expected) {
    CallResult result = tray.client().get_property(tray.name(), ITEM_PATH, ITEM, name);
    ASSERT_TRUE(result.ok()) << name << ": " << result.error_name;
    // Get answers with a variant, which the text form shows in angle brackets around the table's
    // value.
    EXPECT_EQ(read_value_text(result.reply.get()), "<" + value + ">") << name;
  }
}

TEST_F(TrayBusTest, PropertiesErrorsNameWhatWasAskedFor) {
  struct Case {
    const char* method;
    const char* interface;
    const char* property;
    const char* error_name;
    const char* error_message;
  };
  // Names are matched with their case, so "itemismenu" is not ItemIsMenu, and a method's name is
  // not a property. Set on Title is refused as unknown although Get knows it. The last row asks
  // the item's object for the menu's interface, which is served only at the other path.
  const Case cases[] = {
      {"Get", ITEM, "itemismenu", "org.freedesktop.DBus.Error.UnknownProperty",
       "Unknown property 'itemismenu'"},
      {"Get", ITEM, "Activate", "org.freedesktop.DBus.Error.UnknownProperty",
       "Unknown property 'Activate'"},
      {"Get", "org.example.Nothing", "Id", "org.freedesktop.DBus.Error.UnknownInterface",
       "Unknown interface 'org.example.Nothing'"},
      {"GetAll", "org.example.Nothing", nullptr, "org.freedesktop.DBus.Error.UnknownInterface",
       "Unknown interface 'org.example.Nothing'"},
      {"Set", "org.example.Nothing", "Title", "org.freedesktop.DBus.Error.UnknownInterface",
       "Unknown interface 'org.example.Nothing'"},
      {"Set", ITEM, "Title", "org.freedesktop.DBus.Error.UnknownProperty",
       "Unknown property 'Title'"},
      {"Set", ITEM, "NoSuchThing", "org.freedesktop.DBus.Error.UnknownProperty",
       "Unknown property 'NoSuchThing'"},
      {"Get", "com.canonical.dbusmenu", "Version", "org.freedesktop.DBus.Error.UnknownInterface",
       "Unknown interface 'com.canonical.dbusmenu'"},
  };
  for (const Case& c : cases) {
    // The GetAll row has no property, and adding a null pointer to a std::string is undefined, so
    // it is replaced by an empty text.
    SCOPED_TRACE(std::string(c.method) + " " + c.interface + " " + (c.property ? c.property : ""));
    CallResult result = call(ITEM_PATH, PROPERTIES, c.method, [&](sd_bus_message* m) {
      // The comparison goes through string_view because comparing two char pointers would compare
      // addresses and not the text.
      if (std::string_view(c.method) == "GetAll") {
        return sd_bus_message_append(m, "s", c.interface);
      }
      if (std::string_view(c.method) == "Set") {
        // The new value travels as a variant: "v" takes first the inner signature "s" and then the
        // string itself.
        return sd_bus_message_append(m, "ssv", c.interface, c.property, "s", "Changed");
      }
      return sd_bus_message_append(m, "ss", c.interface, c.property);
    });
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error_name, c.error_name);
    EXPECT_EQ(result.error_message, c.error_message);
  }
  // The refused Set changed nothing.
  CallResult title = tray.client().get_property(tray.name(), ITEM_PATH, ITEM, "Title");
  ASSERT_TRUE(title.ok());
  EXPECT_EQ(read_value_text(title.reply.get()), "<s:\"Tapvane\">");
}

TEST_F(TrayBusTest, ItemMethodsAnswerAsAHostExpects) {
  struct Case {
    const char* member;
    const char* signature;
    const char* expected;
  };
  // Activate is not served at all, while ContextMenu is served and refuses with a message of its
  // own. An empty expected text stands for a successful reply that carries no values.
  const Case cases[] = {
      {"Activate", "ii",
       "error org.freedesktop.DBus.Error.UnknownMethod: Unknown method 'Activate'"},
      {"ContextMenu", "ii",
       "error org.freedesktop.DBus.Error.UnknownMethod: Not supported, please use `menu`"},
      {"SecondaryActivate", "ii", ""},
      {"Scroll", "is", ""},
      {"ProvideXdgActivationToken", "s", ""},
  };
  // The counter is in place before the first call, so a signal sent while a call is being handled
  // would be seen.
  SignalCounter signals(tray.client(), *tray.client().name_owner(tray.name()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    EXPECT_EQ(call_text(ITEM_PATH, ITEM, c.member,
                        [&](sd_bus_message* m) {
                          // The signature in the table chooses the arguments, so a new row with
                          // another signature needs a branch here. Otherwise it falls through to
                          // the single string.
                          if (std::string_view(c.signature) == "ii") {
                            return sd_bus_message_append(m, "ii", 10, 20);
                          }
                          if (std::string_view(c.signature) == "is") {
                            return sd_bus_message_append(m, "is", -120, "vertical");
                          }
                          return sd_bus_message_append(m, "s", "token");
                        }),
              c.expected);
  }
  // Nothing changed, so no change signal went out.
  EXPECT_EQ(signals.after_round_trip(tray.name()), std::vector<std::string>{});
  EXPECT_EQ(quits_received(), 0);
}

TEST_F(TrayBusTest, IntrospectionListsWhatIsServed) {
  // Collects the names of one kind of tag. A set drops order and repeats, so the comparisons below
  // don't depend on the order in which the XML lists things.
  const auto names_in = [](const std::string& xml, const std::string& tag) {
    std::set<std::string> names;
    const std::regex pattern("<" + tag + " name=\"([^\"]+)\"");
    for (std::sregex_iterator it(xml.begin(), xml.end(), pattern), end; it != end; ++it) {
      names.insert((*it)[1]);
    }
    return names;
  };
  CallResult item = call(ITEM_PATH, "org.freedesktop.DBus.Introspectable", "Introspect");
  ASSERT_TRUE(item.ok());
  const char* xml = nullptr;
  // The string belongs to the reply message and is only borrowed, so the pointer is good as long
  // as the reply is kept. It is read into the same variable again for the menu.
  ASSERT_GE(sd_bus_message_read(item.reply.get(), "s", &xml), 0);
  std::set<std::string> property_names;
  for (const auto& [name, value] : item_properties(false))
    property_names.insert(name);
  // The expected names come from the table that the Get test uses, so a property added to the tray
  // has to appear both in its answers and in its description.
  EXPECT_EQ(names_in(xml, "property"), property_names);
  EXPECT_EQ(names_in(xml, "interface"),
            (std::set<std::string>{"org.freedesktop.DBus.Peer",
                                   "org.freedesktop.DBus.Introspectable", PROPERTIES, ITEM}));
  // Activate is missing here, which agrees with its UnknownMethod answer. ContextMenu is listed
  // because it is served, even though it answers with an error.
  EXPECT_EQ(names_in(xml, "method"),
            (std::set<std::string>{"Ping", "GetMachineId", "Introspect", "Get", "GetAll", "Set",
                                   "ContextMenu", "SecondaryActivate", "Scroll",
                                   "ProvideXdgActivationToken"}));
  EXPECT_NE(std::string(xml).find("<property name=\"Menu\" type=\"o\" access=\"read\"/>"),
            std::string::npos);

  CallResult menu = call(MENU_PATH, "org.freedesktop.DBus.Introspectable", "Introspect");
  ASSERT_TRUE(menu.ok());
  ASSERT_GE(sd_bus_message_read(menu.reply.get(), "s", &xml), 0);
  EXPECT_EQ(names_in(xml, "property"),
            (std::set<std::string>{"Version", "TextDirection", "Status", "IconThemePath"}));
  EXPECT_EQ(names_in(xml, "method"),
            (std::set<std::string>{"Ping", "GetMachineId", "Introspect", "Get", "GetAll", "Set",
                                   "GetLayout", "GetGroupProperties", "GetProperty", "Event",
                                   "EventGroup", "AboutToShow", "AboutToShowGroup"}));
}

TEST_F(TrayBusTest, PeerAnswersOnBothObjects) {
  for (const char* path : {ITEM_PATH, MENU_PATH}) {
    EXPECT_EQ(call_text(path, "org.freedesktop.DBus.Peer", "Ping"), "") << path;
    const std::string id = call_text(path, "org.freedesktop.DBus.Peer", "GetMachineId");
    // The text form puts strings in quotes, so the pattern has them around the 32 hexadecimal
    // digits.
    EXPECT_TRUE(std::regex_match(id, std::regex("\"[0-9a-f]{32}\""))) << id;
  }
}

TEST_F(TrayBusTest, MenuPropertiesAreServed) {
  CallResult all = call(MENU_PATH, PROPERTIES, "GetAll",
                        [](sd_bus_message* m) { return sd_bus_message_append(m, "s", MENU); });
  ASSERT_TRUE(all.ok()) << all.error_name;
  // IconThemePath is an array of strings on the menu but a plain string on the item. The expected
  // value is an array holding one empty string, not an empty array.
  EXPECT_EQ(read_property_map(all.reply.get()),
            (std::map<std::string, std::string>{{"Version", "u:3"},
                                                {"TextDirection", "s:\"ltr\""},
                                                {"Status", "s:\"normal\""},
                                                {"IconThemePath", "as:[\"\"]"}}));
  CallResult unknown = tray.client().get_property(tray.name(), MENU_PATH, MENU, "version");
  EXPECT_EQ(unknown.error_name, "org.freedesktop.DBus.Error.UnknownProperty");
  EXPECT_EQ(unknown.error_message, "Unknown property 'version'");
}

TEST_F(TrayBusTest, MenuLayoutHonoursParentDepthAndNames) {
  const auto layout = [&](int32_t parent, int32_t depth, std::vector<const char*> names) {
    return call_text(MENU_PATH, MENU, "GetLayout", [&](sd_bus_message* m) {
      // In these builders r carries the first negative result to the end: later steps are skipped
      // once it is below zero, and the failure is returned to the caller instead of a half-built
      // message.
      int r = sd_bus_message_append(m, "ii", parent, depth);
      if (r >= 0)
        r = sd_bus_message_open_container(m, 'a', "s");
      for (const char* name : names) {
        if (r >= 0)
          r = sd_bus_message_append(m, "s", name);
      }
      return r < 0 ? r : sd_bus_message_close_container(m);
    });
  };
  // A child sits in its parent's list as a variant, so it has angle brackets and its signature
  // around it. The top item of a reply is a bare structure.
  const std::string quit_item = "<(ia{sv}av):(1, {\"label\": <s:\"Выключить\">}, [])>";
  // The leading 1 is the layout's revision. Depth -1 asks for the whole tree and depth 1 for
  // direct children, which is the same here because the menu is one level deep.
  EXPECT_EQ(layout(0, -1, {}),
            "1, (0, {\"children-display\": <s:\"submenu\">}, [" + quit_item + "])");
  EXPECT_EQ(layout(0, 1, {}),
            "1, (0, {\"children-display\": <s:\"submenu\">}, [" + quit_item + "])");
  // Depth 0 cuts off the children but leaves the root's own properties, so the root still says
  // that it has a submenu.
  EXPECT_EQ(layout(0, 0, {}), "1, (0, {\"children-display\": <s:\"submenu\">}, [])");
  // What libdbusmenu and GNOME ask for.
  EXPECT_EQ(layout(0, -1, {"type", "label", "visible", "enabled", "children-display"}),
            "1, (0, {\"children-display\": <s:\"submenu\">}, [" + quit_item + "])");
  // The list of names filters the children as well as the root: without "label" the item keeps its
  // place in the tree but has no properties. A name that nothing carries, such as "type", is
  // passed over without an error.
  EXPECT_EQ(layout(0, -1, {"type", "children-display"}),
            "1, (0, {\"children-display\": <s:\"submenu\">}, [<(ia{sv}av):(1, {}, [])>])");
  EXPECT_EQ(layout(1, -1, {}), "1, (1, {\"label\": <s:\"Выключить\">}, [])");
  EXPECT_EQ(layout(7, -1, {}), "error org.freedesktop.DBus.Error.InvalidArgs: Unknown menu item 7");
}

TEST_F(TrayBusTest, MenuItemPropertiesByGroupAndByName) {
  const auto group = [&](std::vector<int32_t> ids, std::vector<const char*> names) {
    return call_text(MENU_PATH, MENU, "GetGroupProperties", [&](sd_bus_message* m) {
      // The array's size is given in bytes, not in elements.
      int r = sd_bus_message_append_array(m, 'i', ids.data(), ids.size() * sizeof(int32_t));
      if (r >= 0)
        r = sd_bus_message_open_container(m, 'a', "s");
      for (const char* name : names) {
        if (r >= 0)
          r = sd_bus_message_append(m, "s", name);
      }
      return r < 0 ? r : sd_bus_message_close_container(m);
    });
  };
  EXPECT_EQ(group({1}, {}), "[(1, {\"label\": <s:\"Выключить\">})]");
  // An empty list of ids asks for all items, and an empty list of names for all properties.
  EXPECT_EQ(group({}, {}),
            "[(0, {\"children-display\": <s:\"submenu\">}), (1, {\"label\": <s:\"Выключить\">})]");
  // Repeated ids are answered once, in the order of their first mention, and unknown ones are left
  // out. So 1, 1, 5, 0, 1 gives 1 and then 0, and the root comes back empty because it has no
  // label.
  EXPECT_EQ(group({1, 1, 5, 0, 1}, {"label"}), "[(1, {\"label\": <s:\"Выключить\">}), (0, {})]");
  // Unknown ids alone give an empty list here, whereas the event and about-to-show groups below
  // answer with an error.
  EXPECT_EQ(group({42}, {}), "[]");

  const auto property = [&](int32_t id, const char* name) {
    return call_text(MENU_PATH, MENU, "GetProperty",
                     [&](sd_bus_message* m) { return sd_bus_message_append(m, "is", id, name); });
  };
  EXPECT_EQ(property(1, "label"), "<s:\"Выключить\">");
  EXPECT_EQ(property(0, "children-display"), "<s:\"submenu\">");
  // GetProperty can't leave a name out as the group call does, so a property that the item doesn't
  // carry is an error.
  EXPECT_EQ(property(1, "enabled"),
            "error org.freedesktop.DBus.Error.InvalidArgs: Menu item 1 has no property 'enabled'");
  EXPECT_EQ(property(3, "label"),
            "error org.freedesktop.DBus.Error.InvalidArgs: Unknown menu item 3");
}

TEST_F(TrayBusTest, RealDbusmenuClientShowsTheOneItem) {
  ChildProcess dumper("/usr/libexec/dbusmenu-dumper",
                      {"--dbus-name=" + tray.name(), "--dbus-object=/MenuBar"},
                      {{"DBUS_SESSION_BUS_ADDRESS", tray.daemon().address()},
                       {"PATH", "/usr/bin:/bin"},
                       {"LC_ALL", "C.UTF-8"},
                       {"CHARSET", "UTF-8"}});  // glib prints "?" for all else unless told
  // The dumper's output is looked at only after it has exited, when the whole text has been
  // written.
  ASSERT_EQ(dumper.wait_exit(30s), 0) << dumper.stderr_text();
  const std::string& out = dumper.stdout_text();
  EXPECT_NE(out.find("\"label\": 'Выключить'"), std::string::npos) << out;
  EXPECT_NE(out.find("\"children-display\": 'submenu'"), std::string::npos) << out;
  // One item, with the label as its only property besides the id.
  size_t labels = 0;
  for (size_t at = out.find("\"label\""); at != std::string::npos;
       at = out.find("\"label\"", at + 1)) {
    ++labels;
  }
  EXPECT_EQ(labels, 1u) << out;
}

TEST_F(TrayBusTest, ClickingTheItemSendsOneQuit) {
  const auto event = [&](int32_t id, const char* name) {
    return call_text(MENU_PATH, MENU, "Event", [&](sd_bus_message* m) {
      // The arguments are the item's id, the event's name, a variant holding an integer, and a
      // timestamp.
      return sd_bus_message_append(m, "isvu", id, name, "i", 0, 0u);
    });
  };
  SignalCounter signals(tray.client(), *tray.client().name_owner(tray.name()));
  EXPECT_EQ(event(1, "hovered"), "");
  EXPECT_EQ(event(0, "clicked"), "");  // the root opens the menu and quits nothing
  EXPECT_EQ(event(1, "opened"), "");
  // Nothing so far may quit the program. This also empties the channel, so the next count belongs
  // to the click alone.
  EXPECT_EQ(quits_received(), 0);
  // The Quit goes out before the reply, so it is there once the call has returned.
  EXPECT_EQ(event(1, "clicked"), "");
  EXPECT_EQ(quits_received(), 1);
  // Qt hosts send a string as the event's data.
  EXPECT_EQ(call_text(MENU_PATH, MENU, "Event",
                      [&](sd_bus_message* m) {
                        return sd_bus_message_append(m, "isvu", 1, "clicked", "s", "", 7u);
                      }),
            "");
  // One and not two, because the count before took the first click's message out of the channel.
  EXPECT_EQ(quits_received(), 1);
  EXPECT_EQ(event(9, "clicked"),
            "error org.freedesktop.DBus.Error.InvalidArgs: Unknown menu item 9");
  EXPECT_EQ(signals.after_round_trip(tray.name()), std::vector<std::string>{});

  // Once the main loop is gone a click still gets its answer and changes nothing else.
  tray.receiver().reset();
  EXPECT_EQ(event(1, "clicked"), "");
}

TEST_F(TrayBusTest, GroupCallsReportUnknownIds) {
  SignalCounter signals(tray.client(), *tray.client().name_owner(tray.name()));
  const auto event_group = [&](std::vector<std::pair<int32_t, const char*>> events) {
    return call_text(MENU_PATH, MENU, "EventGroup", [&](sd_bus_message* m) {
      // The signature opened here is that of one element, and every event is then appended as a
      // whole structure of that type.
      int r = sd_bus_message_open_container(m, 'a', "(isvu)");
      for (auto [id, name] : events) {
        if (r >= 0)
          r = sd_bus_message_append(m, "(isvu)", id, name, "i", 0, 0u);
      }
      return r < 0 ? r : sd_bus_message_close_container(m);
    });
  };
  // The reply lists the unknown ids in the order they were sent. The known one between them is
  // still carried out, as the count of one Quit shows.
  EXPECT_EQ(event_group({{5, "clicked"}, {1, "clicked"}, {6, "hovered"}}), "[5, 6]");
  EXPECT_EQ(quits_received(), 1);
  EXPECT_EQ(event_group({{5, "clicked"}}),
            "error org.freedesktop.DBus.Error.InvalidArgs: None of the menu items exists");
  // An empty group is not the same as a group with no known ids: it succeeds and has nothing to
  // report.
  EXPECT_EQ(event_group({}), "[]");
  EXPECT_EQ(quits_received(), 0);

  const auto about_to_show_group = [&](std::vector<int32_t> ids) {
    return call_text(MENU_PATH, MENU, "AboutToShowGroup", [&](sd_bus_message* m) {
      return sd_bus_message_append_array(m, 'i', ids.data(), ids.size() * sizeof(int32_t));
    });
  };
  // The second list holds the unknown ids. The first stays empty because no item needs its layout
  // read again.
  EXPECT_EQ(about_to_show_group({0, 9}), "[], [9]");
  EXPECT_EQ(about_to_show_group({9}),
            "error org.freedesktop.DBus.Error.InvalidArgs: None of the menu items exists");
  EXPECT_EQ(call_text(MENU_PATH, MENU, "AboutToShow",
                      [](sd_bus_message* m) { return sd_bus_message_append(m, "i", 0); }),
            "false");
  EXPECT_EQ(call_text(MENU_PATH, MENU, "AboutToShow",
                      [](sd_bus_message* m) { return sd_bus_message_append(m, "i", 4); }),
            "error org.freedesktop.DBus.Error.InvalidArgs: Unknown menu item 4");
  // Each of these ran a refresh, and nothing had changed.
  EXPECT_EQ(signals.after_round_trip(tray.name()), std::vector<std::string>{});
}

// Calls that a hostile or broken peer could make. Each gets an answer and the tray keeps
// serving.
TEST_F(TrayBusTest, SurvivesHostileCalls) {
  struct Case {
    const char* name;
    const char* path;
    const char* interface;
    const char* member;
    std::function<int(sd_bus_message*)> append;
    const char* expected_error;  // null: a reply
  };
  // Four million ids of four bytes are 16 million bytes, well under the 64 MiB that D-Bus allows
  // for one array, so the message reaches the tray instead of being refused on the way.
  const std::vector<int32_t> many_ones(4'000'000, 1);
  // The ids run from 2 to 4,000,001, which keeps clear of 0 and 1, the two that exist.
  std::vector<int32_t> many_unknown(4'000'000);
  for (size_t i = 0; i < many_unknown.size(); ++i)
    many_unknown[i] = static_cast<int32_t>(i + 2);
  // The returned function keeps a reference to the vector, so it may only be given a vector that
  // outlives the table, as the two above do; a temporary would be gone by the time of the call.
  const auto ids = [](const std::vector<int32_t>& v) {
    return [&v](sd_bus_message* m) {
      return sd_bus_message_append_array(m, 'i', v.data(), v.size() * sizeof(int32_t));
    };
  };
  const Case cases[] = {
      {"Get without arguments",
       ITEM_PATH,
       PROPERTIES,
       "Get",
       {},
       "org.freedesktop.DBus.Error.InvalidArgs"},
      {"Get with numbers", ITEM_PATH, PROPERTIES, "Get",
       [](sd_bus_message* m) { return sd_bus_message_append(m, "ii", 1, 2); },
       "org.freedesktop.DBus.Error.InvalidArgs"},
      {"GetAll with an extra argument", ITEM_PATH, PROPERTIES, "GetAll",
       [](sd_bus_message* m) { return sd_bus_message_append(m, "ss", ITEM, "x"); },
       "org.freedesktop.DBus.Error.InvalidArgs"},
      {"Scroll with strings", ITEM_PATH, ITEM, "Scroll",
       [](sd_bus_message* m) { return sd_bus_message_append(m, "ss", "a", "b"); },
       "org.freedesktop.DBus.Error.InvalidArgs"},
      {"unknown interface",
       ITEM_PATH,
       "org.example.Evil",
       "Boom",
       {},
       "org.freedesktop.DBus.Error.UnknownInterface"},
      {"no interface, unknown member",
       ITEM_PATH,
       "",
       "Boom",
       {},
       "org.freedesktop.DBus.Error.UnknownMethod"},
      {"no interface, known member", ITEM_PATH, "", "Ping", {}, nullptr},
      {"Event without data", MENU_PATH, MENU, "Event",
       [](sd_bus_message* m) { return sd_bus_message_append(m, "isu", 1, "clicked", 0u); },
       "org.freedesktop.DBus.Error.InvalidArgs"},
      {"Event with deeply nested data", MENU_PATH, MENU, "Event",
       [](sd_bus_message* m) {
         // The event's data is 30 variants inside one another and a last one around an integer.
         // That makes 31 open containers, so 31 have to be closed before the timestamp can follow.
         int r = sd_bus_message_append(m, "is", 1, "hovered");
         for (int i = 0; i < 30 && r >= 0; ++i)
           r = sd_bus_message_open_container(m, 'v', "v");
         if (r >= 0)
           r = sd_bus_message_open_container(m, 'v', "i");
         if (r >= 0)
           r = sd_bus_message_append(m, "i", 1);
         for (int i = 0; i < 31 && r >= 0; ++i)
           r = sd_bus_message_close_container(m);
         return r < 0 ? r : sd_bus_message_append(m, "u", 0u);
       },
       nullptr},
      {"GetGroupProperties with four million copies of one id", MENU_PATH, MENU,
       "GetGroupProperties",
       [&](sd_bus_message* m) {
         int r = ids(many_ones)(m);
         // The zero is the element count of the string array: no names, meaning all properties.
         return r < 0 ? r : sd_bus_message_append(m, "as", 0);
       },
       nullptr},
      {"AboutToShowGroup with four million unknown ids", MENU_PATH, MENU, "AboutToShowGroup",
       ids(many_unknown), "org.freedesktop.DBus.Error.InvalidArgs"},
      {"GetLayout with a million property names", MENU_PATH, MENU, "GetLayout",
       [](sd_bus_message* m) {
         int r = sd_bus_message_append(m, "ii", 0, -1);
         if (r >= 0)
           r = sd_bus_message_open_container(m, 'a', "s");
         for (int i = 0; i < 1'000'000 && r >= 0; ++i)
           r = sd_bus_message_append(m, "s", "x");
         return r < 0 ? r : sd_bus_message_close_container(m);
       },
       nullptr},
      {"GetLayout with the lowest depth and id", MENU_PATH, MENU, "GetLayout",
       [](sd_bus_message* m) { return sd_bus_message_append(m, "iias", INT32_MIN, INT32_MIN, 0); },
       "org.freedesktop.DBus.Error.InvalidArgs"},
      {"Set with a huge name", ITEM_PATH, PROPERTIES, "Set",
       [](sd_bus_message* m) {
         // The message makes its own copy of the string, so it may end with this function.
         const std::string name(20'000'000, 'N');
         return sd_bus_message_append(m, "ssv", ITEM, name.c_str(), "i", 1);
       },
       "org.freedesktop.DBus.Error.UnknownProperty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallResult result = call(c.path, c.interface, c.member, c.append);
    if (c.expected_error) {
      // The error text can quote the name that was asked for, which is 20 million characters long
      // in the last row, so only its start is printed.
      EXPECT_EQ(result.error_name, c.expected_error) << result.error_message.substr(0, 200);
    } else {
      EXPECT_TRUE(result.ok()) << result.error_name << ": " << result.error_message;
    }
    // Checked after every row and fatal, so a tray that has stopped serving is reported under the
    // name of the call that did it and not by the rows after it.
    ASSERT_EQ(call_text(ITEM_PATH, "org.freedesktop.DBus.Peer", "Ping"), "");
  }
  EXPECT_EQ(quits_received(), 0);
}

TEST_F(TrayBusTest, CallsWithoutReplyAreCarriedOut) {
  sd_bus_message* raw = nullptr;
  ASSERT_GE(sd_bus_message_new_method_call(tray.client().bus(), &raw, tray.name().c_str(),
                                           MENU_PATH, MENU, "Event"),
            0);
  BusMessage message(raw);
  ASSERT_GE(sd_bus_message_append(message.get(), "isvu", 1, "clicked", "i", 0, 0u), 0);
  // With this flag the tray sends no answer, so nothing returns that could show when the click was
  // handled.
  ASSERT_GE(sd_bus_message_set_expect_reply(message.get(), 0), 0);
  ASSERT_GE(sd_bus_send(tray.client().bus(), message.get(), nullptr), 0);
  // The tray handles calls in order, so the click is done when the next call is answered.
  EXPECT_EQ(call_text(ITEM_PATH, "org.freedesktop.DBus.Peer", "Ping"), "");
  EXPECT_EQ(quits_received(), 1);
}

TEST_F(TrayBusTest, RegistersAgainWithAWatcherThatTakesOverTheName) {
  const std::string first_owner = tray.watcher()->unique_name();
  // The old watcher goes first so that the name is free when the new one asks for it.
  tray.watcher().reset();
  tray.watcher() = std::make_unique<TestWatcher>(tray.daemon().address());
  // A new unique name proves that this is another connection. Its list of registrations starts
  // empty, so the one awaited next can't be left over from the first watcher.
  ASSERT_NE(tray.watcher()->unique_name(), first_owner);
  ASSERT_TRUE(tray.watcher()->wait_for_registrations(1));
  EXPECT_EQ(tray.watcher()->registrations().front().service, tray.name());
}

TEST_F(TrayBusTest, StopsPromptlyAfterTheBusDied) {
  tray.daemon().kill_now();
  // Stopping runs on a thread of its own, so the test can put a limit of ten seconds on it.
  auto stopped = std::async(std::launch::async, [&] { tray.stop(); });
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
}

class TrayBusIconTest : public ::testing::TestWithParam<bool> {};

TEST_P(TrayBusIconTest, GetAllGivesTheSixteenProperties) {
  const bool with_icon = GetParam();
  // The tray is made here and not in a fixture because its icon depends on the parameter.
  TrayOnTestBus tray(with_icon ? std::optional(small_icon()) : std::nullopt);
  // The second round shows that answering doesn't use up or change what is served, the icon's
  // pixels included.
  for (int round = 0; round < 2; ++round) {
    CallResult result =
        tray.client().call(tray.name(), ITEM_PATH, PROPERTIES, "GetAll",
                           [](sd_bus_message* m) { return sd_bus_message_append(m, "s", ITEM); });
    ASSERT_TRUE(result.ok()) << result.error_name;
    EXPECT_EQ(read_property_map(result.reply.get()), item_properties(with_icon));
  }
}

INSTANTIATE_TEST_SUITE_P(IconOrNot, TrayBusIconTest, ::testing::Bool(), [](const auto& param_info) {
  return param_info.param ? "WithIcon" : "WithoutIcon";
});

}  // namespace
}  // namespace testing_support
