// The stop rule between passes as a table of single decisions.

#include "capture/stop_rule.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace stillo {
namespace {

struct DecisionCase {
  const char* name;
  Delta delta;
  std::int32_t target_delta;
  std::int32_t brightness;
  AdjustDirection direction;
  bool another_pass;
  std::int32_t next_brightness;
  AdjustDirection next_direction;
};

void PrintTo(const DecisionCase& c, std::ostream* os) { *os << c.name; }

class StopRuleDecision : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(StopRuleDecision, Decides) {
  const DecisionCase& c = GetParam();
  const StopDecision d = stop_rule(c.delta, c.target_delta, c.brightness, c.direction);
  EXPECT_EQ(d.another_pass, c.another_pass);
  EXPECT_EQ(d.brightness, c.next_brightness);
  EXPECT_EQ(d.adjust_direction, c.next_direction);
}

constexpr std::int32_t max32 = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t min32 = std::numeric_limits<std::int32_t>::min();

INSTANTIATE_TEST_SUITE_P(
    Cases, StopRuleDecision,
    ::testing::Values(
        DecisionCase{"no_target_stops_at_once", 100, 0, 200, 0, false, 200, 0},
        DecisionCase{"no_target_even_at_delta_zero", 0, 0, 200, 1, false, 200, 1},
        DecisionCase{"two_below_target_stops", 98, 100, 200, 0, false, 200, 0},
        DecisionCase{"one_below_target_stops", 99, 100, 200, 0, false, 200, 0},
        DecisionCase{"on_target_stops", 100, 100, 200, 0, false, 200, 0},
        DecisionCase{"one_above_target_stops", 101, 100, 200, 0, false, 200, 0},
        DecisionCase{"two_above_target_stops", 102, 100, 200, 2, false, 200, 2},
        DecisionCase{"three_below_raises", 97, 100, 200, 0, true, 202, 1},
        DecisionCase{"three_above_lowers", 103, 100, 200, 0, true, 198, 2},
        DecisionCase{"below_while_raising_raises", 50, 100, 202, 1, true, 204, 1},
        DecisionCase{"below_after_lowering_stops", 50, 100, 198, 2, false, 198, 2},
        DecisionCase{"above_while_lowering_lowers", 150, 100, 198, 2, true, 196, 2},
        DecisionCase{"above_after_raising_stops", 150, 100, 202, 1, false, 202, 1},
        DecisionCase{"negative_target_counts_as_above_every_delta", 255, -1, 200, 0, true, 202, 1},
        DecisionCase{"negative_target_while_raising", 255, -100, 210, 1, true, 212, 1},
        DecisionCase{"minus_two_is_within_two_of_delta_zero", 0, -2, 200, 0, false, 200, 0},
        DecisionCase{"minus_three_is_not", 0, -3, 200, 0, true, 202, 1},
        DecisionCase{"unreachable_high_target_raises", 255, 300, 200, 1, true, 202, 1},
        DecisionCase{"far_negative_target_raises", 1, min32 + 1, 200, 0, true, 202, 1},
        DecisionCase{"brightness_passes_255_unclamped", 10, 100, 255, 1, true, 257, 1},
        DecisionCase{"brightness_passes_0_unclamped", 200, 100, 0, 2, true, -2, 2},
        DecisionCase{"brightness_wraps_at_32_bit_top", 10, 100, max32, 1, true, min32 + 1, 1},
        DecisionCase{"brightness_wraps_at_32_bit_bottom", 200, 100, min32, 2, true, max32 - 1, 2}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace stillo
