#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

// Which way stillo reaches the registers of a port: through the kernel's
// parallel-port device, which any member of the device's group may use and
// which shares the port safely with the kernel's other drivers, or directly
// through the I/O space, which needs CAP_SYS_RAWIO. Decided from the kernel's
// listing of its ports and from what the invoker may do, and nothing else.

namespace stillo {

struct PortPaths {
  std::filesystem::path listing = "/proc/sys/dev/parport";  // parportN/base-addr, ...
  std::filesystem::path devices = "/dev";                   // parportN
};

struct Invoker {
  bool is_root;           // the real user is root
  bool may_raise_raw_io;  // CAP_SYS_RAWIO is in the permitted set
};

struct PortRoute {
  enum class Kind { KernelDevice, DirectAccess, Refused };
  Kind kind;
  int parport_number = -1;       // the kernel's parportN for the base; -1 when it lists none
  std::filesystem::path device;  // the device for KernelDevice
  // For Refused, why, as the message says it: what could not be read, the
  // device that is missing, the listed port it overlaps, or what the kernel
  // lists instead.
  std::string why;
};

// The driver that holds parportN as the kernel lists it, or "" when it lists
// none.
std::string parport_holder(int parport_number, const PortPaths& paths);

// The kernel's device whenever it lists the base. Refused, whoever asks,
// when the listing cannot be read, holds an entry that is not as the kernel
// writes it, or lists the base without a character device for it: the
// kernel may then hold the port, and its drivers share it with no one who
// goes around them. Refused too, whoever asks, where the base's registers
// overlap those of a listed port (its own three or ECP's three at 0x400
// above). Only where the listing touches nothing of the base, direct access,
// for an invoker who may raise CAP_SYS_RAWIO: root for any base, anyone else
// only for a standard base (the commands carry bytes the user chooses, and
// the other ports belong to the machine's own controllers).
PortRoute choose_port_route(std::uint16_t base, const Invoker& invoker, const PortPaths& paths);

}  // namespace stillo
