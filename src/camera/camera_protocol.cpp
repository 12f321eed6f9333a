#include "camera/camera_protocol.h"

#include <chrono>

#include "camera/port_access.h"
#include "camera/port_backend.h"
#include "settings/capture_settings.h"

namespace stillo {
namespace {

enum CommandCode : int {
  brightness_code = 11,
  lines_code = 17,
  columns_code = 19,
  contrast_code = 25,
  white_balance_code = 31,
};

// The camera needs this long between the second and third write of a byte.
constexpr int command_pause_ms = 4;

// The slowest working camera is taken to hand over a byte (both halves)
// within 100 us on average, 10 000 bytes a second: several times slower
// than such a camera on the slowest port and through the kernel's device.
// The margin covers a camera that is slow to start and a busy machine.
constexpr std::chrono::microseconds slowest_byte{100};
constexpr std::chrono::seconds pass_margin{2};

void send_setting(int code, int parameter) {
  camera_command(code);
  camera_command(parameter);
}

}  // namespace

void camera_begin_pass(int command_count, int frame_bytes) {
  port_bound_pass(camera_pass_bound(command_count, frame_bytes));
}

std::chrono::microseconds camera_pass_bound(int command_count, int frame_bytes) {
  const auto command = std::chrono::milliseconds(command_pause_ms) + slowest_byte;
  return pass_margin + command_count * command + frame_bytes * slowest_byte;
}

void camera_reset() {
  port_write_control(0x20);
  port_write_data(0x75);
  port_write_control(0x0B);
  port_write_control(0x0E);
}

int camera_command(int byte) {
  port_write_data(byte);
  port_write_data(byte);
  port_backend::sleep_ms(command_pause_ms);
  port_write_data(byte);
  port_read_byte();  // the camera's echo; nothing relies on it
  return port_read_status();
}

void camera_set_brightness(int value) { send_setting(brightness_code, value); }

void camera_set_lines(int lines) { send_setting(lines_code, lines); }

void camera_set_columns(int width) {
  // The camera counts columns in transfer units: two pixels at 4 bpp, four
  // at 6 bpp.
  send_setting(columns_code, settings().bpp == 4 ? width / 2 : width / 4);
}

void camera_set_contrast(int value) { send_setting(contrast_code, value); }

void camera_set_white_balance(int value) { send_setting(white_balance_code, value); }

RawFrame camera_read_frame(int byte_count) {
  RawFrame frame(byte_count > 0 ? static_cast<std::size_t>(byte_count) : 0);
  for (std::uint8_t& byte : frame) byte = port_read_byte();
  return frame;
}

}  // namespace stillo
