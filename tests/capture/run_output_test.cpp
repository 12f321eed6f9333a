// stillo-sim's standard output as a user meets it: each line reaches a pipe
// when it is printed; messages that cannot be written make the run fail;
// and a picture named so that it would land among the messages is refused.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/forked_child.h"
#include "support/private_devices.h"
#include "support/program_texts.h"
#include "support/run_program.h"
#include "support/sim_run.h"
#include "support/temp_dir.h"

namespace stillo::test {
namespace {

const std::string default_opening = banner + "Scanning from QuickCam at 0x378 at 320x240 @ 6bpp\n";

// body's observation where nothing the run does to a device node named by
// the test can reach the machine's own: in a child with a /dev of its own.
std::string with_own_devices(const std::function<std::string()>& body) {
  return in_forked_child([&] {
    const std::string why = enter_namespace_with_own_devices();
    return why.empty() ? body() : "unavailable: " + why;
  });
}

// The camera keeps silent for 2 s before the run gives up, so lines held
// back until the end would come out together, after the opening lines.
TEST(RunOutput, EachLineReachesAPipeWhenItIsPrinted) {
  TempDir dir;
  RunOptions options;
  options.working_directory = dir.path();
  options.extra_environment = {"STILLO_SIM_FAULT=silent"};
  RunningProgram program(STILLO_SIM_PATH, {"stillo-sim", "-f", "shot.gif"}, options);
  EXPECT_EQ(program.read_until(default_opening), default_opening);
  EXPECT_FALSE(program.has_ended());
  const ProgramResult run = program.finish();
  EXPECT_EQ(run.out, default_opening + "stillo-sim: Error: camera not responding at 0x378\n");
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.err, "");
}

enum class BrokenBy {
  full_device,          // /dev/full
  closed,               // no descriptor 1 at all
  pipe_without_reader,  // as in `stillo | head -1` once head has gone
};

struct BrokenOutputCase {
  const char* name;
  std::vector<std::string> args;
  BrokenBy broken_by;
  bool writes_the_picture;  // the run gets as far as the file
};

void PrintTo(const BrokenOutputCase& c, std::ostream* os) { *os << c.name; }

// Status, standard error and the picture the run leaves in dir.
std::string observe_broken(const BrokenOutputCase& c, const TempDir& dir) {
  RunOptions options;
  switch (c.broken_by) {
    case BrokenBy::full_device:
      options.stdout_file = "/dev/full";
      break;
    case BrokenBy::closed:
      options.stdout_closed = true;
      break;
    case BrokenBy::pipe_without_reader:
      options.prepare_child = [] {
        int ends[2];
        if (::pipe(ends) != 0) return false;
        ::close(ends[0]);
        const bool moved = ::dup2(ends[1], STDOUT_FILENO) == STDOUT_FILENO;
        ::close(ends[1]);
        return moved;
      };
      break;
  }
  const ProgramResult run = run_sim_in(dir.path(), c.args, options);
  const std::string picture = dir.file("shot.gif");
  return "status: " + std::to_string(run.exit_status) + "\nerr: " + run.err +
         "\npicture: " + (file_exists(picture) ? read_file(picture) : "none") + "\n";
}

class RunOutputBroken : public ::testing::TestWithParam<BrokenOutputCase> {};

// Messages that cannot be written make the run fail, whatever it did
// besides; with standard output closed, the picture takes none of them; and
// a pipe that lost its reader ends the run neither by a signal nor before
// the picture.
TEST_P(RunOutputBroken, RunEndsWithStatusOne) {
  const BrokenOutputCase& c = GetParam();
  TempDir dir;
  std::string picture = "none";
  if (c.writes_the_picture) {
    ASSERT_EQ(run_sim_in(dir.path(), c.args).exit_status, 0);
    picture = read_file(dir.file("shot.gif"));
    ASSERT_EQ(::unlink(dir.file("shot.gif").c_str()), 0);
  }
  const std::string seen = c.broken_by == BrokenBy::full_device
                               ? with_own_devices([&] { return observe_broken(c, dir); })
                               : observe_broken(c, dir);
  if (seen.starts_with("unavailable: ")) GTEST_SKIP() << seen.substr(13);
  EXPECT_EQ(seen, "status: 1\nerr: \npicture: " + picture + "\n");
}

const std::vector<std::string> small_shot = {"-x", "80", "-y", "60", "-f", "shot.gif"};

INSTANTIATE_TEST_SUITE_P(
    Cases, RunOutputBroken,
    ::testing::Values(BrokenOutputCase{"full_capture", small_shot, BrokenBy::full_device, true},
                      BrokenOutputCase{"closed_capture", small_shot, BrokenBy::closed, true},
                      BrokenOutputCase{"readerless_pipe_capture", small_shot,
                                       BrokenBy::pipe_without_reader, true},
                      BrokenOutputCase{"full_help", {"-h"}, BrokenBy::full_device, false},
                      BrokenOutputCase{"closed_help", {"-h"}, BrokenBy::closed, false},
                      BrokenOutputCase{
                          "readerless_pipe_help", {"-h"}, BrokenBy::pipe_without_reader, false},
                      BrokenOutputCase{"full_option_error", {"-z"}, BrokenBy::full_device, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct SameFileCase {
  const char* name;
  std::string stdout_file;  // in the run's directory unless absolute; empty: a pipe
  std::string target;       // the -f value
  bool refused;
};

void PrintTo(const SameFileCase& c, std::ostream* os) { *os << c.name; }

// What reached standard output, the status, standard error and the names
// left in dir.
std::string observe_same_file(const SameFileCase& c, const TempDir& dir) {
  RunOptions options;
  if (!c.stdout_file.empty()) {
    options.stdout_file = c.stdout_file.starts_with("/") ? c.stdout_file : dir.file(c.stdout_file);
  }
  const ProgramResult run =
      run_sim_in(dir.path(), {"-x", "80", "-y", "60", "-f", c.target}, options);
  std::string entries;
  for (const std::string& name : directory_entries(dir.path())) entries += " " + name;
  return "out: " + (c.stdout_file.empty() ? run.out : read_file(options.stdout_file)) +
         "status: " + std::to_string(run.exit_status) + "\nerr: " + run.err +
         "\nentries:" + entries + "\n";
}

class RunOutputIsStandardOutput : public ::testing::TestWithParam<SameFileCase> {};

// Refused before the opening lines and before the camera, with nothing but
// the message on standard output and nothing new in the directory; only
// the null device may be both.
TEST_P(RunOutputIsStandardOutput, IsRefusedUnlessNothingMixes) {
  const SameFileCase& c = GetParam();
  TempDir dir;
  { std::ofstream(dir.file("log")) << "old"; }
  ASSERT_EQ(::link(dir.file("log").c_str(), dir.file("hard-link").c_str()), 0);
  ASSERT_EQ(::symlink("log", dir.file("soft-link").c_str()), 0);
  const bool names_a_device = c.stdout_file.starts_with("/dev/") || c.target.starts_with("/dev/");
  const std::string seen = names_a_device
                               ? with_own_devices([&] { return observe_same_file(c, dir); })
                               : observe_same_file(c, dir);
  if (seen.starts_with("unavailable: ")) GTEST_SKIP() << seen.substr(13);
  const std::string refusal = "stillo-sim: Error: cannot write " + c.target +
                              ": it is the standard output; name another descriptor, as in "
                              "-f /dev/fd/3 3>&1\n";
  EXPECT_EQ(seen, "out: " + (c.refused ? refusal + "status: 1" : "status: 0") +
                      "\nerr: \nentries: hard-link log soft-link\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunOutputIsStandardOutput,
    ::testing::Values(SameFileCase{"pipe_as_dev_stdout", "", "/dev/stdout", true},
                      SameFileCase{"pipe_as_proc_fd", "", "/proc/self/fd/1", true},
                      SameFileCase{"file_by_its_name", "log", "log", true},
                      SameFileCase{"file_by_a_hard_link", "log", "hard-link", true},
                      SameFileCase{"file_by_a_symbolic_link", "log", "soft-link", true},
                      SameFileCase{"file_as_dev_stdout", "log", "/dev/stdout", true},
                      SameFileCase{"null_device_for_both", "/dev/null", "/dev/null", false},
                      SameFileCase{"null_device_as_dev_stdout", "/dev/null", "/dev/stdout", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace stillo::test
