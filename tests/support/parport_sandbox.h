#pragma once

#include <string>
#include <vector>

#include "support/run_program.h"

// Runs a program as the unprivileged user nobody in a private mount
// namespace where the kernel lists one parallel port and has its device:
// a tmpfs over /proc/sys/dev holds parport0's listing, a tmpfs over /dev
// holds null and parport0, and the device double is preloaded. Needs root,
// which only sets the namespace up: the program never has any privilege.

namespace stillo::test {

struct ParportMachine {
  std::string base_addr = "888\t1912\n";  // parport0/base-addr
  std::string active = "none\n";          // parport0/devices/active
  bool device_exists = true;
  unsigned device_mode = 0660;        // /dev/parport0, owned by root and group lp
  bool device_group_is_root = false;  // owned by root and group root instead
  bool user_in_device_group = true;
  bool busy = false;    // another driver holds the port
  int open_error = 0;   // errno of every open of the device, as without its driver
  int claim_error = 0;  // errno of the first claim: EINTR as after a stop and continue
  int gone_after = -1;  // ioctls the device answers before it is unplugged; -1: all
};

// Empty when the sandbox can be set up here, otherwise why not.
std::string parport_sandbox_unavailable();

// The group that owns /dev/parport0 in the sandbox, as the system names it.
std::string parport_device_group();

// Runs `program` (copied into dir, with the double) with args in dir.
// The double's record of every ioctl is read back into `ioctl_log`.
ProgramResult run_with_parport(const std::string& program, const std::vector<std::string>& args,
                               const ParportMachine& machine, const TempDir& dir,
                               const std::vector<std::string>& environment,
                               std::vector<std::string>& ioctl_log);

}  // namespace stillo::test
