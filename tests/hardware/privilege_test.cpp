// The privilege handling of stillo, reached directly in a forked child that
// is first made to look like a set-user-ID or file-capability run by an
// unprivileged user. Needs root to make it so; no port is ever touched.

#include "hardware/privilege.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "camera/camera_error.h"
#include "hardware/port_preparation.h"
#include "support/run_program.h"

namespace stillo::test {
namespace {

constexpr unsigned nobody = 65534;
constexpr gid_t invoker_groups[] = {7, 100};
constexpr gid_t installed_group = 20;  // the group of a set-group-ID install

enum class Install { SetUserIdRoot, FileCapability, SetGroupId, RunByRoot };

struct Capabilities {
  unsigned long long effective = 0, permitted = 0, inheritable = 0;
};

Capabilities capabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3]{};
  ::syscall(SYS_capget, &header, sets);
  const auto both = [](__u32 low, __u32 high) { return (0ULL + high) << 32 | low; };
  return {both(sets[0].effective, sets[1].effective), both(sets[0].permitted, sets[1].permitted),
          both(sets[0].inheritable, sets[1].inheritable)};
}

bool set_raw_io(bool effective) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3]{};
  sets[CAP_TO_INDEX(CAP_SYS_RAWIO)].permitted = CAP_TO_MASK(CAP_SYS_RAWIO);
  if (effective) sets[CAP_TO_INDEX(CAP_SYS_RAWIO)].effective = CAP_TO_MASK(CAP_SYS_RAWIO);
  return ::syscall(SYS_capset, &header, sets) == 0;
}

// The state of a process as exec leaves it for each install, invoked by
// nobody with two supplementary groups of their own (or run by root, with
// the same groups). Dumpable is set, as a machine with fs.suid_dumpable 1
// leaves it.
bool become_invoked(Install install) {
  if (::setgroups(2, invoker_groups) != 0) return false;
  if (install != Install::RunByRoot) {
    const gid_t group = install == Install::SetGroupId ? installed_group : nobody;
    if (::setresgid(nobody, group, group) != 0) return false;
  }
  if (install == Install::SetUserIdRoot) {
    if (::setresuid(nobody, 0, 0) != 0) return false;
  } else if (install == Install::FileCapability) {
    if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 || ::setresuid(nobody, nobody, nobody) != 0 ||
        !set_raw_io(true)) {
      return false;
    }
  } else if (install == Install::SetGroupId) {
    if (::setresuid(nobody, nobody, nobody) != 0) return false;
  }
  return ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) == 0;
}

std::string describe_ids() {
  uid_t ru, eu, su;
  gid_t rg, eg, sg;
  ::getresuid(&ru, &eu, &su);
  ::getresgid(&rg, &eg, &sg);
  gid_t groups[16];
  const int count = ::getgroups(16, groups);
  std::string text = "uid " + std::to_string(ru) + " " + std::to_string(eu) + " " +
                     std::to_string(su) + ", gid " + std::to_string(rg) + " " + std::to_string(eg) +
                     " " + std::to_string(sg) + ", groups";
  for (int i = 0; i < count; ++i) text += " " + std::to_string(groups[i]);
  return text;
}

std::string describe_capabilities() {
  const Capabilities caps = capabilities();
  char text[96];
  std::snprintf(text, sizeof text, "caps e=%llx p=%llx i=%llx", caps.effective, caps.permitted,
                caps.inheritable);
  return text;
}

// What the process is after each step of a run that reaches the port
// directly (raise, then give up) or is refused (give up alone).
std::string run_steps(Install install, bool raise) {
  if (!become_invoked(install)) return "could not set the child up";
  std::string report;
  if (!privilege::act_as_invoker()) return "act_as_invoker refused";
  report += "as invoker: " + describe_ids() + ", " + describe_capabilities() +
            (privilege::may_raise_raw_io() ? ", may raise" : ", may not raise") + "\n";
  if (raise) {
    privilege::keep_out_debuggers();
    if (!privilege::raise_raw_io()) return report + "raise refused";
    report += "raised: " + describe_capabilities() + "\n";
  }
  try {
    privilege::give_up_for_good();
  } catch (const CameraLinkError& e) {
    return report + "give_up_for_good: " + e.what();
  }
  report += "given up: " + describe_ids() + ", " + describe_capabilities() + ", dumpable " +
            std::to_string(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0));
  const bool regained =
      ::setuid(0) == 0 || ::seteuid(0) == 0 || ::setresuid(-1, 0, -1) == 0 || set_raw_io(true);
  report += regained ? ", root regained" : ", root not regained";
  return report;
}

TEST(Privilege, ActsAsTheInvokerThenGivesEverythingUpForGoodKeepingTheirGroups) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a child look privileged needs root";
  const std::string invoker = "uid 65534 65534 65534, gid 65534 65534 65534, groups 7 100";
  const std::string given_up = "given up: " + invoker + ", caps e=0 p=0 i=0, dumpable 0";
  char root_permitted[32];  // what a set-user-ID root program starts with here
  std::snprintf(root_permitted, sizeof root_permitted, "%llx", capabilities().permitted);
  // Root's own rights, which a run by root keeps throughout.
  const std::string root = "uid 0 0 0, gid 0 0 0, groups 7 100, " + describe_capabilities();
  // What the kernel makes of dumpable when the effective group changes.
  const std::string suid_dumpable = read_file("/proc/sys/fs/suid_dumpable").substr(0, 1);
  struct Case {
    const char* what;
    Install install;
    bool raise;
    std::string expected;
  };
  const Case cases[] = {
      {"set-user-ID root, direct access", Install::SetUserIdRoot, true,
       "as invoker: uid 65534 65534 0, gid 65534 65534 65534, groups 7 100, caps e=0 p=" +
           std::string(root_permitted) + " i=0, may raise\nraised: caps e=20000 p=" +
           root_permitted + " i=0\n" + given_up + ", root not regained"},
      {"file capability, direct access", Install::FileCapability, true,
       "as invoker: " + invoker + ", caps e=0 p=20000 i=0, may raise\n" +
           "raised: caps e=20000 p=20000 i=0\n" + given_up + ", root not regained"},
      {"file capability, refused", Install::FileCapability, false,
       "as invoker: " + invoker + ", caps e=0 p=20000 i=0, may raise\n" + "given up: " + invoker +
           ", caps e=0 p=0 i=0, dumpable 1, root not regained"},
      {"set-group-ID, nothing to raise", Install::SetGroupId, false,
       "as invoker: uid 65534 65534 65534, gid 65534 65534 20, groups 7 100, caps e=0 p=0 i=0, "
       "may not raise\ngiven up: " +
           invoker + ", caps e=0 p=0 i=0, dumpable " + suid_dumpable + ", root not regained"},
      {"run by root", Install::RunByRoot, true,
       "as invoker: " + root + ", may raise\nraised: " + describe_capabilities() + "\n" +
           "given up: " + root + ", dumpable 0, root regained"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(in_forked_child([&c] { return run_steps(c.install, c.raise); }), c.expected)
        << c.what;
  }
}

// A kernel that will not let go: from the moment it is set up, one system
// call (of prctl, one option) fails with `error`, or with 0 succeeds without
// doing anything.
struct Interference {
  long syscall = -1;  // -1: none
  long prctl_option = -1;
  int error = 0;
  bool from_the_start = false;  // before the preparation, else once the registers are asked for
  bool dumpable_again = false;  // the process is made dumpable once the registers are asked for
};

bool interfere(const Interference& with) {
  // The test's process makes only native system calls, so the number alone tells.
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(with.syscall), 0, 0)};
  if (with.prctl_option >= 0) {
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args)));
    program.push_back(
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(with.prctl_option), 0, 0));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<__u32>(with.error)));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  // Every comparison that fails allows the call.
  for (std::size_t i = 0; i < program.size(); ++i) {
    if (BPF_CLASS(program[i].code) == BPF_JMP) {
      program[i].jf = static_cast<__u8>(program.size() - 2 - i);
    }
  }
  const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// The whole preparation as stillo makes it, with the request for the
// registers replaced: it sees CAP_SYS_RAWIO effective and the process kept
// from debuggers, and nothing else ever does.
std::string prepare_in_child(Install install, std::uint16_t base, const PortPaths& paths,
                             const char* opener_reason, const Interference& interference = {}) {
  if (!become_invoked(install)) return "could not set the child up";
  if (!privilege::act_as_invoker()) return "act_as_invoker refused";
  // The user switch made the process undumpable again; fs.suid_dumpable 1 would not.
  if (::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) return "dumpable refused";
  const bool interferes = interference.syscall >= 0;
  if (interferes && interference.from_the_start && !interfere(interference)) {
    return "no interference";
  }
  std::string seen = "opener not called";
  const PreparedPort prepared = prepare_port(base, paths, [&](std::uint16_t asked) {
    char text[96];
    std::snprintf(text, sizeof text, "opener asked for %x with caps e=%llx, dumpable %d", asked,
                  capabilities().effective, ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0));
    seen = text;
    if (interference.dumpable_again) ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    if (interferes && !interference.from_the_start && !interfere(interference)) {
      seen += ", no interference";
    }
    return std::string(opener_reason);
  });
  const char* kinds[] = {"kernel device", "direct access", "refused"};
  return seen + "\nroute: " + kinds[static_cast<int>(prepared.route.kind)] + " " +
         prepared.route.device.filename().string() + "\nrefusal: " + prepared.refusal +
         "\nafter: " + describe_ids() + ", " + describe_capabilities() + ", dumpable " +
         std::to_string(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0));
}

TEST(Privilege, PreparingThePortRaisesOnlyForTheRegistersAndGivesUpOnEveryPath) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a child look privileged needs root";
  TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);  // read as nobody
  const PortPaths paths{dir.file("listing"), dir.file("dev")};
  std::filesystem::create_directories(paths.listing / "parport1");
  std::filesystem::create_directories(paths.devices);
  std::ofstream(paths.listing / "parport1" / "base-addr") << "1020\t0\n";  // 0x3FC
  std::ofstream(paths.devices / "parport1") << "";

  const std::string given_up =
      "after: uid 65534 65534 65534, gid 65534 65534 65534, groups 7 100, caps e=0 p=0 i=0";
  struct Case {
    const char* what;
    std::uint16_t base;
    const char* opener_reason;
    std::string expected;
  };
  const Case cases[] = {
      {"direct access granted", 0x278, "",
       "opener asked for 278 with caps e=20000, dumpable 0\nroute: direct access \nrefusal: \n" +
           given_up + ", dumpable 0"},
      {"direct access refused by the kernel", 0x278, "Function not implemented",
       "opener asked for 278 with caps e=20000, dumpable 0\nroute: direct access \n"
       "refusal: cannot access I/O ports at 0x278: Function not implemented\n" +
           given_up + ", dumpable 0"},
      {"not a parallel port", 0x2F8, "",
       "opener not called\nroute: refused \n"
       "refusal: cannot access I/O ports at 0x2f8: Operation not permitted\n" +
           given_up + ", dumpable 1"},
      {"the kernel's device", 0x3FC, "",
       "opener not called\nroute: kernel device parport1\nrefusal: \n" + given_up + ", dumpable 1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(in_forked_child([&] {
                return prepare_in_child(Install::SetUserIdRoot, c.base, paths, c.opener_reason);
              }),
              c.expected)
        << c.what;
  }
}

// Whatever keeps the process from giving its privilege up, the port is
// refused: a failure the kernel reports, and one it hides, which the checks
// after the giving up find.
TEST(Privilege, PrivilegeThatCannotBeGivenUpRefusesThePort) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a child look privileged needs root";
  TempDir dir;
  const PortPaths paths{dir.file("listing"), dir.file("dev")};  // nothing listed
  char root_permitted[32];
  std::snprintf(root_permitted, sizeof root_permitted, "%llx", capabilities().permitted);
  const std::string opened =
      "opener asked for 278 with caps e=20000, dumpable 0\nroute: direct access \n";
  const std::string ids = "uid 65534 65534 65534, gid 65534 65534 65534, groups 7 100";
  const std::string saved_root = "uid 65534 65534 0, gid 65534 65534 65534, groups 7 100";
  const std::string unable = "refusal: cannot give up privilege ";
  struct Case {
    const char* what;
    Install install;
    Interference interference;
    std::string expected;
  };
  const Case cases[] = {
      {"the group is kept",
       Install::SetUserIdRoot,
       {.syscall = SYS_setresgid, .error = EPERM},
       opened + unable + "(group): Operation not permitted\nafter: " + saved_root +
           ", caps e=20000 p=" + root_permitted + " i=0, dumpable 0"},
      {"the user is kept",
       Install::SetUserIdRoot,
       {.syscall = SYS_setresuid, .error = EPERM},
       opened + unable + "(user): Operation not permitted\nafter: " + saved_root +
           ", caps e=20000 p=" + root_permitted + " i=0, dumpable 0"},
      {"the user is kept without a word",
       Install::SetUserIdRoot,
       {.syscall = SYS_setresuid},
       opened + unable + "(ids remain): Operation not permitted\nafter: " + saved_root +
           ", caps e=0 p=0 i=0, dumpable 0"},
      {"the capabilities are kept",
       Install::FileCapability,
       {.syscall = SYS_capset, .error = EPERM},
       opened + unable + "(capabilities): Operation not permitted\nafter: " + ids +
           ", caps e=20000 p=20000 i=0, dumpable 0"},
      {"the capabilities are kept without a word",
       Install::FileCapability,
       {.syscall = SYS_capset},
       opened + unable + "(capabilities remain): Operation not permitted\nafter: " + ids +
           ", caps e=20000 p=20000 i=0, dumpable 0"},
      {"the ambient set is kept",
       Install::FileCapability,
       {.syscall = SYS_prctl, .prctl_option = PR_CAP_AMBIENT, .error = EPERM},
       opened + unable + "(ambient capabilities): Operation not permitted\nafter: " + ids +
           ", caps e=0 p=0 i=0, dumpable 0"},
      {"a kernel without an ambient set",
       Install::FileCapability,
       {.syscall = SYS_prctl, .prctl_option = PR_CAP_AMBIENT, .error = EINVAL},
       opened + "refusal: \nafter: " + ids + ", caps e=0 p=0 i=0, dumpable 0"},
      {"made dumpable again",
       Install::FileCapability,
       {.dumpable_again = true},
       opened + "refusal: \nafter: " + ids + ", caps e=0 p=0 i=0, dumpable 0"},
      {"made dumpable again for good",
       Install::FileCapability,
       {.syscall = SYS_prctl, .prctl_option = PR_SET_DUMPABLE, .dumpable_again = true},
       opened + unable + "(debuggers): Operation not permitted\nafter: " + ids +
           ", caps e=0 p=0 i=0, dumpable 1"},
      {"CAP_SYS_RAWIO cannot be raised",
       Install::FileCapability,
       {.syscall = SYS_capset, .error = EPERM, .from_the_start = true},
       "opener not called\nroute: direct access \n" + unable +
           "(capabilities): Operation not permitted\nafter: " + ids +
           ", caps e=0 p=20000 i=0, dumpable 0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(in_forked_child(
                  [&] { return prepare_in_child(c.install, 0x278, paths, "", c.interference); }),
              c.expected)
        << c.what;
  }
}

}  // namespace
}  // namespace stillo::test
