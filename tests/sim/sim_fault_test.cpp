// stillo-sim run with STILLO_SIM_FAULT set: a value that is not one of the
// documented forms ends the run with one line naming it, before the camera
// is touched; the largest values the forms allow are taken.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run_program.h"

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
      "",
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
    EXPECT_EQ(run.out, opening_lines + "stillo-sim: Error: unknown STILLO_SIM_FAULT value \"" +
                           value + "\" (use silent, wrong-reply, stop-after=N or slow=MS)\n")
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

// Any real delay ends an 80 x 60 pass at its time bound (see the hardware
// program's tests); no delay at all changes nothing.
TEST(SimFault, LargestCountsAndNoDelayChangeNothingElse) {
  const FinishedRun working = working_run();
  for (const std::string value : {"stop-after=18446744073709551615", "slow=0", "slow=000"}) {
    TempDir dir;
    const ProgramResult run = run_sim(dir, value);
    EXPECT_EQ(run.out, working.out) << value;
    EXPECT_EQ(run.exit_status, 0) << value;
    EXPECT_EQ(read_file(dir.file("shot.gif")), working.file) << value;
  }
}

// The longest delay is taken too; it is far beyond the handshake bound.
TEST(SimFault, LongestDelayOutlastsTheHandshakeBound) {
  TempDir dir;
  const ProgramResult run = run_sim(dir, "slow=600000");
  EXPECT_EQ(run.out, opening_lines + "stillo-sim: Error: camera not responding at 0x378\n");
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_FALSE(file_exists(dir.file("shot.gif")));
}

}  // namespace
}  // namespace stillo::test
