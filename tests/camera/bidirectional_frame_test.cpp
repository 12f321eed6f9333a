// The bidirectional frame: the probe in the reset, the columns in 24-bit
// transfers, the turnaround, the two 12-bit halves of each transfer and the
// end, checked on the virtual camera's record of every access.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "camera/camera_error.h"
#include "camera/camera_protocol.h"
#include "camera/pixel_unpack.h"
#include "camera/poll_time.h"
#include "camera/port_access.h"
#include "support/camera_fixture.h"
#include "support/program_texts.h"

namespace stillo::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

class BidirectionalFrame : public CameraLinkTest {
 protected:
  void SetUp() override {
    CameraLinkTest::SetUp();
    settings().bidirectional = true;
  }
};

// The reset with its probe, as a port that turned its data lines around
// and a camera that drives none of them yet (they float high) give it.
std::vector<Access> probing_reset(std::uint16_t base, std::uint8_t data_read) {
  const auto control = static_cast<std::uint16_t>(base + 2);
  return {write_of(control, 0x20), write_of(base, 0x75), read_of(base, data_read),
          write_of(control, 0x0B), write_of(control, 0x0E)};
}

// One half as the virtual camera at 0x378 answers it: the reading that
// ends the wait for data bit 0, then one status reading.
void append_half(std::vector<Access>& accesses, std::uint8_t control, bool ready, std::uint8_t lo,
                 std::uint8_t hi) {
  accesses.insert(accesses.end(),
                  {write_of(0x37A, control),
                   read_of(0x378, static_cast<std::uint8_t>(lo << 1 | (ready ? 1 : 0))),
                   read_of(0x379, static_cast<std::uint8_t>(hi << 3 | unused_bits))});
}

// A bidirectional frame of `halves` (lo, hi, lo, hi, ...) from the frame
// request on: the turnaround, the halves, the end.
std::vector<Access> frame_exchange(const RawFrame& halves) {
  std::vector<Access> accesses = {write_of(0x37A, 0x2E), write_of(0x37A, 0x26),
                                  read_of(0x379, 0x08 | unused_bits), write_of(0x37A, 0x2E),
                                  read_of(0x379, unused_bits)};
  for (std::size_t i = 0; i + 3 < halves.size(); i += 4) {
    append_half(accesses, 0x26, true, halves[i], halves[i + 1]);
    append_half(accesses, 0x2E, false, halves[i + 2], halves[i + 3]);
  }
  accesses.insert(accesses.end(), {write_of(0x37A, 0x02), write_of(0x37A, 0x06), pause_of(1),
                                   write_of(0x37A, 0x0E)});
  return accesses;
}

struct ProbeCase {
  const char* name;
  int port;
  virtual_camera::Fault fault;
  std::uint8_t data_read;  // what the probe reads
  std::string error;       // "" when the reset goes on
};

class BidirectionalFrameResetProbe : public BidirectionalFrame,
                                     public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(BidirectionalFrameResetProbe,
       ReadsTheDataLinesTurnedAroundAndRefusesAPortThatReadsBackItsLatch) {
  const ProbeCase& c = GetParam();
  plug_in(c.port);
  settings().bidirectional = true;
  virtual_camera::set_fault(c.fault);
  std::string error;
  try {
    camera_reset();
  } catch (const CameraLinkError& e) {
    error = e.what();
  }
  EXPECT_EQ(error, c.error);
  std::vector<Access> expected = probing_reset(static_cast<std::uint16_t>(c.port), c.data_read);
  if (!c.error.empty()) expected.resize(3);  // nothing after the probe
  EXPECT_EQ(virtual_camera::recorded(), expected);
}

const std::string refusal_text =
    " cannot turn its data lines around for --bidirectional: set it to bidirectional or PS/2 mode "
    "in the firmware setup";

INSTANTIATE_TEST_SUITE_P(
    Ports, BidirectionalFrameResetProbe,
    ::testing::Values(ProbeCase{"turned_around", 0x378, virtual_camera::Fault::None, 0xFF, ""},
                      ProbeCase{"reads_back_the_latch", 0x378, virtual_camera::Fault::NoTurnaround,
                                0x75, "parallel port 0x378" + refusal_text},
                      ProbeCase{"reads_back_the_latch_at_0x278", 0x278,
                                virtual_camera::Fault::NoTurnaround, 0x75,
                                "parallel port 0x278" + refusal_text}),
    [](const auto& info) { return std::string(info.param.name); });

// Without the option the reset reads nothing, whatever the port.
TEST_F(BidirectionalFrame, UnidirectionalResetNeverProbes) {
  settings().bidirectional = false;
  virtual_camera::set_fault(virtual_camera::Fault::NoTurnaround);
  camera_reset();
  std::vector<Access> expected = probing_reset(0x378, 0);
  expected.erase(expected.begin() + 2);
  EXPECT_EQ(virtual_camera::recorded(), expected);
}

struct ColumnsCase {
  Mode mode;
  int columns;
};

class BidirectionalFrameColumns : public BidirectionalFrame,
                                  public ::testing::WithParamInterface<ColumnsCase> {};

TEST_P(BidirectionalFrameColumns, CountTheLinesTransfersOf24Bits) {
  const ColumnsCase& c = GetParam();
  settings().bpp = c.mode.bpp;
  camera_set_columns(c.mode.width);
  EXPECT_EQ(virtual_camera::received_commands(), (Bytes{19, static_cast<std::uint8_t>(c.columns)}));
}

INSTANTIATE_TEST_SUITE_P(
    EveryMode, BidirectionalFrameColumns,
    ::testing::Values(ColumnsCase{{320, 240, 6}, 80}, ColumnsCase{{320, 240, 4}, 54},
                      ColumnsCase{{160, 120, 6}, 40}, ColumnsCase{{160, 120, 4}, 27},
                      ColumnsCase{{80, 60, 6}, 20}, ColumnsCase{{80, 60, 4}, 14}),
    [](const auto& info) { return mode_name(info.param.mode); });

struct PassCase {
  Mode mode;
  int columns;
  int half_handshakes;  // control writes of the frame's halves
  int unidirectional_half_handshakes;
};

class BidirectionalFramePass : public BidirectionalFrame,
                               public ::testing::WithParamInterface<PassCase> {};

// The whole pass: the probing reset, the 26 exchanges with the columns in
// transfers and the mode plus 1, then the frame, whose grey levels are the
// unidirectional frame's, in a third of the half handshakes at 6 bits.
TEST_P(BidirectionalFramePass, SendsTheWholeSequenceReadsTheFrameAndGivesTheSamePicture) {
  const PassCase& c = GetParam();
  settings().bidirectional = false;
  choose_mode(c.mode.width, c.mode.height, c.mode.bpp);
  virtual_camera::set_recording(false);
  const PassFrames unidirectional = run_pass();

  plug_in(0x378);
  choose_mode(c.mode.width, c.mode.height, c.mode.bpp);
  settings().bidirectional = true;
  const PassFrames frames = run_pass();

  const auto columns = static_cast<std::uint8_t>(c.columns);
  const auto lines = static_cast<std::uint8_t>(c.mode.height);
  const auto mode = static_cast<std::uint8_t>(settings().transfer_mode + 1);
  const Bytes commands = {11,    200, 11,      1,  11, 1,  11, 200, 17, lines, 19,  columns, 17,
                          lines, 19,  columns, 13, 1,  15, 7,  25,  54, 31,    210, 7,       mode};
  EXPECT_EQ(virtual_camera::received_commands(), commands);
  ASSERT_EQ(frames.raw.size(), 2u * static_cast<std::size_t>(c.half_handshakes));

  std::vector<Access> expected = probing_reset(0x378, 0xFF);
  for (std::uint8_t byte : commands) append_exchange(expected, 0x378, byte);
  const std::vector<Access> frame = frame_exchange(frames.raw);
  expected.insert(expected.end(), frame.begin(), frame.end());
  EXPECT_TRUE(virtual_camera::recorded() == expected) << "the port exchange differs";

  EXPECT_EQ(frames.grey, unidirectional.grey);
  EXPECT_EQ(frames.delta, unidirectional.delta);
  EXPECT_EQ(2 * unidirectional.raw.size(),
            static_cast<std::size_t>(c.unidirectional_half_handshakes));

  // The camera agrees that the frame is over: the next byte is a command.
  camera_command(11);
  EXPECT_EQ(virtual_camera::received_commands().size(), commands.size() + 1);
}

INSTANTIATE_TEST_SUITE_P(EveryMode, BidirectionalFramePass,
                         ::testing::Values(PassCase{{320, 240, 6}, 80, 38400, 115200},
                                           PassCase{{320, 240, 4}, 54, 25920, 76800},
                                           PassCase{{160, 120, 6}, 40, 9600, 28800},
                                           PassCase{{160, 120, 4}, 27, 6480, 19200},
                                           PassCase{{80, 60, 6}, 20, 2400, 7200},
                                           PassCase{{80, 60, 4}, 14, 1680, 4800}),
                         [](const auto& info) { return mode_name(info.param.mode); });

struct HalfCase {
  const char* name;
  int control;
  bool ready;
  Bytes data_readings;  // the wait's, the last one ending it
  std::uint8_t status_reading;
  TransferHalf half;
};

class BidirectionalFrameTransferHalves : public BidirectionalFrame,
                                         public ::testing::WithParamInterface<HalfCase> {};

TEST_P(BidirectionalFrameTransferHalves,
       TakeSevenBitsFromTheReadingThatEndsTheWaitAndFiveFromTheStatus) {
  const HalfCase& c = GetParam();
  virtual_camera::script_data(c.data_readings);
  virtual_camera::script_status({c.status_reading});
  EXPECT_EQ(port_read_half(c.control, c.ready), c.half);
  EXPECT_EQ(virtual_camera::scripted_data_left(), 0u);
  EXPECT_EQ(virtual_camera::scripted_status_left(), 0u);
  std::vector<Access> expected = {write_of(0x37A, static_cast<std::uint8_t>(c.control))};
  for (std::uint8_t reading : c.data_readings) expected.push_back(read_of(0x378, reading));
  expected.push_back(read_of(0x379, c.status_reading));
  EXPECT_EQ(virtual_camera::recorded(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Readings, BidirectionalFrameTransferHalves,
    ::testing::Values(
        HalfCase{"first_half", 0x26, true, {0xA5}, 0xA8, {0x52, 0x15}},
        HalfCase{"second_half", 0x2E, false, {0xA4}, 0x50, {0x52, 0x0A}},
        HalfCase{"every_bit_set", 0x26, true, {0xFF}, 0xFF, {0x7F, 0x1F}},
        HalfCase{"status_bits_2_to_0_never_reach_hi", 0x26, true, {0x01}, 0x07, {0x00, 0x00}},
        HalfCase{"the_wait_polls_until_bit_0_is_set",
                 0x26,
                 true,
                 {0xFE, 0x00, 0x81},
                 0x18,
                 {0x40, 0x03}},
        HalfCase{"the_wait_polls_until_bit_0_is_clear",
                 0x2E,
                 false,
                 {0x01, 0xFF, 0x7E},
                 0xF0,
                 {0x3F, 0x1E}}),
    [](const auto& info) { return std::string(info.param.name); });

struct UnpackCase {
  const char* name;
  int width, height, bpp;
  RawFrame halves;
  GreyFrame grey;  // the spare byte included
};

class BidirectionalFrameUnpack : public ::testing::TestWithParam<UnpackCase> {};

TEST_P(BidirectionalFrameUnpack, SplitsEachHalfIntoItsSamplesAndDropsThosePastTheLine) {
  const UnpackCase& c = GetParam();
  EXPECT_EQ(unpack_bidirectional_frame(c.halves, c.width, c.height, c.bpp), c.grey);
}

// 6 bits: lo & 0x3F, then lo's bit 6 below hi; 4 bits: lo & 0x0F, lo's bits
// 6-4 below hi's bit 0, then hi's bits 4-1. Grey levels as unidirectional:
// 255 - 4v at 6 bits, 255 - 16n at 4 bits with 0 black.
INSTANTIATE_TEST_SUITE_P(
    Samples, BidirectionalFrameUnpack,
    ::testing::Values(
        // samples 1, 5 | 63, 62
        UnpackCase{"six_bits_two_a_half", 4, 1, 6, {0x41, 0x02, 0x3F, 0x1F}, {251, 235, 3, 7, 0}},
        // samples 10, 13, 10 | 1, 0, 15 (the last two past the width of 4),
        // then the second line afresh: 3, 0, 0 | 2, 15, 0
        UnpackCase{"four_bits_three_a_half",
                   4,
                   2,
                   4,
                   {0x5A, 0x15, 0x01, 0x1E, 0x03, 0x00, 0x72, 0x01},
                   {95, 47, 95, 239, 207, 0, 0, 223, 0}},
        UnpackCase{
            "a_short_frame_leaves_the_rest_black", 4, 1, 6, {0x41, 0x02}, {251, 235, 0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

struct BoundCase {
  const char* name;
  std::uint64_t replies;   // the camera's answers before it stops: the turnaround's, then halves'
  Nanoseconds pass_bound;  // zero for none
  int polls;               // port readings until the run ends
};

class BidirectionalFrameBound : public BidirectionalFrame,
                                public ::testing::WithParamInterface<BoundCase> {};

// The waits of a bidirectional frame are bounded as a byte's: with polls of
// 1 ms on a clock of the test's own, a wait not answered by its fourth poll
// gives up after 2 s more, or at the pass's bound. The waits before it took
// one reading each, and each half one status reading more.
TEST_P(BidirectionalFrameBound, EachWaitGivesUpAsAHandshakeDoes) {
  const BoundCase& c = GetParam();
  const Nanoseconds start = std::chrono::seconds(1000) + std::chrono::microseconds(1500);
  const FakeClock clock({start, std::chrono::milliseconds(1), std::chrono::milliseconds(4),
                         std::chrono::milliseconds(2)});
  virtual_camera::set_recording(false);
  if (c.pass_bound != Nanoseconds{}) port_bound_pass(c.pass_bound);
  camera_command(7);
  camera_command(11);  // 80 x 60 at 6 bits, bidirectional
  virtual_camera::set_fault(virtual_camera::Fault::StopsAfterBytes, c.replies);
  const int polls_before = clock.polls();
  std::string error;
  try {
    camera_read_bidirectional_frame(20 * 60);
  } catch (const CameraLinkError& e) {
    error = e.what();
  }
  EXPECT_EQ(error, "camera not responding at 0x378");
  EXPECT_EQ(clock.polls() - polls_before, c.polls);
}

INSTANTIATE_TEST_SUITE_P(
    Waits, BidirectionalFrameBound,
    ::testing::Values(BoundCase{"turnaround", 0, {}, 2004},
                      BoundCase{"first_half", 1, {}, 2 + 2004},
                      BoundCase{"second_half", 2, {}, 2 + 2 + 2004},
                      BoundCase{"a_later_transfer", 5, {}, 2 + 4 * 2 + 2004},
                      // the bound began before the two commands, of 5 readings each
                      BoundCase{"first_half_within_a_pass_bound_of_1s", 1,
                                std::chrono::milliseconds(1000), 1000 - 2 * 5}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace stillo::test
