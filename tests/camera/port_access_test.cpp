// The register wrappers and the byte handshake, checked against the virtual
// camera's record of every access.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "camera/camera_error.h"
#include "camera/poll_time.h"
#include "support/camera_fixture.h"

namespace stillo::test {
namespace {

using PortAccessTest = CameraLinkTest;

struct RegisterCase {
  int port;
  std::uint16_t data, status, control;
};

TEST_F(PortAccessTest, WrappersReachTheThreeRegistersOfTheBaseCutTo16Bits) {
  const RegisterCase cases[] = {
      {0x378, 0x378, 0x379, 0x37A},
      {0x278, 0x278, 0x279, 0x27A},
      {0x10378, 0x378, 0x379, 0x37A},  // the address is cut, not the base refused
      {0xFFFF, 0xFFFF, 0x0000, 0x0001},
      {0x7FFFFFFF, 0xFFFF, 0x0000, 0x0001},  // the largest -p: its sum must not overflow
  };
  for (const RegisterCase& c : cases) {
    plug_in(c.port);
    port_write_data(0x1C8);
    port_write_data(-2);
    port_write_control(0x10B);
    const std::uint8_t status = port_read_status();
    EXPECT_EQ(status, unused_bits) << std::hex << c.port;
    const std::vector<Access> expected = {write_of(c.data, 0xC8), write_of(c.data, 0xFE),
                                          write_of(c.control, 0x0B),
                                          read_of(c.status, unused_bits)};
    EXPECT_EQ(virtual_camera::recorded(), expected) << std::hex << c.port;
  }
}

TEST_F(PortAccessTest, PrimitivesPassValuesAsTheyAre) {
  OUTP8(0x37A, 0x20);  // puts the camera into reset: nothing answers below
  EXPECT_EQ(INP8(0x300), 0xFF) << "an address nothing drives reads 255";
  EXPECT_EQ(INP8(0x37A), 0x20) << "the control register reads back";
  const std::vector<Access> expected = {write_of(0x37A, 0x20), read_of(0x300, 0xFF),
                                        read_of(0x37A, 0x20)};
  EXPECT_EQ(virtual_camera::recorded(), expected);
}

struct HandshakeCase {
  const char* what;
  std::vector<std::uint8_t> readings;  // status readings in the order GET8 takes them
  int waiting_polls_high;              // readings before the one that ends the first wait
  int waiting_polls_low;
  std::uint8_t result;
};

// Many polls in one wait, and so several clock readings, well within the
// wait's bound.
std::vector<std::uint8_t> long_wait_for_the_high_half(int polls) {
  std::vector<std::uint8_t> readings(static_cast<std::size_t>(polls), 0x00);
  readings.insert(readings.end(), {0xA8, 0xA8, 0x50, 0x50});
  return readings;
}

TEST_F(PortAccessTest, Get8TakesEachHalfFromTheFreshReadingAfterItsWait) {
  const HandshakeCase cases[] = {
      {"plain", {0xA8, 0xA8, 0x50, 0x50}, 0, 0, 0xA5},
      {"bits 3-0 never reach the result", {0x0F, 0x0F, 0x07, 0x07}, 0, 0, 0x00},
      {"no bit is inverted", {0xF8, 0xF8, 0xF0, 0xF0}, 0, 0, 0xFF},
      {"the reading that ends a wait is not used", {0x18, 0xA8, 0x40, 0x50}, 0, 0, 0xA5},
      {"a fresh reading whose bit 3 has fallen still counts", {0x08, 0xA0, 0x00, 0x58}, 0, 0, 0xA5},
      {"the waits poll until bit 3 changes",
       {0x00, 0x07, 0xF0, 0x3C, 0x3C, 0xCF, 0x08, 0x50, 0xC7},
       3,
       2,
       0x3C},
      {"a long wait is waited out", long_wait_for_the_high_half(10000), 10000, 0, 0xA5},
  };
  for (const HandshakeCase& c : cases) {
    plug_in(0x378);
    virtual_camera::script_status(c.readings);
    EXPECT_EQ(GET8(0x37A), c.result) << c.what;
    EXPECT_EQ(virtual_camera::scripted_status_left(), 0u) << c.what << ": readings left over";

    std::vector<Access> expected = {write_of(0x37A, 0x06)};
    std::size_t next = 0;
    for (int i = 0; i < c.waiting_polls_high + 2; ++i)
      expected.push_back(read_of(0x379, c.readings[next++]));
    expected.push_back(write_of(0x37A, 0x0E));
    for (int i = 0; i < c.waiting_polls_low + 2; ++i)
      expected.push_back(read_of(0x379, c.readings[next++]));
    EXPECT_EQ(virtual_camera::recorded(), expected) << c.what;
  }
}

TEST_F(PortAccessTest, Get8WithTheCameraReadsItsStatusJustBelowTheGivenAddress) {
  plug_in(0x278);
  OUTP8(0x278, 0x5A);
  EXPECT_EQ(port_read_byte(), 0x5A) << "the camera echoes the byte on its data lines";
  std::vector<Access> expected = {write_of(0x278, 0x5A)};
  append_handshake(expected, 0x278, 0x5A);
  EXPECT_EQ(virtual_camera::recorded(), expected);
}

// Each of these waits the whole bound of 2 seconds before it gives up.
TEST_F(PortAccessTest, SilentCameraEndsTheWaitWithTheMessageNamingThePort) {
  struct SilentCase {
    int port;
    const char* message;
  };
  const SilentCase cases[] = {
      {0x378, "camera not responding at 0x378"},
      {0x278, "camera not responding at 0x278"},
  };
  for (const SilentCase& c : cases) {
    plug_in(c.port);
    virtual_camera::set_recording(false);
    virtual_camera::set_fault(virtual_camera::Fault::Silent);
    try {
      port_read_byte();
      ADD_FAILURE() << "no error for a silent camera at " << std::hex << c.port;
    } catch (const CameraLinkError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// A camera that keeps each half waiting a poll or a few never reaches a
// wait's own bound, but the pass's bound is checked once in 64 such polls,
// counted across waits, and by every wait that goes on longer: once it has
// passed, or just when it ends, the check ends the wait as with a silent
// camera. The clock is the test's own and moves on by 1 us at each poll, so
// that the bound ends exactly where it was put.
TEST_F(PortAccessTest, PassBoundEndsACameraThatMakesEveryHalfWait) {
  using std::chrono::microseconds;
  constexpr int bytes = 1000;
  struct Case {
    const char* what;
    int high_polls, low_polls;          // unanswered readings of each half
    std::optional<microseconds> bound;  // from before the first byte
    const char* error;
    int bytes_read;
  };
  const char* const silent = "camera not responding at 0x378";
  const microseconds passed(0);
  // Each byte takes its halves' polls and four more readings. The unbounded
  // cases come after the bounded: opening the port forgets the last bound
  // and the polls counted.
  const Case cases[] = {
      {"one poll of the high half: the 64th in byte 63", 1, 0, passed, silent, 63},
      {"one poll of each half: the 64th in byte 31", 1, 1, passed, silent, 31},
      {"three polls: the 64th in byte 10", 3, 3, passed, silent, 10},
      {"four polls: checked before the fifth", 4, 4, passed, silent, 0},
      {"five polls", 5, 5, passed, silent, 0},
      // the 64th unanswered poll ends at 63 x 5 + 1 us, the 128th at 127 x 5 + 1
      {"a bound that ends at the 64th poll", 1, 0, microseconds(316), silent, 63},
      {"a bound between the 64th and the 128th", 1, 0, microseconds(500), silent, 127},
      {"one poll, no bound", 1, 1, std::nullopt, "", bytes},
      {"five polls, no bound", 5, 5, std::nullopt, "", bytes},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> slow_camera;
    for (int i = 0; i < bytes; ++i) {
      slow_camera.insert(slow_camera.end(), static_cast<std::size_t>(c.high_polls), 0x00);
      slow_camera.insert(slow_camera.end(), {0xA8, 0xA8});  // high half, bit 3 up
      slow_camera.insert(slow_camera.end(), static_cast<std::size_t>(c.low_polls), 0x08);
      slow_camera.insert(slow_camera.end(), {0x50, 0x50});  // low half, bit 3 down
    }
    const FakeClock clock({std::chrono::seconds(1000), microseconds(1),
                           std::chrono::milliseconds(4), std::chrono::milliseconds(2)});
    plug_in(0x378);
    virtual_camera::set_recording(false);
    virtual_camera::script_status(slow_camera);
    if (c.bound) port_bound_pass(*c.bound);
    int read = 0;
    std::string error;
    try {
      for (; read < bytes; ++read) ASSERT_EQ(port_read_byte(), 0xA5) << c.what;
    } catch (const CameraLinkError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error) << c.what;
    EXPECT_EQ(read, c.bytes_read) << c.what;
  }
}

// The wait for each half lasts 2 seconds, however long a poll takes: a
// camera that shows each half 1.5 s after it was asked for is waited for,
// one that takes 2.5 s is not, and the wait that gives up has lasted its
// 2 s. A poll that sleeps 1 ms stands for a port reached through a traced
// or loaded kernel.
TEST_F(PortAccessTest, HandshakeWaitLastsTwoSeconds) {
  using std::chrono::milliseconds;
  struct Case {
    milliseconds poll_sleep;
    std::uint64_t delay_ms;
    const char* error;
  };
  const Case cases[] = {{milliseconds(0), 1500, ""},
                        {milliseconds(0), 2500, "camera not responding at 0x378"},
                        {milliseconds(1), 1500, ""},
                        {milliseconds(1), 2500, "camera not responding at 0x378"}};
  for (const Case& c : cases) {
    plug_in(0x378);
    virtual_camera::set_recording(false);
    virtual_camera::set_fault(virtual_camera::Fault::Slow, c.delay_ms);
    port_write_data(0x5A);
    const SlowPolls slow(c.poll_sleep);
    const auto start = std::chrono::steady_clock::now();
    std::string error;
    try {
      EXPECT_EQ(port_read_byte(), 0x5A) << c.delay_ms;  // each half waited for
    } catch (const CameraLinkError& e) {
      error = e.what();
      EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    }
    EXPECT_EQ(error, c.error) << c.delay_ms << " ms, polls sleeping " << c.poll_sleep.count();
  }
}

// The same bound to the poll, on a clock of the test's own that moves on by
// a poll's cost at each poll. A wait not answered by its fourth poll gives
// up after the first poll that ends 2 s or more after that fourth one: a
// camera that answers at that poll is waited for, one that does not is
// left. The
// precise clock is read where the bound starts and, while the coarse clock
// can be read, only in the bound's last 50 ms.
TEST_F(PortAccessTest, HandshakeWaitEndsAtThePollThatReachesItsBound) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  struct Case {
    const char* what;
    Nanoseconds poll_cost, tick, coarse_lag;
    bool coarse_readable;
    Nanoseconds pass_bound;  // zero for none
    int polls;               // status readings of the wait that gives up
    int precise_readings;    // at most
  };
  const Nanoseconds none{};
  const milliseconds ms1(1), ms2(2), ms4(4), ms10(10);
  const Case cases[] = {
      // 4 ms for the first four polls and 2 s for the rest: 4 + 2000 polls;
      // the coarse clock 2-6 ms behind, as measured on a machine with 4 ms
      // ticks
      {"polls of 1 ms, ticks of 4 ms", ms1, ms4, ms2, true, none, 2004, 52},
      {"polls of 3 ms", milliseconds(3), ms4, ms2, true, none, 671, 18},
      {"ticks of 10 ms, 10-20 ms behind", ms1, ms10, ms10, true, none, 2004, 52},
      {"polls of 10 us", microseconds(10), ms4, ms2, true, none, 200004, 5002},
      {"polls of 0.7 s: the bound after the first four", milliseconds(700), ms4, ms2, true, none, 7,
       2},
      {"no coarse clock: every check precise", ms1, ms4, ms2, false, none, 2004, 2002},
      // the pass's bound, 1 s from before the first poll, comes first
      {"a pass bound of 1 s", ms1, ms4, ms2, true, milliseconds(1000), 1000, 52},
  };
  const Nanoseconds start = std::chrono::seconds(1000) + microseconds(1500);  // off a tick
  for (const Case& c : cases) {
    for (const bool answered_in_time : {true, false}) {
      const FakeClock clock({start, c.poll_cost, c.tick, c.coarse_lag, c.coarse_readable});
      plug_in(0x378);
      virtual_camera::set_recording(false);
      if (c.pass_bound != none) port_bound_pass(c.pass_bound);
      const int unanswered = answered_in_time ? c.polls - 1 : c.polls;
      virtual_camera::script_status(long_wait_for_the_high_half(unanswered));
      const int precise_before = clock.precise_readings();
      std::string error;
      try {
        EXPECT_EQ(port_read_byte(), 0xA5) << c.what;
      } catch (const CameraLinkError& e) {
        error = e.what();
      }
      const int precise = clock.precise_readings() - precise_before;
      if (answered_in_time) {
        EXPECT_EQ(error, "") << c.what << ": answered at the last poll";
        EXPECT_EQ(clock.polls(), c.polls + 3) << c.what;  // and the low half's two
      } else {
        EXPECT_EQ(error, "camera not responding at 0x378") << c.what;
        EXPECT_EQ(clock.polls(), c.polls) << c.what;
        EXPECT_EQ(clock.now() - start, c.polls * c.poll_cost) << c.what;
        EXPECT_GE(precise, 2) << c.what << ": where the bound starts and where it ends";
      }
      EXPECT_LE(precise, c.precise_readings) << c.what;
    }
  }
}

// A camera that is slow but works: each half shows 3 ms after it was asked
// for, so every wait takes many thousands of polls and reads the clock on
// the way. A pass bound still ahead lets every byte through.
TEST_F(PortAccessTest, SlowButWorkingCameraHandsOverEveryByteWithinThePassBound) {
  virtual_camera::set_recording(false);
  virtual_camera::set_fault(virtual_camera::Fault::Slow, 3);
  port_bound_pass(std::chrono::seconds(10));
  for (const int byte : {0xA5, 0x3C, 0x00, 0xFF}) {
    port_write_data(byte);
    try {
      EXPECT_EQ(port_read_byte(), byte);
    } catch (const CameraLinkError& e) {
      ADD_FAILURE() << e.what() << " at byte " << byte;
    }
  }
}

}  // namespace
}  // namespace stillo::test
