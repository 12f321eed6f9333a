#pragma once

#include <chrono>

// The time a handshake's polls take and the clocks its bound is read on,
// under a test's control. The test program is linked with the port
// backend's read and the C library's clock_gettime wrapped (see CMakeLists.txt): this is what the
// wrappers do meanwhile.

namespace stillo::test {

using Nanoseconds = std::chrono::nanoseconds;

// While one lives, every read of the port sleeps `sleep` before it is made.
class SlowPolls {
 public:
  explicit SlowPolls(Nanoseconds sleep);
  ~SlowPolls();
  SlowPolls(const SlowPolls&) = delete;
  SlowPolls& operator=(const SlowPolls&) = delete;
};

// While one lives, the precise and the coarse monotonic clock read by the
// code under test show a time of its own, which moves on only by
// `poll_cost` at each read of the port. The coarse clock shows the last
// whole `tick` (counted from zero) of a time `coarse_lag` behind, as the
// kernel's coarse clock can be more than a tick behind; or it cannot be
// read at all.
class FakeClock {
 public:
  struct Setting {
    Nanoseconds start;
    Nanoseconds poll_cost;
    Nanoseconds tick;
    Nanoseconds coarse_lag;
    bool coarse_readable = true;
  };
  explicit FakeClock(const Setting& setting);
  ~FakeClock();
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  Nanoseconds now() const;
  int precise_readings() const;  // since it began
  int polls() const;
};

}  // namespace stillo::test
