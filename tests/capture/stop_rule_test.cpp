// The stop rule between passes as a table of single decisions, and the
// targets some frame can meet, which alone let the passes begin.

#include "capture/stop_rule.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>

namespace stillo {

// Beside the enum, where GoogleTest looks for it.
void PrintTo(NextStep step, std::ostream* os) {
  // The switch has no default, so a compiler that checks enum switches can point out an enumerator
  // added without a case. A value that matches none drops to the last line and prints as its
  // number.
  switch (step) {
    case NextStep::keep_frame:
      *os << "keep_frame";
      return;
    case NextStep::another_pass:
      *os << "another_pass";
      return;
    case NextStep::give_up:
      *os << "give_up";
      return;
  }
  *os << "NextStep " << static_cast<int>(step);
}

namespace {

// One call of stop_rule and its full expected answer. A row needs no earlier pass: what a search
// remembers between passes comes in as brightness and direction and goes out again in the
// decision.
struct DecisionCase {
  const char* name;
  Delta delta;
  std::int32_t target_delta;
  std::int32_t brightness;
  // In the table 0 means no step taken yet, 1 that the last step raised brightness and 2 that it
  // lowered it.
  AdjustDirection direction;
  NextStep next;
  // Differs from brightness only when another pass follows, and then by exactly 2; rows that keep
  // the frame or give up repeat the input brightness and direction.
  std::int32_t next_brightness;
  AdjustDirection next_direction;
};

// Makes a failure report show the row's name instead of a dump of the struct's bytes.
void PrintTo(const DecisionCase& c, std::ostream* os) { *os << c.name; }

class StopRuleDecision : public ::testing::TestWithParam<DecisionCase> {};

// All three fields are compared for every outcome, so a decision that ends the search must still
// hand back brightness and direction unchanged.
TEST_P(StopRuleDecision, Decides) {
  const DecisionCase& c = GetParam();
  const StopDecision d = stop_rule(c.delta, c.target_delta, c.brightness, c.direction);
  EXPECT_EQ(d.next, c.next);
  EXPECT_EQ(d.brightness, c.next_brightness);
  EXPECT_EQ(d.adjust_direction, c.next_direction);
}

// The low byte of max32 is 255 and that of min32 is 0, so a step of 2 outwards from either would
// wrap the byte and overflow the 32-bit value as well.
constexpr std::int32_t max32 = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t min32 = std::numeric_limits<std::int32_t>::min();
constexpr NextStep keep = NextStep::keep_frame;
constexpr NextStep again = NextStep::another_pass;
constexpr NextStep give_up = NextStep::give_up;

// Rows fix the precedence: no target, then within 2, then past the target, and only then the end
// of the byte. For example, 97 against 100 is 3 away, so 200 becomes 202 with direction 1; a
// following 150 is past the target and keeps 202. A negative target raises even from 255. The far
// negative row has a distance of 1 + 2147483647, which does not fit in 32 bits. Names become test
// names, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, StopRuleDecision,
    ::testing::Values(
        DecisionCase{"no_target_stops_at_once", 100, 0, 200, 0, keep, 200, 0},
        DecisionCase{"no_target_even_at_delta_zero", 0, 0, 200, 1, keep, 200, 1},
        DecisionCase{"two_below_target_stops", 98, 100, 200, 0, keep, 200, 0},
        DecisionCase{"one_below_target_stops", 99, 100, 200, 0, keep, 200, 0},
        DecisionCase{"on_target_stops", 100, 100, 200, 0, keep, 200, 0},
        DecisionCase{"one_above_target_stops", 101, 100, 200, 0, keep, 200, 0},
        DecisionCase{"two_above_target_stops", 102, 100, 200, 2, keep, 200, 2},
        DecisionCase{"three_below_raises", 97, 100, 200, 0, again, 202, 1},
        DecisionCase{"three_above_lowers", 103, 100, 200, 0, again, 198, 2},
        DecisionCase{"below_while_raising_raises", 50, 100, 202, 1, again, 204, 1},
        DecisionCase{"below_after_lowering_stops", 50, 100, 198, 2, keep, 198, 2},
        DecisionCase{"above_while_lowering_lowers", 150, 100, 198, 2, again, 196, 2},
        DecisionCase{"above_after_raising_stops", 150, 100, 202, 1, keep, 202, 1},
        DecisionCase{"negative_target_counts_as_above_every_delta", 255, -1, 200, 0, again, 202, 1},
        DecisionCase{"negative_target_while_raising", 255, -100, 210, 1, again, 212, 1},
        DecisionCase{"minus_two_is_within_two_of_delta_zero", 0, -2, 200, 0, keep, 200, 0},
        DecisionCase{"minus_three_is_not", 0, -3, 200, 0, again, 202, 1},
        DecisionCase{"unreachable_high_target_raises", 255, 300, 200, 1, again, 202, 1},
        DecisionCase{"far_negative_target_raises", 1, min32 + 1, 200, 0, again, 202, 1},
        // The camera sees the low byte: a step may take brightness beyond
        // 0..255 as long as that byte does not wrap.
        DecisionCase{"raises_beyond_255_from_byte_44", 10, 100, 300, 1, again, 302, 1},
        DecisionCase{"lowers_below_0_from_byte_212", 200, 100, -44, 2, again, -46, 2},
        DecisionCase{"raises_from_byte_253_to_255", 10, 100, 253, 1, again, 255, 1},
        DecisionCase{"lowers_from_byte_2_to_0", 200, 100, 2, 2, again, 0, 2},
        DecisionCase{"gives_up_raising_from_byte_254", 10, 100, 254, 1, give_up, 254, 1},
        DecisionCase{"gives_up_raising_from_byte_255", 10, 100, 255, 0, give_up, 255, 0},
        DecisionCase{"gives_up_raising_from_byte_254_of_510", 10, 100, 510, 1, give_up, 510, 1},
        DecisionCase{"gives_up_raising_from_byte_254_of_minus_2", 10, 100, -2, 1, give_up, -2, 1},
        DecisionCase{"gives_up_lowering_from_byte_1", 200, 100, 1, 2, give_up, 1, 2},
        DecisionCase{"gives_up_lowering_from_byte_0", 200, 100, 0, 0, give_up, 0, 0},
        DecisionCase{"gives_up_lowering_from_byte_0_of_256", 200, 100, 256, 2, give_up, 256, 2},
        DecisionCase{"gives_up_lowering_from_byte_1_of_minus_255", 200, 100, -255, 2, give_up, -255,
                     2},
        DecisionCase{"gives_up_at_32_bit_top", 10, 100, max32, 1, give_up, max32, 1},
        DecisionCase{"gives_up_at_32_bit_bottom", 200, 100, min32, 2, give_up, min32, 2},
        // At the end of the byte's range a pass that stops keeps its frame.
        DecisionCase{"within_two_at_byte_255_keeps", 99, 100, 255, 1, keep, 255, 1},
        DecisionCase{"past_target_at_byte_0_keeps", 50, 100, 0, 2, keep, 0, 2}),
    [](const auto& info) { return std::string(info.param.name); });

struct ReachCase {
  const char* name;
  // Zero stands for no target and counts as reachable.
  std::int32_t target_delta;
  bool reachable;
};

void PrintTo(const ReachCase& c, std::ostream* os) { *os << c.name; }

class StopRuleReachableTargetDelta : public ::testing::TestWithParam<ReachCase> {};

// Asks about the target alone, before any Delta is known.
TEST_P(StopRuleReachableTargetDelta, IsWithinTwoOfSomeFramesDelta) {
  const ReachCase& c = GetParam();
  EXPECT_EQ(target_reachable(c.target_delta), c.reachable);
}

// The accepted range is -2 to 257: 257 - 255 is 2, while 258 - 255 is 3. The two extremes catch a
// check that adds or subtracts 2 on the target's side and overflows. Targets refused here, such as
// 300, still have rows in the decision table, so stop_rule has to answer for them too.
INSTANTIATE_TEST_SUITE_P(
    Cases, StopRuleReachableTargetDelta,
    ::testing::Values(
        ReachCase{"no_target", 0, true}, ReachCase{"one", 1, true}, ReachCase{"white", 255, true},
        // Within 2 of a white frame's 255, and of a black one's 0.
        ReachCase{"two_above_white", 257, true}, ReachCase{"two_below_black", -2, true},
        ReachCase{"three_above_white", 258, false}, ReachCase{"three_below_black", -3, false},
        ReachCase{"far_above", 300, false}, ReachCase{"far_below", -5, false},
        ReachCase{"32_bit_top", max32, false}, ReachCase{"32_bit_bottom", min32, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace stillo
