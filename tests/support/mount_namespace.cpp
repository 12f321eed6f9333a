#include "support/mount_namespace.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

namespace stillo::test {

std::string enter_private_mount_namespace() {
  if (::unshare(CLONE_NEWNS) == 0 &&
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
    return "";
  }
  // The root is no mount of its own.
  if (errno == EINVAL) return "no private mount namespace here (a chroot?)";
  return std::string("no private mount namespace here: ") + std::strerror(errno);
}

}  // namespace stillo::test
