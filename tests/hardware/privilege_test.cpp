// The privilege handling of stillo, reached directly in a forked child that
// is first made to look like a set-user-ID or file-capability run by an
// unprivileged user. Needs root to make it so; no port is ever touched.

#include "hardware/privilege.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "camera/camera_error.h"
#include "hardware/port_preparation.h"
#include "recorded_steps.h"
#include "support/forked_child.h"
#include "support/imitated_install.h"
#include "support/temp_dir.h"

namespace stillo::test {
namespace {

// The ids are listed as real, effective and saved. This is the state in which nothing of an
// install is left: all three are the invoker's, and the supplementary groups are still the
// invoker's own.
const std::string invoker = "uid 65534 65534 65534, gid 65534 65534 65534, groups 7 100";

// What the process is after each step of a run that reaches the port
// directly (ids settled keeping the capabilities, raise, then give up) or
// is refused (give up alone).
std::string run_steps(Install install, bool raise) {
  // Everything from here on happens in the forked child, where changes of ids and capabilities
  // cannot reach the test program.
  if (!become_invoked(install)) return "could not set the child up";
  std::string report;
  if (!privilege::act_as_invoker()) return "act_as_invoker refused";
  // Describes the state after the lowering but before anything is given up. For a set-user-ID root
  // install the saved user is still 0 and the permitted set still full, which is what allows the
  // later raise.
  report += "as invoker: " + describe_ids() + ", " + describe_capabilities() +
            (privilege::may_raise_raw_io() ? ", may raise" : ", may not raise") +
            (privilege::invoker_is_root() ? ", root" : "") + "\n";
  try {
    if (raise) {
      // With true the capabilities outlive the change of ids: the expected texts show the saved
      // user gone and the permitted set unchanged. Without them the raise below would have nothing
      // to raise.
      privilege::settle_ids(true);
      report += "settled: " + describe_ids() + ", " + describe_capabilities() + "\n";
      // Comes before the raise, so that no debugger can attach while CAP_SYS_RAWIO is effective.
      privilege::keep_out_debuggers();
      if (!privilege::raise_raw_io()) return report + "raise refused";
      report += "raised: " + describe_capabilities() + "\n";
    }
    // Reached with or without the raise, since a refused port must leave the process just as bare
    // as a granted one. Failure arrives as an exception and is turned into part of the report.
    privilege::give_up_for_good();
  } catch (const CameraLinkError& e) {
    return report + "giving up: " + e.what();
  }
  report += "given up: " + describe_ids() + ", " + describe_capabilities() + ", dumpable " +
            std::to_string(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0)) + ", keep " +
            std::to_string(::prctl(PR_GET_KEEPCAPS, 0, 0, 0, 0));
  // Tries the ways back in turn and stops at the first that works: user 0 through three calls, the
  // install's owner and group, and the capability itself. An id of -1 leaves that id as it is, so
  // the setresuid and setresgid attempts change the effective id alone, which an unprivileged
  // process may do only if the wanted id is still its real or saved one.
  const bool regained = ::setuid(0) == 0 || ::seteuid(0) == 0 || ::setresuid(-1, 0, -1) == 0 ||
                        ::setresuid(-1, installed_owner, -1) == 0 ||
                        ::setresgid(-1, installed_group, -1) == 0 || set_raw_io(true);
  report += regained ? ", regained" : ", not regained";
  return report;
}

// What the kernel makes of dumpable when the ids change.
std::string suid_dumpable() { return read_file("/proc/sys/fs/suid_dumpable").substr(0, 1); }

// Each install is followed through the steps as one text, so an id or capability that is off at
// any step shows in the comparison, even if a later step would have put it right.
TEST(Privilege, ActsAsTheInvokerThenGivesEverythingUpForGoodKeepingTheirGroups) {
  // The skip returns from the test body, so an ordinary user's run does not fork children that
  // could not be set up.
  if (::geteuid() != 0) GTEST_SKIP() << "making a child look privileged needs root";
  const std::string given_up = "given up: " + invoker + ", caps e=0 p=0 i=0, dumpable ";
  // Asked for at run time, because root's permitted set differs between kernels and is often cut
  // down in containers.
  const std::string root_caps = root_permitted();
  // Root's own rights, which a run by root keeps throughout.
  const std::string root = "uid 0 0 0, gid 0 0 0, groups 7 100, " + describe_capabilities();
  struct Case {
    const char* what;
    Install install;
    bool raise;
    std::string expected;
  };
  // The mask 20000 is hexadecimal for bit 17, CAP_SYS_RAWIO. The final dumpable value tells the
  // paths apart: 0 after a raise, because debuggers were kept out explicitly; the value of
  // fs.suid_dumpable where only ids changed, because the kernel applies it then; and 1 for a
  // refused file capability, where no id changes. Root gets its rights back because they were its
  // own before the run.
  const Case cases[] = {
      {"set-user-ID root, direct access", Install::SetUserIdRoot, true,
       "as invoker: uid 65534 65534 0, gid 65534 65534 65534, groups 7 100, caps e=0 p=" +
           root_caps + " i=0, may raise\nsettled: " + invoker + ", caps e=0 p=" + root_caps +
           " i=0\nraised: caps e=20000 p=" + root_caps + " i=0\n" + given_up +
           "0, keep 0, not regained"},
      {"set-user-ID root, refused", Install::SetUserIdRoot, false,
       "as invoker: uid 65534 65534 0, gid 65534 65534 65534, groups 7 100, caps e=0 p=" +
           root_caps + " i=0, may raise\n" + given_up + suid_dumpable() + ", keep 0, not regained"},
      {"file capability, direct access", Install::FileCapability, true,
       "as invoker: " + invoker + ", caps e=0 p=20000 i=0, may raise\nsettled: " + invoker +
           ", caps e=0 p=20000 i=0\nraised: caps e=20000 p=20000 i=0\n" + given_up +
           "0, keep 0, not regained"},
      {"file capability, refused", Install::FileCapability, false,
       "as invoker: " + invoker + ", caps e=0 p=20000 i=0, may raise\n" + given_up +
           "1, keep 0, not regained"},
      {"set-group-ID, nothing to raise", Install::SetGroupId, false,
       "as invoker: uid 65534 65534 65534, gid 65534 65534 20, groups 7 100, caps e=0 p=0 i=0, "
       "may not raise\n" +
           given_up + suid_dumpable() + ", keep 0, not regained"},
      {"set-user-ID, owned by another user", Install::SetUserIdOther, false,
       "as invoker: uid 65534 65534 1000, gid 65534 65534 65534, groups 7 100, caps e=0 p=0 i=0, "
       "may not raise\n" +
           given_up + suid_dumpable() + ", keep 0, not regained"},
      {"run by root", Install::RunByRoot, true,
       "as invoker: " + root + ", may raise, root\nsettled: " + root + "\nraised: " +
           describe_capabilities() + "\n" + "given up: " + root + ", dumpable 0, keep 0, regained"},
  };
  for (const Case& c : cases) {
    // A child for each case, since giving up is meant to be final and could not be undone for the
    // next one.
    EXPECT_EQ(in_forked_child([&c] { return run_steps(c.install, c.raise); }), c.expected)
        << c.what;
  }
}

// The children below hold real privilege. However the code under test asks,
// the kernel refuses them I/O permission: a request that would only take
// permission away, which needs no privilege at all, is refused as well.
TEST(Privilege, ImitatedInstallsAreRefusedEveryIoPermission) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a child look privileged needs root";
  for (const Install install :
       {Install::SetUserIdRoot, Install::FileCapability, Install::RunByRoot}) {
    EXPECT_EQ(in_forked_child([install] {
                // The capability is made effective first. Without it the kernel could refuse for
                // lack of privilege, and the test would prove nothing about the set-up.
                if (!become_invoked(install) || !set_raw_io(true)) return std::string("no set-up");
                const auto refused = [](long result) {
                  // Only EPERM counts as refused. Success and any other error both read "allowed",
                  // so an unexpected failure cannot pass for the refusal that is wanted.
                  return result == -1 && errno == EPERM ? std::string("refused") : "allowed";
                };
                // Both requests ask for nothing: one port at 0x278 with access turned off, and I/O
                // level 0. Even if they went through, the child would gain no access.
                return refused(::syscall(SYS_ioperm, 0x278UL, 1UL, 0)) + " " +
                       refused(::syscall(SYS_iopl, 0));
              }),
              "refused refused");
  }
}

// From the start to the giving up, a process that keeps anything of its
// install cannot be attached to, whatever fs.suid_dumpable makes of the
// lowering: the start asks for it itself.
TEST(Privilege, DebuggersAreKeptOutFromTheStartWhilePrivilegeIsKept) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a child look privileged needs root";
  const std::string kept_out = "prctl dumpable 0\n";
  struct Case {
    const char* what;
    std::function<bool()> set_up;
    std::string steps;
    std::string dumpable;
  };
  // The id 4294967295 is -1 as an unsigned 32-bit number and leaves that id as it is. Only the
  // effective id is lowered at the start, while the saved one stays for later, and this is why the
  // process must be closed to debuggers right after. A file capability changes no id, so there the
  // closing is the only step.
  const Case cases[] = {
      {"set-user-ID root", [] { return become_invoked(Install::SetUserIdRoot); },
       "setresuid 4294967295 65534 4294967295\n" + kept_out, "0"},
      {"set-user-ID other", [] { return become_invoked(Install::SetUserIdOther); },
       "setresuid 4294967295 65534 4294967295\n" + kept_out, "0"},
      {"set-group-ID", [] { return become_invoked(Install::SetGroupId); },
       "setresgid 4294967295 65534 4294967295\n" + kept_out, "0"},
      {"file capability", [] { return become_invoked(Install::FileCapability); }, kept_out, "0"},
      // Root's rights are the invoker's own, and a plain install holds nothing.
      {"run by root", [] { return become_invoked(Install::RunByRoot); }, "", "1"},
      {"plain install",
       [] {
         // Starts from a set-group-ID child and drops the group from all three ids, which leaves
         // nothing of the install. The change of ids may have altered dumpable, so it is set back
         // to 1 as an ordinary program would have it.
         return become_invoked(Install::SetGroupId) && ::setresgid(nobody, nobody, nobody) == 0 &&
                ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) == 0;
       },
       "", "1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(in_forked_child([&c] {
                if (!c.set_up()) return std::string("no set-up");
                // Started after the set-up, whose own changes of ids would otherwise stand at the
                // head of the record.
                start_recording();
                privilege::start_as_invoker();
                // Only which calls were made: what the kernel made of an
                // id change depends on fs.suid_dumpable.
                std::string steps;
                std::istringstream lines(recorded_steps());
                for (std::string line; std::getline(lines, line);) {
                  // Cuts the state off each line: "prctl dumpable 0, dumpable 1 -> 0" becomes
                  // "prctl dumpable 0". A line without that ending is kept whole, because substr
                  // then gets npos as its length.
                  steps += line.substr(0, line.rfind(", dumpable ")) + "\n";
                }
                return steps + "now " + std::to_string(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0));
              }),
              c.steps + "now " + c.dumpable)
        << c.what;
  }
}

// A lowering the kernel refuses is reported, and the start then gives
// everything up at once, or ends the process where even that fails.
TEST(Privilege, RefusedLoweringIsGivenUpAtTheStartOrEndsTheProcess) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a child look privileged needs root";
  // Used to match the first argument of a call. The lowering passes it for the real id, whereas
  // giving up passes the invoker's id in all three places, so an interference tied to it stops the
  // lowering and lets the giving up through.
  constexpr long kept_as_it_is = 0xFFFFFFFF;  // the id argument that leaves one as it is
  struct Case {
    const char* what;
    Install install;
    Interference interference;
    int status;  // of the child, which ends with 0 after reporting
    std::string report;
  };
  const std::string given_up = invoker + ", caps e=0 p=0 i=0";
  // The first three fail the lowering alone, so the start can still give everything up and the
  // child goes on to report a bare state. In the last three the call that fails is needed for
  // giving up as well, so nothing is left but to end the process with status 1.
  const Case cases[] = {
      {"the effective group is kept",
       Install::SetGroupId,
       {.syscall = SYS_setresgid, .error = EPERM, .first_argument = kept_as_it_is},
       0,
       given_up},
      {"the effective user is kept",
       Install::SetUserIdRoot,
       {.syscall = SYS_setresuid, .error = EPERM, .first_argument = kept_as_it_is},
       0,
       given_up},
      {"the effective user of another owner is kept",
       Install::SetUserIdOther,
       {.syscall = SYS_setresuid, .error = EPERM, .first_argument = kept_as_it_is},
       0,
       given_up},
      {"the capabilities cannot be read",
       Install::FileCapability,
       {.syscall = SYS_capget, .error = EPERM},
       1,
       ""},
      {"the capabilities cannot be changed",
       Install::FileCapability,
       {.syscall = SYS_capset, .error = EPERM},
       1,
       ""},
      {"the user cannot be changed at all",
       Install::SetUserIdRoot,
       {.syscall = SYS_setresuid, .error = EPERM},
       1,
       ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // The file is opened after the child has taken on the unprivileged user, who needs write
    // permission on the directory to create it.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);  // written as nobody
    const std::string report_file = dir.file("report");
    const int status = status_in_forked_child([&] {
      // A status of its own for a failed set-up, so that it cannot be mistaken for the 0 of a
      // finished report or the 1 of a process ended by the start.
      if (!become_invoked(c.install) || !interfere(c.interference)) return 3;
      std::ofstream report(report_file);
      // Written to a file and flushed at once, because the next call may end the process, and text
      // still buffered in a local stream would then be lost.
      report << (privilege::act_as_invoker() ? "lowered\n" : "lowering refused\n") << std::flush;
      // Makes its own attempt at the lowering, which meets the same interference, and then has to
      // deal with the refusal.
      privilege::start_as_invoker();
      report << describe_ids() << ", " << describe_capabilities();
      return 0;
    });
    // Status and file are both needed: the status shows how the child ended, the file how far it
    // got.
    EXPECT_EQ(status, c.status) << c.what;
    // Nothing runs after a start that ends the process.
    EXPECT_EQ(read_file(report_file), "lowering refused\n" + c.report) << c.what;
  }
}

TEST(Privilege, RaisingWhenTheCapabilitiesCannotBeReadIsRefusedWithTheReason) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a child look privileged needs root";
  EXPECT_EQ(in_forked_child([] {
              // The interference comes last because the lowering reads the capabilities too and
              // would itself be refused. EIO is used because it cannot be confused with the EPERM
              // of a plain lack of privilege.
              if (!become_invoked(Install::FileCapability) || !privilege::act_as_invoker() ||
                  !interfere({.syscall = SYS_capget, .error = EIO})) {
                return std::string("could not set the child up");
              }
              const bool raised = privilege::raise_raw_io();
              // Saved at once, before building the string can change errno.
              const int error = errno;
              return std::string(raised ? "raised" : "refused: ") + std::strerror(error);
            }),
            "refused: Input/output error");
}

// The whole preparation as stillo makes it, with the request for the
// registers replaced: it sees CAP_SYS_RAWIO effective and the process kept
// from debuggers, and nothing else ever does.
std::string prepare_in_child(Install install, std::uint16_t base, const PortPaths& paths,
                             const char* opener_reason, const Interference& interference = {},
                             bool record = false, int dumpable_at_start = 1) {
  // Sets the dumpable flag after the install is imitated, since changing ids may alter it, and
  // before the start, which is the point whose value is to be restored later.
  if (!become_invoked(install) || ::prctl(PR_SET_DUMPABLE, dumpable_at_start, 0, 0, 0) != 0) {
    return "could not set the child up";
  }
  privilege::start_as_invoker();
  // Dumpable again, so that the steps below show the preparation's own
  // keeping out.
  if (::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) return "dumpable refused";
  // A negative call number means that no system call is interfered with; making the process
  // dumpable again is asked for separately.
  const bool interferes = interference.syscall >= 0 || interference.dumpable_again;
  // An interference from the start covers the whole preparation, but not the start above, which
  // has to succeed first. The others wait until the opener is called, so they hit only the giving
  // up that follows it.
  if (interferes && interference.from_the_start && !interfere(interference)) {
    return "no interference";
  }
  // Stays as it is unless the opener runs, so each report tells whether the registers were asked
  // for.
  std::string seen = "opener not called";
  // Begins after the start and the reset of dumpable, so the record holds only the calls of the
  // preparation itself.
  if (record) start_recording();
  // The callback takes the place of the real request for the registers. It notes the base, the
  // effective capabilities and the dumpable flag at that moment, and its returned text is the
  // reason for a refusal, empty when access is granted.
  const PreparedPort prepared = prepare_port(base, paths, [&](std::uint16_t asked) {
    char text[96];
    // The longest line has 62 characters, with four digits of base and sixteen of capabilities, so
    // it fits the buffer.
    std::snprintf(text, sizeof text, "opener asked for %x with caps e=%llx, dumpable %d", asked,
                  capabilities().effective, ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0));
    seen = text;
    // Puts the request into the same record as the system calls, so that their order around it can
    // be checked.
    note_step(text);
    // Has to come before the interference below, which in one case blocks this very prctl option.
    if (interference.dumpable_again) ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    if (interference.syscall >= 0 && !interference.from_the_start && !interfere(interference)) {
      seen += ", no interference";
    }
    return std::string(opener_reason);
  });
  const char* kinds[] = {"kernel device", "direct access", "refused"};
  // Only a kernel device has a file name, so for the other kinds the route line ends in a blank,
  // which the expected texts include. The ids and capabilities are read after the preparation has
  // returned and show what the process is left with.
  return seen + "\nroute: " + kinds[static_cast<int>(prepared.route.kind)] + " " +
         prepared.route.device.filename().string() + "\nrefusal: " + prepared.refusal +
         "\nleft: " + prepared.privilege_left + "\nafter: " + describe_ids() + ", " +
         describe_capabilities() + ", dumpable " +
         std::to_string(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0));
}

// A listing and a device directory that nobody may read: parport1 lists
// 0x3FC and has its device, parport2 lists 0x3BC and has none.
struct MadeListing {
  TempDir dir;
  PortPaths paths{dir.file("listing"), dir.file("dev")};
  MadeListing() {
    // The children read this tree as an unprivileged user, so the directory is opened to everyone.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
    std::filesystem::create_directories(paths.listing / "parport1");
    std::filesystem::create_directories(paths.listing / "parport2");
    std::filesystem::create_directories(paths.devices);
    // 1020 is 0x3FC and 956 is 0x3BC. The first is no standard base, so it can be reached only
    // through its device; the second is a standard one, but being listed keeps it from direct
    // access.
    std::ofstream(paths.listing / "parport1" / "base-addr") << "1020\t0\n";
    std::ofstream(paths.listing / "parport2" / "base-addr") << "956\t0\n";
    std::filesystem::create_symlink("/dev/null", paths.devices / "parport1");
  }
};

// The bases come in ascending order, not in that of the entries: parport1 has the higher one.
const std::string listed_elsewhere =
    "the kernel lists no parallel port there (it lists 0x3bc, 0x3fc)\n";

TEST(Privilege, PreparingThePortRaisesOnlyForTheRegistersAndGivesUpOnEveryPath) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a child look privileged needs root";
  const MadeListing made;
  // The empty "left" is the claim of the preparation that no privilege remains, and the ids and
  // capabilities after it check that claim against the kernel.
  const std::string given_up = "left: \nafter: " + invoker + ", caps e=0 p=0 i=0";
  struct Case {
    const char* what;
    Install install;
    std::uint16_t base;
    const char* opener_reason;
    std::string expected;
  };
  // The base picks the path: 0x278 is standard and not listed, so it goes to the registers; 0x2F8
  // is neither listed nor standard and is refused; 0x3FC has its device. Dumpable ends as 0
  // wherever the opener was called, even if the kernel then refused the ports. The install of
  // another user holds no capability, so even 0x278 is refused to it.
  const Case cases[] = {
      {"direct access granted", Install::SetUserIdRoot, 0x278, "",
       "opener asked for 278 with caps e=20000, dumpable 0\nroute: direct access \nrefusal: \n" +
           given_up + ", dumpable 0"},
      {"direct access refused by the kernel", Install::SetUserIdRoot, 0x278,
       "Function not implemented",
       "opener asked for 278 with caps e=20000, dumpable 0\nroute: direct access \n"
       "refusal: cannot access I/O ports at 0x278: Function not implemented\n" +
           given_up + ", dumpable 0"},
      {"not a parallel port", Install::SetUserIdRoot, 0x2F8, "",
       "opener not called\nroute: refused \nrefusal: cannot access I/O ports at 0x2f8: " +
           listed_elsewhere + given_up + ", dumpable 1"},
      {"the kernel's device", Install::SetUserIdRoot, 0x3FC, "",
       "opener not called\nroute: kernel device parport1\nrefusal: \n" + given_up + ", dumpable 1"},
      {"the kernel's device, file capability", Install::FileCapability, 0x3FC, "",
       "opener not called\nroute: kernel device parport1\nrefusal: \n" + given_up + ", dumpable 1"},
      {"a set-user-ID install of another user reaches no port directly", Install::SetUserIdOther,
       0x278, "",
       "opener not called\nroute: refused \nrefusal: cannot access I/O ports at 0x278: " +
           listed_elsewhere + given_up + ", dumpable 1"},
  };
  // All children share one listing, which the preparation only reads.
  for (const Case& c : cases) {
    EXPECT_EQ(in_forked_child(
                  [&] { return prepare_in_child(c.install, c.base, made.paths, c.opener_reason); }),
              c.expected)
        << c.what;
  }
}

// Once everything is given up and no register was asked for, the process is
// as dumpable as it started: the administrator's core-dump policy and the
// invoker's debugger apply again. A listed base without its device is
// refused without any request for the registers, whatever the install.
TEST(Privilege, DebuggersAreLetInOnceNothingIsHeld) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a child look privileged needs root";
  const MadeListing made;
  const std::string given_up = "left: \nafter: " + invoker + ", caps e=0 p=0 i=0, dumpable ";
  const std::string device = "opener not called\nroute: kernel device parport1\nrefusal: \n";
  // Built at run time because the reason names the device directory of this test.
  const std::string without_ppdev =
      "opener not called\nroute: refused \nrefusal: cannot access I/O ports at 0x3bc: the kernel "
      "lists it as parport2, but " +
      made.paths.devices.string() +
      "/parport2 is missing: ppdev is not loaded (root can load it: modprobe ppdev)\n";
  struct Case {
    const char* what;
    Install install;
    std::uint16_t base;
    int dumpable_at_start;
    std::string expected;
  };
  // The second case is the counterpart of the first: a process that was undumpable at its start
  // must not come out more open than it went in, so its flag stays 0 although nothing is held any
  // more.
  const Case cases[] = {
      {"the kernel's device", Install::SetUserIdRoot, 0x3FC, 1, device + given_up + "1"},
      {"the kernel's device, started undumpable", Install::SetUserIdRoot, 0x3FC, 0,
       device + given_up + "0"},
      {"the kernel's device, file capability", Install::FileCapability, 0x3FC, 1,
       device + given_up + "1"},
      {"listed without its device", Install::SetUserIdRoot, 0x3BC, 1,
       without_ppdev + given_up + "1"},
      {"listed without its device, file capability", Install::FileCapability, 0x3BC, 1,
       without_ppdev + given_up + "1"},
      {"a set-group-ID install, refused", Install::SetGroupId, 0x278, 1,
       "opener not called\nroute: refused \nrefusal: cannot access I/O ports at 0x278: " +
           listed_elsewhere + given_up + "1"},
      // Held until the port's release.
      {"direct access", Install::SetUserIdRoot, 0x278, 1,
       "opener asked for 278 with caps e=20000, dumpable 0\nroute: direct access \nrefusal: \n" +
           given_up + "0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(in_forked_child([&] {
                return prepare_in_child(c.install, c.base, made.paths, "", {}, false,
                                        c.dumpable_at_start);
              }),
              c.expected)
        << c.what;
  }
  // Let in, it stays so should the giving up be made again.
  EXPECT_EQ(in_forked_child([] {
              // Gives up, lets debuggers in and gives up again. The second giving up finds nothing
              // to drop and must not close the process once more, so the flag is still 1.
              if (!become_invoked(Install::FileCapability)) return std::string("no set-up");
              privilege::start_as_invoker();
              privilege::give_up_for_good();
              privilege::let_debuggers_in();
              privilege::give_up_for_good();
              return std::to_string(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0));
            }),
            "1");
  // A start that was never seen is taken as undumpable.
  EXPECT_EQ(in_forked_child([&] {
              // Lowers the ids directly instead of through start_as_invoker(), so the dumpable
              // value of the start is never noted. Although the flag is 1 when the port is
              // prepared, it ends as 0, the more closed of the two.
              if (!become_invoked(Install::SetUserIdRoot) || !privilege::act_as_invoker() ||
                  ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) {
                return std::string("could not set the child up");
              }
              prepare_port(0x3FC, made.paths, [](std::uint16_t) { return std::string(); });
              return std::to_string(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0));
            }),
            "0");
}

// The order of direct access: ids settled keeping the capabilities,
// undumpable, the registers, then every capability gone. No id changes
// once the registers are asked for, so the kernel never makes the process
// dumpable again while it holds them.
TEST(Privilege, NoSavedRootAndNoDumpableWindowWhileThePortsAreGranted) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a child look privileged needs root";
  const MadeListing made;
  // What follows the request in the set-user-ID case. The 4 is the prctl operation that clears the
  // whole ambient set. Each step shows dumpable before and after, and both must be 0 throughout.
  const std::string after_registers =
      "opener asked for 278 with caps e=20000, dumpable 0\n"
      "prctl ambient 4, dumpable 0 -> 0\n"
      "prctl keep capabilities 0, dumpable 0 -> 0\n"
      "prctl dumpable 0, dumpable 0 -> 0\n";
  struct Case {
    const char* what;
    Install install;
    std::string steps;
  };
  // The keep flag goes up first because the kernel clears the permitted set when all the user ids
  // leave 0. A file capability run has no ids to settle, so it needs neither the flag nor
  // setresuid, and has no flag to clear afterwards.
  const Case cases[] = {
      {"set-user-ID root", Install::SetUserIdRoot,
       "prctl keep capabilities 1, dumpable 1 -> 1\n"
       "setresuid 65534 65534 65534, dumpable 1 -> 1\n"
       "prctl dumpable 0, dumpable 1 -> 0\n" +
           after_registers},
      {"file capability", Install::FileCapability,
       "prctl dumpable 0, dumpable 1 -> 0\nopener asked for 278 with caps e=20000, dumpable 0\n"
       "prctl ambient 4, dumpable 0 -> 0\nprctl dumpable 0, dumpable 0 -> 0\n"},
  };
  for (const Case& c : cases) {
    const std::string steps = in_forked_child([&] {
      const std::string state = prepare_in_child(c.install, 0x278, made.paths, "", {}, true);
      const std::string recorded = recorded_steps();
      // The record is returned only if the child ended undumpable. Otherwise the state itself
      // comes back, and the failed comparison shows what went wrong.
      return state.ends_with(", dumpable 0") ? recorded : state;
    });
    EXPECT_EQ(steps, c.steps) << c.what;
    const std::size_t registers = steps.find("opener asked");
    // Without this the next check could pass for nothing: a search that starts at npos finds no
    // match in any text.
    ASSERT_NE(registers, std::string::npos) << c.what;
    // The prefix matches setresuid and setresgid alike.
    EXPECT_EQ(steps.find("setres", registers), std::string::npos) << c.what;
  }
  // Without direct access nothing is kept across the change of user, and
  // debuggers are let in once everything is given up.
  EXPECT_EQ(in_forked_child([&] {
              // 0x2F8 is refused, so the ids change without the keep flag and the kernel drops the
              // capabilities by itself. The two last steps close the process while it is checked
              // and open it again once nothing is held.
              prepare_in_child(Install::SetUserIdRoot, 0x2F8, made.paths, "", {}, true);
              return recorded_steps();
            }),
            "setresuid 65534 65534 65534, dumpable 1 -> 1\nprctl ambient 4, dumpable 1 -> 1\n"
            "prctl dumpable 0, dumpable 1 -> 0\nprctl dumpable 1, dumpable 0 -> 1\n");
}

// Whatever keeps the process from giving its privilege up, it is reported
// as privilege left, which ends the run: a failure the kernel reports, and
// one it hides, which the checks after each step find.
TEST(Privilege, PrivilegeThatCannotBeGivenUpIsReported) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a child look privileged needs root";
  const MadeListing made;
  const std::string root_caps = root_permitted();
  // For faults that strike after the opener has run. The port was granted by then, so the refusal
  // is empty and only the privilege left tells the caller to stop.
  const std::string opened =
      "opener asked for 278 with caps e=20000, dumpable 0\nroute: direct access \nrefusal: \n";
  // For faults while the ids are being settled: direct access was chosen, but the preparation
  // stops before the opener is called.
  const std::string not_opened = "opener not called\nroute: direct access \nrefusal: \n";
  const std::string saved_root = "uid 65534 65534 0, gid 65534 65534 65534, groups 7 100";
  const std::string unable = "left: cannot give up privilege ";
  struct Case {
    const char* what;
    Install install;
    std::uint16_t base;
    // With an error the call fails openly. Without one it claims success and does nothing, so only
    // reading the state back can find it; that is where the reasons ending in "remain" or
    // "remains" come from.
    Interference interference;
    std::string expected;
  };
  // The word in brackets names the step that failed, and the state after it shows how far the
  // giving up got. With the user kept, for example, the saved 0 and the full permitted set are
  // still there; with only the keep flag stuck, ids and capabilities are gone already. EINVAL for
  // the ambient set is the exception: a kernel without one has nothing to clear, so nothing is
  // reported as left.
  const Case cases[] = {
      {"the group is kept",
       Install::SetGroupId,
       0x278,
       {.syscall = SYS_setresgid, .error = EPERM, .from_the_start = true},
       "opener not called\nroute: refused \nrefusal: cannot access I/O ports at 0x278: " +
           listed_elsewhere + unable +
           "(group): Operation not permitted\nafter: uid 65534 65534 65534, gid 65534 65534 20, "
           "groups 7 100, caps e=0 p=0 i=0, dumpable 1"},
      {"the saved group is kept without a word",
       Install::SetGroupId,
       0x278,
       {.syscall = SYS_setresgid, .from_the_start = true},
       "opener not called\nroute: refused \nrefusal: cannot access I/O ports at 0x278: " +
           listed_elsewhere + unable +
           "(ids remain): Operation not permitted\nafter: uid 65534 65534 65534, gid 65534 65534 "
           "20, groups 7 100, caps e=0 p=0 i=0, dumpable 1"},
      {"the user is kept: the registers are never asked for",
       Install::SetUserIdRoot,
       0x278,
       {.syscall = SYS_setresuid, .error = EPERM, .from_the_start = true},
       not_opened + unable + "(user): Operation not permitted\nafter: " + saved_root +
           ", caps e=0 p=" + root_caps + " i=0, dumpable 1"},
      {"the user is kept without a word",
       Install::SetUserIdRoot,
       0x278,
       {.syscall = SYS_setresuid, .from_the_start = true},
       not_opened + unable + "(ids remain): Operation not permitted\nafter: " + saved_root +
           ", caps e=0 p=" + root_caps + " i=0, dumpable 1"},
      {"the capabilities cannot be kept across the change of user",
       Install::SetUserIdRoot,
       0x278,
       {.syscall = SYS_prctl,
        .prctl_option = PR_SET_KEEPCAPS,
        .error = EPERM,
        .from_the_start = true},
       not_opened + unable + "(keep capabilities): Operation not permitted\nafter: " + saved_root +
           ", caps e=0 p=" + root_caps + " i=0, dumpable 1"},
      {"the capabilities are kept",
       Install::FileCapability,
       0x278,
       {.syscall = SYS_capset, .error = EPERM},
       opened + unable + "(capabilities): Operation not permitted\nafter: " + invoker +
           ", caps e=20000 p=20000 i=0, dumpable 0"},
      {"the capabilities are kept without a word",
       Install::FileCapability,
       0x278,
       {.syscall = SYS_capset},
       opened + unable + "(capabilities remain): Operation not permitted\nafter: " + invoker +
           ", caps e=20000 p=20000 i=0, dumpable 0"},
      {"the permitted set alone is kept without a word",
       Install::FileCapability,
       0x2F8,
       {.syscall = SYS_capset, .from_the_start = true},
       "opener not called\nroute: refused \nrefusal: cannot access I/O ports at 0x2f8: " +
           listed_elsewhere + unable + "(capabilities remain): Operation not permitted\nafter: " +
           invoker + ", caps e=0 p=20000 i=0, dumpable 0"},
      {"the ambient set is kept",
       Install::FileCapability,
       0x278,
       {.syscall = SYS_prctl, .prctl_option = PR_CAP_AMBIENT, .error = EPERM},
       opened + unable + "(ambient capabilities): Operation not permitted\nafter: " + invoker +
           ", caps e=0 p=0 i=0, dumpable 0"},
      {"a kernel without an ambient set",
       Install::FileCapability,
       0x278,
       {.syscall = SYS_prctl, .prctl_option = PR_CAP_AMBIENT, .error = EINVAL},
       opened + "left: \nafter: " + invoker + ", caps e=0 p=0 i=0, dumpable 0"},
      {"the keep flag cannot be cleared",
       Install::SetUserIdRoot,
       0x278,
       {.syscall = SYS_prctl, .prctl_option = PR_SET_KEEPCAPS, .error = EPERM},
       opened + unable + "(keep flag): Operation not permitted\nafter: " + invoker +
           ", caps e=0 p=0 i=0, dumpable 0"},
      {"the keep flag stays without a word",
       Install::SetUserIdRoot,
       0x278,
       {.syscall = SYS_prctl, .prctl_option = PR_SET_KEEPCAPS},
       opened + unable + "(keep flag remains): Operation not permitted\nafter: " + invoker +
           ", caps e=0 p=0 i=0, dumpable 0"},
      {"made dumpable again",
       Install::FileCapability,
       0x278,
       {.dumpable_again = true},
       opened + "left: \nafter: " + invoker + ", caps e=0 p=0 i=0, dumpable 0"},
      {"made dumpable again for good",
       Install::FileCapability,
       0x278,
       {.syscall = SYS_prctl, .prctl_option = PR_SET_DUMPABLE, .dumpable_again = true},
       opened + unable + "(debuggers): Operation not permitted\nafter: " + invoker +
           ", caps e=0 p=0 i=0, dumpable 1"},
      {"CAP_SYS_RAWIO cannot be raised",
       Install::FileCapability,
       0x278,
       {.syscall = SYS_capset, .error = EPERM, .from_the_start = true},
       "opener not called\nroute: direct access \n"
       "refusal: cannot access I/O ports at 0x278: Operation not permitted\n" +
           unable + "(capabilities): Operation not permitted\nafter: " + invoker +
           ", caps e=0 p=20000 i=0, dumpable 0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(in_forked_child([&] {
                // The opener grants access in every case, so whatever goes wrong comes from the
                // interference alone.
                return prepare_in_child(c.install, c.base, made.paths, "", c.interference);
              }),
              c.expected)
        << c.what;
  }
}

}  // namespace
}  // namespace stillo::test
