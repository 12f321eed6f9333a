#pragma once

#include <chrono>
#include <cstdint>

// The only code that touches the parallel port's three registers.

namespace stillo {

// Settles the way to the settings' port while the program may still hold
// the privilege it was installed with, and gives that privilege up for good.
// Prints nothing; a refusal comes from port_open.
void port_prepare();

// Gives up for good whatever privilege the program was installed with;
// nullptr, or why it cannot be given up, in which case the run must end at
// once. Allocates nothing and throws nothing, so every way out may use it.
const char* port_give_up_privilege();

// The name of the program, which the backend it links decides.
const char* port_program_name();

// Obtains access to the registers of the settings' port. Throws
// CameraLinkError when refused.
void port_open();

// Gives the port back at the end of the run.
void port_close();

// From now on every handshake wait also ends, as an unanswered one does,
// once `bound` has passed: a camera that answers each half just inside the
// wait bound cannot hold a pass for hours.
void port_bound_pass(std::chrono::steady_clock::duration bound);

// Privileged primitives. Values are cut to their low 8 bits.
void OUTP8(std::uint16_t port, int value);
std::uint8_t INP8(std::uint16_t port);
// One camera byte by the two-nibble handshake; the status register is the
// address just below control_port. Throws CameraLinkError when the camera
// does not answer within the handshake bound or the pass's bound.
std::uint8_t GET8(std::uint16_t control_port);

// One half of a bidirectional transfer: 12 bits, `lo` from data bits 7-1
// and `hi` from status bits 7-3.
struct TransferHalf {
  std::uint8_t lo;  // 7 bits
  std::uint8_t hi;  // 5 bits

  bool operator==(const TransferHalf&) const = default;
};

// One half with the data lines turned around: writes `control_value`, waits
// for data bit 0 to read `ready` (within the same bounds as GET8), and
// takes lo from the reading that ended the wait and hi from one status
// reading after it.
TransferHalf GET12(std::uint16_t control_port, int control_value, bool ready);

// Wrappers over the settings' port base.
void port_write_data(int value);
void port_write_control(int value);
std::uint8_t port_read_status();
std::uint8_t port_read_data();
std::uint8_t port_read_byte();
TransferHalf port_read_half(int control_value, bool ready);
// Waits, within GET8's bounds, for the status register's handshake bit to
// read `raised`.
void port_wait_for_handshake(bool raised);

}  // namespace stillo
