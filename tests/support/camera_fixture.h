#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ios>
#include <ostream>
#include <vector>

#include "camera/port_access.h"
#include "capture/capture_run.h"
#include "settings/command_line.h"
#include "sim/virtual_camera.h"

namespace stillo::virtual_camera {

inline void PrintTo(AccessKind kind, std::ostream* os) {
  *os << (kind == AccessKind::Write ? "write" : kind == AccessKind::Read ? "read" : "pause");
}

// A failure shows each access as the port saw it: "write 0x37a 0x20",
// "read 0x379 0x7f", "pause 4 ms".
inline void PrintTo(const Access& access, std::ostream* os) {
  PrintTo(access.kind, os);
  if (access.kind == AccessKind::Pause) {
    *os << ' ' << access.milliseconds << " ms";
    return;
  }
  *os << ' ' << std::hex << std::showbase << access.address << ' ' << int{access.value} << std::dec
      << std::noshowbase;
}

}  // namespace stillo::virtual_camera

namespace stillo::test {

using virtual_camera::Access;
using virtual_camera::AccessKind;

inline Access write_of(std::uint16_t address, std::uint8_t value) {
  return {AccessKind::Write, address, value, 0};
}
inline Access read_of(std::uint16_t address, std::uint8_t value) {
  return {AccessKind::Read, address, value, 0};
}
inline Access pause_of(int milliseconds) { return {AccessKind::Pause, 0, 0, milliseconds}; }

// Status bits 2-0 of the virtual camera read as set.
constexpr std::uint8_t unused_bits = 0x07;

// The accesses of one camera byte handed over by the handshake, as the
// virtual camera at `base` answers it: one reading ends each wait, a fresh
// one supplies the half.
inline void append_handshake(std::vector<Access>& accesses, std::uint16_t base, std::uint8_t byte) {
  const auto status = static_cast<std::uint16_t>(base + 1);
  const auto control = static_cast<std::uint16_t>(base + 2);
  const auto high = static_cast<std::uint8_t>((byte & 0xF0) | 0x08 | unused_bits);
  const auto low = static_cast<std::uint8_t>((byte & 0x0F) << 4 | unused_bits);
  accesses.insert(accesses.end(),
                  {write_of(control, 0x06), read_of(status, high), read_of(status, high),
                   write_of(control, 0x0E), read_of(status, low), read_of(status, low)});
}

// One command exchange with a well-behaved camera, which echoes the byte.
inline void append_exchange(std::vector<Access>& accesses, std::uint16_t base, std::uint8_t byte) {
  accesses.insert(accesses.end(),
                  {write_of(base, byte), write_of(base, byte), pause_of(4), write_of(base, byte)});
  append_handshake(accesses, base, byte);
  accesses.push_back(read_of(static_cast<std::uint16_t>(base + 1),
                             static_cast<std::uint8_t>((byte & 0x0F) << 4 | unused_bits)));
}

// A freshly powered camera on the default port, settings at their
// defaults, no real pauses, every access recorded.
class CameraLinkTest : public ::testing::Test {
 protected:
  void SetUp() override { plug_in(0x378); }

  void plug_in(int port) {
    virtual_camera::power_on();
    virtual_camera::set_real_sleep(false);
    settings() = CaptureSettings{};
    settings().port = port;
    port_open();
    virtual_camera::set_recording(true);
  }
};

// Sets the size and depth, and the transfer mode that validation derives.
inline void choose_mode(int width, int height, int bpp) {
  settings().width = width;
  settings().height = height;
  settings().bpp = bpp;
  settings().transfer_mode = (width == 320 ? 0 : width == 160 ? 4 : 8) + (bpp == 6 ? 2 : 0);
}

// One capture pass as the capture run makes it, its "Delta" line kept off
// the test's output.
inline PassFrames run_pass() {
  ::testing::internal::CaptureStdout();
  PassFrames frames = capture_pass(settings());
  ::testing::internal::GetCapturedStdout();
  return frames;
}

}  // namespace stillo::test
