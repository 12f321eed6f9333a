#pragma once

#include <cstdint>

// The layer beneath the port primitives. Two implementations exist and each
// program links exactly one: hardware_port.cpp (real x86 port I/O, for
// stillo) and virtual_camera.cpp (a simulated camera, for stillo-sim).

namespace stillo::port_backend {

// Obtains access to the three registers base..base+2 (cut to 16 bits).
// Throws CameraLinkError when access is refused.
void acquire(std::uint16_t base);

void write(std::uint16_t address, std::uint8_t value);
std::uint8_t read(std::uint16_t address);

// The platform's millisecond sleep, used by the command exchange.
void sleep_ms(int milliseconds);

}  // namespace stillo::port_backend
