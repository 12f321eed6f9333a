#pragma once

#include <cstdint>

// The layer beneath the port primitives. Two implementations exist and each
// program links exactly one: hardware_port.cpp (the kernel's parallel-port
// device or direct port I/O, for stillo) and virtual_camera.cpp (a simulated
// camera, for stillo-sim).

namespace stillo::port_backend {

// Settles how the three registers base..base+2 (cut to 16 bits) will be
// reached while the program may still hold the privilege it was installed
// with, and gives that privilege up for good. Prints nothing. The hardware
// throws nothing here (a refusal is reported by acquire()); the simulated
// camera throws CameraLinkError for a malformed fault setting, which then
// ends the run before its first line.
void prepare(std::uint16_t base);

// Gives up for good whatever privilege the program was installed with, if
// prepare has not already; nullptr, or why it cannot be given up (the run
// must then end at once). Allocates nothing and throws nothing.
const char* give_up_privilege();

// Makes the registers usable. Throws CameraLinkError when access is refused
// or the port cannot be had.
void acquire(std::uint16_t base);

// Gives the port back; nothing when it was never acquired.
void release();

void write(std::uint16_t address, std::uint8_t value);
std::uint8_t read(std::uint16_t address);

// The platform's millisecond sleep, used by the command exchange.
void sleep_ms(int milliseconds);

// The name of the program this backend makes ("stillo" or "stillo-sim"),
// which its version line gives whatever path it was called by.
const char* program_name();

}  // namespace stillo::port_backend
