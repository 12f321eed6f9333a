#include "hardware/port_preparation.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "camera/camera_error.h"
#include "hardware/privilege.h"

namespace stillo {
namespace {

std::string refusal_text(std::uint16_t base, const char* reason) {
  char text[160];
  std::snprintf(text, sizeof text, "cannot access I/O ports at 0x%x: %s",
                static_cast<unsigned>(base), reason);
  return text;
}

std::string open_directly(std::uint16_t base, const RegisterOpener& open_registers) {
  privilege::keep_out_debuggers();  // before the ports are granted
  if (!privilege::raise_raw_io()) return refusal_text(base, std::strerror(errno));
  const std::string reason = open_registers(base);
  return reason.empty() ? "" : refusal_text(base, reason.c_str());
}

}  // namespace

PreparedPort prepare_port(std::uint16_t base, const PortPaths& paths,
                          const RegisterOpener& open_registers) {
  const Invoker invoker{privilege::invoker_is_root(), privilege::may_raise_raw_io()};
  PreparedPort prepared{choose_port_route(base, invoker, paths), ""};
  switch (prepared.route.kind) {
    case PortRoute::Kind::DirectAccess:
      prepared.refusal = open_directly(base, open_registers);
      break;
    case PortRoute::Kind::Refused:
      prepared.refusal = refusal_text(base, std::strerror(EPERM));
      break;
    case PortRoute::Kind::KernelDevice:
      break;  // opened later with the invoker's rights alone
  }
  try {
    privilege::give_up_for_good();
  } catch (const CameraLinkError& e) {
    prepared.refusal = e.what();
  }
  return prepared;
}

}  // namespace stillo
