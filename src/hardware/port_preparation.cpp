/*
 * Turns a port base into a route and, for direct access, into requested registers, then sheds the
 * process's privileges. prepare_port gets the route from choose_port_route and leaves the
 * privileged part to open_directly. Failures come back as text in PreparedPort: refusal concerns
 * the port, privilege_left a CameraLinkError.
 */
#include "hardware/port_preparation.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "camera/camera_error.h"
#include "hardware/privilege.h"

namespace stillo {
namespace {

std::string refusal_text(std::uint16_t base, const std::string& reason) {
  // Room for the four hex digits a 16-bit base can need: 0x378 prints as "378".
  char address[8];
  std::snprintf(address, sizeof address, "%x", static_cast<unsigned>(base));
  return std::string("cannot access I/O ports at 0x") + address + ": " + reason;
}

std::string open_directly(std::uint16_t base, const RegisterOpener& open_registers,
                          bool& registers_asked) {
  privilege::settle_ids(true);
  privilege::keep_out_debuggers();  // before the ports are granted
  if (!privilege::raise_raw_io()) return refusal_text(base, std::strerror(errno));
  // Set before the call, so that a refused request also counts as asked for and prepare_port keeps
  // debuggers out.
  registers_asked = true;
  const std::string reason = open_registers(base);
  return reason.empty() ? "" : refusal_text(base, reason);
}

}  // namespace

PreparedPort prepare_port(std::uint16_t base, const PortPaths& paths,
                          const RegisterOpener& open_registers) {
  const Invoker invoker{privilege::invoker_is_root(), privilege::may_raise_raw_io()};
  PreparedPort prepared{choose_port_route(base, invoker, paths), "", ""};
  bool registers_asked = false;
  try {
    switch (prepared.route.kind) {
      case PortRoute::Kind::DirectAccess:
        prepared.refusal = open_directly(base, open_registers, registers_asked);
        break;
      case PortRoute::Kind::Refused:
        prepared.refusal = refusal_text(base, prepared.route.why);
        break;
      case PortRoute::Kind::KernelDevice:
        break;  // opened later with the invoker's rights alone
    }
    privilege::give_up_for_good();
    // Registers asked for may be held until the port's release, which
    // takes them back before it lets debuggers in.
    if (!registers_asked) privilege::let_debuggers_in();
  } catch (const CameraLinkError& e) {
    // A throw from settle_ids lands here with give_up_for_good skipped, so the caller must not
    // carry on.
    prepared.privilege_left = e.what();
  }
  return prepared;
}

}  // namespace stillo
