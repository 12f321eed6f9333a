#include "capture/stop_rule.h"

namespace stillo {
namespace {

constexpr std::int32_t step = 2;
constexpr std::int64_t tolerance = 2;

// What the camera receives of a brightness. The 32-bit extremes end in the
// bytes 255 and 0, so a step the byte allows never overflows.
std::uint32_t camera_byte(std::int32_t brightness) {
  return static_cast<std::uint32_t>(brightness) & 0xFF;
}

}  // namespace

StopDecision stop_rule(Delta delta, std::int32_t target_delta, std::int32_t brightness,
                       AdjustDirection adjust_direction) {
  const StopDecision keep{NextStep::keep_frame, brightness, adjust_direction};
  const StopDecision give_up{NextStep::give_up, brightness, adjust_direction};
  if (target_delta == 0) return keep;

  const std::int64_t miss = std::int64_t{delta} - std::int64_t{target_delta};
  if (miss >= -tolerance && miss <= tolerance) return keep;

  if (delta < static_cast<std::uint32_t>(target_delta)) {
    if (adjust_direction == 2) return keep;
    if (camera_byte(brightness) > 0xFF - step) return give_up;
    return {NextStep::another_pass, brightness + step, 1};
  }
  if (adjust_direction == 1) return keep;
  if (camera_byte(brightness) < step) return give_up;
  return {NextStep::another_pass, brightness - step, 2};
}

bool target_reachable(std::int32_t target_delta) {
  return std::int64_t{target_delta} >= std::int64_t{lowest_delta} - tolerance &&
         std::int64_t{target_delta} <= std::int64_t{highest_delta} + tolerance;
}

}  // namespace stillo
