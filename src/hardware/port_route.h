#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  // device that is missing, or what the kernel lists instead.
  std::string why;
};

// The standard bases of PC parallel ports.
bool is_standard_parport_base(std::uint16_t base);

// The first field of a base-addr file ("BASE\tECPBASE\n"): decimal digits
// followed by white space or the end, and nothing else.
std::optional<std::uint32_t> parse_listed_base(std::string_view text);

// The lowest N whose parportN lists `base`; none when the kernel lists no
// port there. Only a listing that does not exist shows that it lists none at
// all (the modules are not loaded). Any other failure to read the listing
// leaves the answer unknown: `unreadable` then says what could not be read.
struct ListedParport {
  std::optional<int> number;
  std::string unreadable;
  bool listing_exists = false;
  std::vector<std::uint32_t> bases;  // every base it lists, in the order read
};
ListedParport find_listed_parport(std::uint16_t base, const PortPaths& paths);

// The driver that holds parportN as the kernel lists it, or "" when it lists
// none.
std::string parport_holder(int parport_number, const PortPaths& paths);

// The kernel's device whenever it lists the base. Refused, whoever asks,
// when the listing cannot be read or the base is listed without a character
// device for it: the kernel may then hold the port, and its drivers share it
// with no one who goes around them. Only where the kernel lists no port at
// that base, direct access, for an invoker who may raise CAP_SYS_RAWIO: root
// for any base, anyone else only for a standard base (the commands carry
// bytes the user chooses, and the other ports belong to the machine's own
// controllers).
PortRoute choose_port_route(std::uint16_t base, const Invoker& invoker, const PortPaths& paths);

}  // namespace stillo
