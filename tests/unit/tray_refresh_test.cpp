// The refresh: which signals a changed value brings, in which order, and that an unchanged
// item brings none.
#include <gtest/gtest.h>

#include <functional>

#include "tray/property_refresh.hpp"

namespace tapvane {
namespace {

// Writes down every signal as one line; can be told to fail at the n-th one.
class RecordingEmitter final : public TraySignalEmitter {
 public:
  // Holds the accepted lines in call order. Its size is also the index of the next signal, which
  // record() compares with fail_at.
  std::vector<std::string> sent;
  // Zero-based index of the signal to refuse; -1 matches no size, so nothing fails. A refused
  // signal does not grow the list, so once the index is reached each further signal fails too.
  int fail_at = -1;

  // The argument goes in parentheses and is left out when absent, so "NewStatus(Passive)" and
  // "NewTitle" also pin down whether a signal carries a value.
  Result<void> item_signal(std::string_view member, std::optional<std::string> argument) override {
    return record(std::string(member) + (argument ? "(" + *argument + ")" : ""));
  }
  // One call becomes one line whatever the number of entries, so the expected strings check both
  // the order of the properties and that they travel together in a single signal.
  Result<void> properties_changed(TrayObject object, std::string_view interface,
                                  const std::vector<NamedValue>& changed) override {
    std::string line = std::string(object == TrayObject::Item ? "item" : "menu") +
                       " PropertiesChanged " + std::string(interface) + ":";
    for (const NamedValue& entry : changed) {
      line += " " + entry.name + "=" + describe(entry.value);
    }
    return record(line);
  }

 private:
  // The prefix keeps the type visible: a theme path sent as a string gives s'/p', the same path
  // sent as a list of strings gives as['/p']. Comparing bare text would miss a wrong type.
  static std::string describe(const PropertyValue& value) {
    if (auto* text = std::get_if<std::string>(&value))
      return "s'" + *text + "'";
    if (auto* number = std::get_if<int32_t>(&value))
      return "i" + std::to_string(*number);
    if (auto* list = std::get_if<std::vector<std::string>>(&value)) {
      std::string out = "as[";
      for (const std::string& s : *list)
        out += "'" + s + "'";
      return out + "]";
    }
    // Other types share this mark, so a test could see that such a property was sent but not its
    // value.
    return "?";
  }
  // The index is checked before the line is stored, so a refused signal leaves no trace in the
  // list.
  Result<void> record(std::string line) {
    if (static_cast<int>(sent.size()) == fail_at) {
      return fail(Error::dbus("emission failed"));
    }
    sent.push_back(std::move(line));
    return {};
  }
};

// Takes the values from a real item, so the tests start from its defaults instead of a
// hand-written copy. The channel lives only for this call; what the tests keep is the returned
// values.
TrayPropertyValues item_values() {
  auto [sender, receiver] = make_loop_channel();
  return read_tray_values(TrayItem(std::nullopt, sender));
}

TEST(RefreshTest, SendsNothingForThisItem) {
  const TrayPropertyValues values = item_values();
  // The digests start from the very values that are refreshed, so even the first round has to be
  // silent. The later rounds show that refreshing does not disturb the stored digests.
  PropertyDigests digests(values);
  RecordingEmitter emitter;
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(refresh_tray_properties(values, digests, emitter));
  }
  EXPECT_EQ(emitter.sent, std::vector<std::string>{});
}

// One edit to the starting values and the exact lines it must bring, in order.
struct ChangeCase {
  const char* name;
  std::function<void(TrayPropertyValues&)> change;
  std::vector<std::string> expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ChangeCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const ChangeCase& c, std::ostream* os) {
  *os << c.name;
}

class RefreshChangeTest : public ::testing::TestWithParam<ChangeCase> {};

// One changed value gives its signal once; the next refresh finds nothing new.
TEST_P(RefreshChangeTest, SignalsOneChangeOnce) {
  const TrayPropertyValues start = item_values();
  // Seeded before the edit, so the edited value is the only difference the refresh can find.
  PropertyDigests digests(start);
  TrayPropertyValues changed = start;
  GetParam().change(changed);
  RecordingEmitter emitter;
  ASSERT_TRUE(refresh_tray_properties(changed, digests, emitter));
  EXPECT_EQ(emitter.sent, GetParam().expected);
  // A second recorder starts with an empty list, so the lines of the first refresh cannot mix with
  // those of the repeat.
  RecordingEmitter again;
  ASSERT_TRUE(refresh_tray_properties(changed, digests, again));
  EXPECT_EQ(again.sent, std::vector<std::string>{});
}

const ArgbIcon ICON{1, 1, {1, 2, 3, 4}};
// Ends at the colon because the recorder adds a space before each name=value pair.
const std::string ITEM_CHANGED = "item PropertiesChanged org.kde.StatusNotifierItem:";
const std::string MENU_CHANGED = "menu PropertiesChanged com.canonical.dbusmenu:";

// The last case fixes the overall order: first the single New... signals, then the item's
// PropertiesChanged, then the menu's. The names become part of the test names, so they must be
// unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Values, RefreshChangeTest,
    ::testing::Values(
        ChangeCase{"TextDirection",
                   [](auto& v) { v.text_direction = TextDirection::Rtl; },
                   {MENU_CHANGED + " TextDirection=s'rtl'"}},
        ChangeCase{"Status",
                   [](auto& v) { v.status = ItemStatus::NeedsAttention; },
                   {"NewStatus(NeedsAttention)", MENU_CHANGED + " Status=s'notice'"}},
        ChangeCase{"IconThemePath",
                   [](auto& v) { v.icon_theme_path = "/opt/icons"; },
                   {"NewIconThemePath(/opt/icons)", ITEM_CHANGED + " IconThemePath=s'/opt/icons'",
                    MENU_CHANGED + " IconThemePath=as['/opt/icons']"}},
        ChangeCase{"Category",
                   [](auto& v) { v.category = ItemCategory::Hardware; },
                   {ITEM_CHANGED + " Category=s'Hardware'"}},
        ChangeCase{"WindowId", [](auto& v) { v.window_id = 5; }, {ITEM_CHANGED + " WindowId=i5"}},
        ChangeCase{"Title", [](auto& v) { v.title = "Other"; }, {"NewTitle"}},
        ChangeCase{"IconName", [](auto& v) { v.icon_name = "other"; }, {"NewIcon"}},
        ChangeCase{"IconPixmap", [](auto& v) { v.icon_pixmap = {ICON}; }, {"NewIcon"}},
        ChangeCase{
            "OverlayIconName", [](auto& v) { v.overlay_icon_name = "o"; }, {"NewOverlayIcon"}},
        ChangeCase{"OverlayIconPixmap",
                   [](auto& v) { v.overlay_icon_pixmap = {ICON}; },
                   {"NewOverlayIcon"}},
        ChangeCase{"AttentionIconName",
                   [](auto& v) { v.attention_icon_name = "a"; },
                   {"NewAttentionIcon"}},
        ChangeCase{"AttentionIconPixmap",
                   [](auto& v) { v.attention_icon_pixmap = {ICON}; },
                   {"NewAttentionIcon"}},
        ChangeCase{"AttentionMovieName",
                   [](auto& v) { v.attention_movie_name = "m"; },
                   {"NewAttentionIcon"}},
        ChangeCase{"ToolTip", [](auto& v) { v.tool_tip.description = "other"; }, {"NewToolTip"}},
        ChangeCase{
            "ToolTipPicture", [](auto& v) { v.tool_tip.icon_pixmap = {ICON}; }, {"NewToolTip"}},
        ChangeCase{
            "Everything",
            [](auto& v) {
              v.text_direction = TextDirection::Rtl;
              // The menu has its own words for the status: Passive appears there as 'normal',
              // NeedsAttention as 'notice'.
              v.status = ItemStatus::Passive;
              // This one value brings three signals: its own, a string in the item's batch and a
              // one-element list in the menu's.
              v.icon_theme_path = "/p";
              v.category = ItemCategory::Communications;
              // A negative id shows that the value stays signed on its way out; it is expected as
              // i-1.
              v.window_id = -1;
              v.title = "t";
              v.icon_name = "i";
              // A group needs just one changed member, so the overlay name can stay as it was and
              // NewOverlayIcon is still due.
              v.overlay_icon_pixmap = {ICON};
              v.attention_movie_name = "m";
              v.tool_tip.title = "t";
            },
            {"NewStatus(Passive)", "NewIconThemePath(/p)", "NewTitle", "NewIcon", "NewOverlayIcon",
             "NewAttentionIcon", "NewToolTip",
             ITEM_CHANGED + " IconThemePath=s'/p' Category=s'Communications' WindowId=i-1",
             MENU_CHANGED + " TextDirection=s'rtl' Status=s'normal' IconThemePath=as['/p']"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A group stops at its first changed member: the later one keeps its old digest, so its own
// change shows in the next refresh.
TEST(RefreshTest, AGroupComparesUpToItsFirstChange) {
  const TrayPropertyValues start = item_values();
  PropertyDigests digests(start);
  TrayPropertyValues changed = start;
  // Both members belong to the NewIcon group. The first refresh stops at the name, the second
  // finds the name equal and reaches the pixmap, the third finds both equal.
  changed.icon_name = "other";
  changed.icon_pixmap = {ICON};
  RecordingEmitter first;
  ASSERT_TRUE(refresh_tray_properties(changed, digests, first));
  EXPECT_EQ(first.sent, std::vector<std::string>{"NewIcon"});
  // Still the digest of the empty starting list, although the refreshed values already hold one
  // icon.
  EXPECT_EQ(digests.load(DigestSlot::IconPixmap), digest_icons({}));
  RecordingEmitter second;
  ASSERT_TRUE(refresh_tray_properties(changed, digests, second));
  EXPECT_EQ(second.sent, std::vector<std::string>{"NewIcon"});
  RecordingEmitter third;
  ASSERT_TRUE(refresh_tray_properties(changed, digests, third));
  EXPECT_EQ(third.sent, std::vector<std::string>{});
}

// A signal that cannot go out ends the refresh; what was compared before stays compared.
TEST(RefreshTest, StopsAtAFailedSignal) {
  const TrayPropertyValues start = item_values();
  PropertyDigests digests(start);
  TrayPropertyValues changed = start;
  // The status is compared before the title, so its failing signal leaves the title untouched.
  changed.status = ItemStatus::NeedsAttention;
  changed.title = "other";
  RecordingEmitter failing;
  failing.fail_at = 0;  // NewStatus
  const auto result = refresh_tray_properties(changed, digests, failing);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "emission failed");
  // An empty list alone does not prove that the refresh stopped, since this recorder would refuse
  // a later signal as well. The proof is that NewTitle still comes in the next refresh.
  EXPECT_EQ(failing.sent, std::vector<std::string>{});
  // The status change is not told again (nor its menu PropertiesChanged); the title's is.
  RecordingEmitter next;
  ASSERT_TRUE(refresh_tray_properties(changed, digests, next));
  EXPECT_EQ(next.sent, std::vector<std::string>{"NewTitle"});
}

}  // namespace
}  // namespace tapvane
