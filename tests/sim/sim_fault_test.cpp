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
                           "\" (use silent, wrong-reply, stop-after=N or slow=MS)\n")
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

}  // namespace
}  // namespace stillo::test
