// The hardware program run as an unprivileged user on a machine whose
// kernel lists no parallel port: without access to the I/O ports it must
// refuse before touching anything, say why, and create no file. It is never
// run with root's rights or any privilege here.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/executable_copy.h"
#include "support/program_texts.h"
#include "support/refusal_texts.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace stillo::test {
namespace {

struct UnprivilegedCase {
  const char* name;
  std::vector<std::string> args;  // args[0] is the invocation name
  std::string scanning_line;
  std::string base;  // as the refusal names it
};

void PrintTo(const UnprivilegedCase& c, std::ostream* os) { *os << c.name; }

class UnprivilegedProgram : public ::testing::TestWithParam<UnprivilegedCase> {};

// Nothing was tried, so nothing says it was refused: the cause is the
// listing's, whatever the base.
TEST_P(UnprivilegedProgram, IsRefusedPortAccessAndGetsNoFile) {
  const UnprivilegedCase& c = GetParam();
  // Where the kernel lists ports, the program would use this machine's own.
  if (file_exists("/proc/sys/dev/parport")) GTEST_SKIP() << "this machine lists its own ports";
  // A copy in a directory everyone may enter and write to: the build tree
  // may sit under a private home, and the user could create the file here.
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const std::string program = dir.file("stillo");
  copy_executable(STILLO_HW_PATH, program);

  RunOptions options;
  options.working_directory = dir.path();
  if (::geteuid() == 0) options.run_as_uid = nobody;  // never as root
  ASSERT_NE(options.run_as_uid == 0, ::geteuid() == 0);

  const ProgramResult run = run_program(program, c.args, options);
  EXPECT_EQ(run.out, banner + c.scanning_line + c.args[0] + ": Error: " +
                         refusal::cannot_access(c.base) + refusal::drivers_not_loaded);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_FALSE(file_exists(dir.file("shot.gif")));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, UnprivilegedProgram,
    ::testing::Values(UnprivilegedCase{"the_default_port_and_mode",
                                       {"stillo", "-f", "shot.gif"},
                                       "Scanning from QuickCam at 0x378 at 320x240 @ 6bpp\n",
                                       "0x378"},
                      UnprivilegedCase{"another_standard_port_and_mode",
                                       {"./stillo", "-p", "0x278", "-x", "80", "-y", "60", "-B",
                                        "4", "-f", "shot.gif"},
                                       "Scanning from QuickCam at 0x278 at 80x60 @ 4bpp\n",
                                       "0x278"},
                      UnprivilegedCase{"not_a_parallel_port",
                                       {"stillo", "-p", "0x60", "-f", "shot.gif"},
                                       "Scanning from QuickCam at 0x60 at 320x240 @ 6bpp\n",
                                       "0x60"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace stillo::test
