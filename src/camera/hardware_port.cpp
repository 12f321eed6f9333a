// The port backend of stillo: the parallel port's registers themselves.
//
// The program may be made set-user-ID root or be given CAP_SYS_RAWIO as a
// file capability. Because camera commands carry bytes the user chooses, an
// unprivileged user may reach only a parallel port, only its three
// registers, and the privilege is given up for good as soon as access is
// granted, before any file is opened.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "camera/camera_error.h"
#include "camera/port_backend.h"
#include "camera/precise_sleep.h"
#include "capture/command_line.h"

#if defined(__linux__) && (defined(__x86_64__) || defined(__i386__))
#define STILLO_HAS_PORT_IO 1
#include <glob.h>
#include <grp.h>
#include <linux/capability.h>
#include <sys/io.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#else
#define STILLO_HAS_PORT_IO 0
#endif

namespace stillo::port_backend {
namespace {

[[noreturn]] void refuse(const std::string& reason) {
  char text[160];
  std::snprintf(text, sizeof text, "cannot access I/O ports at 0x%x: %s",
                static_cast<unsigned>(settings().port), reason.c_str());
  throw CameraLinkError(text);
}

#if STILLO_HAS_PORT_IO

constexpr std::uint16_t standard_bases[] = {0x378, 0x278, 0x3BC};
constexpr int register_count = 3;

// The bases the kernel's parport driver lists; each file holds the base and
// the ECP base in decimal, and only the first counts.
bool kernel_lists_parport(std::uint16_t base) {
  glob_t found{};
  bool listed = false;
  if (::glob("/proc/sys/dev/parport/*/base-addr", 0, nullptr, &found) == 0) {
    for (std::size_t i = 0; i < found.gl_pathc && !listed; ++i) {
      std::ifstream file(found.gl_pathv[i]);
      long listed_base = -1;
      if (file >> listed_base) listed = listed_base == base;
    }
  }
  ::globfree(&found);
  return listed;
}

bool is_parallel_port(std::uint16_t base) {
  for (std::uint16_t standard : standard_bases) {
    if (base == standard) return true;
  }
  return kernel_lists_parport(base);
}

// Port access needs CAP_SYS_RAWIO. Asking first gives a process without it
// the same answer on every kernel, including those that would report
// something less telling from ioperm itself.
bool may_use_raw_io() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, sets) != 0) return false;
  return (sets[CAP_TO_INDEX(CAP_SYS_RAWIO)].effective & CAP_TO_MASK(CAP_SYS_RAWIO)) != 0;
}

// One address at a time, so that a base just below 0x10000 wraps the way
// the register addresses do.
void open_registers(std::uint16_t base) {
  for (int offset = 0; offset < register_count; ++offset) {
    const auto address = static_cast<std::uint16_t>(base + offset);
    if (::ioperm(address, 1, 1) != 0) refuse(std::strerror(errno));
  }
}

[[noreturn]] void cannot_drop(const char* what) {
  char text[120];
  std::snprintf(text, sizeof text, "cannot give up privilege (%s): %s", what, std::strerror(errno));
  throw CameraLinkError(text);
}

// Set-user-ID: groups first, while root may still change them, then the
// user ids, real, effective and saved alike.
void drop_user_and_groups(uid_t user, gid_t group, bool effective_root) {
  if (effective_root && ::setgroups(0, nullptr) != 0) cannot_drop("groups");
  if (::setresgid(group, group, group) != 0) cannot_drop("group");
  if (::setresuid(user, user, user) != 0) cannot_drop("user");
  if (::setuid(0) == 0 || ::seteuid(0) == 0) {
    errno = EPERM;
    cannot_drop("root could be regained");
  }
}

// A file capability (or what is left after the user switch): empty the
// permitted, effective and inheritable sets and the ambient set. The raw
// system calls keep the program free of any library beyond the C library.
void drop_capabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capset, &header, none) != 0) cannot_drop("capabilities");
  // Kernels before 4.3 have no ambient set, and so nothing to clear.
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
    cannot_drop("ambient capabilities");
  }
  __user_cap_data_struct left[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, left) != 0) cannot_drop("capabilities");
  for (const auto& set : left) {
    if (set.effective != 0 || set.permitted != 0 || set.inheritable != 0) {
      errno = EPERM;
      cannot_drop("capabilities remain");
    }
  }
}

#endif

}  // namespace

#if STILLO_HAS_PORT_IO

void acquire(std::uint16_t base) {
  uid_t real_user = 0, effective_user = 0, saved_user = 0;
  gid_t real_group = 0, effective_group = 0, saved_group = 0;
  ::getresuid(&real_user, &effective_user, &saved_user);
  ::getresgid(&real_group, &effective_group, &saved_group);
  const bool invoked_by_root = real_user == 0;

  if (!may_use_raw_io() || (!invoked_by_root && !is_parallel_port(base)))
    refuse(std::strerror(EPERM));
  open_registers(base);  // never iopl: that would open every port
  if (invoked_by_root) return;

  // The port permissions stay with the process when the privilege goes.
  if (effective_user != real_user || saved_user != real_user || effective_group != real_group ||
      saved_group != real_group) {
    drop_user_and_groups(real_user, real_group, effective_user == 0);
  }
  drop_capabilities();
}

// inb/outb compile to single instructions: a camera byte costs no system
// call, however many polls its handshake takes.
void write(std::uint16_t address, std::uint8_t value) { ::outb(value, address); }

std::uint8_t read(std::uint16_t address) { return ::inb(address); }

#else

void acquire(std::uint16_t) { refuse("port I/O is not supported on this platform"); }

void write(std::uint16_t, std::uint8_t) {}

std::uint8_t read(std::uint16_t) { return 0xFF; }

#endif

void sleep_ms(int milliseconds) { sleep_precisely(milliseconds); }

}  // namespace stillo::port_backend
