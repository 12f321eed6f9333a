// The port's preparation as stillo makes it (prepare_port), reached
// directly in a forked child made to look like a set-user-ID or
// file-capability run by nobody, with the request for the registers
// replaced: the route it takes, what it raises and when, and the privilege
// it gives up on every path. Needs root to make it so; no port is ever
// touched.

#include "hardware/port_preparation.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "hardware/privilege.h"
#include "recorded_steps.h"
#include "support/forked_child.h"
#include "support/imitated_install.h"
#include "support/refusal_texts.h"
#include "support/temp_dir.h"

namespace stillo::test {
namespace {

// In a fixture's SetUp, which keeps the test's body from running.
void skip_without_imitated_install() {
  // GTEST_SKIP returns only from the function it stands in. Called from the body of a plain TEST,
  // this helper would mark the test skipped and let the body run on, so the tests without a
  // fixture make the same check inline.
  if (const std::string why = why_no_imitated_install(); !why.empty()) GTEST_SKIP() << why;
}

// The whole preparation as stillo makes it, with the request for the
// registers replaced: it sees CAP_SYS_RAWIO effective and the process kept
// from debuggers, and nothing else ever does.
std::string prepare_in_child(Install install, std::uint16_t base, const PortPaths& paths,
                             const char* opener_reason, const Interference& interference = {},
                             bool record = false, int dumpable_at_start = 1) {
  // The starting flag is set after the ids are changed, since the kernel resets dumpability when
  // effective ids change, and before start_as_invoker(), since that call is where the preparation
  // later gets the value to return to. A failure here returns a text that matches no expected
  // report, so a broken set-up fails the test.
  if (!imitate_install(install) || ::prctl(PR_SET_DUMPABLE, dumpable_at_start, 0, 0, 0) != 0) {
    return "could not set the child up";
  }
  privilege::start_as_invoker();
  // Dumpable again, so that the steps below show the preparation's own
  // keeping out.
  if (::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) return "dumpable refused";
  // A negative syscall number means that no call is made to fail. The interference is put in
  // either here, before the preparation, or inside the opener below, once the registers are asked
  // for. It comes after the set-up so that the set-up's own prctl calls are not hit.
  const bool interferes = interference.syscall >= 0 || interference.dumpable_again;
  if (interferes && interference.from_the_start && !make_system_call_fail(interference)) {
    return "no interference";
  }
  // Only the opener overwrites this text, so a report that begins with it proves that the
  // registers were never requested.
  std::string seen = "opener not called";
  // Recording begins after the set-up, so the recorded order holds the preparation's steps and not
  // the ones that made the child look installed.
  if (record) start_recording();
  // The opener's return value decides the outcome: an empty string grants the registers, anything
  // else is the reason that ends up after "cannot access I/O ports at 0x278: ".
  const PreparedPort prepared = prepare_port(base, paths, [&](std::uint16_t asked) {
    // The longest text, with a base of four hex digits, sixteen digits of capabilities and an
    // eleven-character int, takes 72 characters and the terminator, so 96 never cuts it short. The
    // expected e=20000 is bit 17, CAP_SYS_RAWIO, and no other.
    char text[96];
    std::snprintf(text, sizeof text, "opener asked for %x with caps e=%llx, dumpable %d", asked,
                  capabilities().effective, ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0));
    seen = text;
    // Places the request among the recorded system calls, which lets the order tests look at what
    // comes before and after it.
    note_step(text);
    // This must come before the interference below. Where the interference holds PR_SET_DUMPABLE
    // itself, the other order would swallow this call too, and the process would never become
    // dumpable for the preparation to notice.
    if (interference.dumpable_again) ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    // A late interference leaves the raising of the capability alone and touches only the giving
    // up that follows the request. If it cannot be put in, the added words make the report differ
    // from any expected one.
    if (interference.syscall >= 0 && !interference.from_the_start &&
        !make_system_call_fail(interference)) {
      seen += ", no interference";
    }
    return std::string(opener_reason);
  });
  // Indexed by the route's kind, so the names must stand in the order of the enumerators; a new
  // kind without a name here would read past the array.
  const char* kinds[] = {"kernel device", "direct access", "refused"};
  // Everything after "after: " is read from the live process once prepare_port has returned, so it
  // shows what the kernel holds and not what the preparation claims. Only the device's file name
  // is printed, as its directory differs from run to run; without a device a trailing space stays
  // after the route, which the expected texts carry as well.
  return seen + "\nroute: " + kinds[static_cast<int>(prepared.route.kind)] + " " +
         prepared.route.device.filename().string() + "\nrefusal: " + prepared.refusal +
         "\nleft: " + prepared.privilege_left + "\nafter: " + describe_ids() + ", " +
         describe_capabilities() + ", dumpable " +
         std::to_string(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0));
}

// A listing and a device directory that nobody may read: parport1 lists
// 0x3FC and has its device, parport2 lists 0x3BC and has none.
struct MadeListing {
  // Must be declared before paths, whose initializer asks it for file names; members are
  // initialized in the order of declaration.
  TempDir dir;
  PortPaths paths{dir.file("listing"), dir.file("dev")};
  MadeListing() {
    // The directory is made by root but read by a child acting as user 65534, who needs leave to
    // pass through it.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
    std::filesystem::create_directories(paths.listing / "parport1");
    std::filesystem::create_directories(paths.listing / "parport2");
    std::filesystem::create_directories(paths.devices);
    // The base is written in decimal, with a tab and a second number after it: 1020 is 0x3FC, and
    // 956 on the next line is 0x3BC. The temporary stream closes at the end of the statement, so
    // the content is on disk before the child is forked.
    std::ofstream(paths.listing / "parport1" / "base-addr") << "1020\t0\n";
    std::ofstream(paths.listing / "parport2" / "base-addr") << "956\t0\n";
    // The link has the same name as the listing's entry, which is how the two are paired. For
    // parport2 nothing is made, which gives the missing-device tests their case.
    std::filesystem::create_symlink("/dev/null", paths.devices / "parport1");
  }
};

// The bases come in ascending order, not in the order of the entries: parport1 holds the higher
// one and is still named last.
const std::string listed_elsewhere = refusal::not_listed("0x3bc, 0x3fc");
// The common end of a report where nothing is left: an empty "left", the invoker's ids and three
// empty capability sets. It stops before the dumpable flag, which differs by route and which the
// rows add.
const std::string given_up = "left: \nafter: " + invoker_ids + ", caps e=0 p=0 i=0";

// One row: an install, a base and the opener's answer, against the whole report. The comparison is
// exact, so spaces and line ends in expected count.
struct RouteCase {
  const char* name;
  Install install;
  std::uint16_t base;
  const char* opener_reason;
  std::string expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in its messages;
// without it a struct like this is shown as raw bytes.
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class PortPreparationRoutes : public ::testing::TestWithParam<RouteCase> {
 protected:
  void SetUp() override { skip_without_imitated_install(); }
};

// The listing is made in the parent, which stays root, and the child only reads it through the
// captured reference. The fork is needed because privilege given up for good cannot be had back,
// and later tests need root again.
TEST_P(PortPreparationRoutes, RaiseOnlyForTheRegistersAndGiveUpOnEveryPath) {
  const RouteCase& c = GetParam();
  const MadeListing made;
  EXPECT_EQ(in_forked_child(
                [&] { return prepare_in_child(c.install, c.base, made.paths, c.opener_reason); }),
            c.expected);
}

// Three bases pick the three routes. 0x3FC is listed and has its device, so the kernel's driver is
// used; 0x278 is unlisted, so a root install goes to the registers; 0x2F8 is unlisted too, yet
// refused even for root. With an install of another user, 0x278 gets that same refusal, as there
// is no capability to raise. Only the rows that reached the opener end undumpable.
INSTANTIATE_TEST_SUITE_P(
    Rows, PortPreparationRoutes,
    ::testing::Values(
        RouteCase{"direct_access_granted", Install::SetUserIdRoot, 0x278, "",
                  "opener asked for 278 with caps e=20000, dumpable 0\nroute: direct access "
                  "\nrefusal: \n" +
                      given_up + ", dumpable 0"},
        RouteCase{"direct_access_refused_by_the_kernel", Install::SetUserIdRoot, 0x278,
                  "Function not implemented",
                  "opener asked for 278 with caps e=20000, dumpable 0\nroute: direct access \n"
                  "refusal: cannot access I/O ports at 0x278: Function not implemented\n" +
                      given_up + ", dumpable 0"},
        RouteCase{
            "not_a_parallel_port", Install::SetUserIdRoot, 0x2F8, "",
            "opener not called\nroute: refused \nrefusal: " + refusal::cannot_access("0x2f8") +
                listed_elsewhere + given_up + ", dumpable 1"},
        RouteCase{"the_kernels_device", Install::SetUserIdRoot, 0x3FC, "",
                  "opener not called\nroute: kernel device parport1\nrefusal: \n" + given_up +
                      ", dumpable 1"},
        RouteCase{"the_kernels_device_file_capability", Install::FileCapability, 0x3FC, "",
                  "opener not called\nroute: kernel device parport1\nrefusal: \n" + given_up +
                      ", dumpable 1"},
        RouteCase{
            "a_set_user_ID_install_of_another_user_reaches_no_port_directly",
            Install::SetUserIdOther, 0x278, "",
            "opener not called\nroute: refused \nrefusal: " + refusal::cannot_access("0x278") +
                listed_elsewhere + given_up + ", dumpable 1"}),
    [](const auto& info) { return std::string(info.param.name); });

// Once everything is given up and no register was asked for, the process is
// as dumpable as it started: the administrator's core-dump policy and the
// invoker's debugger apply again.
struct DebuggersCase {
  const char* name;
  Install install;
  std::uint16_t base;
  // Either 0 or 1, in force when start_as_invoker() runs; prepare_in_child then sets the flag to 1
  // whatever this says.
  int dumpable_at_start;
  std::string expected;
};

void PrintTo(const DebuggersCase& c, std::ostream* os) { *os << c.name; }

class PortPreparationDebuggers : public ::testing::TestWithParam<DebuggersCase> {
 protected:
  void SetUp() override { skip_without_imitated_install(); }
};

// The empty interference and the false for recording are the defaults, spelled out only to reach
// the last parameter.
TEST_P(PortPreparationDebuggers, AreLetInOnceNothingIsHeld) {
  const DebuggersCase& c = GetParam();
  const MadeListing made;
  EXPECT_EQ(in_forked_child([&] {
              return prepare_in_child(c.install, c.base, made.paths, "", {}, false,
                                      c.dumpable_at_start);
            }),
            c.expected);
}

const std::string device = "opener not called\nroute: kernel device parport1\nrefusal: \n";

// The row started undumpable tells restoring from plain switching on: the flag is 1 when
// prepare_port begins and still ends at 0, the value from the start. In the last row the start was
// 1, but the registers were granted, so the flag stays 0.
INSTANTIATE_TEST_SUITE_P(
    Rows, PortPreparationDebuggers,
    ::testing::Values(DebuggersCase{"the_kernels_device", Install::SetUserIdRoot, 0x3FC, 1,
                                    device + given_up + ", dumpable 1"},
                      DebuggersCase{"the_kernels_device_started_undumpable", Install::SetUserIdRoot,
                                    0x3FC, 0, device + given_up + ", dumpable 0"},
                      DebuggersCase{"the_kernels_device_file_capability", Install::FileCapability,
                                    0x3FC, 1, device + given_up + ", dumpable 1"},
                      DebuggersCase{"a_set_group_ID_install_refused", Install::SetGroupId, 0x278, 1,
                                    "opener not called\nroute: refused \nrefusal: " +
                                        refusal::cannot_access("0x278") + listed_elsewhere +
                                        given_up + ", dumpable 1"},
                      DebuggersCase{"direct_access", Install::SetUserIdRoot, 0x278, 1,
                                    "opener asked for 278 with caps e=20000, dumpable 0\nroute: "
                                    "direct access \nrefusal: \n" +
                                        given_up + ", dumpable 0"}),
    [](const auto& info) { return std::string(info.param.name); });

// Let in, it stays so should the giving up be made again.
TEST(PortPreparation, DebuggersLetInStaySoThroughAGivingUpMadeAgain) {
  if (const std::string why = why_no_imitated_install(); !why.empty()) GTEST_SKIP() << why;
  EXPECT_EQ(in_forked_child([] {
              if (!imitate_install(Install::FileCapability)) return std::string("no set-up");
              privilege::start_as_invoker();
              // Giving up makes the process undumpable on its way, as the recorded steps further
              // down show. The second call would therefore undo let_debuggers_in() if it did not
              // take account of it; the expected 1 shows that it does.
              privilege::give_up_for_good();
              privilege::let_debuggers_in();
              privilege::give_up_for_good();
              return std::to_string(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0));
            }),
            "1");
}

// A start that was never seen is taken as undumpable.
TEST(PortPreparation, StartNeverSeenIsTakenAsUndumpable) {
  if (const std::string why = why_no_imitated_install(); !why.empty()) GTEST_SKIP() << why;
  const MadeListing made;
  EXPECT_EQ(in_forked_child([&] {
              // Uses act_as_invoker() where the other tests use start_as_invoker(), so the
              // starting flag is not noted. The flag is then set to 1 so that the 0 at the end can
              // only come from the preparation.
              if (!imitate_install(Install::SetUserIdRoot) || !privilege::act_as_invoker() ||
                  ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) {
                return std::string("could not set the child up");
              }
              // 0x3FC takes the kernel's device, the route that ends dumpable when the start was
              // seen as 1. The missing start is thus the only difference, and the result itself is
              // not looked at.
              prepare_port(0x3FC, made.paths, [](std::uint16_t) { return std::string(); });
              return std::to_string(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0));
            }),
            "0");
}

// A listed base without its device is refused, whatever the install,
// without any request for the registers: nothing may go around the
// kernel's drivers. Debuggers are let in again.
struct MissingDeviceCase {
  const char* name;
  Install install;
  std::string expected;  // DEV stands for the device directory
};

void PrintTo(const MissingDeviceCase& c, std::ostream* os) { *os << c.name; }

class PortPreparationMissingDevice : public ::testing::TestWithParam<MissingDeviceCase> {
 protected:
  void SetUp() override { skip_without_imitated_install(); }
};

TEST_P(PortPreparationMissingDevice, IsRefusedWithoutAskingForTheRegisters) {
  const MissingDeviceCase& c = GetParam();
  const MadeListing made;
  std::string expected = c.expected;
  // The temporary directory's name is known only once the test runs, so the rows carry a marker.
  // Only the first DEV is replaced, and a row without one would make replace() throw
  // std::out_of_range, as find() returns npos.
  expected.replace(expected.find("DEV"), 3, made.paths.devices.string());
  EXPECT_EQ(in_forked_child([&] { return prepare_in_child(c.install, 0x3BC, made.paths, ""); }),
            expected);
}

// 0x3BC is listed by parport2, so the refusal names that entry and the path where its device was
// looked for, not the list of other bases that an unlisted port gets.
const std::string without_ppdev =
    "opener not called\nroute: refused \nrefusal: " + refusal::cannot_access("0x3bc") +
    refusal::device_missing("parport2", "DEV/parport2");

// Both installs could raise CAP_SYS_RAWIO and expect the same text, so the ability to reach the
// registers does not change the answer.
INSTANTIATE_TEST_SUITE_P(
    Rows, PortPreparationMissingDevice,
    ::testing::Values(MissingDeviceCase{"set_user_id_root", Install::SetUserIdRoot,
                                        without_ppdev + given_up + ", dumpable 1"},
                      MissingDeviceCase{"file_capability", Install::FileCapability,
                                        without_ppdev + given_up + ", dumpable 1"}),
    [](const auto& info) { return std::string(info.param.name); });

// The order of direct access: ids settled keeping the capabilities,
// undumpable, the registers, then every capability gone. No id changes
// once the registers are asked for, so the kernel never makes the process
// dumpable again while it holds them.
struct OrderCase {
  const char* name;
  Install install;
  // One step to a line, with the dumpable flag before and after it.
  std::string steps;
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class PortPreparationOrder : public ::testing::TestWithParam<OrderCase> {
 protected:
  void SetUp() override { skip_without_imitated_install(); }
};

TEST_P(PortPreparationOrder, LeavesNoSavedRootAndNoDumpableWindowWhileThePortsAreGranted) {
  const OrderCase& c = GetParam();
  const MadeListing made;
  const std::string steps = in_forked_child([&] {
    const std::string state = prepare_in_child(c.install, 0x278, made.paths, "", {}, true);
    const std::string recorded = recorded_steps();
    // If the child did not end undumpable, the report is returned in place of the steps, so that
    // the failed comparison shows what went wrong.
    return state.ends_with(", dumpable 0") ? recorded : state;
  });
  EXPECT_EQ(steps, c.steps);
  const std::size_t registers = steps.find("opener asked");
  // Must be an ASSERT: with npos as the starting point the search below would find nothing and
  // pass without having checked anything. "setres" covers both setresuid and setresgid, and holds
  // for new rows whatever steps they expect.
  ASSERT_NE(registers, std::string::npos);
  EXPECT_EQ(steps.find("setres", registers), std::string::npos);
}

// The flag is set to 0 again although it is 0 already. That repeat is what brings back a process
// made dumpable while the registers were being asked for.
const std::string after_registers =
    "opener asked for 278 with caps e=20000, dumpable 0\n"
    "prctl ambient 4, dumpable 0 -> 0\n"
    "prctl keep capabilities 0, dumpable 0 -> 0\n"
    "prctl dumpable 0, dumpable 0 -> 0\n";

// For the root install the keep flag must come before setresuid, as the kernel empties the
// permitted set when the last of the three user ids leaves 0. That call leaves dumpable at 1
// because the effective id was 65534 already and only the saved one changes. A file capability
// involves no change of ids, so the keep flag is neither set nor cleared.
INSTANTIATE_TEST_SUITE_P(
    Rows, PortPreparationOrder,
    ::testing::Values(OrderCase{"set_user_ID_root", Install::SetUserIdRoot,
                                "prctl keep capabilities 1, dumpable 1 -> 1\n"
                                "setresuid 65534 65534 65534, dumpable 1 -> 1\n"
                                "prctl dumpable 0, dumpable 1 -> 0\n" +
                                    after_registers},
                      OrderCase{
                          "file_capability", Install::FileCapability,
                          "prctl dumpable 0, dumpable 1 -> 0\nopener asked for 278 with caps "
                          "e=20000, dumpable 0\n"
                          "prctl ambient 4, dumpable 0 -> 0\nprctl dumpable 0, dumpable 0 -> 0\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Without direct access nothing is kept across the change of user, and
// debuggers are let in once everything is given up.
TEST(PortPreparation, WithoutDirectAccessNothingIsKeptAcrossTheChangeOfUser) {
  if (const std::string why = why_no_imitated_install(); !why.empty()) GTEST_SKIP() << why;
  const MadeListing made;
  // 0x2F8 is refused, so no keep flag comes before setresuid and the capabilities go with the
  // saved root id. The last two lines are the giving up, which sets dumpable to 0, and the letting
  // in, which returns it to 1.
  EXPECT_EQ(in_forked_child([&] {
              prepare_in_child(Install::SetUserIdRoot, 0x2F8, made.paths, "", {}, true);
              return recorded_steps();
            }),
            "setresuid 65534 65534 65534, dumpable 1 -> 1\nprctl ambient 4, dumpable 1 -> 1\n"
            "prctl dumpable 0, dumpable 1 -> 0\nprctl dumpable 1, dumpable 0 -> 1\n");
}

// Whatever keeps the process from giving its privilege up, it is reported
// as privilege left, which ends the run: a failure the kernel reports, and
// one it hides, which the checks after each step find.
struct LeftCase {
  const char* name;
  Install install;
  std::uint16_t base;
  // With an error the chosen call fails openly; without one it reports success and does nothing.
  // For prctl the option narrows this to one kind of request, so the others still work.
  Interference interference;
  std::string expected;
};

void PrintTo(const LeftCase& c, std::ostream* os) { *os << c.name; }

class PortPreparationPrivilegeLeft : public ::testing::TestWithParam<LeftCase> {
 protected:
  void SetUp() override { skip_without_imitated_install(); }
};

TEST_P(PortPreparationPrivilegeLeft, IsReported) {
  const LeftCase& c = GetParam();
  const MadeListing made;
  EXPECT_EQ(in_forked_child([&] {
              return prepare_in_child(c.install, c.base, made.paths, "", c.interference);
            }),
            c.expected);
}

// Expected as the permitted set wherever the saved user id stays 0, since the capabilities then
// remain within reach though none is effective.
const std::string root_caps = root_permitted();
const std::string opened =
    "opener asked for 278 with caps e=20000, dumpable 0\nroute: direct access \nrefusal: \n";
// Direct access was chosen and no refusal given, yet the opener did not run: privilege that could
// not be settled beforehand stops the preparation short of the request.
const std::string not_opened = "opener not called\nroute: direct access \nrefusal: \n";
// Ids are listed as real, effective and saved, so only the last, the 0, marks what was not given
// up.
const std::string saved_root = "uid 65534 65534 0, gid 65534 65534 65534, groups 7 100";
// Followed by the failed step in parentheses and a reason. A failure found by checking, such as
// "(ids remain)", also reads "Operation not permitted", although no call returned that error.
const std::string unable = "left: cannot give up privilege ";

// The moment of interference decides the outcome. A capset failing from the start keeps the
// capability from being raised, so the opener is not called and e=0 p=20000 remains; failing only
// after the request, it leaves e=20000 p=20000. Likewise PR_SET_KEEPCAPS fails at setting the flag
// in the first case and at clearing it in the second. For the ambient set the error matters:
// EINVAL means a kernel without one, so nothing is left, while EPERM is reported.
INSTANTIATE_TEST_SUITE_P(
    Rows, PortPreparationPrivilegeLeft,
    ::testing::Values(
        LeftCase{"the_group_is_kept",
                 Install::SetGroupId,
                 0x278,
                 {.syscall = SYS_setresgid, .error = EPERM, .from_the_start = true},
                 "opener not called\nroute: refused \nrefusal: " + refusal::cannot_access("0x278") +
                     listed_elsewhere + unable +
                     "(group): Operation not permitted\nafter: uid 65534 65534 65534, gid 65534 "
                     "65534 20, "
                     "groups 7 100, caps e=0 p=0 i=0, dumpable 1"},
        LeftCase{"the_saved_group_is_kept_without_a_word",
                 Install::SetGroupId,
                 0x278,
                 {.syscall = SYS_setresgid, .from_the_start = true},
                 "opener not called\nroute: refused \nrefusal: " + refusal::cannot_access("0x278") +
                     listed_elsewhere + unable +
                     "(ids remain): Operation not permitted\nafter: uid 65534 65534 65534, gid "
                     "65534 65534 "
                     "20, groups 7 100, caps e=0 p=0 i=0, dumpable 1"},
        LeftCase{"the_user_is_kept_the_registers_are_never_asked_for",
                 Install::SetUserIdRoot,
                 0x278,
                 {.syscall = SYS_setresuid, .error = EPERM, .from_the_start = true},
                 not_opened + unable + "(user): Operation not permitted\nafter: " + saved_root +
                     ", caps e=0 p=" + root_caps + " i=0, dumpable 1"},
        LeftCase{"the_user_is_kept_without_a_word",
                 Install::SetUserIdRoot,
                 0x278,
                 {.syscall = SYS_setresuid, .from_the_start = true},
                 not_opened + unable + "(ids remain): Operation not permitted\nafter: " +
                     saved_root + ", caps e=0 p=" + root_caps + " i=0, dumpable 1"},
        LeftCase{"the_capabilities_cannot_be_kept_across_the_change_of_user",
                 Install::SetUserIdRoot,
                 0x278,
                 {.syscall = SYS_prctl,
                  .prctl_option = PR_SET_KEEPCAPS,
                  .error = EPERM,
                  .from_the_start = true},
                 not_opened + unable + "(keep capabilities): Operation not permitted\nafter: " +
                     saved_root + ", caps e=0 p=" + root_caps + " i=0, dumpable 1"},
        LeftCase{"the_capabilities_are_kept",
                 Install::FileCapability,
                 0x278,
                 {.syscall = SYS_capset, .error = EPERM},
                 opened + unable + "(capabilities): Operation not permitted\nafter: " +
                     invoker_ids + ", caps e=20000 p=20000 i=0, dumpable 0"},
        LeftCase{"the_capabilities_are_kept_without_a_word",
                 Install::FileCapability,
                 0x278,
                 {.syscall = SYS_capset},
                 opened + unable + "(capabilities remain): Operation not permitted\nafter: " +
                     invoker_ids + ", caps e=20000 p=20000 i=0, dumpable 0"},
        LeftCase{"the_permitted_set_alone_is_kept_without_a_word",
                 Install::FileCapability,
                 0x2F8,
                 {.syscall = SYS_capset, .from_the_start = true},
                 "opener not called\nroute: refused \nrefusal: " + refusal::cannot_access("0x2f8") +
                     listed_elsewhere + unable +
                     "(capabilities remain): Operation not permitted\nafter: " + invoker_ids +
                     ", caps e=0 p=20000 i=0, dumpable 0"},
        LeftCase{"the_ambient_set_is_kept",
                 Install::FileCapability,
                 0x278,
                 {.syscall = SYS_prctl, .prctl_option = PR_CAP_AMBIENT, .error = EPERM},
                 opened + unable + "(ambient capabilities): Operation not permitted\nafter: " +
                     invoker_ids + ", caps e=0 p=0 i=0, dumpable 0"},
        LeftCase{"a_kernel_without_an_ambient_set",
                 Install::FileCapability,
                 0x278,
                 {.syscall = SYS_prctl, .prctl_option = PR_CAP_AMBIENT, .error = EINVAL},
                 opened + "left: \nafter: " + invoker_ids + ", caps e=0 p=0 i=0, dumpable 0"},
        LeftCase{"the_keep_flag_cannot_be_cleared",
                 Install::SetUserIdRoot,
                 0x278,
                 {.syscall = SYS_prctl, .prctl_option = PR_SET_KEEPCAPS, .error = EPERM},
                 opened + unable + "(keep flag): Operation not permitted\nafter: " + invoker_ids +
                     ", caps e=0 p=0 i=0, dumpable 0"},
        LeftCase{"the_keep_flag_stays_without_a_word",
                 Install::SetUserIdRoot,
                 0x278,
                 {.syscall = SYS_prctl, .prctl_option = PR_SET_KEEPCAPS},
                 opened + unable + "(keep flag remains): Operation not permitted\nafter: " +
                     invoker_ids + ", caps e=0 p=0 i=0, dumpable 0"},
        LeftCase{"made_dumpable_again",
                 Install::FileCapability,
                 0x278,
                 {.dumpable_again = true},
                 opened + "left: \nafter: " + invoker_ids + ", caps e=0 p=0 i=0, dumpable 0"},
        LeftCase{"made_dumpable_again_for_good",
                 Install::FileCapability,
                 0x278,
                 {.syscall = SYS_prctl, .prctl_option = PR_SET_DUMPABLE, .dumpable_again = true},
                 opened + unable + "(debuggers): Operation not permitted\nafter: " + invoker_ids +
                     ", caps e=0 p=0 i=0, dumpable 1"},
        LeftCase{"CAP_SYS_RAWIO_cannot_be_raised",
                 Install::FileCapability,
                 0x278,
                 {.syscall = SYS_capset, .error = EPERM, .from_the_start = true},
                 "opener not called\nroute: direct access \n"
                 "refusal: cannot access I/O ports at 0x278: Operation not permitted\n" +
                     unable + "(capabilities): Operation not permitted\nafter: " + invoker_ids +
                     ", caps e=0 p=20000 i=0, dumpable 0"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace stillo::test
