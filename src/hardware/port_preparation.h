#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "hardware/port_route.h"

// The one step of stillo that may use the privilege it was installed with:
// the way to the port is chosen, CAP_SYS_RAWIO is raised only to ask for
// the registers of direct access, and every privilege is then given up for
// good, whatever the outcome, before anything is printed. For direct access
// the ids become the invoker's and the process undumpable before the
// registers are asked for, so that no change of ids (which would make it
// dumpable again) happens while it holds them; it stays so until the port's
// release has taken them back. Where no register was asked for, it becomes
// as dumpable as it started once everything is given up.

namespace stillo {

struct PreparedPort {
  PortRoute route;
  std::string refusal;  // the error to report, or "" when the route may be taken
  // Why the privilege could not be given up, or "": the run must then end
  // at once.
  std::string privilege_left;
};

// Asks the kernel for the registers base..base+2; the reason of a refusal,
// or "".
using RegisterOpener = std::function<std::string(std::uint16_t base)>;

PreparedPort prepare_port(std::uint16_t base, const PortPaths& paths,
                          const RegisterOpener& open_registers);

}  // namespace stillo
