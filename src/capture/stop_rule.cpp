#include "capture/stop_rule.h"

namespace stillo {
namespace {

// Steps of 2 that wrap at the ends of the 32-bit range instead of overflowing;
// the camera only ever sees the low 8 bits.
std::int32_t step_brightness(std::int32_t brightness, std::int32_t step) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(brightness) +
                                   static_cast<std::uint32_t>(step));
}

}  // namespace

StopDecision stop_rule(Delta delta, std::int32_t target_delta, std::int32_t brightness,
                       AdjustDirection adjust_direction) {
  const StopDecision stop{false, brightness, adjust_direction};
  if (target_delta == 0) return stop;

  const std::int64_t miss = std::int64_t{delta} - std::int64_t{target_delta};
  if (miss >= -2 && miss <= 2) return stop;

  if (delta < static_cast<std::uint32_t>(target_delta)) {
    if (adjust_direction == 2) return stop;
    return {true, step_brightness(brightness, 2), 1};
  }
  if (adjust_direction == 1) return stop;
  return {true, step_brightness(brightness, -2), 2};
}

}  // namespace stillo
