// The privilege handling of stillo, reached directly in a forked child that
// is first made to look like a set-user-ID or file-capability run by an
// unprivileged user. Needs root to make it so; no port is ever touched.

#include "hardware/privilege.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "camera/camera_error.h"
#include "recorded_steps.h"
#include "support/forked_child.h"
#include "support/imitated_install.h"
#include "support/temp_dir.h"

namespace stillo::test {
namespace {

// In a fixture's SetUp, which keeps the test's body from running.
void skip_without_imitated_install() {
  if (const std::string why = why_no_imitated_install(); !why.empty()) GTEST_SKIP() << why;
}

// What the process is after each step of a run that reaches the port
// directly (ids settled keeping the capabilities, raise, then give up) or
// is refused (give up alone).
std::string run_steps(Install install, bool raise) {
  if (!imitate_install(install)) return "could not set the child up";
  std::string report;
  if (!privilege::act_as_invoker()) return "act_as_invoker refused";
  report += "as invoker: " + describe_ids() + ", " + describe_capabilities() +
            (privilege::may_raise_raw_io() ? ", may raise" : ", may not raise") +
            (privilege::invoker_is_root() ? ", root" : "") + "\n";
  try {
    if (raise) {
      privilege::settle_ids(true);
      report += "settled: " + describe_ids() + ", " + describe_capabilities() + "\n";
      privilege::keep_out_debuggers();
      if (!privilege::raise_raw_io()) return report + "raise refused";
      report += "raised: " + describe_capabilities() + "\n";
    }
    privilege::give_up_for_good();
  } catch (const CameraLinkError& e) {
    return report + "giving up: " + e.what();
  }
  report += "given up: " + describe_ids() + ", " + describe_capabilities() + ", dumpable " +
            std::to_string(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0)) + ", keep " +
            std::to_string(::prctl(PR_GET_KEEPCAPS, 0, 0, 0, 0));
  const bool regained = ::setuid(0) == 0 || ::seteuid(0) == 0 || ::setresuid(-1, 0, -1) == 0 ||
                        ::setresuid(-1, installed_owner, -1) == 0 ||
                        ::setresgid(-1, installed_group, -1) == 0 || set_raw_io(true);
  report += regained ? ", regained" : ", not regained";
  return report;
}

// What the kernel makes of dumpable when the ids change.
std::string suid_dumpable() { return read_file("/proc/sys/fs/suid_dumpable").substr(0, 1); }

struct StepsCase {
  const char* name;
  Install install;
  bool raise;
  std::string expected;
};

void PrintTo(const StepsCase& c, std::ostream* os) { *os << c.name; }

class PrivilegeSteps : public ::testing::TestWithParam<StepsCase> {
 protected:
  void SetUp() override { skip_without_imitated_install(); }
};

TEST_P(PrivilegeSteps, ActAsTheInvokerThenGiveEverythingUpForGoodKeepingTheirGroups) {
  const StepsCase& c = GetParam();
  EXPECT_EQ(in_forked_child([&c] { return run_steps(c.install, c.raise); }), c.expected);
}

const std::string given_up = "given up: " + invoker_ids + ", caps e=0 p=0 i=0, dumpable ";
const std::string root_caps = root_permitted();
// Root's own rights, which a run by root keeps throughout.
const std::string root = "uid 0 0 0, gid 0 0 0, groups 7 100, " + describe_capabilities();

INSTANTIATE_TEST_SUITE_P(
    Rows, PrivilegeSteps,
    ::testing::Values(
        StepsCase{"set_user_id_root_direct_access", Install::SetUserIdRoot, true,
                  "as invoker: uid 65534 65534 0, gid 65534 65534 65534, groups 7 100, caps e=0 "
                  "p=" +
                      root_caps + " i=0, may raise\nsettled: " + invoker_ids +
                      ", caps e=0 p=" + root_caps + " i=0\nraised: caps e=20000 p=" + root_caps +
                      " i=0\n" + given_up + "0, keep 0, not regained"},
        StepsCase{"set_user_id_root_refused", Install::SetUserIdRoot, false,
                  "as invoker: uid 65534 65534 0, gid 65534 65534 65534, groups 7 100, caps e=0 "
                  "p=" +
                      root_caps + " i=0, may raise\n" + given_up + suid_dumpable() +
                      ", keep 0, not regained"},
        StepsCase{"file_capability_direct_access", Install::FileCapability, true,
                  "as invoker: " + invoker_ids + ", caps e=0 p=20000 i=0, may raise\nsettled: " +
                      invoker_ids + ", caps e=0 p=20000 i=0\nraised: caps e=20000 p=20000 i=0\n" +
                      given_up + "0, keep 0, not regained"},
        StepsCase{"file_capability_refused", Install::FileCapability, false,
                  "as invoker: " + invoker_ids + ", caps e=0 p=20000 i=0, may raise\n" + given_up +
                      "1, keep 0, not regained"},
        StepsCase{"set_group_id_nothing_to_raise", Install::SetGroupId, false,
                  "as invoker: uid 65534 65534 65534, gid 65534 65534 20, groups 7 100, caps e=0 "
                  "p=0 i=0, may not raise\n" +
                      given_up + suid_dumpable() + ", keep 0, not regained"},
        StepsCase{"set_user_id_owned_by_another_user", Install::SetUserIdOther, false,
                  "as invoker: uid 65534 65534 1000, gid 65534 65534 65534, groups 7 100, caps "
                  "e=0 p=0 i=0, may not raise\n" +
                      given_up + suid_dumpable() + ", keep 0, not regained"},
        StepsCase{"run_by_root", Install::RunByRoot, true,
                  "as invoker: " + root + ", may raise, root\nsettled: " + root +
                      "\nraised: " + describe_capabilities() + "\n" + "given up: " + root +
                      ", dumpable 0, keep 0, regained"}),
    [](const auto& info) { return std::string(info.param.name); });

// The children below hold real privilege. However the code under test asks,
// the kernel refuses them I/O permission: a request that would only take
// permission away, which needs no privilege at all, is refused as well.
class PrivilegeIoPermission : public ::testing::TestWithParam<Install> {
 protected:
  void SetUp() override { skip_without_imitated_install(); }
};

TEST_P(PrivilegeIoPermission, IsRefusedToEveryImitatedInstall) {
  const Install install = GetParam();
  EXPECT_EQ(in_forked_child([install] {
              if (!imitate_install(install) || !set_raw_io(true)) return std::string("no set-up");
              const auto refused = [](long result) {
                return result == -1 && errno == EPERM ? std::string("refused") : "allowed";
              };
              return refused(::syscall(SYS_ioperm, 0x278UL, 1UL, 0)) + " " +
                     refused(::syscall(SYS_iopl, 0));
            }),
            "refused refused");
}

INSTANTIATE_TEST_SUITE_P(Installs, PrivilegeIoPermission,
                         ::testing::Values(Install::SetUserIdRoot, Install::FileCapability,
                                           Install::RunByRoot),
                         [](const auto& info) {
                           std::string name = ::testing::PrintToString(info.param);
                           for (char& c : name) c = std::isalnum(c) != 0 ? c : '_';
                           return name;
                         });

// From the start to the giving up, a process that keeps anything of its
// install cannot be attached to, whatever fs.suid_dumpable makes of the
// lowering: the start asks for it itself.
struct KeptOutCase {
  const char* name;
  std::function<bool()> set_up;
  std::string steps;
  std::string dumpable;
};

void PrintTo(const KeptOutCase& c, std::ostream* os) { *os << c.name; }

class PrivilegeDebuggersKeptOut : public ::testing::TestWithParam<KeptOutCase> {
 protected:
  void SetUp() override { skip_without_imitated_install(); }
};

TEST_P(PrivilegeDebuggersKeptOut, FromTheStartWhilePrivilegeIsKept) {
  const KeptOutCase& c = GetParam();
  EXPECT_EQ(in_forked_child([&c] {
              if (!c.set_up()) return std::string("no set-up");
              start_recording();
              privilege::start_as_invoker();
              // Only which calls were made: what the kernel made of an
              // id change depends on fs.suid_dumpable.
              std::string steps;
              std::istringstream lines(recorded_steps());
              for (std::string line; std::getline(lines, line);) {
                steps += line.substr(0, line.rfind(", dumpable ")) + "\n";
              }
              return steps + "now " + std::to_string(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0));
            }),
            c.steps + "now " + c.dumpable);
}

const std::string kept_out = "prctl dumpable 0\n";

INSTANTIATE_TEST_SUITE_P(
    Rows, PrivilegeDebuggersKeptOut,
    ::testing::Values(
        KeptOutCase{"set_user_id_root", [] { return imitate_install(Install::SetUserIdRoot); },
                    "setresuid 4294967295 65534 4294967295\n" + kept_out, "0"},
        KeptOutCase{"set_user_id_other", [] { return imitate_install(Install::SetUserIdOther); },
                    "setresuid 4294967295 65534 4294967295\n" + kept_out, "0"},
        KeptOutCase{"set_group_id", [] { return imitate_install(Install::SetGroupId); },
                    "setresgid 4294967295 65534 4294967295\n" + kept_out, "0"},
        KeptOutCase{"file_capability", [] { return imitate_install(Install::FileCapability); },
                    kept_out, "0"},
        // Root's rights are the invoker's own, and a plain install holds
        // nothing.
        KeptOutCase{"run_by_root", [] { return imitate_install(Install::RunByRoot); }, "", "1"},
        KeptOutCase{"plain_install",
                    [] {
                      return imitate_install(Install::SetGroupId) &&
                             ::setresgid(nobody, nobody, nobody) == 0 &&
                             ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) == 0;
                    },
                    "", "1"}),
    [](const auto& info) { return std::string(info.param.name); });

// A lowering the kernel refuses is reported, and the start then gives
// everything up at once, or ends the process where even that fails.
struct LoweringCase {
  const char* name;
  Install install;
  Interference interference;
  int status;  // of the child, which ends with 0 after reporting
  std::string report;
};

void PrintTo(const LoweringCase& c, std::ostream* os) { *os << c.name; }

class PrivilegeRefusedLowering : public ::testing::TestWithParam<LoweringCase> {
 protected:
  void SetUp() override { skip_without_imitated_install(); }
};

TEST_P(PrivilegeRefusedLowering, IsGivenUpAtTheStartOrEndsTheProcess) {
  const LoweringCase& c = GetParam();
  TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);  // written as nobody
  const std::string report_file = dir.file("report");
  const int status = status_in_forked_child([&] {
    if (!imitate_install(c.install) || !make_system_call_fail(c.interference)) return 3;
    std::ofstream report(report_file);
    report << (privilege::act_as_invoker() ? "lowered\n" : "lowering refused\n") << std::flush;
    privilege::start_as_invoker();
    report << describe_ids() << ", " << describe_capabilities();
    return 0;
  });
  EXPECT_EQ(status, c.status);
  // Nothing runs after a start that ends the process.
  EXPECT_EQ(read_file(report_file), "lowering refused\n" + c.report);
}

constexpr long kept_as_it_is = 0xFFFFFFFF;  // the id argument that leaves one as it is
const std::string lowered_given_up = invoker_ids + ", caps e=0 p=0 i=0";

INSTANTIATE_TEST_SUITE_P(
    Rows, PrivilegeRefusedLowering,
    ::testing::Values(
        LoweringCase{"the_effective_group_is_kept",
                     Install::SetGroupId,
                     {.syscall = SYS_setresgid, .error = EPERM, .first_argument = kept_as_it_is},
                     0,
                     lowered_given_up},
        LoweringCase{"the_effective_user_is_kept",
                     Install::SetUserIdRoot,
                     {.syscall = SYS_setresuid, .error = EPERM, .first_argument = kept_as_it_is},
                     0,
                     lowered_given_up},
        LoweringCase{"the_effective_user_of_another_owner_is_kept",
                     Install::SetUserIdOther,
                     {.syscall = SYS_setresuid, .error = EPERM, .first_argument = kept_as_it_is},
                     0,
                     lowered_given_up},
        LoweringCase{"the_capabilities_cannot_be_read",
                     Install::FileCapability,
                     {.syscall = SYS_capget, .error = EPERM},
                     1,
                     ""},
        LoweringCase{"the_capabilities_cannot_be_changed",
                     Install::FileCapability,
                     {.syscall = SYS_capset, .error = EPERM},
                     1,
                     ""},
        LoweringCase{"the_user_cannot_be_changed_at_all",
                     Install::SetUserIdRoot,
                     {.syscall = SYS_setresuid, .error = EPERM},
                     1,
                     ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Privilege, RaisingWhenTheCapabilitiesCannotBeReadIsRefusedWithTheReason) {
  if (const std::string why = why_no_imitated_install(); !why.empty()) GTEST_SKIP() << why;
  EXPECT_EQ(in_forked_child([] {
              if (!imitate_install(Install::FileCapability) || !privilege::act_as_invoker() ||
                  !make_system_call_fail({.syscall = SYS_capget, .error = EIO})) {
                return std::string("could not set the child up");
              }
              const bool raised = privilege::raise_raw_io();
              const int error = errno;
              return std::string(raised ? "raised" : "refused: ") + std::strerror(error);
            }),
            "refused: Input/output error");
}

}  // namespace
}  // namespace stillo::test
