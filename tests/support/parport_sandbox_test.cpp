// The sandbox of the device double's tests where some CI systems run them:
// in a chroot whose root is a mount of its own, inside a private mount
// namespace. Joining the sandbox's namespace leaves such a chroot unless the
// sandbox takes its root again.

#include "support/parport_sandbox.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/forked_child.h"

namespace stillo::test {
namespace {

TEST(ParportSandbox, WorksInAChrootWhoseRootIsAMountOfItsOwn) {
  const std::string why = parport_sandbox_unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  const TempDir chroot_dir;
  const TempDir scratch;
  const std::string said = in_forked_child([&] {
    // The machine's root again, bind-mounted, with a temporary directory
    // that only the chroot has: the sandbox's directory is found there
    // alone. The build stays in view, wherever it is.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("/", chroot_dir.path().c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
        ::chroot(chroot_dir.path().c_str()) != 0 || ::chdir("/") != 0 ||
        ::mount("none", scratch.path().c_str(), "tmpfs", 0, "mode=1777") != 0 ||
        ::setenv("TMPDIR", scratch.path().c_str(), 1) != 0) {
      return std::string("the chroot cannot be set up: ") + std::strerror(errno);
    }
    if (!parport_sandbox_unavailable().empty()) return parport_sandbox_unavailable();
    const TempDir dir;
    std::vector<std::string> log;
    const ProgramResult run = run_with_parport(
        STILLO_HW_PATH, {"stillo", "-x", "80", "-y", "60", "-f", "shot.gif"}, {}, dir, {}, log);
    const bool written =
        run.out.ends_with("Wrote file..shot.gif\n") && file_exists(dir.file("shot.gif"));
    return "status " + std::to_string(run.exit_status) +
           (written ? ", picture written" : ": " + run.out);
  });
  EXPECT_EQ(said, "status 0, picture written");
}

}  // namespace
}  // namespace stillo::test
