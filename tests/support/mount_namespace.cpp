/*
 * Gives the calling process its own view of the mounts, then builds a small /dev inside it. The
 * namespace has to be entered first, since the tmpfs would otherwise cover /dev for every process
 * sharing the mounts. Failures come back as text, empty meaning success.
 */
#include "support/mount_namespace.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

namespace stillo::test {

std::string enter_private_mount_namespace() {
  // A new namespace can still share propagation with the old one; making every mount private,
  // recursively, keeps later mounts from spreading back.
  if (::unshare(CLONE_NEWNS) == 0 &&
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
    return "";
  }
  // The root is no mount of its own.
  if (errno == EINVAL) return "no private mount namespace here (a chroot?)";
  return std::string("no private mount namespace here: ") + std::strerror(errno);
}

std::string mount_private_devices(const std::vector<std::string>& nodes) {
  static const std::map<std::string, std::pair<unsigned, unsigned>> numbers = {
      {"null", {1, 3}},   {"zero", {1, 5}},    {"full", {1, 7}},
      {"random", {1, 8}}, {"urandom", {1, 9}}, {"tty", {5, 0}}};
  if (::mount("none", "/dev", "tmpfs", 0, "mode=0755") != 0) {
    return std::string("no tmpfs over /dev here: ") + std::strerror(errno);
  }
  for (const std::string& node : nodes) {
    // A name that is not in the table throws std::out_of_range instead of returning a reason.
    const auto [major, minor] = numbers.at(node);
    const std::string path = "/dev/" + node;
    // The umask cuts the mode given to mknod (022 would leave 0644), so chmod sets 0666 again.
    if (::mknod(path.c_str(), S_IFCHR | 0666, ::makedev(major, minor)) != 0 ||
        ::chmod(path.c_str(), 0666) != 0) {
      return "no device node " + path + " here: " + std::strerror(errno);
    }
  }
  const std::pair<const char*, const char*> links[] = {{"/proc/self/fd", "/dev/fd"},
                                                       {"/proc/self/fd/0", "/dev/stdin"},
                                                       {"/proc/self/fd/1", "/dev/stdout"},
                                                       {"/proc/self/fd/2", "/dev/stderr"}};
  // The links go through /proc/self, so each process that opens one reaches its own descriptors.
  for (const auto& [target, name] : links) {
    if (::symlink(target, name) != 0) return std::string("no link ") + name + " here";
  }
  return "";
}

}  // namespace stillo::test
