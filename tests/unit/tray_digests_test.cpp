// The digests of the tray's values: each kind of value fed to SipHash-1-3 (keys zero) as the
// protocol of change detection fixes it. The expected numbers were computed independently from
// the byte streams (CPython's SipHash-1-3 over the bytes written out by hand).
#include <gtest/gtest.h>

#include <array>

#include "tray/property_digests.hpp"
#include "tray/tray_values.hpp"

namespace tapvane {
namespace {

const ArgbIcon SMALL_ICON{2, 1, {255, 1, 2, 3, 128, 4, 5, 6}};

TEST(PropertyDigestsTest, EachKindOfValueIsFedAsSpecified) {
  // A string: its bytes and 0xFF.
  EXPECT_EQ(digest_string(""), 0x30406ea523c53defULL);
  EXPECT_EQ(digest_string("Tapvane"), 0xac5fe089b492f5c2ULL);
  EXPECT_EQ(digest_string("input-mouse"), 0x88c1dc22b6d7d08dULL);
  // An enumeration: its number in 8 bytes.
  EXPECT_EQ(digest_enumeration(ItemCategory::ApplicationStatus), 0xbd60acb658c79e45ULL);
  EXPECT_EQ(digest_enumeration(ItemStatus::Active), 0x1e9f734161d62dd9ULL);
  EXPECT_EQ(digest_enumeration(ItemStatus::NeedsAttention), 0xa4d31070d122b816ULL);
  EXPECT_EQ(digest_enumeration(TextDirection::Ltr), 0xbd60acb658c79e45ULL);
  // The window id: its 4 bytes, two's complement.
  EXPECT_EQ(digest_window_id(0), 0xcc2247b79ac48af0ULL);
  EXPECT_EQ(digest_window_id(7), 0xc123179807bd2feaULL);
  EXPECT_EQ(digest_window_id(-2), 0x5e1731840e8e19d2ULL);
  // An icon list: the count in 8 bytes, then width, height, byte count and bytes per icon.
  EXPECT_EQ(digest_icons({}), 0xbd60acb658c79e45ULL);
  const std::vector<ArgbIcon> small{SMALL_ICON};
  EXPECT_EQ(digest_icons(small), 0xa704b56c540a6152ULL);
  const std::vector<ArgbIcon> two{{1, 1, {1, 2, 3, 4}}, {-1, 2, {}}};
  EXPECT_EQ(digest_icons(two), 0xdd117d5b28a19efcULL);
  // A tool tip: icon name, icons, title, description.
  EXPECT_EQ(digest_tool_tip({"", {}, "Tapvane", std::string(TOOL_TIP_TEXT)}),
            0x969dcf5d5dcbdcb2ULL);
  EXPECT_EQ(digest_tool_tip({"x", {{1, 1, {9, 9, 9, 9}}}, "T", ""}), 0xe672817d386514b4ULL);
}

struct SlotCase {
  DigestSlot slot;
  uint64_t without_icon;
  uint64_t with_icon;
};

void PrintTo(const SlotCase& c, std::ostream* os) {
  const std::array<const char*, DIGEST_SLOT_COUNT> names{"Category",
                                                         "Title",
                                                         "Status",
                                                         "WindowId",
                                                         "IconThemePath",
                                                         "IconName",
                                                         "IconPixmap",
                                                         "OverlayIconName",
                                                         "OverlayIconPixmap",
                                                         "AttentionIconName",
                                                         "AttentionIconPixmap",
                                                         "AttentionMovieName",
                                                         "ToolTip",
                                                         "MenuTextDirection"};
  *os << names.at(static_cast<size_t>(c.slot));
}

class ItemDigestTest : public ::testing::TestWithParam<SlotCase> {};

// The digests that the start fills in, read from the item as it is built at start-up.
TEST_P(ItemDigestTest, StartsFromTheItemsValues) {
  auto [sender, receiver] = make_loop_channel();
  const TrayItem without(std::nullopt, sender);
  const TrayItem with(SMALL_ICON, sender);
  const PropertyDigests plain(read_tray_values(without));
  const PropertyDigests pictured(read_tray_values(with));
  EXPECT_EQ(plain.load(GetParam().slot), GetParam().without_icon);
  EXPECT_EQ(pictured.load(GetParam().slot), GetParam().with_icon);
}

constexpr uint64_t EMPTY_STRING = 0x30406ea523c53defULL;
constexpr uint64_t ZERO_ENUM = 0xbd60acb658c79e45ULL;  // also the empty icon list

INSTANTIATE_TEST_SUITE_P(
    Slots, ItemDigestTest,
    ::testing::Values(SlotCase{DigestSlot::Category, ZERO_ENUM, ZERO_ENUM},
                      SlotCase{DigestSlot::Title, 0xac5fe089b492f5c2ULL, 0xac5fe089b492f5c2ULL},
                      SlotCase{DigestSlot::Status, 0x1e9f734161d62dd9ULL, 0x1e9f734161d62dd9ULL},
                      SlotCase{DigestSlot::WindowId, 0xcc2247b79ac48af0ULL, 0xcc2247b79ac48af0ULL},
                      SlotCase{DigestSlot::IconThemePath, EMPTY_STRING, EMPTY_STRING},
                      SlotCase{DigestSlot::IconName, 0x88c1dc22b6d7d08dULL, EMPTY_STRING},
                      SlotCase{DigestSlot::IconPixmap, ZERO_ENUM, 0xa704b56c540a6152ULL},
                      SlotCase{DigestSlot::OverlayIconName, EMPTY_STRING, EMPTY_STRING},
                      SlotCase{DigestSlot::OverlayIconPixmap, ZERO_ENUM, ZERO_ENUM},
                      SlotCase{DigestSlot::AttentionIconName, EMPTY_STRING, EMPTY_STRING},
                      SlotCase{DigestSlot::AttentionIconPixmap, ZERO_ENUM, ZERO_ENUM},
                      SlotCase{DigestSlot::AttentionMovieName, EMPTY_STRING, EMPTY_STRING},
                      SlotCase{DigestSlot::ToolTip, 0x969dcf5d5dcbdcb2ULL, 0x969dcf5d5dcbdcb2ULL},
                      SlotCase{DigestSlot::MenuTextDirection, ZERO_ENUM, ZERO_ENUM}));

TEST(PropertyDigestsTest, ExchangeGivesBackTheDisplacedDigest) {
  PropertyDigests digests(TrayPropertyValues{});
  const uint64_t first = digests.load(DigestSlot::Title);
  EXPECT_EQ(digests.exchange(DigestSlot::Title, 42), first);
  EXPECT_EQ(digests.exchange(DigestSlot::Title, 43), 42u);
  digests.store(DigestSlot::Title, 44);
  EXPECT_EQ(digests.load(DigestSlot::Title), 44u);
  EXPECT_EQ(digests.load(DigestSlot::Status), digest_enumeration(ItemStatus::Active));
}

}  // namespace
}  // namespace tapvane
