#pragma once

#include <sys/types.h>

#include <ostream>
#include <string>

#include "support/program_texts.h"

// A forked test child made to look like stillo as each install leaves it
// right after exec, run by nobody with two groups of their own, and a kernel
// made to interfere with the giving up. Needs root to make it so; only ever
// used in forked children.

namespace stillo::test {

constexpr gid_t installed_group = 20;    // the group of a set-group-ID install
constexpr uid_t installed_owner = 1000;  // a set-user-ID install owned by a user

enum class Install { SetUserIdRoot, FileCapability, SetGroupId, SetUserIdOther, RunByRoot };

inline void PrintTo(Install install, std::ostream* os) {
  constexpr const char* names[] = {"set-user-ID root", "file capability", "set-group-ID",
                                   "set-user-ID other", "run by root"};
  *os << names[static_cast<int>(install)];
}

// What describe_ids says of the invoker, nobody, once every id is theirs.
inline const std::string invoker_ids = "uid 65534 65534 65534, gid 65534 65534 65534, groups 7 100";

struct Capabilities {
  unsigned long long effective = 0, permitted = 0, inheritable = 0;
};

Capabilities capabilities();

// "" where a child can be made to look privileged here, else why not, in
// the words a test skips with. Besides root it takes CAP_SYS_ADMIN, which a
// container may withhold from its root: the kernel refuses a filter on the
// system calls of a process that may still gain privilege without it.
std::string why_no_imitated_install();

// CAP_SYS_RAWIO permitted, and effective too when asked.
bool set_raw_io(bool effective);

// The state of a process as exec leaves it for each install. Dumpable is
// set, as a machine with fs.suid_dumpable 1 leaves it. The kernel refuses
// the process every request for I/O permission from then on.
bool imitate_install(Install install);

// "uid R E S, gid R E S, groups ..." and "caps e=.. p=.. i=..".
std::string describe_ids();
std::string describe_capabilities();
// What a set-user-ID root program starts with here, in hexadecimal.
std::string root_permitted();

// A kernel that will not let go: one system call (of prctl, one option; of
// the others, one first argument when given) fails with `error`, or with 0
// succeeds without doing anything. make_system_call_fail installs it in the
// calling process for good (a seccomp filter).
struct Interference {
  long syscall = -1;  // -1: none
  long prctl_option = -1;
  int error = 0;
  bool from_the_start = false;  // before the preparation, else once the registers are asked for
  bool dumpable_again = false;  // the process is made dumpable once the registers are asked for
  long first_argument = -1;     // for calls other than prctl: only with this first argument
};

bool make_system_call_fail(const Interference& with);

}  // namespace stillo::test
