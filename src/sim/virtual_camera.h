#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The simulated camera behind stillo-sim's port backend. Besides answering
// the camera's side of the protocol it records every register access and
// can be told to misbehave, for tests.
//
// stillo-sim also reads STILLO_SIM_FAULT when it first prepares or acquires
// the port, so that a whole run can be tried against a faulty camera:
//   silent          the handshake line never changes
//   stop-after=N    the camera stops answering after N reply bytes (of a
//                   bidirectional frame, its turnaround and each half
//                   count as one)
//   wrong-reply     every command's echo differs from the byte sent
//   slow=MS         the echo of each command shows MS milliseconds (at most
//                   600000) after the control write that asked for it;
//                   frame bytes come at full speed
//   no-turnaround   the port cannot turn its data lines around: they read
//                   back the port's own latch whatever the direction
//   endless-calibration  the camera never finds its white balance: every
//                   calibration query is answered 0xFF
// N and MS are decimal digits alone. An empty value is no fault, like the
// variable unset; any other value makes preparing and acquiring the port
// fail with a message naming it.

namespace stillo::virtual_camera {

enum class AccessKind { Write, Read, Pause };

struct Access {
  AccessKind kind;
  std::uint16_t address;  // register address; 0 for a pause
  std::uint8_t value;     // value written or read; 0 for a pause
  int milliseconds;       // length of a pause; 0 otherwise

  bool operator==(const Access&) const = default;
};

enum class Fault {
  None,
  Silent,
  StopsAfterBytes,
  WrongReply,
  Slow,
  NoTurnaround,
  EndlessCalibration
};

// Back to the power-on state: no record, no fault, real sleep on.
void power_on();

void set_recording(bool on);
const std::vector<Access>& recorded();
void clear_record();

// Bytes the camera has taken as commands or parameters since power_on, in
// order (each command byte crosses the port as three data writes). A
// calibration query (33) takes no parameter: the reply read after it
// carries the answer, 0xFF until the camera has found its white balance,
// a few queries after the request (27 and any parameter).
const std::vector<std::uint8_t>& received_commands();

// `amount` is the number of reply bytes for StopsAfterBytes and the delay of
// each command's echo in milliseconds for Slow (cut to 600000); other
// faults take none.
void set_fault(Fault fault, std::uint64_t amount = 0);

// stillo-sim keeps the protocol's real pauses; library tests may skip them.
void set_real_sleep(bool on);

// Status register readings handed out, in order, before the camera's own,
// so the handshake can be tried against readings no well-behaved camera
// gives. Control writes still reach the camera meanwhile.
void script_status(const std::vector<std::uint8_t>& readings);
std::size_t scripted_status_left();
// The same for the data register's readings.
void script_data(const std::vector<std::uint8_t>& readings);
std::size_t scripted_data_left();

}  // namespace stillo::virtual_camera
