// The register wrappers and the byte handshake, checked against the virtual
// camera's record of every access.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "camera/camera_error.h"
#include "camera/poll_time.h"
#include "support/camera_fixture.h"

namespace stillo::test {
namespace {

using PortAccessTest = CameraLinkTest;

struct RegisterCase {
  const char* name;
  int port;
  std::uint16_t data, status, control;
};

void PrintTo(const RegisterCase& c, std::ostream* os) { *os << c.name; }

class PortAccessRegisters : public CameraLinkTest,
                            public ::testing::WithParamInterface<RegisterCase> {};

TEST_P(PortAccessRegisters, AreReachedByTheWrappersCutTo16Bits) {
  const RegisterCase& c = GetParam();
  plug_in(c.port);
  port_write_data(0x1C8);
  port_write_data(-2);
  port_write_control(0x10B);
  const std::uint8_t status = port_read_status();
  EXPECT_EQ(status, unused_bits);
  const std::vector<Access> expected = {write_of(c.data, 0xC8), write_of(c.data, 0xFE),
                                        write_of(c.control, 0x0B), read_of(c.status, unused_bits)};
  EXPECT_EQ(virtual_camera::recorded(), expected);
}

INSTANTIATE_TEST_SUITE_P(Bases, PortAccessRegisters,
                         ::testing::Values(RegisterCase{"0x378", 0x378, 0x378, 0x379, 0x37A},
                                           RegisterCase{"0x278", 0x278, 0x278, 0x279, 0x27A},
                                           // the address is cut, not the base refused
                                           RegisterCase{"0x10378", 0x10378, 0x378, 0x379, 0x37A},
                                           RegisterCase{"0xFFFF", 0xFFFF, 0xFFFF, 0x0000, 0x0001},
                                           // the largest -p: its sum must not overflow
                                           RegisterCase{"0x7FFFFFFF", 0x7FFFFFFF, 0xFFFF, 0x0000,
                                                        0x0001}),
                         [](const auto& info) { return std::string(info.param.name); });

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

void PrintTo(const HandshakeCase& c, std::ostream* os) { *os << c.what; }

class PortAccessGet8 : public CameraLinkTest,
                       public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(PortAccessGet8, TakeEachHalfFromTheFreshReadingAfterItsWait) {
  const HandshakeCase& c = GetParam();
  virtual_camera::script_status(c.readings);
  EXPECT_EQ(GET8(0x37A), c.result);
  EXPECT_EQ(virtual_camera::scripted_status_left(), 0u) << "readings left over";

  std::vector<Access> expected = {write_of(0x37A, 0x06)};
  std::size_t next = 0;
  for (int i = 0; i < c.waiting_polls_high + 2; ++i)
    expected.push_back(read_of(0x379, c.readings[next++]));
  expected.push_back(write_of(0x37A, 0x0E));
  for (int i = 0; i < c.waiting_polls_low + 2; ++i)
    expected.push_back(read_of(0x379, c.readings[next++]));
  EXPECT_EQ(virtual_camera::recorded(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PortAccessGet8,
    ::testing::Values(
        HandshakeCase{"plain", {0xA8, 0xA8, 0x50, 0x50}, 0, 0, 0xA5},
        HandshakeCase{"bits_3_to_0_never_reach_the_result", {0x0F, 0x0F, 0x07, 0x07}, 0, 0, 0x00},
        HandshakeCase{"no_bit_is_inverted", {0xF8, 0xF8, 0xF0, 0xF0}, 0, 0, 0xFF},
        HandshakeCase{
            "the_reading_that_ends_a_wait_is_not_used", {0x18, 0xA8, 0x40, 0x50}, 0, 0, 0xA5},
        HandshakeCase{"a_fresh_reading_whose_bit_3_has_fallen_still_counts",
                      {0x08, 0xA0, 0x00, 0x58},
                      0,
                      0,
                      0xA5},
        HandshakeCase{"the_waits_poll_until_bit_3_changes",
                      {0x00, 0x07, 0xF0, 0x3C, 0x3C, 0xCF, 0x08, 0x50, 0xC7},
                      3,
                      2,
                      0x3C},
        HandshakeCase{"a_long_wait_is_waited_out", long_wait_for_the_high_half(10000), 10000, 0,
                      0xA5}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(PortAccessTest, Get8WithTheCameraReadsItsStatusJustBelowTheGivenAddress) {
  plug_in(0x278);
  OUTP8(0x278, 0x5A);
  EXPECT_EQ(port_read_byte(), 0x5A) << "the camera echoes the byte on its data lines";
  std::vector<Access> expected = {write_of(0x278, 0x5A)};
  append_handshake(expected, 0x278, 0x5A);
  EXPECT_EQ(virtual_camera::recorded(), expected);
}

struct SilentCase {
  const char* name;
  int port;
  const char* message;
};

void PrintTo(const SilentCase& c, std::ostream* os) { *os << c.name; }

class PortAccessSilentCamera : public CameraLinkTest,
                               public ::testing::WithParamInterface<SilentCase> {};

// Each of these waits the whole bound of 2 seconds before it gives up.
TEST_P(PortAccessSilentCamera, EndsTheWaitWithTheMessageNamingThePort) {
  plug_in(GetParam().port);
  virtual_camera::set_recording(false);
  virtual_camera::set_fault(virtual_camera::Fault::Silent);
  try {
    port_read_byte();
    ADD_FAILURE() << "no error for a silent camera";
  } catch (const CameraLinkError& e) {
    EXPECT_EQ(std::string(e.what()), GetParam().message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bases, PortAccessSilentCamera,
    ::testing::Values(SilentCase{"0x378", 0x378, "camera not responding at 0x378"},
                      SilentCase{"0x278", 0x278, "camera not responding at 0x278"}),
    [](const auto& info) { return std::string(info.param.name); });

struct SlowHalvesCase {
  const char* what;
  int high_polls, low_polls;                       // unanswered readings of each half
  std::optional<std::chrono::microseconds> bound;  // from before the first byte
  const char* error;
  int bytes_read;
};

void PrintTo(const SlowHalvesCase& c, std::ostream* os) { *os << c.what; }

class PortAccessPassBound : public CameraLinkTest,
                            public ::testing::WithParamInterface<SlowHalvesCase> {};

constexpr int slow_halves_bytes = 1000;

// A camera that keeps each half waiting a poll or a few never reaches a
// wait's own bound, but the pass's bound is checked once in 64 such polls,
// counted across waits, and by every wait that goes on longer: once it has
// passed, or just when it ends, the check ends the wait as with a silent
// camera. The clock is the test's own and moves on by 1 us at each poll, so
// that the bound ends exactly where it was put.
TEST_P(PortAccessPassBound, EndsACameraThatMakesEveryHalfWait) {
  using std::chrono::microseconds;
  const SlowHalvesCase& c = GetParam();
  std::vector<std::uint8_t> slow_camera;
  for (int i = 0; i < slow_halves_bytes; ++i) {
    slow_camera.insert(slow_camera.end(), static_cast<std::size_t>(c.high_polls), 0x00);
    slow_camera.insert(slow_camera.end(), {0xA8, 0xA8});  // high half, bit 3 up
    slow_camera.insert(slow_camera.end(), static_cast<std::size_t>(c.low_polls), 0x08);
    slow_camera.insert(slow_camera.end(), {0x50, 0x50});  // low half, bit 3 down
  }
  const FakeClock clock({std::chrono::seconds(1000), microseconds(1), std::chrono::milliseconds(4),
                         std::chrono::milliseconds(2)});
  plug_in(0x378);
  virtual_camera::set_recording(false);
  virtual_camera::script_status(slow_camera);
  if (c.bound) port_bound_pass(*c.bound);
  int read = 0;
  std::string error;
  try {
    for (; read < slow_halves_bytes; ++read) ASSERT_EQ(port_read_byte(), 0xA5);
  } catch (const CameraLinkError& e) {
    error = e.what();
  }
  EXPECT_EQ(error, c.error);
  EXPECT_EQ(read, c.bytes_read);
}

const char* const silent = "camera not responding at 0x378";
const std::chrono::microseconds passed(0);

// Each byte takes its halves' polls and four more readings.
INSTANTIATE_TEST_SUITE_P(
    Cases, PortAccessPassBound,
    ::testing::Values(
        SlowHalvesCase{"one_poll_of_the_high_half_the_64th_in_byte_63", 1, 0, passed, silent, 63},
        SlowHalvesCase{"one_poll_of_each_half_the_64th_in_byte_31", 1, 1, passed, silent, 31},
        SlowHalvesCase{"three_polls_the_64th_in_byte_10", 3, 3, passed, silent, 10},
        SlowHalvesCase{"four_polls_checked_before_the_fifth", 4, 4, passed, silent, 0},
        SlowHalvesCase{"five_polls", 5, 5, passed, silent, 0},
        // the 64th unanswered poll ends at 63 x 5 + 1 us, the 128th at 127 x 5 + 1
        SlowHalvesCase{"a_bound_that_ends_at_the_64th_poll", 1, 0, std::chrono::microseconds(316),
                       silent, 63},
        SlowHalvesCase{"a_bound_between_the_64th_and_the_128th", 1, 0,
                       std::chrono::microseconds(500), silent, 127},
        SlowHalvesCase{"one_poll_no_bound", 1, 1, std::nullopt, "", slow_halves_bytes},
        SlowHalvesCase{"five_polls_no_bound", 5, 5, std::nullopt, "", slow_halves_bytes}),
    [](const auto& info) { return std::string(info.param.what); });

struct RealWaitCase {
  const char* name;
  std::chrono::milliseconds poll_sleep;
  std::uint64_t delay_ms;
  const char* error;
};

void PrintTo(const RealWaitCase& c, std::ostream* os) { *os << c.name; }

class PortAccessHandshakeWait : public CameraLinkTest,
                                public ::testing::WithParamInterface<RealWaitCase> {};

// The wait for each half lasts 2 seconds, however long a poll takes: a
// camera that shows each half 1.5 s after it was asked for is waited for,
// one that takes 2.5 s is not, and the wait that gives up has lasted its
// 2 s. A poll that sleeps 1 ms stands for a port reached through a traced
// or loaded kernel.
TEST_P(PortAccessHandshakeWait, LastsTwoSeconds) {
  const RealWaitCase& c = GetParam();
  virtual_camera::set_recording(false);
  virtual_camera::set_fault(virtual_camera::Fault::Slow, c.delay_ms);
  port_write_data(0x5A);
  const SlowPolls slow(c.poll_sleep);
  const auto start = std::chrono::steady_clock::now();
  std::string error;
  try {
    EXPECT_EQ(port_read_byte(), 0x5A);  // each half waited for
  } catch (const CameraLinkError& e) {
    error = e.what();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  }
  EXPECT_EQ(error, c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Cameras, PortAccessHandshakeWait,
    ::testing::Values(
        RealWaitCase{"halves_after_1500_ms", std::chrono::milliseconds(0), 1500, ""},
        RealWaitCase{"halves_after_2500_ms", std::chrono::milliseconds(0), 2500,
                     "camera not responding at 0x378"},
        RealWaitCase{"halves_after_1500_ms_polls_of_1_ms", std::chrono::milliseconds(1), 1500, ""},
        RealWaitCase{"halves_after_2500_ms_polls_of_1_ms", std::chrono::milliseconds(1), 2500,
                     "camera not responding at 0x378"}),
    [](const auto& info) { return std::string(info.param.name); });

struct PollBoundCase {
  const char* what;
  Nanoseconds poll_cost, tick, coarse_lag;
  bool coarse_readable;
  Nanoseconds pass_bound;  // zero for none
  int polls;               // status readings of the wait that gives up
  int precise_readings;    // at most
};

void PrintTo(const PollBoundCase& c, std::ostream* os) { *os << c.what; }

class PortAccessHandshakeWaitOnTheTestsClock
    : public CameraLinkTest,
      public ::testing::WithParamInterface<std::tuple<PollBoundCase, bool>> {};

// The same bound to the poll, on a clock of the test's own that moves on by
// a poll's cost at each poll. A wait not answered by its fourth poll gives
// up after the first poll that ends 2 s or more after that fourth one: a
// camera that answers at that poll is waited for, one that does not is
// left. The precise clock is read where the bound starts and, while the
// coarse clock can be read, only in the bound's last 50 ms.
TEST_P(PortAccessHandshakeWaitOnTheTestsClock, EndsAtThePollThatReachesItsBound) {
  const auto& [c, answered_in_time] = GetParam();
  const Nanoseconds start =
      std::chrono::seconds(1000) + std::chrono::microseconds(1500);  // off a tick
  const FakeClock clock({start, c.poll_cost, c.tick, c.coarse_lag, c.coarse_readable});
  plug_in(0x378);
  virtual_camera::set_recording(false);
  if (c.pass_bound != Nanoseconds{}) port_bound_pass(c.pass_bound);
  const int unanswered = answered_in_time ? c.polls - 1 : c.polls;
  virtual_camera::script_status(long_wait_for_the_high_half(unanswered));
  const int precise_before = clock.precise_readings();
  std::string error;
  try {
    EXPECT_EQ(port_read_byte(), 0xA5);
  } catch (const CameraLinkError& e) {
    error = e.what();
  }
  const int precise = clock.precise_readings() - precise_before;
  if (answered_in_time) {
    EXPECT_EQ(error, "") << "answered at the last poll";
    EXPECT_EQ(clock.polls(), c.polls + 3);  // and the low half's two
  } else {
    EXPECT_EQ(error, "camera not responding at 0x378");
    EXPECT_EQ(clock.polls(), c.polls);
    EXPECT_EQ(clock.now() - start, c.polls * c.poll_cost);
    EXPECT_GE(precise, 2) << "where the bound starts and where it ends";
  }
  EXPECT_LE(precise, c.precise_readings);
}

constexpr std::chrono::milliseconds ms1(1), ms2(2), ms4(4), ms10(10);

INSTANTIATE_TEST_SUITE_P(
    Clocks, PortAccessHandshakeWaitOnTheTestsClock,
    ::testing::Combine(
        ::testing::Values(
            // 4 ms for the first four polls and 2 s for the rest: 4 + 2000
            // polls; the coarse clock 2-6 ms behind, as measured on a machine
            // with 4 ms ticks
            PollBoundCase{"polls_of_1_ms_ticks_of_4_ms", ms1, ms4, ms2, true, {}, 2004, 52},
            PollBoundCase{
                "polls_of_3_ms", std::chrono::milliseconds(3), ms4, ms2, true, {}, 671, 18},
            PollBoundCase{"ticks_of_10_ms_10_to_20_ms_behind", ms1, ms10, ms10, true, {}, 2004, 52},
            PollBoundCase{
                "polls_of_10_us", std::chrono::microseconds(10), ms4, ms2, true, {}, 200004, 5002},
            PollBoundCase{"polls_of_700_ms_the_bound_after_the_first_four",
                          std::chrono::milliseconds(700),
                          ms4,
                          ms2,
                          true,
                          {},
                          7,
                          2},
            PollBoundCase{
                "no_coarse_clock_every_check_precise", ms1, ms4, ms2, false, {}, 2004, 2002},
            // the pass's bound, 1 s from before the first poll, comes first
            PollBoundCase{"a_pass_bound_of_1_s", ms1, ms4, ms2, true,
                          std::chrono::milliseconds(1000), 1000, 52}),
        ::testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).what) +
             (std::get<1>(info.param) ? "_answered_at_the_last_poll" : "_left");
    });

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
