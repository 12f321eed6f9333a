#include "camera/port_access.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "camera/camera_error.h"
#include "camera/port_backend.h"
#include "settings/capture_settings.h"

namespace stillo {
namespace {

constexpr std::uint8_t handshake_bit = 0x08;
// With the data lines turned around, the camera's ready line is data bit 0.
constexpr std::uint8_t data_ready_bit = 0x01;
constexpr std::uint8_t control_high_half = 0x06;
constexpr std::uint8_t control_low_half = 0x0E;

constexpr auto handshake_bound = std::chrono::seconds(2);

using Nanoseconds = std::chrono::nanoseconds;

// The waits read the clocks themselves: std::chrono has no coarse clock.
// That one costs a few nanoseconds where the precise one costs tens, but
// shows the time of the kernel's last tick and can be more than a tick
// behind (measured: up to 6 ms with ticks of 4 ms). So it checks a bound
// only until this long before its end, far more than it falls behind, and
// the precise clock checks the rest.
constexpr auto precise_stretch = std::chrono::milliseconds(50);

Nanoseconds duration_of(const timespec& time) {
  return std::chrono::seconds(time.tv_sec) + Nanoseconds(time.tv_nsec);
}

Nanoseconds precise_now() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return duration_of(now);
}

// A coarse clock that cannot be read leaves every check to the precise one.
Nanoseconds coarse_now() {
  timespec now{};
  if (::clock_gettime(CLOCK_MONOTONIC_COARSE, &now) != 0) return Nanoseconds::max();
  return duration_of(now);
}

// Set for a pass, forgotten when the port is opened.
Nanoseconds pass_deadline = Nanoseconds::max();

// Register addresses are computed in full and then cut to 16 bits. The sum
// is unsigned: the largest port a user can give would overflow an int, and
// the low 16 bits are the same either way.
std::uint16_t register_address(int offset) {
  return static_cast<std::uint16_t>(static_cast<std::uint32_t>(settings().port) +
                                    static_cast<std::uint32_t>(offset));
}

[[noreturn]] void throw_not_responding() {
  char text[64];
  std::snprintf(text, sizeof text, "camera not responding at 0x%x",
                static_cast<unsigned>(settings().port));
  throw CameraLinkError(text);
}

// A handshake line is a bit of the status register, or of the data
// register once its lines are turned around.
struct Line {
  std::uint16_t address;
  std::uint8_t bit;
};

// One poll: whether `line` reads `raised`, with the whole reading.
bool line_reads(Line line, bool raised, std::uint8_t& reading) {
  reading = port_backend::read(line.address);
  return ((reading & line.bit) != 0) == raised;
}

// A camera answers within a few polls, and those cost no clock reading; the
// wait's bound starts after them, late by that many polls at most.
constexpr int polls_before_the_clock = 4;

// Polls that found no answer within those first few, counted across waits:
// the pass's bound is checked once every so many, so that a camera that
// keeps every half waiting a few polls cannot hold a pass however slow each
// poll is.
constexpr int polls_per_pass_check = 64;
int polls_since_pass_check = 0;

[[gnu::noinline]] void check_pass_bound() {
  polls_since_pass_check = 0;
  if (precise_now() >= pass_deadline) throw_not_responding();
}

// The rest of a wait that the first polls did not end. The wait's bound
// starts here with a precise reading, and the bound and the pass's are
// checked before every further poll, so the wait ends within a poll of them
// however long a poll takes. The coarse clock does the checking until it is
// near the end, and the precise one the rest. Kept out of line, so that a
// short wait sets up nothing of it.
[[gnu::noinline]] std::uint8_t wait_out(Line line, bool raised) {
  const Nanoseconds give_up = std::min(precise_now() + handshake_bound, pass_deadline);
  const Nanoseconds coarse_limit = give_up - precise_stretch;
  std::uint8_t reading = 0;
  do {
    if (coarse_now() >= coarse_limit && precise_now() >= give_up) throw_not_responding();
  } while (!line_reads(line, raised, reading));
  return reading;
}

// Polls the line's register back to back until the line reads `raised`;
// returns the reading that ended the wait.
std::uint8_t wait_for_line(Line line, bool raised) {
  std::uint8_t reading = 0;
#pragma GCC unroll 4
  for (int poll = 0; poll < polls_before_the_clock; ++poll) {
    if (line_reads(line, raised, reading)) return reading;
    if (++polls_since_pass_check == polls_per_pass_check) check_pass_bound();
  }
  return wait_out(line, raised);
}

void wait_for_handshake(std::uint16_t status_port, bool raised) {
  wait_for_line(Line{status_port, handshake_bit}, raised);
}

}  // namespace

void port_prepare() { port_backend::prepare(register_address(0)); }

const char* port_give_up_privilege() { return port_backend::give_up_privilege(); }

const char* port_program_name() { return port_backend::program_name(); }

void port_open() {
  pass_deadline = Nanoseconds::max();
  polls_since_pass_check = 0;
  port_backend::acquire(register_address(0));
}

void port_close() { port_backend::release(); }

void port_bound_pass(std::chrono::steady_clock::duration bound) {
  pass_deadline = precise_now() + bound;
}

void OUTP8(std::uint16_t port, int value) {
  port_backend::write(port, static_cast<std::uint8_t>(value & 0xFF));
}

std::uint8_t INP8(std::uint16_t port) { return port_backend::read(port); }

std::uint8_t GET8(std::uint16_t control_port) {
  const auto status_port = static_cast<std::uint16_t>(control_port - 1);
  port_backend::write(control_port, control_high_half);
  wait_for_handshake(status_port, true);
  // Each half comes from a fresh reading taken after its wait, whatever its
  // handshake bit says by then.
  const std::uint8_t high = port_backend::read(status_port) & 0xF0;
  port_backend::write(control_port, control_low_half);
  wait_for_handshake(status_port, false);
  const std::uint8_t low = (port_backend::read(status_port) & 0xF0) >> 4;
  return static_cast<std::uint8_t>(high | low);
}

TransferHalf GET12(std::uint16_t control_port, int control_value, bool ready) {
  const auto data_port = static_cast<std::uint16_t>(control_port - 2);
  const auto status_port = static_cast<std::uint16_t>(control_port - 1);
  OUTP8(control_port, control_value);
  // Here the reading that ends the wait carries the half: the camera sets
  // its data lines and the ready line together.
  const std::uint8_t data = wait_for_line(Line{data_port, data_ready_bit}, ready);
  const std::uint8_t status = port_backend::read(status_port);
  return {static_cast<std::uint8_t>(data >> 1), static_cast<std::uint8_t>((status >> 3) & 0x1F)};
}

void port_wait_for_handshake(bool raised) { wait_for_handshake(register_address(1), raised); }

void port_write_data(int value) { OUTP8(register_address(0), value); }

void port_write_control(int value) { OUTP8(register_address(2), value); }

std::uint8_t port_read_status() { return INP8(register_address(1)); }

std::uint8_t port_read_data() { return INP8(register_address(0)); }

TransferHalf port_read_half(int control_value, bool ready) {
  return GET12(register_address(2), control_value, ready);
}

std::uint8_t port_read_byte() { return GET8(register_address(2)); }

}  // namespace stillo
