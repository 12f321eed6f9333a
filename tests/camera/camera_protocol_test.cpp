// The camera's command protocol and frame transfer, checked on the virtual
// camera's record: which registers, which values, in which order.

#include "camera/camera_protocol.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "camera/camera_error.h"
#include "support/camera_fixture.h"
#include "support/program_texts.h"

namespace stillo::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using CameraProtocolTest = CameraLinkTest;

// The record is compared whole, so a read, a pause or a fifth write fails the test as surely as a
// wrong value does.
TEST_F(CameraProtocolTest, ResetIsFourWritesAndNothingElse) {
  camera_reset();
  const std::vector<Access> expected = {write_of(0x37A, 0x20), write_of(0x378, 0x75),
                                        write_of(0x37A, 0x0B), write_of(0x37A, 0x0E)};
  EXPECT_EQ(virtual_camera::recorded(), expected);
}

// The byte goes out on the data lines first, then its echo comes back in two halves. Status bits 7
// to 4 carry a half, bit 3 tells which half is ready and bits 2 to 0 read as ones: the reply 0x07
// gives 0x0F for its high half (0, bit 3 set) and 0x77 for its low half (7, bit 3 clear).
TEST_F(CameraProtocolTest, CommandWritesThreeTimesWithThePauseBeforeTheThird) {
  const int status = camera_command(7);
  const std::vector<Access> expected = {
      write_of(0x378, 7),    write_of(0x378, 7),   pause_of(4),          write_of(0x378, 7),
      write_of(0x37A, 0x06), read_of(0x379, 0x0F), read_of(0x379, 0x0F),  // reply 0x07, high half
      write_of(0x37A, 0x0E), read_of(0x379, 0x77), read_of(0x379, 0x77),  // low half
      read_of(0x379, 0x77)};                                              // the result
  EXPECT_EQ(virtual_camera::recorded(), expected);
  // The result is the last raw status reading, not the reply put back together.
  EXPECT_EQ(status, 0x77);
  EXPECT_EQ(virtual_camera::received_commands(), Bytes{7});
}

struct SettingCommand {
  const char* name;
  void (*send)(int);
  // An int, as the setters take, so that values outside 0 to 255 can be tried.
  int value;
  int bpp;
  Bytes sent;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SettingCommand; without it a failure would print the struct's raw bytes.
void PrintTo(const SettingCommand& c, std::ostream* os) { *os << c.name; }

class CameraProtocolSetting : public CameraLinkTest,
                              public ::testing::WithParamInterface<SettingCommand> {};

// The code and the parameter each take a complete exchange, so one setting is two exchanges on the
// port.
TEST_P(CameraProtocolSetting, SendsItsCodeThenTheParameterLowByte) {
  const SettingCommand& c = GetParam();
  // Must precede the send: the column count is derived from the depth in force at that moment, 320
  // pixels giving 160 at 4 bits and 80 at 6.
  settings().bpp = c.bpp;
  c.send(c.value);
  EXPECT_EQ(virtual_camera::received_commands(), c.sent);
  std::vector<Access> expected;
  for (std::uint8_t byte : c.sent) append_exchange(expected, 0x378, byte);
  EXPECT_EQ(virtual_camera::recorded(), expected);
}

// The parameter is cut to its low byte, not clamped: 300 is 256 + 44 and goes out as 44, -2 as 254
// and 511 as 255. A depth of 5 divides the width by four, as 6 does.
INSTANTIATE_TEST_SUITE_P(
    Settings, CameraProtocolSetting,
    ::testing::Values(
        SettingCommand{"brightness", camera_set_brightness, 200, 6, {11, 200}},
        SettingCommand{"brightness_300", camera_set_brightness, 300, 6, {11, 44}},
        SettingCommand{"brightness_minus_2", camera_set_brightness, -2, 6, {11, 254}},
        SettingCommand{"lines", camera_set_lines, 240, 6, {17, 240}},
        SettingCommand{"columns_at_4_bpp", camera_set_columns, 320, 4, {19, 160}},
        SettingCommand{"columns_at_6_bpp", camera_set_columns, 320, 6, {19, 80}},
        SettingCommand{"columns_80_at_6_bpp", camera_set_columns, 80, 6, {19, 20}},
        SettingCommand{"columns_160_at_4_bpp", camera_set_columns, 160, 4, {19, 80}},
        SettingCommand{"columns_at_any_other_bpp", camera_set_columns, 320, 5, {19, 80}},
        SettingCommand{"contrast", camera_set_contrast, 54, 6, {25, 54}},
        SettingCommand{"contrast_minus_1", camera_set_contrast, -1, 6, {25, 255}},
        SettingCommand{"white_balance", camera_set_white_balance, 210, 6, {31, 210}},
        SettingCommand{"white_balance_511", camera_set_white_balance, 511, 6, {31, 255}}),
    [](const auto& info) { return std::string(info.param.name); });

// The transfer mode and the byte count are written out per mode rather than computed, so they
// check the program independently.
struct PassMode {
  Mode mode;
  int transfer_mode;
  std::size_t frame_bytes;
};

void PrintTo(const PassMode& m, std::ostream* os) { PrintTo(m.mode, os); }

class CameraProtocolPass : public CameraLinkTest, public ::testing::WithParamInterface<PassMode> {};

// The 26 bytes are 13 pairs of code and parameter. Brightness goes out as 44, 1, 1, 44, and lines
// and columns go out twice; the pair of 7 and the mode must come last, as the camera answers it
// with the frame.
TEST_P(CameraProtocolPass, SendsTheWholeSequenceThenReadsExactlyTheFrame) {
  const Mode& m = GetParam().mode;
  settings().width = m.width;
  settings().height = m.height;
  settings().bpp = m.bpp;
  settings().transfer_mode = GetParam().transfer_mode;
  settings().brightness = 300;  // reaches the camera as 44
  // A column is two pixels at 4 bits or four at 6, which also keeps the widest line within a byte:
  // 320 pixels make 160 or 80.
  const auto columns = static_cast<std::uint8_t>(m.bpp == 4 ? m.width / 2 : m.width / 4);
  const auto lines = static_cast<std::uint8_t>(m.height);
  const auto mode = static_cast<std::uint8_t>(GetParam().transfer_mode);
  const Bytes commands = {11,    44, 11,      1,  11, 1,  11, 44, 17, lines, 19,  columns, 17,
                          lines, 19, columns, 13, 1,  15, 7,  25, 54, 31,    210, 7,       mode};
  ASSERT_EQ(commands.size(), 26u);

  const PassFrames frames = run_pass();
  EXPECT_EQ(virtual_camera::received_commands(), commands);
  // Fatal on a mismatch, since the expected record below is built from these bytes.
  ASSERT_EQ(frames.raw.size(), GetParam().frame_bytes);

  // Reset, 26 exchanges, then one handshake per frame byte and nothing more.
  std::vector<Access> expected = {write_of(0x37A, 0x20), write_of(0x378, 0x75),
                                  write_of(0x37A, 0x0B), write_of(0x37A, 0x0E)};
  for (std::uint8_t byte : commands) append_exchange(expected, 0x378, byte);
  // Built from the bytes the program returned, so a match shows that each one is what the status
  // lines carried, without fixing what the picture holds.
  for (std::uint8_t byte : frames.raw) append_handshake(expected, 0x378, byte);
  EXPECT_EQ(virtual_camera::recorded(), expected);

  // The camera agrees that the frame is over: the next byte is a command.
  camera_command(11);
  // Had the camera still been sending, this byte would not have been taken as a 27th command.
  EXPECT_EQ(virtual_camera::received_commands().size(), commands.size() + 1);
}

// Frame bytes are pixels times depth over 8: 320 x 240 x 6 / 8 = 57600. In the mode, bit 1 selects
// 6 bits and bits 3-2 the scale, so 80 x 60 at 6 bits is 8 + 2 = 10.
INSTANTIATE_TEST_SUITE_P(
    EveryMode, CameraProtocolPass,
    ::testing::Values(PassMode{{320, 240, 4}, 0, 38400}, PassMode{{320, 240, 6}, 2, 57600},
                      PassMode{{160, 120, 4}, 4, 9600}, PassMode{{160, 120, 6}, 6, 14400},
                      PassMode{{80, 60, 4}, 8, 2400}, PassMode{{80, 60, 6}, 10, 3600}),
    [](const auto& info) { return mode_name(info.param.mode); });

// Five bytes are read of the 3600 this mode has: the count passed in decides where the read ends,
// not the frame's size.
TEST_F(CameraProtocolTest, ReadFrameMakesOneHandshakePerByte) {
  camera_command(7);
  camera_command(10);  // 80 x 60 at 6 bpp
  // Drops the two commands' exchanges, so that the record holds the frame's handshakes alone.
  virtual_camera::clear_record();
  const RawFrame head = camera_read_frame(5);
  ASSERT_EQ(head.size(), 5u);
  std::vector<Access> expected;
  for (std::uint8_t byte : head) append_handshake(expected, 0x378, byte);
  EXPECT_EQ(virtual_camera::recorded(), expected);
  EXPECT_TRUE(camera_read_frame(0).empty());
  EXPECT_EQ(virtual_camera::recorded().size(), expected.size())
      << "an empty frame touches no register";
}

struct PassBound {
  const char* name;
  int commands, frame_bytes;
  long long microseconds;
};

void PrintTo(const PassBound& c, std::ostream* os) { *os << c.name; }

class CameraProtocolPassBound : public ::testing::TestWithParam<PassBound> {};

// Time for the slowest working camera, a command's pause and 100 us a byte,
// and 2 s for a slow start or a busy machine.
TEST_P(CameraProtocolPassBound, AllowsTheSlowestWorkingCameraAndAMargin) {
  // The bound is 2,000,000 + 4,100 per command + 100 per frame byte, in microseconds. For 26
  // commands and 2400 bytes that is 2,000,000 + 106,600 + 240,000 = 2,346,600.
  EXPECT_EQ(camera_pass_bound(GetParam().commands, GetParam().frame_bytes).count(),
            GetParam().microseconds);
}

INSTANTIATE_TEST_SUITE_P(Passes, CameraProtocolPassBound,
                         ::testing::Values(PassBound{"the_margin_alone", 0, 0, 2'000'000},
                                           PassBound{"one_exchange_its_pause_and_reply", 1, 0,
                                                     2'004'100},
                                           PassBound{"one_frame_byte", 0, 1, 2'000'100},
                                           PassBound{"80x60at4bpp", 26, 2400, 2'346'600},
                                           PassBound{"320x240at6bpp", 26, 57600, 7'866'600}),
                         [](const auto& info) { return std::string(info.param.name); });

// The program must not act on a command's echo: a wrong one neither stops the pass nor makes it
// send anything again.
TEST_F(CameraProtocolTest, WrongRepliesChangeNothingOfThePass) {
  auto small_frames = [this](virtual_camera::Fault fault) {
    // Plugging in comes before the fault is set, so both passes start alike and differ in the
    // fault alone.
    plug_in(0x378);
    settings().width = 80;
    settings().height = 60;
    settings().transfer_mode = 10;
    virtual_camera::set_fault(fault);
    return run_pass();
  };
  const PassFrames good = small_frames(virtual_camera::Fault::None);
  // A copy, because the second pass fills the camera's command list anew.
  const Bytes good_commands = virtual_camera::received_commands();
  const PassFrames wrong = small_frames(virtual_camera::Fault::WrongReply);
  EXPECT_EQ(virtual_camera::received_commands(), good_commands);
  EXPECT_EQ(wrong.raw, good.raw);
  // 11 comes back as 0xF4, whose low half stays on the status lines.
  EXPECT_EQ(camera_command(11), 0x47);
}

// The fault is set after both commands, so the 100 answers are all frame bytes and the wait for
// the next one is what fails.
TEST_F(CameraProtocolTest, CameraThatStopsMidFrameEndsTheReadWithTheMessage) {
  camera_command(7);
  camera_command(10);
  // The failing wait keeps polling the status register until it gives up; with recording on, those
  // readings would pile up in the record.
  virtual_camera::set_recording(false);
  virtual_camera::set_fault(virtual_camera::Fault::StopsAfterBytes, 100);
  try {
    camera_read_frame(3600);
    // Reached when the read returns normally; without it such a run would pass unnoticed.
    ADD_FAILURE() << "no error for a camera that stopped";
  } catch (const CameraLinkError& e) {
    // Made a string so that the texts are compared, not two pointers.
    EXPECT_EQ(std::string(e.what()), "camera not responding at 0x378");
  }
}

}  // namespace
}  // namespace stillo::test
