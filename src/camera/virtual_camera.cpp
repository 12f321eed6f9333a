// The port backend of stillo-sim: a register-level model of the camera on
// the parallel port. It sees only what crosses the three registers and
// answers the way the protocol expects a camera to.

#include "camera/virtual_camera.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "camera/port_backend.h"
#include "camera/precise_sleep.h"
#include "camera/virtual_scene.h"

namespace stillo::virtual_camera {
namespace {

constexpr std::uint8_t handshake_bit = 0x08;
// Status bits 2-0 are not the camera's; they read as set, like unused lines.
constexpr std::uint8_t unused_status_bits = 0x07;

constexpr std::uint8_t control_reset = 0x20;
constexpr std::uint8_t control_high_half = 0x06;
constexpr std::uint8_t control_low_half = 0x0E;

enum CommandCode : std::uint8_t {
  frame_request_code = 7,
  brightness_code = 11,
  lines_code = 17,
  columns_code = 19,
  contrast_code = 25,
  white_balance_code = 31,
};

// What a reset restores. A frame depends only on what was sent since.
constexpr virtual_scene::Exposure reset_exposure{128, 54, 210};
constexpr virtual_scene::Window reset_window{240, 80};

struct CameraState {
  // Wiring and registers.
  std::uint16_t base = 0x378;
  std::uint8_t data_latch = 0;
  std::uint8_t control = control_low_half;
  std::uint8_t status = unused_status_bits;
  bool in_reset = false;

  // The byte being handed over; the handshake bit is up while it is.
  bool byte_raised = false;
  std::uint8_t reply = 0;

  // Commands arrive as code/parameter pairs.
  bool awaiting_parameter = false;
  std::uint8_t code = 0;
  virtual_scene::Exposure exposure = reset_exposure;
  virtual_scene::Window window = reset_window;

  // A frame being sent; commands resume after its last byte.
  std::vector<std::uint8_t> frame;
  std::size_t frame_position = 0;

  // Misbehaviour.
  Fault fault = Fault::None;
  std::uint64_t fault_after_bytes = 0;
  std::uint64_t bytes_answered = 0;

  // Test instruments.
  bool recording = false;
  std::vector<Access> record;
  std::vector<std::uint8_t> commands;
  // Held last reading first, so that the next one is at the back. Unlike a
  // deque, an empty vector holds no memory: this state is built before main,
  // where a refused allocation could not be reported.
  std::vector<std::uint8_t> scripted_status;
  bool real_sleep = true;
};

CameraState camera;

void record_access(AccessKind kind, std::uint16_t address, std::uint8_t value, int ms = 0) {
  if (camera.recording) camera.record.push_back(Access{kind, address, value, ms});
}

void reset_camera() {
  camera.byte_raised = false;
  camera.status = unused_status_bits;
  camera.awaiting_parameter = false;
  camera.exposure = reset_exposure;
  camera.window = reset_window;
  camera.frame.clear();
  camera.frame_position = 0;
}

void apply_command(std::uint8_t code, std::uint8_t parameter) {
  switch (code) {
    case brightness_code:
      camera.exposure.brightness = parameter;
      break;
    case contrast_code:
      camera.exposure.contrast = parameter;
      break;
    case white_balance_code:
      camera.exposure.white_balance = parameter;
      break;
    case lines_code:
      camera.window.lines = parameter;
      break;
    case columns_code:
      camera.window.columns = parameter;
      break;
    case frame_request_code:
      if (virtual_scene::is_transfer_mode(parameter)) {
        virtual_scene::render_frame(parameter, camera.exposure, camera.window, camera.frame);
        camera.frame_position = 0;
      }
      break;
    default:
      break;  // (13, 1), (15, 7) and unknown codes change nothing here
  }
}

// The byte to hand over next: a frame byte while a frame is being sent,
// otherwise the echo of the command byte on the data lines.
std::uint8_t next_reply() {
  if (camera.frame_position < camera.frame.size()) return camera.frame[camera.frame_position++];
  const std::uint8_t byte = camera.data_latch;
  camera.commands.push_back(byte);
  if (camera.awaiting_parameter) {
    camera.awaiting_parameter = false;
    apply_command(camera.code, byte);
  } else {
    camera.code = byte;
    camera.awaiting_parameter = true;
  }
  return camera.fault == Fault::WrongReply ? static_cast<std::uint8_t>(~byte) : byte;
}

bool answering() {
  if (camera.in_reset || camera.fault == Fault::Silent) return false;
  return camera.fault != Fault::StopsAfterBytes || camera.bytes_answered < camera.fault_after_bytes;
}

void write_control(std::uint8_t value) {
  camera.control = value;
  if (value == control_reset) {
    camera.in_reset = true;
    reset_camera();
  } else if (value == control_low_half && camera.in_reset) {
    camera.in_reset = false;  // the reset sequence is over
  } else if (value == control_high_half && !camera.byte_raised && answering()) {
    camera.reply = next_reply();
    camera.byte_raised = true;
    ++camera.bytes_answered;
    camera.status =
        static_cast<std::uint8_t>((camera.reply & 0xF0) | handshake_bit | unused_status_bits);
  } else if (value == control_low_half && camera.byte_raised) {
    camera.byte_raised = false;
    camera.status = static_cast<std::uint8_t>((camera.reply & 0x0F) << 4 | unused_status_bits);
  }
}

std::uint8_t read_status() {
  if (camera.scripted_status.empty()) return camera.status;
  const std::uint8_t reading = camera.scripted_status.back();
  camera.scripted_status.pop_back();
  return reading;
}

void set_fault_from_environment() {
  const char* value = std::getenv("STILLO_SIM_FAULT");
  if (value == nullptr) return;
  const std::string fault = value;
  const std::string stop_after = "stop-after=";
  if (fault == "silent") {
    set_fault(Fault::Silent);
  } else if (fault == "wrong-reply") {
    set_fault(Fault::WrongReply);
  } else if (fault.starts_with(stop_after)) {
    set_fault(Fault::StopsAfterBytes,
              std::strtoull(fault.c_str() + stop_after.size(), nullptr, 10));
  }
}

}  // namespace

void power_on() {
  const std::uint16_t base = camera.base;  // the camera stays on its port
  camera = CameraState{};
  camera.base = base;
}

void set_recording(bool on) { camera.recording = on; }
const std::vector<Access>& recorded() { return camera.record; }
void clear_record() { camera.record.clear(); }
const std::vector<std::uint8_t>& received_commands() { return camera.commands; }

void set_fault(Fault fault, std::uint64_t after_bytes) {
  camera.fault = fault;
  camera.fault_after_bytes = after_bytes;
  camera.bytes_answered = 0;
}

void set_real_sleep(bool on) { camera.real_sleep = on; }

void script_status(const std::vector<std::uint8_t>& readings) {
  camera.scripted_status.assign(readings.rbegin(), readings.rend());
}

std::size_t scripted_status_left() { return camera.scripted_status.size(); }

}  // namespace stillo::virtual_camera

namespace stillo::port_backend {

using namespace virtual_camera;

void acquire(std::uint16_t base) {
  static bool environment_read = false;
  if (!environment_read) {
    environment_read = true;
    set_fault_from_environment();
  }
  camera.base = base;
}

void write(std::uint16_t address, std::uint8_t value) {
  record_access(AccessKind::Write, address, value);
  if (address == camera.base) {
    camera.data_latch = value;
  } else if (address == static_cast<std::uint16_t>(camera.base + 2)) {
    write_control(value);
  }
}

std::uint8_t read(std::uint16_t address) {
  std::uint8_t value = 0xFF;  // nothing drives other addresses
  if (address == camera.base) {
    value = camera.data_latch;
  } else if (address == static_cast<std::uint16_t>(camera.base + 1)) {
    value = read_status();
  } else if (address == static_cast<std::uint16_t>(camera.base + 2)) {
    value = camera.control;
  }
  record_access(AccessKind::Read, address, value);
  return value;
}

void sleep_ms(int milliseconds) {
  record_access(AccessKind::Pause, 0, 0, milliseconds);
  if (camera.real_sleep) sleep_precisely(milliseconds);
}

}  // namespace stillo::port_backend
