#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "support/mount_namespace.h"

// A /dev of the test's own, for tests that point a program at device nodes
// by name (-f /dev/full, -f /dev/null): whatever the program does to such a
// name, renaming a picture over it or removing it, reaches a tmpfs of this
// process's private mount namespace and never the machine's /dev.

namespace stillo::test {

namespace private_devices_detail {

struct DeviceNode {
  const char* name;
  unsigned major_number;
  unsigned minor_number;
};

inline constexpr std::array<DeviceNode, 6> nodes = {{{"null", 1, 3},
                                                     {"zero", 1, 5},
                                                     {"full", 1, 7},
                                                     {"random", 1, 8},
                                                     {"urandom", 1, 9},
                                                     {"tty", 5, 0}}};

inline bool write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out.flush());
}

// An invoker without root gets a user namespace whose only id is its own:
// it may mount there, but not make device nodes, so the machine's own are
// bound onto plain files, where a rename over them or their removal fails
// with EBUSY and a write reaches the same driver as before.
inline std::string enter_as_invoker() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
    return std::string("no user namespace of its own here: ") + std::strerror(errno);
  }
  if (!write_text("/proc/self/setgroups", "deny") ||
      !write_text("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
      !write_text("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1") ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("no user namespace of its own here: ") + std::strerror(errno);
  }
  return "";
}

}  // namespace private_devices_detail

// Makes this process's mounts its own and puts over /dev a tmpfs that holds
// null, zero, full, random, urandom and tty (nodes of its own as root, the
// machine's bound onto files otherwise) and the links fd, stdin, stdout and
// stderr. Call it in a forked child: it changes the whole process. "" or
// why it cannot, in the words a test skips with.
inline std::string enter_namespace_with_own_devices() {
  namespace detail = private_devices_detail;
  const bool root = ::geteuid() == 0;
  if (root) {
    if (std::string why = enter_private_mount_namespace(); !why.empty()) return why;
  } else if (std::string why = detail::enter_as_invoker(); !why.empty()) {
    return why;
  }
  // Made aside first, while the machine's nodes can still be bound.
  char staging[] = "/tmp/own-dev.XXXXXX";
  if (::mkdtemp(staging) == nullptr) {
    return std::string("no directory for a /dev of its own here: ") + std::strerror(errno);
  }
  const std::string dev = staging;
  // The staging directory is the machine's: it goes whatever happens.
  const auto fail = [&staging](const std::string& what) {
    const std::string why = what + " of its own here: " + std::strerror(errno);
    ::umount2(staging, MNT_DETACH);
    ::rmdir(staging);
    return why;
  };
  if (::mount("none", staging, "tmpfs", 0, "mode=0755") != 0) return fail("no tmpfs for /dev");
  for (const detail::DeviceNode& node : detail::nodes) {
    const std::string path = dev + "/" + node.name;
    const std::string machine_node = std::string("/dev/") + node.name;
    // A node the machine lacks cannot be bound, nor be harmed.
    if (!root && ::access(machine_node.c_str(), F_OK) != 0) continue;
    const bool made =
        root ? ::mknod(path.c_str(), S_IFCHR | 0666,
                       ::makedev(node.major_number, node.minor_number)) == 0 &&
                   ::chmod(path.c_str(), 0666) == 0
             : detail::write_text(path, "") &&
                   ::mount(machine_node.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0;
    if (!made) return fail("no device node " + machine_node);
  }
  for (const auto& [name, target] :
       std::array<std::pair<const char*, const char*>, 4>{{{"fd", "/proc/self/fd"},
                                                           {"stdin", "/proc/self/fd/0"},
                                                           {"stdout", "/proc/self/fd/1"},
                                                           {"stderr", "/proc/self/fd/2"}}}) {
    if (::symlink(target, (dev + "/" + name).c_str()) != 0) return fail("no /dev link");
  }
  if (::mount(staging, "/dev", nullptr, MS_MOVE, nullptr) != 0) return fail("no /dev");
  ::rmdir(staging);
  return "";
}

}  // namespace stillo::test
