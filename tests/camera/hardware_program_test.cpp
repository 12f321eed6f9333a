// The hardware program run by an unprivileged user, who has no access to
// the I/O ports: it must refuse before touching anything and create no file.
// It is never run with root's rights here.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/run_program.h"

namespace stillo::test {
namespace {

constexpr unsigned nobody = 65534;

const std::string banner = "Stillo v1.4 - QuickCam greyscale still capture\r\n";

TEST(HardwareProgram, UnprivilegedUserIsRefusedPortAccessAndGetsNoFile) {
  // A copy in a directory everyone may enter and write to: the build tree
  // may sit under a private home, and the user could create the file here.
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const std::string program = dir.file("stillo");
  std::filesystem::copy_file(STILLO_HW_PATH, program);
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);

  RunOptions options;
  options.working_directory = dir.path();
  if (::geteuid() == 0) options.run_as_uid = nobody;  // never as root
  ASSERT_NE(options.run_as_uid == 0, ::geteuid() == 0);

  struct Case {
    std::vector<std::string> args;
    std::string scanning_line;
    std::string error_line;
  };
  const Case cases[] = {
      {{"stillo", "-f", "shot.gif"},
       "Scanning from QuickCam at 0x378 at 320x240 @ 6bpp\n",
       "stillo: Error: cannot access I/O ports at 0x378: Operation not permitted\n"},
      {{"./stillo", "-p", "0x278", "-x", "80", "-y", "60", "-B", "4", "-f", "shot.gif"},
       "Scanning from QuickCam at 0x278 at 80x60 @ 4bpp\n",
       "./stillo: Error: cannot access I/O ports at 0x278: Operation not permitted\n"},
      // Not a parallel port: refused before the kernel is even asked.
      {{"stillo", "-p", "0x60", "-f", "shot.gif"},
       "Scanning from QuickCam at 0x60 at 320x240 @ 6bpp\n",
       "stillo: Error: cannot access I/O ports at 0x60: Operation not permitted\n"},
  };
  for (const Case& c : cases) {
    const ProgramResult run = run_program(program, c.args, options);
    EXPECT_EQ(run.out, banner + c.scanning_line + c.error_line);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_FALSE(file_exists(dir.file("shot.gif")));
  }
}

}  // namespace
}  // namespace stillo::test
