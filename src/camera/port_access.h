#pragma once

#include <cstdint>

// The only code that touches the parallel port's three registers.

namespace stillo {

// Obtains access to the registers of the settings' port. Throws
// CameraLinkError when refused.
void port_open();

// Privileged primitives. Values are cut to their low 8 bits.
void OUTP8(std::uint16_t port, int value);
std::uint8_t INP8(std::uint16_t port);
// One camera byte by the two-nibble handshake; the status register is the
// address just below control_port. Throws CameraLinkError when the camera
// does not answer within the handshake bound.
std::uint8_t GET8(std::uint16_t control_port);

// Wrappers over the settings' port base.
void port_write_data(int value);
void port_write_control(int value);
std::uint8_t port_read_status();
std::uint8_t port_read_byte();

}  // namespace stillo
