// The Properties answers of the item and the menu, without a bus: names, types, errors, and
// the digests that every read leaves behind.
#include <gtest/gtest.h>

#include "tray/property_refresh.hpp"
#include "tray/tray_properties.hpp"

namespace tapvane {
namespace {

// Counts both kinds of signal in one number and reports success each time, so a refresh is not cut
// short by a failed send and the count tells whether anything was announced.
class NullEmitter final : public TraySignalEmitter {
 public:
  int signals = 0;
  Result<void> item_signal(std::string_view, std::optional<std::string>) override {
    ++signals;
    return {};
  }
  Result<void> properties_changed(TrayObject, std::string_view,
                                  const std::vector<NamedValue>&) override {
    ++signals;
    return {};
  }
};

class TrayPropertiesTest : public ::testing::Test {
 protected:
  TrayPropertiesTest()
      : channel(make_loop_channel()), item(ArgbIcon{1, 1, {1, 2, 3, 4}}, channel.first) {}

  // The order of these members matters, as they are initialised in the order of declaration: the
  // item takes the sender from the channel, and the digests are computed from the finished item.
  // Keeping the pair also keeps the receiver alive for the whole test.
  std::pair<LoopSender, LoopReceiver> channel;
  TrayItem item;
  PropertyDigests digests{read_tray_values(item)};
};

TEST_F(TrayPropertiesTest, GetAllGivesTheSixteenInTableOrder) {
  // Names and signatures are collected side by side, so a position in one list below belongs to
  // the same position in the other.
  const std::vector<NamedValue> all = get_all_item_properties(item, digests);
  std::vector<std::string> names;
  std::vector<std::string> signatures;
  for (const NamedValue& entry : all) {
    names.push_back(entry.name);
    signatures.emplace_back(signature_of(entry.value));
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "Category", "Id", "Title", "Status", "WindowId", "IconThemePath", "Menu",
                "ItemIsMenu", "IconName", "IconPixmap", "OverlayIconName", "OverlayIconPixmap",
                "AttentionIconName", "AttentionIconPixmap", "AttentionMovieName", "ToolTip"}));
  // These are D-Bus type codes: "a(iiay)" is a list of icons, each with width, height and bytes,
  // and the tool tip "(sa(iiay)ss)" wraps such a list between its icon name and its two texts.
  // "Menu" is an object path, "o", not a plain string.
  EXPECT_EQ(signatures,
            (std::vector<std::string>{"s", "s", "s", "s", "i", "s", "o", "b", "s", "a(iiay)", "s",
                                      "a(iiay)", "s", "a(iiay)", "s", "(sa(iiay)ss)"}));
}

// Lookup is case-sensitive and an empty name gets no special treatment: both miss in the same way,
// and the error quotes the name just as it was asked for.
TEST_F(TrayPropertiesTest, GetAnswersNamesExactly) {
  EXPECT_EQ(get_item_property("Menu", item, digests), PropertyValue(ObjectPath{"/MenuBar"}));
  EXPECT_EQ(get_item_property("ItemIsMenu", item, digests), PropertyValue(true));
  EXPECT_EQ(get_item_property("IconPixmap", item, digests),
            PropertyValue(std::vector<ArgbIcon>{{1, 1, {1, 2, 3, 4}}}));
  EXPECT_EQ(
      get_item_property("itemismenu", item, digests).error(),
      (BusError{"org.freedesktop.DBus.Error.UnknownProperty", "Unknown property 'itemismenu'"}));
  EXPECT_EQ(get_item_property("", item, digests).error().message, "Unknown property ''");
}

TEST_F(TrayPropertiesTest, InterfacesThatAreNotServedAreNamed) {
  // "Id" is a real property of the item, so the error can only come from the interface name.
  const auto get = properties_get(TrayObject::Item, "org.example.X", "Id", item, digests);
  EXPECT_EQ(get.error(), (BusError{"org.freedesktop.DBus.Error.UnknownInterface",
                                   "Unknown interface 'org.example.X'"}));
  // The interface is checked against the object: the item's own interface is unknown on the menu.
  EXPECT_EQ(properties_get_all(TrayObject::Menu, "org.kde.StatusNotifierItem", item, digests)
                .error()
                .name,
            "org.freedesktop.DBus.Error.UnknownInterface");
  // Setting yields a bare BusError, with no success to test for. Even "Title", which can be read,
  // is answered as unknown; with a wrong interface, as in the next check, the interface error
  // takes precedence over the property's.
  EXPECT_EQ(properties_set(TrayObject::Item, "org.kde.StatusNotifierItem", "Title"),
            (BusError{"org.freedesktop.DBus.Error.UnknownProperty", "Unknown property 'Title'"}));
  EXPECT_EQ(properties_set(TrayObject::Menu, "org.example.X", "Version").name,
            "org.freedesktop.DBus.Error.UnknownInterface");
  // A standard interface of the object has no properties.
  EXPECT_EQ(properties_get_all(TrayObject::Item, "org.freedesktop.DBus.Peer", item, digests),
            std::vector<NamedValue>{});
}

TEST_F(TrayPropertiesTest, MenuPropertiesAreServed) {
  // These answers need no item, only the digests to update. The menu's "IconThemePath" is a list
  // holding one empty string, whereas the item's property of that name is a single string.
  EXPECT_EQ(get_all_menu_properties(digests),
            (std::vector<NamedValue>{{"Version", uint32_t{3}},
                                     {"TextDirection", std::string("ltr")},
                                     {"Status", std::string("normal")},
                                     {"IconThemePath", std::vector<std::string>{""}}}));
  EXPECT_EQ(get_menu_property("Version", digests), PropertyValue(uint32_t{3}));
  EXPECT_EQ(get_menu_property("Id", digests).error().message, "Unknown property 'Id'");
}

// Every read puts back the digest of what it answered: reads of spoiled digests repair them,
// so a refresh afterwards finds nothing to tell.
TEST_F(TrayPropertiesTest, ReadsStoreTheDigestsOfTheirValues) {
  struct Case {
    TrayObject object;
    const char* name;
    DigestSlot slot;
  };
  // The menu's "Status" and "IconThemePath" share their slots with the item's. Reading them must
  // therefore leave the digest of the item's value, not one of the menu's own answer, such as the
  // text "normal".
  const Case cases[] = {
      {TrayObject::Item, "Category", DigestSlot::Category},
      {TrayObject::Item, "Title", DigestSlot::Title},
      {TrayObject::Item, "Status", DigestSlot::Status},
      {TrayObject::Item, "WindowId", DigestSlot::WindowId},
      {TrayObject::Item, "IconThemePath", DigestSlot::IconThemePath},
      {TrayObject::Item, "IconName", DigestSlot::IconName},
      {TrayObject::Item, "IconPixmap", DigestSlot::IconPixmap},
      {TrayObject::Item, "OverlayIconName", DigestSlot::OverlayIconName},
      {TrayObject::Item, "OverlayIconPixmap", DigestSlot::OverlayIconPixmap},
      {TrayObject::Item, "AttentionIconName", DigestSlot::AttentionIconName},
      {TrayObject::Item, "AttentionIconPixmap", DigestSlot::AttentionIconPixmap},
      {TrayObject::Item, "AttentionMovieName", DigestSlot::AttentionMovieName},
      {TrayObject::Item, "ToolTip", DigestSlot::ToolTip},
      {TrayObject::Menu, "TextDirection", DigestSlot::MenuTextDirection},
      {TrayObject::Menu, "Status", DigestSlot::Status},
      {TrayObject::Menu, "IconThemePath", DigestSlot::IconThemePath},
  };
  // Taken from the item and not from the digests, so spoiling the slots below does not touch what
  // the refresh compares at the end.
  const TrayPropertyValues values = read_tray_values(item);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The slot is right at this point because it was filled at construction or repaired by an
    // earlier round; "Status" comes round twice. Flipping the lowest bit then gives a value that
    // is sure to differ.
    const uint64_t right = digests.load(c.slot);
    digests.store(c.slot, right ^ 1);
    const std::string_view interface =
        c.object == TrayObject::Item ? "org.kde.StatusNotifierItem" : "com.canonical.dbusmenu";
    ASSERT_TRUE(properties_get(c.object, interface, c.name, item, digests));
    EXPECT_EQ(digests.load(c.slot), right);
  }
  // GetAll reads them all the same way.
  for (size_t slot = 0; slot < DIGEST_SLOT_COUNT; ++slot) {
    // Both GetAll calls are needed to repair this: the text direction is served only by the menu,
    // and the title, for one, only by the item. A slot that both missed would keep its 0.
    digests.store(static_cast<DigestSlot>(slot), 0);
  }
  (void)get_all_item_properties(item, digests);
  (void)get_all_menu_properties(digests);
  NullEmitter emitter;
  ASSERT_TRUE(refresh_tray_properties(values, digests, emitter));
  EXPECT_EQ(emitter.signals, 0);
}

TEST_F(TrayPropertiesTest, IdMenuAndItemIsMenuLeaveTheDigestsAlone) {
  for (size_t slot = 0; slot < DIGEST_SLOT_COUNT; ++slot) {
    // Each slot holds its own index, slot 3 the number 3 and so on, so a digest written to any
    // slot stands out afterwards.
    digests.store(static_cast<DigestSlot>(slot), slot);
  }
  for (const char* name : {"Id", "Menu", "ItemIsMenu"}) {
    ASSERT_TRUE(get_item_property(name, item, digests));
  }
  // "Version" is the menu's counterpart to the three names above: a property without a digest
  // slot.
  ASSERT_TRUE(get_menu_property("Version", digests));
  for (size_t slot = 0; slot < DIGEST_SLOT_COUNT; ++slot) {
    EXPECT_EQ(digests.load(static_cast<DigestSlot>(slot)), slot);
  }
}

}  // namespace
}  // namespace tapvane
