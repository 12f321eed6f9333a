#pragma once

#include <chrono>
#include <thread>

namespace stillo {

// Sleeps at least `milliseconds` and overshoots by microseconds, not by the
// scheduler's slack: the kernel sleep ends a little early and the rest is
// spent watching the clock. Every camera command waits 4 ms, so a pass of
// 26 commands would otherwise drift well past its 104 ms.
inline void sleep_precisely(int milliseconds) {
  using clock = std::chrono::steady_clock;
  constexpr auto spin_margin = std::chrono::microseconds(300);
  const auto deadline = clock::now() + std::chrono::milliseconds(milliseconds);
  if (deadline - clock::now() > spin_margin) std::this_thread::sleep_until(deadline - spin_margin);
  while (clock::now() < deadline) {
  }
}

}  // namespace stillo
