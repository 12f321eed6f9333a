/*
 * Puts a test in charge of how long port reads take and what the monotonic clocks show. The guard
 * objects only fill and clear two file-wide optionals, which the wrapped read and clock_gettime
 * look up on each call. Under a fake clock time moves on only at port reads, while reading the
 * clock just reports it. With neither optional set, both wrappers pass straight to the originals.
 */
#include "camera/poll_time.h"

#include <time.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <thread>

namespace stillo::test {
namespace {

std::optional<Nanoseconds> poll_sleep;

struct FakeTime {
  FakeClock::Setting setting;
  Nanoseconds now;
  int precise_readings = 0;
  int polls = 0;
};
std::optional<FakeTime> fake;

timespec timespec_of(Nanoseconds time) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time);
  return {static_cast<time_t>(seconds.count()), static_cast<long>((time - seconds).count())};
}

}  // namespace

SlowPolls::SlowPolls(Nanoseconds sleep) { poll_sleep = sleep; }
SlowPolls::~SlowPolls() { poll_sleep.reset(); }

// There is one slot for the fake time, so keep one clock alive at a time: a second would overwrite
// the first, and the first destroyed would clear it for both.
FakeClock::FakeClock(const Setting& setting) { fake = FakeTime{setting, setting.start}; }
FakeClock::~FakeClock() { fake.reset(); }
Nanoseconds FakeClock::now() const { return fake->now; }
int FakeClock::precise_readings() const { return fake->precise_readings; }
int FakeClock::polls() const { return fake->polls; }

}  // namespace stillo::test

using stillo::test::fake;
using stillo::test::poll_sleep;
using stillo::test::timespec_of;

// The names the linker's --wrap gives the wrapped functions and the
// originals.
extern "C" {

// The mangled name encodes the namespace, the function and its 16-bit parameter, so it must change
// whenever the backend's signature does.
std::uint8_t __real__ZN6stillo12port_backend4readEt(std::uint16_t address);
int __real_clock_gettime(clockid_t clock, timespec* time);

std::uint8_t __wrap__ZN6stillo12port_backend4readEt(std::uint16_t address) {
  if (poll_sleep) std::this_thread::sleep_for(*poll_sleep);
  if (fake) {
    // Time moves before the real read, so a poll's reading counts as taken when the poll ends.
    fake->now += fake->setting.poll_cost;
    ++fake->polls;
  }
  return __real__ZN6stillo12port_backend4readEt(address);
}

int __wrap_clock_gettime(clockid_t clock, timespec* time) {
  if (!fake) return __real_clock_gettime(clock, time);
  if (clock == CLOCK_MONOTONIC) {
    ++fake->precise_readings;
    *time = timespec_of(fake->now);
    return 0;
  }
  if (clock == CLOCK_MONOTONIC_COARSE) {
    if (!fake->setting.coarse_readable) {
      errno = EINVAL;
      return -1;
    }
    // Integer division drops the part tick: with a 4 ms tick and a 2 ms lag, 1000.0015 s shows as
    // 999.996 s.
    const stillo::test::Nanoseconds tick = fake->setting.tick;
    *time = timespec_of((fake->now - fake->setting.coarse_lag) / tick * tick);
    return 0;
  }
  return __real_clock_gettime(clock, time);
}

}  // extern "C"
