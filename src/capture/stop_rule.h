#pragma once

#include <cstdint>

#include "camera/pixel_unpack.h"

namespace stillo {

// 0: brightness not changed yet; 1: it was raised; 2: it was lowered.
using AdjustDirection = std::uint8_t;

enum class NextStep : std::uint8_t {
  keep_frame,    // this pass's frame is the picture
  another_pass,  // with the decision's brightness
  give_up,       // the target cannot be reached: no step is left in this direction
};

// The brightness adjustment between passes: what the next pass uses, or stop.
struct StopDecision {
  NextStep next;
  std::int32_t brightness;
  AdjustDirection adjust_direction;
};

// Decides after a pass with this delta. The adjustment moves one way only and
// ends within 2 of target_delta or on its other side. "Below" compares both
// values as unsigned 32-bit numbers, so a negative target is above any delta.
// brightness moves by 2 and is never clamped, but the camera sees only its
// low byte: a step that would carry that byte past 255 or below 0 would
// start over at the other end, so the rule gives up instead.
StopDecision stop_rule(Delta delta, std::int32_t target_delta, std::int32_t brightness,
                       AdjustDirection adjust_direction);

// The frame averages a camera can give.
constexpr Delta lowest_delta = 0;
constexpr Delta highest_delta = 255;

// False when no frame can come within 2 of target_delta (above 257 or below
// -2): the passes could only end by giving up. 0, no adjustment, is within.
bool target_reachable(std::int32_t target_delta);

}  // namespace stillo
