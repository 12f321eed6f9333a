// stillo-sim run with STILLO_SIM_FAULT set: a value that is not one of the
// documented forms ends the run with one line naming it, before the run's
// first line; the largest values the forms allow are taken; a slow camera
// gives a picture as long as its late replies fit in the pass's time bound.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run_program.h"
#include "support/temp_dir.h"

namespace stillo::test {
namespace {

const std::string opening_lines =
    "Stillo v1.4 - QuickCam greyscale still capture\r\n"
    "Scanning from QuickCam at 0x378 at 80x60 @ 4bpp\n";

ProgramResult run_sim(const TempDir& dir, const std::string& fault) {
  RunOptions options;
  options.working_directory = dir.path();
  options.extra_environment = {"STILLO_SIM_FAULT=" + fault};
  return run_program(STILLO_SIM_PATH,
                     {"stillo-sim", "-x", "80", "-y", "60", "-B", "4", "-f", "shot.gif"}, options);
}

TEST(SimFault, ValueOfNoDocumentedFormEndsTheRunNamingIt) {
  const std::string values[] = {
      "loud",
      "Silent",
      "WRONG-REPLY",
      "silent ",
      " silent",
      "wrong_reply",
      "stop-after=abc",
      "stop-after=-1",
      "stop-after=+1",
      "stop-after=",
      "stop-after=12 ",
      " stop-after=12",
      "stop-after=1e3",
      "stop-after=18446744073709551616",  // one past the largest count
      "slow=",
      "slow=-5",
      "slow=2.5",
      "slow=600001",
      "slow=20ms",
      "slow = 20",
  };
  for (const std::string& value : values) {
    TempDir dir;
    const ProgramResult run = run_sim(dir, value);
    EXPECT_EQ(run.out, "stillo-sim: Error: unknown STILLO_SIM_FAULT value \"" + value +
                           "\" (use silent, wrong-reply, stop-after=N, slow=MS up to "
                           "slow=600000, no-turnaround or endless-calibration)\n")
        << '"' << value << '"';
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exit_status, 1) << '"' << value << '"';
    EXPECT_FALSE(file_exists(dir.file("shot.gif")));
  }
}

// A working camera's run, for comparison: its output and file.
struct FinishedRun {
  std::string out;
  std::string file;
};

FinishedRun working_run() {
  TempDir dir;
  RunOptions options;
  options.working_directory = dir.path();
  const ProgramResult run =
      run_program(STILLO_SIM_PATH,
                  {"stillo-sim", "-x", "80", "-y", "60", "-B", "4", "-f", "shot.gif"}, options);
  EXPECT_EQ(run.exit_status, 0) << run.out;
  return {run.out, read_file(dir.file("shot.gif"))};
}

// An 80 x 60 pass at 4 bits per pixel is bounded at 2.35 s. Its 26 command
// replies 50 ms late each take 1.3 s more than a working camera's: the
// same picture. At 100 ms each they take 2.6 s more, beyond the bound.
// An empty value is no fault, as if the variable were unset.
TEST(SimFault, EmptyValueAndTheLargestWithinThePassBoundChangeNothingElse) {
  const FinishedRun working = working_run();
  for (const std::string value :
       {"", "stop-after=18446744073709551615", "slow=0", "slow=000", "slow=50"}) {
    TempDir dir;
    const ProgramResult run = run_sim(dir, value);
    EXPECT_EQ(run.out, working.out) << value;
    EXPECT_EQ(run.exit_status, 0) << value;
    EXPECT_EQ(read_file(dir.file("shot.gif")), working.file) << value;
  }
}

// A larger picture's bound is larger: at 320 x 240 and 6 bits per pixel the
// same 2.6 s of late replies still fit.
TEST(SimFault, LateRepliesFitTheLargerBoundOfALargerPicture) {
  TempDir working_dir, slow_dir;
  RunOptions options;
  options.working_directory = working_dir.path();
  const std::vector<std::string> args = {"stillo-sim", "-f", "shot.gif"};
  const ProgramResult working = run_program(STILLO_SIM_PATH, args, options);
  options.working_directory = slow_dir.path();
  options.extra_environment = {"STILLO_SIM_FAULT=slow=100"};
  const ProgramResult slow = run_program(STILLO_SIM_PATH, args, options);
  EXPECT_EQ(working.exit_status, 0);
  EXPECT_EQ(slow.exit_status, 0) << slow.out;
  EXPECT_EQ(slow.out, working.out);
  EXPECT_EQ(read_file(slow_dir.file("shot.gif")), read_file(working_dir.file("shot.gif")));
}

// The longest delay is taken too; it is far beyond the handshake bound.
TEST(SimFault, DelaysBeyondThePassBoundEndTheRun) {
  for (const std::string value : {"slow=100", "slow=600000"}) {
    TempDir dir;
    const ProgramResult run = run_sim(dir, value);
    EXPECT_EQ(run.out, opening_lines + "stillo-sim: Error: camera not responding at 0x378\n")
        << value;
    EXPECT_EQ(run.exit_status, 1) << value;
    EXPECT_FALSE(file_exists(dir.file("shot.gif"))) << value;
  }
}

struct EndingFaultCase {
  const char* name;
  std::string fault;  // the STILLO_SIM_FAULT value
};

void PrintTo(const EndingFaultCase& c, std::ostream* os) { *os << c.name; }

class SimFaultCamera : public ::testing::TestWithParam<EndingFaultCase> {};

// A camera that never answers, or stops answering inside the frame, ends
// the run with the message, and no file is left, hidden or not.
TEST_P(SimFaultCamera, EndsTheRunWithTheMessage) {
  const EndingFaultCase& c = GetParam();
  TempDir dir;
  const ProgramResult run = run_sim(dir, c.fault);
  EXPECT_EQ(run.out, opening_lines + "stillo-sim: Error: camera not responding at 0x378\n");
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(directory_entries(dir.path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, SimFaultCamera,
                         ::testing::Values(EndingFaultCase{"silent", "silent"},
                                           EndingFaultCase{"dying", "stop-after=1000"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Replies are never checked, so a camera that answers other bytes than it
// was sent gives a working camera's run and picture.
TEST(SimFault, WrongRepliesChangeNothing) {
  const FinishedRun working = working_run();
  TempDir dir;
  const ProgramResult run = run_sim(dir, "wrong-reply");
  EXPECT_EQ(run.out, working.out);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(read_file(dir.file("shot.gif")), working.file);
}

// The first pass of a calibrated run has the calibration's queries in its
// bound: 34 command replies and 6 calibration answers, each 60 ms late, are
// 2.4 s late in all, past an uncalibrated 80 x 60 pass's 2.35 s but well
// within the 4.4 s of a calibrated one.
TEST(SimFault, LateRepliesOfTheCalibrationFitTheFirstPassBound) {
  TempDir working_dir, slow_dir;
  RunOptions options;
  options.working_directory = working_dir.path();
  const std::vector<std::string> args = {"stillo-sim", "--calibrate", "-x", "80", "-y",
                                         "60",         "-B",          "4",  "-f", "shot.gif"};
  const ProgramResult working = run_program(STILLO_SIM_PATH, args, options);
  options.working_directory = slow_dir.path();
  options.extra_environment = {"STILLO_SIM_FAULT=slow=60"};
  const ProgramResult slow = run_program(STILLO_SIM_PATH, args, options);
  EXPECT_EQ(working.exit_status, 0) << working.out;
  EXPECT_EQ(slow.exit_status, 0) << slow.out;
  EXPECT_EQ(slow.out, working.out);
  EXPECT_EQ(read_file(slow_dir.file("shot.gif")), read_file(working_dir.file("shot.gif")));
}

struct ModeFaultCase {
  const char* name;
  const char* fault;
  const char* option;  // the mode the fault is about, or nullptr
  std::string error;   // the message line; "" for the working camera's run
};

class SimFaultMode : public ::testing::TestWithParam<ModeFaultCase> {};

// A fault of one of the camera's other modes ends a run that asks for that
// mode with its own message before any pass has ended, and changes nothing
// of a run that does not.
TEST_P(SimFaultMode, EndsTheRunOfItsModeAloneWithItsMessage) {
  const ModeFaultCase& c = GetParam();
  TempDir dir;
  RunOptions options;
  options.working_directory = dir.path();
  options.extra_environment = {std::string("STILLO_SIM_FAULT=") + c.fault};
  std::vector<std::string> args = {"stillo-sim", "-x", "80", "-y",      "60",
                                   "-B",         "4",  "-f", "shot.gif"};
  if (c.option != nullptr) args.insert(args.begin() + 1, c.option);
  const ProgramResult run = run_program(STILLO_SIM_PATH, args, options);
  if (c.error.empty()) {
    const FinishedRun working = working_run();
    EXPECT_EQ(run.out, working.out);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(read_file(dir.file("shot.gif")), working.file);
  } else {
    EXPECT_EQ(run.out, opening_lines + "stillo-sim: Error: " + c.error + "\n");
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_FALSE(file_exists(dir.file("shot.gif")));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SimFaultMode,
    ::testing::Values(
        ModeFaultCase{"port_that_cannot_turn_around", "no-turnaround", "--bidirectional",
                      "parallel port 0x378 cannot turn its data lines around for "
                      "--bidirectional: set it to bidirectional or PS/2 mode in the firmware "
                      "setup"},
        ModeFaultCase{"port_that_cannot_turn_around_unasked", "no-turnaround", nullptr, ""},
        ModeFaultCase{"calibration_that_never_finishes", "endless-calibration", "--calibrate",
                      "camera did not find its white balance at 0x378"},
        ModeFaultCase{"calibration_that_never_finishes_unasked", "endless-calibration",
                      "--bidirectional", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace stillo::test
