#include "camera/port_access.h"

#include <chrono>
#include <cstdint>
#include <cstdio>

#include "camera/camera_error.h"
#include "camera/port_backend.h"
#include "settings/capture_settings.h"

namespace stillo {
namespace {

constexpr std::uint8_t handshake_bit = 0x08;
constexpr std::uint8_t control_high_half = 0x06;
constexpr std::uint8_t control_low_half = 0x0E;

// Reading the clock on every poll would slow the handshake down, so the
// waits look at it only once in this many polls, counted across waits: a
// camera that answers each half after a few polls still has the clock read
// regularly over a pass.
constexpr int polls_per_clock_reading = 4096;
constexpr auto handshake_bound = std::chrono::seconds(2);

using Clock = std::chrono::steady_clock;

struct HandshakeClock {
  int polls_left = polls_per_clock_reading;
  Clock::time_point pass_deadline = Clock::time_point::max();
};

HandshakeClock handshake_clock;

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

// Polls the status register back to back until the handshake bit reads
// `raised`. The wait's own bound starts at its first clock reading, so a
// camera that answers at once costs no clock reading at all.
void wait_for_handshake(std::uint16_t status_port, bool raised) {
  Clock::time_point give_up{};
  bool clock_started = false;
  for (;;) {
    if (((port_backend::read(status_port) & handshake_bit) != 0) == raised) return;
    if (--handshake_clock.polls_left > 0) continue;
    handshake_clock.polls_left = polls_per_clock_reading;
    const auto now = Clock::now();
    if (now >= handshake_clock.pass_deadline) throw_not_responding();
    if (!clock_started) {
      give_up = now + handshake_bound;
      clock_started = true;
    } else if (now >= give_up) {
      throw_not_responding();
    }
  }
}

}  // namespace

void port_prepare() { port_backend::prepare(register_address(0)); }

const char* port_give_up_privilege() { return port_backend::give_up_privilege(); }

const char* port_program_name() { return port_backend::program_name(); }

void port_open() {
  handshake_clock = HandshakeClock{};
  port_backend::acquire(register_address(0));
}

void port_close() { port_backend::release(); }

void port_bound_pass(std::chrono::steady_clock::duration bound) {
  handshake_clock.pass_deadline = Clock::now() + bound;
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

void port_write_data(int value) { OUTP8(register_address(0), value); }

void port_write_control(int value) { OUTP8(register_address(2), value); }

std::uint8_t port_read_status() { return INP8(register_address(1)); }

std::uint8_t port_read_byte() { return GET8(register_address(2)); }

}  // namespace stillo
