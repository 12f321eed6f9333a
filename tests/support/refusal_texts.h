#pragma once

#include <string>

// The reasons stillo gives when it refuses the port, written once for every
// hardware test: a message changed in src is changed here alone. Each ends
// with the newline of its line, where the program prints it as a line's end.

namespace stillo::test::refusal {

// The line's start for every port the route refuses: "cannot access I/O
// ports at 0x378: " and a reason below.
inline std::string cannot_access(const std::string& base) {
  return "cannot access I/O ports at " + base + ": ";
}

// No port listed at all: nothing of the kernel's parallel-port drivers is
// loaded, or the machine has no such port.
inline const std::string drivers_not_loaded =
    "the kernel lists no parallel port: its drivers are not loaded (root can load them: "
    "modprobe parport_pc ppdev), or the machine has no parallel port (stillo-sim needs none)\n";

// A listing without that base; `listed` is what it holds instead, as
// "0x278, 0x3bc".
inline std::string not_listed(const std::string& listed) {
  return "the kernel lists no parallel port there (it lists " + listed + ")\n";
}

// A listing entry other than the kernel's "BASE\tECP\n"; `file` is its
// base-addr file.
inline std::string odd_listing_entry(const std::string& file) {
  return "cannot read " + file + ": not the kernel's two decimal I/O addresses\n";
}

// A base whose registers reach `what` of a listed port, as "the registers of
// parport0" or "the ECP range of parport0 (0x778)"; `listed` is its base.
inline std::string overlaps(const std::string& what, const std::string& listed) {
  return "they overlap " + what + ", which the kernel lists at " + listed + ": -p " + listed +
         " reaches that port through its device\n";
}

// A listed port whose device is missing, or is something else than ppdev's
// character device; `device` is its path, as "/dev/parport0".
inline std::string device_missing(const std::string& port, const std::string& device) {
  return "the kernel lists it as " + port + ", but " + device +
         " is missing: ppdev is not loaded (root can load it: modprobe ppdev)\n";
}
inline std::string not_a_ppdev_device(const std::string& port, const std::string& device) {
  return "the kernel lists it as " + port + ", but " + device +
         " is not ppdev's character device (root can load ppdev: modprobe ppdev)\n";
}

// The whole message of a port that another driver holds past the claim's
// bound; `holder` as the listing names it, or "another driver".
inline std::string in_use(const std::string& base, const std::string& device,
                          const std::string& holder) {
  return "parallel port " + base + " (" + device + ") is in use by " + holder + "\n";
}

// The whole message of a claim whose own timer cannot be made because the
// invoker's limit on queued signals is reached.
inline std::string no_claim_timer(const std::string& device) {
  return "cannot claim " + device +
         ": no timer for the claim: the limit on pending signals is reached (ulimit -i)\n";
}

// The whole message of a device the user may not open, for each way the
// device's group can be.
inline std::string open_denied(const std::string& device, const std::string& hint) {
  return "cannot open " + device + ": Permission denied (" + hint + ")\n";
}
inline std::string join_lp(const std::string& user) {
  return "for members of group lp: sudo usermod -aG lp " + user + ", then log in again";
}
inline std::string group_must_give(const std::string& group) {
  return "the device belongs to group " + group + ": the administrator must give access";
}
inline const std::string no_group_access =
    "the device grants no group access: the administrator must give it, for instance through "
    "the lp group that Debian's rules use";

// A text above as the code that makes it gives it, before the program ends
// its line.
inline std::string without_line_end(const std::string& line) {
  return line.substr(0, line.size() - 1);
}

}  // namespace stillo::test::refusal
