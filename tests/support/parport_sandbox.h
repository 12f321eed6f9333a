#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "support/run_program.h"
#include "support/temp_dir.h"

// Runs programs as the unprivileged user nobody in a private mount
// namespace where the kernel lists one parallel port and has its device:
// a tmpfs over /proc/sys/dev holds parport0's listing, a tmpfs over /dev
// holds null and parport0 (and the double's shared lock and holder), and
// the device double is preloaded. Several programs can share one such
// machine, as the users of one port do. Needs root, which only sets the
// namespace up: the programs never have any privilege.

namespace stillo::test {

struct ParportMachine {
  std::string base_addr = "888\t1912\n";  // parport0/base-addr
  std::string active = "none\n";          // parport0/devices/active, until a claim
  bool listed = true;                     // the kernel lists parport0: its drivers are loaded
  bool device_exists = true;
  bool device_is_plain_file = false;  // not a character device
  bool device_dangles = false;        // a symbolic link to nothing, instead of the device
  unsigned device_mode = 0660;        // /dev/parport0, owned by root and this group
  std::string device_group = "lp";    // lp: Debian's gid 7 where the system has no lp
  bool device_group_is_root = false;  // owned by root and group root instead
  bool user_in_device_group = true;
  bool busy = false;    // a driver other than ppdev holds the port for good
  int open_error = 0;   // errno of every open of the device, as without its driver
  int claim_error = 0;  // errno of the first claim: EINTR as after a stop and continue
  int gone_after = -1;  // ioctls the device answers before it is unplugged; -1: all
};

// Empty when the sandbox can be set up here, otherwise why not.
std::string parport_sandbox_unavailable();

// The machine, kept up by a process of its own for as long as this lives.
class ParportSandbox {
 public:
  ParportSandbox(const ParportMachine& machine, const TempDir& dir);
  ~ParportSandbox();
  ParportSandbox(const ParportSandbox&) = delete;
  ParportSandbox& operator=(const ParportSandbox&) = delete;

  // Starts `program` (copied into dir under `name`) with args, as nobody,
  // in dir; the double records its ioctls in the log read by ioctl_log(name).
  // `options` may add environment, blocked and ignored signals, and a
  // preparation of the child's own.
  std::unique_ptr<RunningProgram> start(const std::string& program, const std::string& name,
                                        const std::vector<std::string>& args,
                                        RunOptions options = {});
  std::vector<std::string> ioctl_log(const std::string& name) const;
  // What parport0/devices/active says now.
  std::string listed_holder() const;

 private:
  void shut_down();

  const ParportMachine machine_;
  const TempDir& dir_;
  pid_t keeper_ = -1;
  int keeper_alive_ = -1;  // the keeper ends when this closes
  int namespace_fd_ = -1;
  int root_fd_ = -1;  // the keeper's root, inside its namespace
};

// Runs `program` (copied into dir, with the double) with args in dir.
// The double's record of every ioctl is read back into `ioctl_log`.
ProgramResult run_with_parport(const std::string& program, const std::vector<std::string>& args,
                               const ParportMachine& machine, const TempDir& dir,
                               const std::vector<std::string>& environment,
                               std::vector<std::string>& ioctl_log);

}  // namespace stillo::test
