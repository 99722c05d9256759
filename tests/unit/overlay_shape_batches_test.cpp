/*
 * Checks how a number of shape rectangles is divided into batches of at most 8000, each given by
 * its first index, count and operation. The first batch sets the shape, replacing the old one, and
 * later batches are united with it, so the order matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "overlay/overlay.hpp"

namespace tapvane {

void PrintTo(const ShapeBatch& b, std::ostream* os) {
  *os << (b.operation == XCB_SHAPE_SO_SET ? "Set " : "Union ") << b.first << "+" << b.count;
}

namespace {

struct BatchCase {
  std::string name;
  size_t rects;
  std::vector<ShapeBatch> batches;
};

void PrintTo(const BatchCase& c, std::ostream* os) {
  *os << c.name;
}

class OverlayShapeBatches : public ::testing::TestWithParam<BatchCase> {};

TEST_P(OverlayShapeBatches, SetThenUnionOfAtMost8000) {
  EXPECT_EQ(bounding_shape_batches(GetParam().rects), GetParam().batches);
}

constexpr xcb_shape_op_t SET = XCB_SHAPE_SO_SET;
constexpr xcb_shape_op_t UNION = XCB_SHAPE_SO_UNION;

// No rectangles still need one Set of count 0, which empties the shape; without it the previous
// shape would remain.
INSTANTIATE_TEST_SUITE_P(
    Cases, OverlayShapeBatches,
    ::testing::Values(BatchCase{"none_is_one_empty_set", 0, {{0, 0, SET}}},
                      BatchCase{"one", 1, {{0, 1, SET}}},
                      BatchCase{"exactly_8000", 8000, {{0, 8000, SET}}},
                      BatchCase{"8001", 8001, {{0, 8000, SET}, {8000, 1, UNION}}},
                      BatchCase{"last_shorter",
                                20000,
                                {{0, 8000, SET}, {8000, 8000, UNION}, {16000, 4000, UNION}}}),
    [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace tapvane
