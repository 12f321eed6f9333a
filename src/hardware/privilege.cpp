#include "hardware/privilege.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "camera/camera_error.h"

namespace stillo::privilege {
namespace {

// The raw system calls keep the program free of any library beyond the C
// library.
struct CapabilitySets {
  __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3]{};
};

bool get_capabilities(CapabilitySets& caps) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capget, &header, caps.sets) == 0;
}

bool set_capabilities(const CapabilitySets& caps) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capset, &header, caps.sets) == 0;
}

using CapabilitySet = __u32 __user_cap_data_struct::*;

bool holds_raw_io(const CapabilitySets& caps, CapabilitySet set) {
  return (caps.sets[CAP_TO_INDEX(CAP_SYS_RAWIO)].*set & CAP_TO_MASK(CAP_SYS_RAWIO)) != 0;
}

[[noreturn]] void cannot_give_up(const char* what, int error) {
  char text[120];
  std::snprintf(text, sizeof text, "cannot give up privilege (%s): %s", what, std::strerror(error));
  throw CameraLinkError(text);
}

struct Ids {
  uid_t real_user = 0, effective_user = 0, saved_user = 0;
  gid_t real_group = 0, effective_group = 0, saved_group = 0;
};

Ids current_ids() {
  Ids ids;
  ::getresuid(&ids.real_user, &ids.effective_user, &ids.saved_user);
  ::getresgid(&ids.real_group, &ids.effective_group, &ids.saved_group);
  return ids;
}

// What an install gave and act_as_invoker keeps for the port: a saved id
// other than the invoker's, or a permitted capability.
bool holds_privilege() {
  const Ids ids = current_ids();
  if (ids.saved_user != ids.real_user || ids.saved_group != ids.real_group) return true;
  CapabilitySets caps;
  if (!get_capabilities(caps)) return true;
  for (const auto& set : caps.sets) {
    if (set.permitted != 0) return true;
  }
  return false;
}

// Set while the process may reach the port, so that give_up_for_good keeps
// it so: the kernel resets it on an id change.
bool debuggers_kept_out = false;

// As exec left it; undumpable where the start was never seen.
int dumpable_at_start = 0;

}  // namespace

bool act_as_invoker() {
  const Ids ids = current_ids();
  if (ids.real_user == 0) return true;
  // The real ids are among the current ones, so both changes are always allowed.
  if (ids.effective_group != ids.real_group && ::setresgid(-1, ids.real_group, -1) != 0) {
    return false;
  }
  if (ids.effective_user != ids.real_user && ::setresuid(-1, ids.real_user, -1) != 0) {
    return false;
  }
  CapabilitySets caps;
  if (!get_capabilities(caps)) return false;
  for (auto& set : caps.sets) set.effective = 0;
  return set_capabilities(caps);
}

void start_as_invoker() {
  dumpable_at_start = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
  if (act_as_invoker()) {
    // Until the port is prepared and everything is given up, the options
    // are read and messages may be printed (and stalled by a full pipe): no
    // debugger of the invoker's may attach to take what is kept meanwhile.
    if (!invoker_is_root() && holds_privilege()) keep_out_debuggers();
    return;
  }
  try {
    give_up_for_good();
  } catch (...) {
    std::_Exit(1);  // nothing may run with privilege that cannot be shed
  }
}

bool invoker_is_root() { return ::getuid() == 0; }

bool may_raise_raw_io() {
  CapabilitySets caps;
  return get_capabilities(caps) && holds_raw_io(caps, &__user_cap_data_struct::permitted);
}

bool raise_raw_io() {
  CapabilitySets caps;
  if (!get_capabilities(caps)) return false;
  if (holds_raw_io(caps, &__user_cap_data_struct::effective)) return true;
  caps.sets[CAP_TO_INDEX(CAP_SYS_RAWIO)].effective |= CAP_TO_MASK(CAP_SYS_RAWIO);
  return set_capabilities(caps);
}

void keep_out_debuggers() {
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  debuggers_kept_out = true;
}

void let_debuggers_in() {
  debuggers_kept_out = false;
  ::prctl(PR_SET_DUMPABLE, dumpable_at_start == 1 ? 1 : 0, 0, 0, 0);
}

void settle_ids(bool keep_capabilities) {
  const Ids ids = current_ids();
  if ((ids.effective_group != ids.real_group || ids.saved_group != ids.real_group) &&
      ::setresgid(ids.real_group, ids.real_group, ids.real_group) != 0) {
    cannot_give_up("group", errno);
  }
  if (ids.effective_user != ids.real_user || ids.saved_user != ids.real_user) {
    if (keep_capabilities && ::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) {
      cannot_give_up("keep capabilities", errno);
    }
    if (::setresuid(ids.real_user, ids.real_user, ids.real_user) != 0) {
      cannot_give_up("user", errno);
    }
  }
  // A kernel that claims success is not taken at its word.
  const Ids left = current_ids();
  if (left.effective_user != ids.real_user || left.saved_user != ids.real_user ||
      left.effective_group != ids.real_group || left.saved_group != ids.real_group) {
    cannot_give_up("ids remain", EPERM);
  }
}

void give_up_for_good() {
  if (::getuid() == 0) return;
  settle_ids(false);
  if (!set_capabilities(CapabilitySets{})) cannot_give_up("capabilities", errno);
  // Kernels before 4.3 have no ambient set, and so nothing to clear.
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
    cannot_give_up("ambient capabilities", errno);
  }
  // Asked first: a flag that is clear may be locked so.
  if (::prctl(PR_GET_KEEPCAPS, 0, 0, 0, 0) != 0 && ::prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0) != 0) {
    cannot_give_up("keep flag", errno);
  }
  if (debuggers_kept_out) ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);

  if (::prctl(PR_GET_KEEPCAPS, 0, 0, 0, 0) != 0) cannot_give_up("keep flag remains", EPERM);
  CapabilitySets caps;
  if (!get_capabilities(caps)) cannot_give_up("capabilities", errno);
  for (const auto& set : caps.sets) {
    if (set.effective != 0 || set.permitted != 0 || set.inheritable != 0) {
      // The ambient set is always within the permitted one, so it is empty too.
      cannot_give_up("capabilities remain", EPERM);
    }
  }
  if (debuggers_kept_out && ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) {
    cannot_give_up("debuggers", EPERM);
  }
}

}  // namespace stillo::privilege
