// The port backend of stillo: the parallel port's registers themselves,
// through the kernel's parallel-port device where the kernel has one for the
// port, and otherwise directly through the I/O space.

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "camera/camera_error.h"
#include "camera/port_backend.h"
#include "camera/precise_sleep.h"
#include "hardware/parport_device.h"
#include "hardware/port_preparation.h"
#include "hardware/port_route.h"
#include "hardware/privilege.h"

#if defined(__x86_64__) || defined(__i386__)
#define STILLO_HAS_PORT_IO 1
#include <sys/io.h>
#else
#define STILLO_HAS_PORT_IO 0
#endif

namespace stillo::port_backend {
namespace {

// Long enough for a printer driver to finish a short job, short enough for
// a user at a prompt.
constexpr std::chrono::milliseconds claim_bound{3000};

// What the register accesses reach; nothing until access is had, so that no
// stray access can go anywhere.
enum class Reach { Nothing, Device, IoSpace };

struct HardwarePort {
  std::uint16_t base = 0;
  PortRoute route{PortRoute::Kind::Refused, -1, {}, ""};
  std::string refusal;  // reported by acquire
  // Why privilege could not be given up, or "": kept in place, since the
  // run reports it where memory may have run out.
  char privilege_left[200] = "";
  bool privilege_given_up = false;
  // From the first request for a register until release takes them all
  // back: debuggers stay out meanwhile.
  bool registers_asked = false;
  ParportDevice device;
  Reach reach = Reach::Nothing;
};

HardwarePort port;

std::string busy_text(std::uint16_t base, const PortRoute& route) {
  const std::string holder = parport_holder(route.parport_number, PortPaths{});
  char text[200];
  std::snprintf(text, sizeof text, "parallel port 0x%x (%s) is in use by %s",
                static_cast<unsigned>(base), route.device.c_str(),
                holder.empty() ? "another driver" : holder.c_str());
  return text;
}

constexpr int register_count = 3;

// One address at a time, so that a base just below 0x10000 wraps the way
// the register addresses do; never iopl, which would open every port.
// Returns the reason of a refusal, or "".
std::string open_registers(std::uint16_t base) {
#if STILLO_HAS_PORT_IO
  port.registers_asked = true;
  for (int offset = 0; offset < register_count; ++offset) {
    const auto address = static_cast<std::uint16_t>(base + offset);
    if (::ioperm(address, 1, 1) != 0) return std::strerror(errno);
  }
  return "";
#else
  (void)base;
  return "port I/O is not supported on this platform";
#endif
}

// Every register asked for is given back (which needs no privilege);
// true when the kernel took them all.
bool close_registers() {
  bool closed = true;
#if STILLO_HAS_PORT_IO
  for (int offset = 0; offset < register_count; ++offset) {
    const auto address = static_cast<std::uint16_t>(port.base + offset);
    if (::ioperm(address, 1, 0) != 0) closed = false;
  }
#endif
  return closed;
}

// The program acts with the invoker's rights from its start: before main and
// before any of its own initialisers, the command line included.
[[gnu::constructor(101)]] void act_as_invoker_from_the_start() { privilege::start_as_invoker(); }

}  // namespace

void prepare(std::uint16_t base) {
  port.base = base;
  PreparedPort prepared = prepare_port(base, PortPaths{}, open_registers);
  port.route = std::move(prepared.route);
  port.refusal = std::move(prepared.refusal);
  std::snprintf(port.privilege_left, sizeof port.privilege_left, "%s",
                prepared.privilege_left.c_str());
  port.privilege_given_up = prepared.privilege_left.empty();
  if (port.route.kind == PortRoute::Kind::DirectAccess && port.refusal.empty()) {
    port.reach = Reach::IoSpace;
  }
}

const char* give_up_privilege() {
  if (port.privilege_given_up) return nullptr;
  if (port.privilege_left[0] == '\0') {
    try {
      privilege::give_up_for_good();
      port.privilege_given_up = true;
      if (!port.registers_asked) privilege::let_debuggers_in();
      return nullptr;
    } catch (const CameraLinkError& e) {
      std::snprintf(port.privilege_left, sizeof port.privilege_left, "%s", e.what());
    } catch (...) {  // no memory left even for the reason
      std::snprintf(port.privilege_left, sizeof port.privilege_left, "cannot give up privilege");
    }
  }
  return port.privilege_left;
}

void acquire(std::uint16_t base) {
  if (!port.refusal.empty()) throw CameraLinkError(port.refusal);
  if (port.route.kind != PortRoute::Kind::KernelDevice) return;
  port.device.open(port.route.device.string());
  const auto port_is_held = [] {
    return !parport_holder(port.route.parport_number, PortPaths{}).empty();
  };
  if (!port.device.claim(claim_bound, port_is_held)) {
    const std::string busy = busy_text(base, port.route);
    port.device.close();
    throw CameraLinkError(busy);
  }
  port.reach = Reach::Device;
}

void release() {
  port.device.close();
  port.reach = Reach::Nothing;
  // Only once no register can be reached may a debugger attach.
  if (port.registers_asked && port.privilege_given_up && close_registers()) {
    port.registers_asked = false;
    privilege::let_debuggers_in();
  }
}

// On the direct path inb/outb compile to single instructions: a camera byte
// costs no system call, however many polls its handshake takes.
void write(std::uint16_t address, std::uint8_t value) {
  if (port.reach == Reach::Device) {
    const auto offset = static_cast<std::uint16_t>(address - port.base);
    if (offset == 0) port.device.write_data(value);
    if (offset == 2) port.device.write_control(value);
    return;
  }
#if STILLO_HAS_PORT_IO
  if (port.reach == Reach::IoSpace) ::outb(value, address);
#endif
}

std::uint8_t read(std::uint16_t address) {
  if (port.reach == Reach::Device) {
    switch (static_cast<std::uint16_t>(address - port.base)) {
      case 0:
        return port.device.read_data();
      case 1:
        return port.device.read_status();
      case 2:
        return port.device.read_control();
      default:
        return 0xFF;  // the device reaches only its own three registers
    }
  }
#if STILLO_HAS_PORT_IO
  if (port.reach == Reach::IoSpace) return ::inb(address);
#endif
  return 0xFF;
}

void sleep_ms(int milliseconds) { sleep_precisely(milliseconds); }

const char* program_name() { return "stillo"; }

}  // namespace stillo::port_backend
