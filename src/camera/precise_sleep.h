#pragma once

#include <chrono>
#include <thread>

namespace stillo {

// Sleeps until `deadline` and overshoots by microseconds, not by the
// scheduler's slack: the kernel sleep ends a little early and the rest is
// spent watching the clock. Every camera command waits 4 ms, so a pass of
// 26 commands would otherwise drift well past its 104 ms.
inline void sleep_precisely_until(std::chrono::steady_clock::time_point deadline) {
  using clock = std::chrono::steady_clock;
  constexpr auto spin_margin = std::chrono::microseconds(300);
  if (deadline - clock::now() > spin_margin) std::this_thread::sleep_until(deadline - spin_margin);
  while (clock::now() < deadline) {
  }
}

// Sleeps at least `milliseconds`, as precisely as above.
inline void sleep_precisely(int milliseconds) {
  sleep_precisely_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds));
}

}  // namespace stillo
