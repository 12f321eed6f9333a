// stillo-sim runs whose picture cannot be written: the message names the
// file and the reason of its first failure, the status is 1, and no part of
// a new picture is left under its name. A file that cannot even be made is
// refused before the camera; one that fails later, after the pass.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/executable_copy.h"
#include "support/forked_child.h"
#include "support/private_devices.h"
#include "support/program_texts.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace stillo::test {
namespace {

struct OutputFailureCase {
  const char* name;
  std::string target;  // the -f value, in a directory holding "plain" and "locked"
  std::string reason;
  bool before_the_camera = false;     // the message alone, without the opening lines
  unsigned long file_size_limit = 0;  // bytes; 0: none
  bool unprivileged = false;          // run as an ordinary user, whom "locked" keeps out
};

void PrintTo(const OutputFailureCase& c, std::ostream* os) { *os << c.name; }

// Output, status and standard error of the run, and what is left under the
// names it may have written.
std::string observe(const OutputFailureCase& c, const TempDir& dir, const std::string& program,
                    const std::vector<std::string>& args) {
  RunOptions options;
  options.working_directory = dir.path();
  if (c.unprivileged && ::geteuid() == 0) options.run_as_uid = nobody;
  if (c.file_size_limit != 0) options.limits = {{RLIMIT_FSIZE, c.file_size_limit}};
  std::vector<std::string> failing = args;
  failing.insert(failing.end(), {"-f", c.target});
  const ProgramResult run = run_program(program, failing, options);
  std::string seen =
      "out: " + run.out + "status: " + std::to_string(run.exit_status) + "\nerr: " + run.err;
  // Nothing of a new picture may stay, under its name or a hidden one.
  std::string entries;
  for (const std::string& name : directory_entries(dir.path())) entries += " " + name;
  for (const std::string& name : directory_entries(dir.file("locked")))
    entries += " locked/" + name;
  return seen + "\nentries:" + entries + "\n";
}

class OutputFailure : public ::testing::TestWithParam<OutputFailureCase> {};

TEST_P(OutputFailure, EndsWithTheMessageAndItsReason) {
  const OutputFailureCase& c = GetParam();
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.file("locked").c_str(), 0555), 0);
  { std::ofstream(dir.file("plain")) << "x"; }
  // A copy any user may run: the build tree may be private.
  const std::string program = dir.file("stillo-sim");
  copy_executable(STILLO_SIM_PATH, program);
  const std::vector<std::string> args = {"stillo-sim", "-x", "80", "-y", "60"};

  RunOptions options;
  options.working_directory = dir.path();
  const ProgramResult whole = run_program(program, args, options);
  ASSERT_EQ(whole.exit_status, 0) << whole.out;
  ASSERT_EQ(::unlink(dir.file("output.gif").c_str()), 0);
  const std::string passes = whole.out.substr(0, whole.out.rfind("Wrote file.."));

  // A device named by the run is one of a /dev of the test's own.
  const std::string seen = c.target.starts_with("/dev/") ? in_forked_child([&] {
    const std::string why = enter_namespace_with_own_devices();
    return why.empty() ? observe(c, dir, program, args) : "unavailable: " + why;
  })
                                                         : observe(c, dir, program, args);
  if (seen.starts_with("unavailable: ")) GTEST_SKIP() << seen.substr(13);
  EXPECT_EQ(seen, "out: " + (c.before_the_camera ? "" : passes) +
                      "stillo-sim: Error: cannot write " + c.target + ": " + c.reason +
                      "\nstatus: 1\nerr: \nentries: locked plain stillo-sim\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, OutputFailure,
                         ::testing::Values(OutputFailureCase{.name = "missing_directory",
                                                             .target = "missing/shot.gif",
                                                             .reason = "No such file or directory",
                                                             .before_the_camera = true},
                                           OutputFailureCase{.name = "empty_name",
                                                             .target = "",
                                                             .reason = "No such file or directory",
                                                             .before_the_camera = true},
                                           OutputFailureCase{.name = "directory",
                                                             .target = ".",
                                                             .reason = "Is a directory",
                                                             .before_the_camera = true},
                                           OutputFailureCase{.name = "file_as_directory",
                                                             .target = "plain/shot.gif",
                                                             .reason = "Not a directory",
                                                             .before_the_camera = true},
                                           OutputFailureCase{.name = "no_permission",
                                                             .target = "locked/shot.gif",
                                                             .reason = "Permission denied",
                                                             .before_the_camera = true,
                                                             .unprivileged = true},
                                           OutputFailureCase{.name = "full_device",
                                                             .target = "/dev/full",
                                                             .reason = "No space left on device"},
                                           // Inside the colour table, and inside the code stream.
                                           OutputFailureCase{.name = "file_size_limit",
                                                             .target = "shot.gif",
                                                             .reason = "File too large",
                                                             .file_size_limit = 500},
                                           OutputFailureCase{
                                               .name = "file_size_limit_in_the_code_stream",
                                               .target = "shot.gif",
                                               .reason = "File too large",
                                               .file_size_limit = 2000}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace stillo::test
