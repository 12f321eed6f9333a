// The camera's own white balance: its request, the loop of queries and
// reply reads, its bound, and its value in every pass of a run.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "camera/camera_error.h"
#include "camera/camera_protocol.h"
#include "support/camera_fixture.h"

namespace stillo::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using WhiteBalanceCalibration = CameraLinkTest;

// The virtual camera answers five queries as busy, then with the white
// balance it finds in its scene.
constexpr int busy_answers = 5;
constexpr std::uint8_t scene_white_balance = 176;

// The request (27, 0), then for each answer a query (33) and one reply read
// alone: the same two halves as a command's echo, no data written before it.
std::vector<Access> calibration_exchange(const Bytes& answers) {
  std::vector<Access> accesses;
  append_exchange(accesses, 0x378, 27);
  append_exchange(accesses, 0x378, 0);
  for (std::uint8_t answer : answers) {
    append_exchange(accesses, 0x378, 33);
    append_handshake(accesses, 0x378, answer);
  }
  return accesses;
}

TEST_F(WhiteBalanceCalibration, QueriesUntilTheFirstAnswerThatIsNotBusy) {
  EXPECT_EQ(camera_calibrate_white_balance(), scene_white_balance);
  Bytes answers(busy_answers, 0xFF);
  answers.push_back(scene_white_balance);
  EXPECT_EQ(virtual_camera::recorded(), calibration_exchange(answers));
  const Bytes commands = {27, 0, 33, 33, 33, 33, 33, 33};  // a query for each answer
  EXPECT_EQ(virtual_camera::received_commands(), commands) << "the replies take no byte";
}

// Each query waits out a command's pause: 500 of them are about 2 s.
TEST_F(WhiteBalanceCalibration, CameraThatNeverFinishesEndsTheRunAfterTheLastQuery) {
  virtual_camera::set_fault(virtual_camera::Fault::EndlessCalibration);
  std::string error;
  try {
    camera_calibrate_white_balance();
  } catch (const CameraLinkError& e) {
    error = e.what();
  }
  EXPECT_EQ(error, "camera did not find its white balance at 0x378");
  EXPECT_EQ(virtual_camera::recorded(), calibration_exchange(Bytes(500, 0xFF)));
}

// The first pass asks after its reset and before its settings, prints the
// value once, and every pass sends it as the white balance; -w is replaced.
TEST_F(WhiteBalanceCalibration, FirstPassAsksAndEveryPassSendsTheValue) {
  choose_mode(80, 60, 4);
  settings().white_balance = 5;
  settings().calibrate = true;
  ::testing::internal::CaptureStdout();
  const PassFrames first = capture_pass(settings());
  const std::string first_out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(first_out,
            "White balance = 176 (-w 176)\nDelta = " + std::to_string(first.delta) + "\r\n");
  EXPECT_EQ(settings().white_balance, scene_white_balance);
  EXPECT_FALSE(settings().calibrate);

  std::vector<Access> reset = {write_of(0x37A, 0x20), write_of(0x378, 0x75), write_of(0x37A, 0x0B),
                               write_of(0x37A, 0x0E)};
  const std::vector<Access>& record = virtual_camera::recorded();
  ASSERT_GT(record.size(), reset.size());
  EXPECT_EQ(std::vector<Access>(record.begin(), record.begin() + 4), reset);
  Bytes answers(busy_answers, 0xFF);
  answers.push_back(scene_white_balance);
  const std::vector<Access> calibration = calibration_exchange(answers);
  EXPECT_EQ(std::vector<Access>(record.begin() + 4, record.begin() + 4 + calibration.size()),
            calibration);
  EXPECT_EQ(record[4 + calibration.size()], write_of(0x378, 11)) << "then the settings";

  const std::size_t first_commands = virtual_camera::received_commands().size();
  const PassFrames second = run_pass();
  const Bytes& commands = virtual_camera::received_commands();
  const Bytes second_commands(commands.begin() + static_cast<std::ptrdiff_t>(first_commands),
                              commands.end());
  const Bytes expected = {11, 200, 11, 1,  11, 1,  11, 200, 17, 60, 19,  40, 17,
                          60, 19,  40, 13, 1,  15, 7,  25,  54, 31, 176, 7,  8};
  EXPECT_EQ(second_commands, expected) << "no calibration again, its value sent";
  EXPECT_EQ(second.raw, first.raw);
}

}  // namespace
}  // namespace stillo::test
