#include "support/imitated_install.h"

#include <grp.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <vector>

namespace stillo::test {
namespace {

constexpr gid_t invoker_groups[] = {7, 100};

// These children hold real privilege, given by the root test process. The
// kernel is told to refuse them I/O permission outright, so that no path of
// the code under test, nor a replaced call that fails to replace, can ever
// reach a real port from here. The filter comes without no_new_privs, which
// would change what they may gain, so the kernel takes it from a process
// with CAP_SYS_ADMIN only.
bool refuse_io_permission() {
  // Jump offsets count from the next instruction: a match on ioperm at index 1 skips 2 and one on
  // iopl at index 2 skips 1, both landing on the EPERM return at index 4.
  sock_filter program[] = {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
                           BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_ioperm, 2, 0),
                           BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_iopl, 1, 0),
                           BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
                           BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM)};
  const sock_fprog filter{sizeof program / sizeof program[0], program};
  // No no_new_privs is set here, so the kernel accepts the filter only while the process still has
  // CAP_SYS_ADMIN.
  return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

}  // namespace

Capabilities capabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3]{};
  ::syscall(SYS_capget, &header, sets);
  // Version 3 splits each 64-bit set into two words; 0ULL widens the high one before the shift, so
  // high 1 and low 0x20000 give 0x100020000.
  const auto both = [](__u32 low, __u32 high) { return (0ULL + high) << 32 | low; };
  return {both(sets[0].effective, sets[1].effective), both(sets[0].permitted, sets[1].permitted),
          both(sets[0].inheritable, sets[1].inheritable)};
}

std::string why_no_imitated_install() {
  if (::geteuid() != 0) return "making a child look privileged needs root";
  if ((capabilities().effective & (1ULL << CAP_SYS_ADMIN)) == 0) {
    return "making a child look privileged needs CAP_SYS_ADMIN here";
  }
  return "";
}

// Replaces all three sets, dropping every other capability; it can only keep CAP_SYS_RAWIO, not
// regain it once it has left the permitted set.
bool set_raw_io(bool effective) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3]{};
  sets[CAP_TO_INDEX(CAP_SYS_RAWIO)].permitted = CAP_TO_MASK(CAP_SYS_RAWIO);
  if (effective) sets[CAP_TO_INDEX(CAP_SYS_RAWIO)].effective = CAP_TO_MASK(CAP_SYS_RAWIO);
  return ::syscall(SYS_capset, &header, sets) == 0;
}

bool imitate_install(Install install) {
  if (!refuse_io_permission()) return false;
  if (::setgroups(2, invoker_groups) != 0) return false;
  if (install != Install::RunByRoot) {
    const gid_t group = install == Install::SetGroupId ? installed_group : nobody;
    if (::setresgid(nobody, group, group) != 0) return false;
  }
  if (install == Install::SetUserIdRoot) {
    if (::setresuid(nobody, 0, 0) != 0) return false;
  } else if (install == Install::SetUserIdOther) {
    if (::setresuid(nobody, installed_owner, installed_owner) != 0) return false;
  } else if (install == Install::FileCapability) {
    if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 || ::setresuid(nobody, nobody, nobody) != 0 ||
        !set_raw_io(true) || ::prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0) != 0) {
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
  // With more than 16 groups this returns -1 and none are listed.
  const int count = ::getgroups(16, groups);
  std::string text = "uid " + std::to_string(ru) + " " + std::to_string(eu) + " " +
                     std::to_string(su) + ", gid " + std::to_string(rg) + " " + std::to_string(eg) +
                     " " + std::to_string(sg) + ", groups";
  // Appended piece by piece: GCC 12 at -O3 takes " " + a temporary for an
  // overlapping copy (-Wrestrict), wrongly.
  for (int i = 0; i < count; ++i) {
    text += ' ';
    text += std::to_string(groups[i]);
  }
  return text;
}

std::string describe_capabilities() {
  const Capabilities caps = capabilities();
  char text[96];
  std::snprintf(text, sizeof text, "caps e=%llx p=%llx i=%llx", caps.effective, caps.permitted,
                caps.inheritable);
  return text;
}

std::string root_permitted() {
  char text[32];
  std::snprintf(text, sizeof text, "%llx", capabilities().permitted);
  return text;
}

bool make_system_call_fail(const Interference& with) {
  // The test's process makes only native system calls, so the number alone tells.
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(with.syscall), 0, 0)};
  const long argument = with.prctl_option >= 0 ? with.prctl_option : with.first_argument;
  if (argument != -1) {
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args)));
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(argument), 0, 0));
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

}  // namespace stillo::test
