// The privilege handling of stillo, reached directly in a forked child that
// is first made to look like a set-user-ID or file-capability run by an
// unprivileged user. Needs root to make it so; no port is ever touched.

#include "camera/privilege.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "camera/camera_error.h"
#include "camera/port_preparation.h"
#include "support/run_program.h"

namespace stillo::test {
namespace {

// Serves as both user and group id. The expected texts below spell it out as 65534, so a change
// here has to be made there too.
constexpr unsigned nobody = 65534;
// become_invoked passes the count 2 by hand, and the expected texts spell these out as "groups 7
// 100". Both must follow a change here.
constexpr gid_t invoker_groups[] = {7, 100};

enum class Install { SetUserIdRoot, FileCapability };

struct Capabilities {
  unsigned long long effective = 0, permitted = 0, inheritable = 0;
};

// The kernel hands each 64-bit set over as two 32-bit halves, the low one in sets[0] and the high
// one in sets[1]. A pid of 0 in the header means the caller itself.
Capabilities capabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3]{};
  ::syscall(SYS_capget, &header, sets);
  // Adding 0ULL widens the high half first; shifting a 32-bit value by 32 would be undefined. With
  // high 1 and low 0x20000 the result is 0x100020000.
  const auto both = [](__u32 low, __u32 high) { return (0ULL + high) << 32 | low; };
  return {both(sets[0].effective, sets[1].effective), both(sets[0].permitted, sets[1].permitted),
          both(sets[0].inheritable, sets[1].inheritable)};
}

// capset replaces all three sets at once, so whatever is not named here is dropped, the
// inheritable set included. The permitted set can only shrink: the call fails once CAP_SYS_RAWIO
// has left it, which run_steps relies on for its last attempt to regain it.
bool set_raw_io(bool effective) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3]{};
  // CAP_SYS_RAWIO is capability 17, which gives index 0 and mask 1 << 17 = 0x20000, the "20000" of
  // the expected texts.
  sets[CAP_TO_INDEX(CAP_SYS_RAWIO)].permitted = CAP_TO_MASK(CAP_SYS_RAWIO);
  if (effective) sets[CAP_TO_INDEX(CAP_SYS_RAWIO)].effective = CAP_TO_MASK(CAP_SYS_RAWIO);
  return ::syscall(SYS_capset, &header, sets) == 0;
}

// The state of a process as exec leaves it for each install, invoked by
// nobody with two supplementary groups of their own. Dumpable is set, as a
// machine with fs.suid_dumpable 1 leaves it.
bool become_invoked(Install install) {
  // The groups go first, then the group ids, then the user ids: once root is gone, the process may
  // no longer change its groups.
  if (::setgroups(2, invoker_groups) != 0) return false;
  if (::setresgid(nobody, nobody, nobody) != 0) return false;
  if (install == Install::SetUserIdRoot) {
    // Real id nobody with effective and saved id 0. As the effective id stays 0, root's
    // capabilities stay as well.
    if (::setresuid(nobody, 0, 0) != 0) return false;
  } else {
    // Leaving user id 0 altogether would clear the permitted set without PR_SET_KEEPCAPS. The
    // effective set is cleared even with it, so set_raw_io raises the one capability again and
    // drops the rest.
    if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 || ::setresuid(nobody, nobody, nobody) != 0 ||
        !set_raw_io(true)) {
      return false;
    }
  }
  // Comes last because a change of the effective ids resets the dumpable flag.
  return ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) == 0;
}

// Ids appear in the order real, effective, saved: "uid 65534 65534 0" is a process that can still
// return to root through its saved id.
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
  // Three sets of at most 16 hex digits and the 13 characters around them come to 61, plus the
  // terminator.
  char text[96];
  std::snprintf(text, sizeof text, "caps e=%llx p=%llx i=%llx", caps.effective, caps.permitted,
                caps.inheritable);
  return text;
}

// What the process is after each step of a run that reaches the port
// directly (raise, then give up) or is refused (give up alone).
std::string run_steps(Install install, bool raise) {
  // An early return gives a text that no case expects, so a set-up that fails shows up as a
  // mismatch naming the step.
  if (!become_invoked(install)) return "could not set the child up";
  std::string report;
  if (!privilege::act_as_invoker()) return "act_as_invoker refused";
  report += "as invoker: " + describe_ids() + ", " + describe_capabilities() +
            (privilege::may_raise_raw_io() ? ", may raise" : ", may not raise") + "\n";
  if (raise) {
    // Done before the raise, so that the process is already undumpable when the capability becomes
    // effective. The refused route skips it, which is why that case ends with dumpable 1.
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
  // Tried after the ids are reported, as a success would change them. The -1 arguments leave the
  // real and saved ids alone, so that call asks for the effective id only; set_raw_io tries the
  // way back through the permitted set.
  const bool regained =
      ::setuid(0) == 0 || ::seteuid(0) == 0 || ::setresuid(-1, 0, -1) == 0 || set_raw_io(true);
  report += regained ? ", root regained" : ", root not regained";
  return report;
}

TEST(Privilege, ActsAsTheInvokerThenGivesEverythingUpForGoodKeepingTheirGroups) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a child look privileged needs root";
  const std::string invoker = "uid 65534 65534 65534, gid 65534 65534 65534, groups 7 100";
  const std::string given_up = "given up: " + invoker + ", caps e=0 p=0 i=0, dumpable 0";
  // Measured at run time because root's permitted set differs between machines, in a container for
  // instance. The forked child inherits the same set.
  char root_permitted[32];  // what a set-user-ID root program starts with here
  std::snprintf(root_permitted, sizeof root_permitted, "%llx", capabilities().permitted);
  struct Case {
    const char* what;
    Install install;
    bool raise;
    std::string expected;
  };
  // Only the set-user-ID case still shows a saved id of 0 after act_as_invoker. All three must end
  // with the same ids and empty sets.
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
  };
  // Each case needs a child of its own: what it gives up cannot be had back, while the parent
  // stays root for the next one.
  for (const Case& c : cases) {
    EXPECT_EQ(in_forked_child([&c] { return run_steps(c.install, c.raise); }), c.expected)
        << c.what;
  }
}

// The whole preparation as stillo makes it, with the request for the
// registers replaced: it sees CAP_SYS_RAWIO effective and the process kept
// from debuggers, and nothing else ever does.
std::string prepare_in_child(std::uint16_t base, const PortPaths& paths,
                             const char* opener_reason) {
  if (!become_invoked(Install::SetUserIdRoot)) return "could not set the child up";
  if (!privilege::act_as_invoker()) return "act_as_invoker refused";
  // The user switch made the process undumpable again; fs.suid_dumpable 1 would not.
  if (::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) return "dumpable refused";
  // Stays as it is when prepare_port settles the route without asking for the registers.
  std::string seen = "opener not called";
  const PreparedPort prepared = prepare_port(base, paths, [&](std::uint16_t asked) {
    char text[96];
    std::snprintf(text, sizeof text, "opener asked for %x with caps e=%llx, dumpable %d", asked,
                  capabilities().effective, ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0));
    seen = text;
    return std::string(opener_reason);
  });
  // Indexed by the numeric value of the route's kind, so the order here must match the order of
  // its enumerators.
  const char* kinds[] = {"kernel device", "direct access", "refused"};
  // Just the file name of the device is shown, since the temporary directory has another path in
  // each run.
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
  // The address is written in decimal. It makes 0x3FC the one base that the listing knows, so
  // 0x278 and 0x2F8 find no kernel device.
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
  // The opener is called for 0x278 alone. Where it is not called the flag set in prepare_in_child
  // survives as dumpable 1; where it is, the process stays undumpable to the end, even after a
  // refusal.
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
    EXPECT_EQ(in_forked_child([&] { return prepare_in_child(c.base, paths, c.opener_reason); }),
              c.expected)
        << c.what;
  }
}

}  // namespace
}  // namespace stillo::test
