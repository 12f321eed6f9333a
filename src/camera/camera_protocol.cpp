#include "camera/camera_protocol.h"

#include <chrono>
#include <cstdio>

#include "camera/camera_error.h"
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
  calibrate_code = 27,
  white_balance_code = 31,
  calibration_query_code = 33,
};

// What the reset puts on the data lines while they are turned around.
constexpr int reset_data = 0x75;

// The camera answers this to a calibration query until it is done.
constexpr int calibration_busy = 0xFF;

// Control values of a bidirectional frame: bit 5 turns the data lines
// around, bit 3 is the handshake towards the camera.
constexpr int control_reverse_low = 0x2E;
constexpr int control_reverse_high = 0x26;
constexpr int control_end_first = 0x02;
constexpr int control_end_second = 0x06;
constexpr int control_end_last = 0x0E;
// The end wants a pause of at least 3 us: the shortest the backends have.
constexpr int frame_end_pause_ms = 1;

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

[[noreturn]] void throw_cannot_turn_around() {
  char text[160];
  std::snprintf(text, sizeof text,
                "parallel port 0x%x cannot turn its data lines around for --bidirectional: set it "
                "to bidirectional or PS/2 mode in the firmware setup",
                static_cast<unsigned>(settings().port));
  throw CameraLinkError(text);
}

[[noreturn]] void throw_calibration_unfinished() {
  char text[96];
  std::snprintf(text, sizeof text, "camera did not find its white balance at 0x%x",
                static_cast<unsigned>(settings().port));
  throw CameraLinkError(text);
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
  port_write_data(reset_data);
  // Turned around, the data lines no longer read back the port's own latch.
  if (settings().bidirectional && port_read_data() == reset_data) throw_cannot_turn_around();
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
  // at 6 bpp, or in 24-bit transfers for a bidirectional frame.
  const CaptureSettings& s = settings();
  const int columns = s.bidirectional ? bidirectional_columns(width, s.bpp)
                      : s.bpp == 4    ? width / 2
                                      : width / 4;
  send_setting(columns_code, columns);
}

void camera_set_contrast(int value) { send_setting(contrast_code, value); }

void camera_set_white_balance(int value) { send_setting(white_balance_code, value); }

RawFrame camera_read_frame(int byte_count) {
  RawFrame frame(byte_count > 0 ? static_cast<std::size_t>(byte_count) : 0);
  for (std::uint8_t& byte : frame) byte = port_read_byte();
  return frame;
}

int bidirectional_columns(int width, int bpp) {
  constexpr int transfer_bits = 24;
  return (width * bpp + transfer_bits - 1) / transfer_bits;
}

RawFrame camera_read_bidirectional_frame(int transfer_count) {
  RawFrame frame(transfer_count > 0 ? 4 * static_cast<std::size_t>(transfer_count) : 0);
  // The turnaround: the camera answers one handshake on the status lines.
  port_write_control(control_reverse_low);
  port_write_control(control_reverse_high);
  port_wait_for_handshake(true);
  port_write_control(control_reverse_low);
  port_wait_for_handshake(false);
  for (std::size_t i = 0; i < frame.size(); i += 4) {
    const TransferHalf first = port_read_half(control_reverse_high, true);
    const TransferHalf second = port_read_half(control_reverse_low, false);
    frame[i] = first.lo;
    frame[i + 1] = first.hi;
    frame[i + 2] = second.lo;
    frame[i + 3] = second.hi;
  }
  port_write_control(control_end_first);
  port_write_control(control_end_second);
  port_backend::sleep_ms(frame_end_pause_ms);
  port_write_control(control_end_last);
  return frame;
}

int camera_calibrate_white_balance() {
  send_setting(calibrate_code, 0);  // the parameter is ignored
  for (int query = 0; query < calibration_query_limit; ++query) {
    camera_command(calibration_query_code);
    const int answer = port_read_byte();
    if (answer != calibration_busy) return answer;
  }
  throw_calibration_unfinished();
}

}  // namespace stillo
