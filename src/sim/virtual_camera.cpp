// The port backend of stillo-sim: a register-level model of the camera on
// the parallel port. It sees only what crosses the three registers and
// answers the way the protocol expects a camera to.

#include "sim/virtual_camera.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "camera/camera_error.h"
#include "camera/port_backend.h"
#include "camera/precise_sleep.h"
#include "sim/virtual_scene.h"

namespace stillo::virtual_camera {
namespace {

constexpr std::uint8_t handshake_bit = 0x08;
// Status bits 2-0 are not the camera's; they read as set, like unused lines.
constexpr std::uint8_t unused_status_bits = 0x07;

// A slow camera's delay is bounded, so that a mistyped value cannot hold
// a run for hours.
constexpr std::uint64_t max_reply_delay_ms = 600000;

constexpr std::uint8_t control_reset = 0x20;
constexpr std::uint8_t control_high_half = 0x06;
constexpr std::uint8_t control_low_half = 0x0E;
// Bit 5 turns the port's data lines around, so that the camera drives them.
constexpr std::uint8_t control_reverse = 0x20;
constexpr std::uint8_t control_reverse_high = 0x26;
constexpr std::uint8_t control_reverse_low = 0x2E;
constexpr std::uint8_t control_frame_end = 0x02;
// Data bit 0 is the ready line of a bidirectional transfer.
constexpr std::uint8_t data_ready_bit = 0x01;
// Lines that nobody drives read high.
constexpr std::uint8_t undriven_lines = 0xFF;

// The calibration queries the camera answers as not yet done before it
// has found its white balance.
constexpr int calibration_busy_queries = 5;
constexpr std::uint8_t calibration_busy = 0xFF;

enum CommandCode : std::uint8_t {
  frame_request_code = 7,
  brightness_code = 11,
  lines_code = 17,
  columns_code = 19,
  contrast_code = 25,
  calibrate_code = 27,
  white_balance_code = 31,
  calibration_query_code = 33,
};

// Where a bidirectional frame is: none, waiting for the host's turnaround,
// between halves (the next even or odd), or sent and waiting for the end.
enum class Bidirectional { None, Turnaround, Halves, End };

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

  // A bidirectional frame, its lo and hi byte for each half, is sent from
  // `frame` this way instead; the data lines are the camera's meanwhile.
  Bidirectional bidirectional = Bidirectional::None;
  bool turnaround_answered = false;
  bool end_begun = false;
  std::uint8_t driven_data = undriven_lines;

  // The white balance calibration: queries still to be answered as busy,
  // and whether one is asked for (the next reply answers it).
  int calibration_left = -1;  // not asked for
  bool query_pending = false;

  // A frame rendered while the camera waited for a frame request's
  // parameter, with what it was rendered for.
  std::vector<std::uint8_t> rendered_frame;
  std::uint8_t rendered_mode = 0;
  virtual_scene::Exposure rendered_exposure = reset_exposure;
  virtual_scene::Window rendered_window = reset_window;

  // Misbehaviour.
  Fault fault = Fault::None;
  std::uint64_t fault_after_bytes = 0;
  std::uint64_t bytes_answered = 0;
  std::chrono::milliseconds reply_delay{0};
  // A slow camera's handshakes, each with the moment it shows on the status
  // register, oldest first; at most two are ever pending. A vector, as for
  // scripted_status below.
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::uint8_t>> delayed_status;

  // Test instruments.
  bool recording = false;
  std::vector<Access> record;
  std::vector<std::uint8_t> commands;
  // Held last reading first, so that the next one is at the back. Unlike a
  // deque, an empty vector holds no memory: this state is built before main,
  // where a refused allocation could not be reported.
  std::vector<std::uint8_t> scripted_status;
  std::vector<std::uint8_t> scripted_data;  // the same for the data register
  bool real_sleep = true;
};

CameraState camera;

void record_access(AccessKind kind, std::uint16_t address, std::uint8_t value, int ms = 0) {
  if (camera.recording) camera.record.push_back(Access{kind, address, value, ms});
}

void reset_camera() {
  camera.byte_raised = false;
  camera.status = unused_status_bits;
  camera.delayed_status.clear();
  camera.awaiting_parameter = false;
  camera.exposure = reset_exposure;
  camera.window = reset_window;
  camera.frame.clear();
  camera.frame_position = 0;
  camera.rendered_frame.clear();
  camera.bidirectional = Bidirectional::None;
  camera.driven_data = undriven_lines;
  camera.query_pending = false;
}

// What the camera answers a calibration query with.
std::uint8_t calibration_answer() {
  if (camera.fault == Fault::EndlessCalibration || camera.calibration_left < 0) {
    return calibration_busy;
  }
  if (camera.calibration_left > 0) {
    --camera.calibration_left;
    return calibration_busy;
  }
  return virtual_scene::own_white_balance();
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
    case calibrate_code:
      camera.calibration_left = calibration_busy_queries;
      break;
    case frame_request_code:
      if (virtual_scene::is_transfer_mode(parameter)) {
        if (!camera.rendered_frame.empty() && camera.rendered_mode == parameter &&
            camera.rendered_exposure == camera.exposure &&
            camera.rendered_window == camera.window) {
          camera.frame.swap(camera.rendered_frame);
        } else {
          virtual_scene::render_frame(parameter, camera.exposure, camera.window, camera.frame);
        }
        camera.frame_position = 0;
        if (virtual_scene::is_bidirectional(parameter)) {
          camera.bidirectional = Bidirectional::Turnaround;
          camera.turnaround_answered = false;
        }
      }
      camera.rendered_frame.clear();
      break;
    default:
      break;  // (13, 1), (15, 7) and unknown codes change nothing here
  }
}

// The byte to hand over next: a frame byte while a frame is being sent,
// otherwise the echo of the command byte on the data lines.
std::uint8_t next_reply() {
  if (camera.frame_position < camera.frame.size()) return camera.frame[camera.frame_position++];
  // A calibration query is followed by a reply that takes no byte.
  if (camera.query_pending) {
    camera.query_pending = false;
    return calibration_answer();
  }
  const std::uint8_t byte = camera.data_latch;
  camera.commands.push_back(byte);
  if (camera.awaiting_parameter) {
    camera.awaiting_parameter = false;
    apply_command(camera.code, byte);
  } else if (byte == calibration_query_code) {
    camera.query_pending = true;  // a command without a parameter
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

// A handshake: at once, or for a slow camera once its delay after the
// control write that asked for it has passed. A slow camera's handshakes
// queue up even when not late, so that they keep their order.
void show_handshake(std::uint8_t status, bool late) {
  if (camera.fault != Fault::Slow) {
    camera.status = status;
    return;
  }
  const auto delay = late ? camera.reply_delay : std::chrono::milliseconds(0);
  camera.delayed_status.emplace_back(std::chrono::steady_clock::now() + delay, status);
}

// One half of a bidirectional transfer: 12 bits, 7 on data bits 7-1 beside
// the ready line, 5 on status bits 7-3, all shown together.
void send_half(bool ready) {
  const std::uint8_t lo = camera.frame[camera.frame_position];
  const std::uint8_t hi = camera.frame[camera.frame_position + 1];
  camera.frame_position += 2;
  ++camera.bytes_answered;
  camera.driven_data = static_cast<std::uint8_t>(lo << 1 | (ready ? data_ready_bit : 0));
  show_handshake(static_cast<std::uint8_t>(hi << 3 | unused_status_bits), false);
  if (camera.frame_position + 1 >= camera.frame.size()) {
    camera.bidirectional = Bidirectional::End;
    camera.end_begun = false;
  }
}

// The control lines during a bidirectional frame. Writes that change
// nothing the camera watches (the direction set on its own first, as the
// kernel's device does) are passed over.
void bidirectional_control(std::uint8_t value) {
  switch (camera.bidirectional) {
    case Bidirectional::Turnaround:
      if (value == control_reverse_high && !camera.turnaround_answered && answering()) {
        camera.turnaround_answered = true;
        ++camera.bytes_answered;
        show_handshake(static_cast<std::uint8_t>(handshake_bit | unused_status_bits), false);
      } else if (value == control_reverse_low && camera.turnaround_answered) {
        show_handshake(unused_status_bits, false);
        camera.bidirectional = camera.frame.empty() ? Bidirectional::End : Bidirectional::Halves;
        camera.driven_data = 0;  // the camera's lines now, not yet ready
        camera.end_begun = false;
      }
      break;
    case Bidirectional::Halves: {
      // Even halves answer the high control value, odd ones the low.
      const bool even = (camera.frame_position / 2) % 2 == 0;
      if (value == (even ? control_reverse_high : control_reverse_low) && answering()) {
        send_half(even);
      }
      break;
    }
    case Bidirectional::End:
      if (value == control_frame_end) {
        camera.end_begun = true;
      } else if (value == control_low_half && camera.end_begun) {
        camera.bidirectional = Bidirectional::None;  // commands again
        camera.driven_data = undriven_lines;
        camera.frame.clear();
        camera.frame_position = 0;
        show_handshake(unused_status_bits, false);
      }
      break;
    case Bidirectional::None:
      break;
  }
}

void write_control(std::uint8_t value) {
  camera.control = value;
  if (value == control_reset) {
    camera.in_reset = true;
    reset_camera();
  } else if (camera.bidirectional != Bidirectional::None && !camera.byte_raised) {
    // (the frame request's echo is handed over first)
    bidirectional_control(value);
  } else if (value == control_low_half && camera.in_reset) {
    camera.in_reset = false;  // the reset sequence is over
  } else if (value == control_high_half && !camera.byte_raised && answering()) {
    // A slow camera is late with the reply to a command, not with frame bytes.
    const bool command_reply = camera.frame_position >= camera.frame.size();
    camera.reply = next_reply();
    camera.byte_raised = true;
    ++camera.bytes_answered;
    show_handshake(
        static_cast<std::uint8_t>((camera.reply & 0xF0) | handshake_bit | unused_status_bits),
        command_reply);
  } else if (value == control_low_half && camera.byte_raised) {
    camera.byte_raised = false;
    show_handshake(static_cast<std::uint8_t>((camera.reply & 0x0F) << 4 | unused_status_bits),
                   false);
  }
}

std::uint8_t read_status() {
  if (!camera.delayed_status.empty()) {
    const auto now = std::chrono::steady_clock::now();
    while (!camera.delayed_status.empty() && camera.delayed_status.front().first <= now) {
      camera.status = camera.delayed_status.front().second;
      camera.delayed_status.erase(camera.delayed_status.begin());
    }
  }
  if (camera.scripted_status.empty()) return camera.status;
  const std::uint8_t reading = camera.scripted_status.back();
  camera.scripted_status.pop_back();
  return reading;
}

// Work the camera gets ahead with while it waits out a command's pause:
// building its scene, and while a frame request's parameter is on the data
// lines, rendering that frame. What it sends later is the same either way.
void work_until(std::chrono::steady_clock::time_point deadline) {
  const std::uint8_t mode = camera.data_latch;
  if (camera.awaiting_parameter && camera.code == frame_request_code &&
      virtual_scene::is_transfer_mode(mode)) {
    virtual_scene::render_frame(mode, camera.exposure, camera.window, camera.rendered_frame);
    camera.rendered_mode = mode;
    camera.rendered_exposure = camera.exposure;
    camera.rendered_window = camera.window;
  } else {
    virtual_scene::build_scene_until(deadline);
  }
}

// The value of decimal digits alone, when it is at most `limit`.
std::optional<std::uint64_t> decimal_at_most(std::string_view digits, std::uint64_t limit) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

struct FaultChoice {
  Fault fault;
  std::uint64_t amount;
};

// One of the documented forms, exactly; nothing else is understood.
std::optional<FaultChoice> parse_fault(std::string_view text) {
  constexpr std::string_view stop_after = "stop-after=";
  constexpr std::string_view slow = "slow=";
  if (text == "silent") return FaultChoice{Fault::Silent, 0};
  if (text == "wrong-reply") return FaultChoice{Fault::WrongReply, 0};
  if (text == "no-turnaround") return FaultChoice{Fault::NoTurnaround, 0};
  if (text == "endless-calibration") return FaultChoice{Fault::EndlessCalibration, 0};
  if (text.starts_with(stop_after)) {
    const auto bytes = decimal_at_most(text.substr(stop_after.size()), UINT64_MAX);
    if (bytes) return FaultChoice{Fault::StopsAfterBytes, *bytes};
  } else if (text.starts_with(slow)) {
    const auto ms = decimal_at_most(text.substr(slow.size()), max_reply_delay_ms);
    if (ms) return FaultChoice{Fault::Slow, *ms};
  }
  return std::nullopt;
}

// Sets the fault STILLO_SIM_FAULT asks for. Returns why the run cannot go
// on when the value is none of the documented forms, else nothing. An empty
// value is no fault, as unset: `STILLO_SIM_FAULT= stillo-sim` is how a
// variable is cleared for one command.
std::optional<std::string> set_fault_from_environment() {
  const char* value = std::getenv("STILLO_SIM_FAULT");
  if (value == nullptr || *value == '\0') return std::nullopt;
  const std::optional<FaultChoice> choice = parse_fault(value);
  if (!choice) {
    return std::string("unknown STILLO_SIM_FAULT value \"") + value +
           "\" (use silent, wrong-reply, stop-after=N, slow=MS up to slow=600000, "
           "no-turnaround or endless-calibration)";
  }
  set_fault(choice->fault, choice->amount);
  return std::nullopt;
}

// Reads STILLO_SIM_FAULT once, at whichever comes first of preparing and
// acquiring the port, and throws for a malformed value at both: preparing
// comes before a run's first line, which a mistyped fault should not get.
void take_fault_from_environment() {
  static bool environment_read = false;
  static std::optional<std::string> refusal;
  if (!environment_read) {
    environment_read = true;
    refusal = set_fault_from_environment();
  }
  if (refusal) throw CameraLinkError(*refusal);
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

void set_fault(Fault fault, std::uint64_t amount) {
  camera.fault = fault;
  camera.fault_after_bytes = fault == Fault::StopsAfterBytes ? amount : 0;
  camera.reply_delay =
      std::chrono::milliseconds(fault == Fault::Slow ? std::min(amount, max_reply_delay_ms) : 0);
  camera.bytes_answered = 0;
  camera.delayed_status.clear();
}

void set_real_sleep(bool on) { camera.real_sleep = on; }

void script_status(const std::vector<std::uint8_t>& readings) {
  camera.scripted_status.assign(readings.rbegin(), readings.rend());
}

std::size_t scripted_status_left() { return camera.scripted_status.size(); }

void script_data(const std::vector<std::uint8_t>& readings) {
  camera.scripted_data.assign(readings.rbegin(), readings.rend());
}

std::size_t scripted_data_left() { return camera.scripted_data.size(); }

}  // namespace stillo::virtual_camera

namespace stillo::port_backend {

using namespace virtual_camera;

// The simulated camera needs no privilege and holds nothing to give back.
void prepare(std::uint16_t) { take_fault_from_environment(); }

const char* give_up_privilege() { return nullptr; }  // a simulated camera needs none

void release() {}

void acquire(std::uint16_t base) {
  take_fault_from_environment();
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
    // Turned around, the data lines read what the camera drives; a port
    // that cannot turn them reads back its own latch.
    const bool reversed =
        (camera.control & control_reverse) != 0 && camera.fault != Fault::NoTurnaround;
    value = reversed ? camera.driven_data : camera.data_latch;
    if (!camera.scripted_data.empty()) {
      value = camera.scripted_data.back();
      camera.scripted_data.pop_back();
    }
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
  if (!camera.real_sleep) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  // Stop a step's length early, so that the last step ends before the deadline.
  work_until(deadline - std::chrono::microseconds(500));
  sleep_precisely_until(deadline);
}

const char* program_name() { return "stillo-sim"; }

}  // namespace stillo::port_backend
