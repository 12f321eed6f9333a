// stillo-sim with the camera's two other modes, run as a user runs it:
// --bidirectional gives the very picture and output of the unidirectional
// frame in every mode, and --calibrate the picture taken with -w of the
// value it prints.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/gif_decoder.h"
#include "support/program_texts.h"
#include "support/sim_run.h"
#include "support/temp_dir.h"

namespace stillo::test {
namespace {

struct FinishedRun {
  ProgramResult result;
  std::string picture;
};

FinishedRun run_sim(std::vector<std::string> args) {
  TempDir dir;
  args.insert(args.end(), {"-f", "shot.gif"});
  FinishedRun run{run_sim_in(dir.path(), args), ""};
  if (file_exists(dir.file("shot.gif"))) {
    run.picture = read_file(dir.file("shot.gif"));
    const DecodedGif decoded = decode_with_giflib(dir.file("shot.gif"));
    EXPECT_TRUE(decoded.ok) << decoded.error;
  }
  return run;
}

std::vector<std::string> mode_args(const Mode& m) {
  return {"-x", std::to_string(m.width), "-y", std::to_string(m.height),
          "-B", std::to_string(m.bpp)};
}

class CameraModesBidirectional : public ::testing::TestWithParam<Mode> {};

TEST_P(CameraModesBidirectional, GivesTheUnidirectionalPictureAndOutput) {
  const std::vector<std::string> args = mode_args(GetParam());
  const FinishedRun unidirectional = run_sim(args);
  std::vector<std::string> bidirectional_args = args;
  bidirectional_args.insert(bidirectional_args.begin(), "--bidirectional");
  const FinishedRun bidirectional = run_sim(bidirectional_args);
  EXPECT_EQ(unidirectional.result.exit_status, 0) << unidirectional.result.out;
  EXPECT_EQ(bidirectional.result.exit_status, 0) << bidirectional.result.out;
  EXPECT_EQ(bidirectional.result.out, unidirectional.result.out);
  EXPECT_FALSE(bidirectional.picture.empty());
  EXPECT_TRUE(bidirectional.picture == unidirectional.picture) << "the pictures differ";
}

INSTANTIATE_TEST_SUITE_P(EveryMode, CameraModesBidirectional, ::testing::ValuesIn(every_mode),
                         [](const auto& info) { return mode_name(info.param); });

struct CalibrationCase {
  const char* name;
  std::vector<std::string> args;  // besides --calibrate, and -w for the second run
};

class CameraModesCalibrate : public ::testing::TestWithParam<CalibrationCase> {};

// The printed value, passed back with -w, gives the same passes and the same
// picture, byte for byte; the output differs by that one line alone.
TEST_P(CameraModesCalibrate, GivesThePictureOfTheWhiteBalanceItPrints) {
  const CalibrationCase& c = GetParam();
  std::vector<std::string> args = c.args;
  args.insert(args.begin(), "--calibrate");
  const FinishedRun calibrated = run_sim(args);
  ASSERT_EQ(calibrated.result.exit_status, 0) << calibrated.result.out;
  const std::string& out = calibrated.result.out;
  const std::string opening = banner + "Scanning from QuickCam at 0x378 at 320x240 @ 6bpp\n";
  ASSERT_EQ(out.substr(0, opening.size()), opening);
  const std::size_t line_end = out.find('\n', opening.size());
  ASSERT_NE(line_end, std::string::npos);
  const std::string line = out.substr(opening.size(), line_end + 1 - opening.size());
  const std::string value = line.substr(16, line.find(' ', 16) - 16);
  EXPECT_EQ(line, "White balance = " + value + " (-w " + value + ")\n");
  const int white_balance = std::stoi(value);
  EXPECT_GE(white_balance, 1);
  EXPECT_LE(white_balance, 254);
  EXPECT_NE(white_balance, 210) << "the camera's own value, not the default";

  std::vector<std::string> passed_back = c.args;
  passed_back.insert(passed_back.end(), {"-w", value});
  const FinishedRun with_value = run_sim(passed_back);
  EXPECT_EQ(with_value.result.exit_status, 0);
  EXPECT_EQ(with_value.result.out, opening + out.substr(line_end + 1));
  EXPECT_FALSE(calibrated.picture.empty());
  EXPECT_TRUE(calibrated.picture == with_value.picture) << "the pictures differ";
}

INSTANTIATE_TEST_SUITE_P(Runs, CameraModesCalibrate,
                         ::testing::Values(CalibrationCase{"one_pass", {}},
                                           // nine passes, each with the camera's value
                                           CalibrationCase{"brightness_search", {"-a", "150"}},
                                           CalibrationCase{"calibration_wins_over_w", {"-w", "5"}},
                                           CalibrationCase{"with_the_bidirectional_frame",
                                                           {"--bidirectional", "-a", "150"}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace stillo::test
