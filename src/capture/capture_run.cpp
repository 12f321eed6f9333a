#include "capture/capture_run.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "camera/camera_error.h"
#include "camera/port_access.h"
#include "capture/memory_reserve.h"
#include "capture/picture_replacement.h"
#include "capture/stop_rule.h"
#include "gif/gif_writer.h"
#include "settings/standard_output.h"

namespace stillo {
namespace {

// Reached by frame_pixel, which gets no context argument: the frames of the
// latest pass and the width they were captured at.
PassFrames current_frames;
std::int32_t frame_width = 0;

// Every brightness byte has been tried once 128 steps of 2 have been taken
// (the stop rule gives up at the end of the byte's range before that).
constexpr int max_passes = 128;

// The camera_command calls of one pass, the setting operations' two each
// included.
constexpr int pass_command_count = 26;

void release_frames() {
  // Assigning empty vectors gives the memory back; clear() would keep it.
  current_frames.raw = RawFrame{};
  current_frames.grey = GreyFrame{};
}

int frame_byte_count(const CaptureSettings& s) {
  return s.bpp == 4 ? s.width * s.height / 2 : s.width * s.height * 3 / 4;
}

int report_out_of_memory(const char* program_name) {
  std::printf("%s: Error: out of memory\n", program_name);
  return 1;
}

int report_unwritable(const char* program_name, const CaptureSettings& s, const char* reason) {
  std::printf("%s: Error: cannot write %s: %s\n", program_name, s.output_path.c_str(), reason);
  return 1;
}

// The C library's stream structure is an allocation too, as is the new
// file's entry in its directory.
int report_file_failure(const char* program_name, const CaptureSettings& s, int cause) {
  if (cause == ENOMEM) return report_out_of_memory(program_name);
  return report_unwritable(program_name, s, std::strerror(cause != 0 ? cause : EIO));
}

int report_gif_failure(const char* program_name, const CaptureSettings& s, GifStatus status) {
  if (status == GifStatus::OutOfMemory) return report_out_of_memory(program_name);
  return report_file_failure(program_name, s, gif_failure_errno());
}

// The port, held from its opening until this goes, on every way out of the
// passes: a printer queued behind the camera waits for the frames alone,
// never for the picture's encoding, sync and rename. An opening that throws
// (a refused claim, say) gives back at once what it took, before anything
// else of the run is undone.
class PortHeld {
 public:
  PortHeld() {
    try {
      port_open();
    } catch (...) {
      port_close();
      throw;
    }
  }
  ~PortHeld() { port_close(); }
  PortHeld(const PortHeld&) = delete;
  PortHeld& operator=(const PortHeld&) = delete;
};

struct PassesEnd {
  bool frame_kept;  // false: the target was given up or the pass bound met
  int passes;
};

// Runs passes until the stop rule ends them, the frames of the last one
// left in current_frames. The port is held across all of them, from the
// first reset to the last pass's decision.
PassesEnd capture_until_stopped(CaptureSettings& s) {
  const PortHeld held;
  AdjustDirection adjust_direction = 0;
  for (int pass = 1;; ++pass) {
    current_frames = capture_pass(s);
    const StopDecision decision =
        stop_rule(current_frames.delta, s.target_delta, s.brightness, adjust_direction);
    if (decision.next == NextStep::keep_frame) return {true, pass};
    if (decision.next == NextStep::give_up || pass == max_passes) return {false, pass};
    s.brightness = decision.brightness;
    adjust_direction = decision.adjust_direction;
    release_frames();
  }
}

// Fills the file that picture has ready with the frame of the last pass.
int write_gif(const char* program_name, const CaptureSettings& s, PictureReplacement& picture) {
  const int output = picture.writer_descriptor();
  if (output < 0) return report_file_failure(program_name, s, errno);
  const GifStatus begun = gif_begin_descriptor(output, s.width, s.height, 256, 8);
  // Nothing more may go to a file that was never opened.
  if (begun != GifStatus::Ok) return report_gif_failure(program_name, s, begun);
  for (int i = 0; i < 256; ++i) gif_set_palette_entry(i, i, i, i);
  const GifStatus written = gif_write_image(0, 0, -1, -1, frame_pixel);
  // Closed even after a failed image: the stream is not left open, and a
  // picture written in place keeps all that reached it.
  const GifStatus ended = gif_end();
  if (written != GifStatus::Ok) return report_gif_failure(program_name, s, written);
  if (ended != GifStatus::Ok) return report_gif_failure(program_name, s, ended);
  const int incomplete = picture.complete();
  if (incomplete != 0) return report_file_failure(program_name, s, incomplete);
  std::printf("Wrote file..%s\n", s.output_path.c_str());
  return 0;
}

// Every way out gives up for good whatever privilege the program was
// installed with before it reports anything more. Where that fails, the run
// ends at once with the reason: nothing more may run with that privilege.
void give_up_privilege_or_end(const char* program_name) {
  const char* left = port_give_up_privilege();
  if (left == nullptr) return;
  std::printf("%s: Error: %s\n", program_name, left);
  close_standard_output(1);
  std::_Exit(1);
}

void report_failure(const char* program_name, const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    report_out_of_memory(program_name);
  } catch (const std::exception& e) {
    std::printf("%s: Error: %s\n", program_name, e.what());
  } catch (...) {
    std::printf("%s: Error: unexpected failure\n", program_name);
  }
}

int parse_and_capture(const char* program_name, int argc, char* argv[]) {
  if (!hold_memory_reserve()) {
    give_up_privilege_or_end(program_name);
    return report_out_of_memory(program_name);
  }
  const ParseOutcome outcome = parse_arguments(argc, argv);
  if (!outcome.proceed) return outcome.exit_status;
  return run_capture(program_name, settings());
}

int capture_and_write(const char* program_name, CaptureSettings& s) {
  // Whatever privilege the program was installed with is used and given up
  // for good before anything is printed or any file is looked at.
  port_prepare();
  give_up_privilege_or_end(program_name);
  // What would end the run after the passes ends it before the camera, with
  // one line and no opening lines. The messages would end up inside the
  // picture.
  if (is_standard_output(s.output_path.c_str())) {
    return report_unwritable(program_name, s,
                             "it is the standard output; name another descriptor, as in "
                             "-f /dev/fd/3 3>&1");
  }
  if (!target_reachable(s.target_delta)) {
    std::printf("%s: Error: target delta %d cannot be reached: a frame's delta is %u to %u\n",
                program_name, s.target_delta, lowest_delta, highest_delta);
    return 1;
  }
  // The new file is made now and filled after the passes; whatever way the
  // run ends before complete(), it goes with picture.
  PictureReplacement picture;
  const int unprepared = picture.prepare(s.output_path);
  if (unprepared != 0) return report_file_failure(program_name, s, unprepared);

  std::fputs("Stillo v" STILLO_VERSION " - QuickCam greyscale still capture\r\n", stdout);
  std::printf("Scanning from QuickCam at 0x%x at %dx%d @ %dbpp\n", static_cast<unsigned>(s.port),
              s.width, s.height, s.bpp);
  frame_width = s.width;
  const PassesEnd passes = capture_until_stopped(s);
  if (!passes.frame_kept) {
    std::printf("%s: Error: target delta %d not reached after %d passes\n", program_name,
                s.target_delta, passes.passes);
    return 1;
  }
  return write_gif(program_name, s, picture);
}

}  // namespace

int capture_main(int argc, char* argv[]) {
  open_standard_output();
  set_own_name(port_program_name());
  // Beyond a file-size limit a write then fails like any other, and the run
  // says so, instead of the signal ending it without a word.
  std::signal(SIGXFSZ, SIG_IGN);
  // A reader that leaves early (`stillo | head -1`) then costs the run its
  // messages but not the picture: it ends with status 1 rather than by a
  // signal, whose status would be none of the two the program has.
  std::signal(SIGPIPE, SIG_IGN);
  const char* program_name = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  int status = 1;
  try {
    status = parse_and_capture(program_name, argc, argv);
  } catch (...) {
    // Whatever it was (the output path is copied while the options are
    // read), it ends here with one line and status 1, not in std::terminate.
    give_up_privilege_or_end(program_name);
    report_failure(program_name, std::current_exception());
  }
  give_up_privilege_or_end(program_name);
  return close_standard_output(status);
}

int run_capture(const char* program_name, CaptureSettings& run_settings) {
  int status = 1;
  try {
    status = capture_and_write(program_name, run_settings);
  } catch (const CameraLinkError& e) {
    give_up_privilege_or_end(program_name);  // out of memory inside the preparation, say
    std::printf("%s: Error: %s\n", program_name, e.what());
  } catch (const std::bad_alloc&) {
    give_up_privilege_or_end(program_name);
    report_out_of_memory(program_name);
  }
  release_frames();
  // The passes gave the port back; this gives back what the preparation
  // took where the run ended before them.
  port_close();
  return status;
}

namespace {

// The camera_command calls and reply reads of the calibration at most: its
// request, then a query and a reply for each of its answers.
constexpr int calibration_commands = 2 + calibration_query_limit;
constexpr int calibration_replies = calibration_query_limit;

// The camera's own white balance replaces the record's for every pass, and
// is shown once in the form a user passes back with -w.
void calibrate_white_balance(CaptureSettings& s) {
  s.white_balance = camera_calibrate_white_balance();
  s.calibrate = false;
  std::printf("White balance = %d (-w %d)\n", static_cast<int>(s.white_balance),
              static_cast<int>(s.white_balance));
}

// The handshakes of a frame: its bytes, or its transfers and the turnaround
// before them.
int frame_handshake_count(const CaptureSettings& s) {
  if (!s.bidirectional) return frame_byte_count(s);
  return 1 + s.height * bidirectional_columns(s.width, s.bpp);
}

}  // namespace

PassFrames capture_pass(CaptureSettings& run_settings) {
  CaptureSettings& s = run_settings;
  const bool calibrating = s.calibrate;
  camera_begin_pass(pass_command_count + (calibrating ? calibration_commands : 0),
                    frame_handshake_count(s) + (calibrating ? calibration_replies : 0));
  camera_reset();
  if (calibrating) calibrate_white_balance(s);
  camera_set_brightness(s.brightness);
  camera_set_brightness(1);
  camera_set_brightness(1);
  camera_set_brightness(s.brightness);
  camera_set_lines(s.height);
  camera_set_columns(s.width);
  camera_set_lines(s.height);
  camera_set_columns(s.width);
  camera_command(13);
  camera_command(1);
  camera_command(15);
  camera_command(7);
  camera_set_contrast(s.contrast);
  camera_set_white_balance(s.white_balance);
  camera_command(7);  // the frame request; odd modes ask for a bidirectional frame
  camera_command(s.bidirectional ? s.transfer_mode + 1 : s.transfer_mode);

  PassFrames frames;
  if (s.bidirectional) {
    frames.raw = camera_read_bidirectional_frame(s.height * bidirectional_columns(s.width, s.bpp));
    frames.grey = unpack_bidirectional_frame(frames.raw, s.width, s.height, s.bpp);
  } else {
    frames.raw = camera_read_frame(frame_byte_count(s));
    frames.grey = unpack_frame(frames.raw, s.width, s.height, s.bpp);
  }
  frames.delta = frame_average(frames.grey);
  std::printf("Delta = %d\r\n", static_cast<int>(frames.delta));
  return frames;
}

int frame_pixel(int x, int y) {
  const std::size_t index = static_cast<std::size_t>(x) +
                            static_cast<std::size_t>(y) * static_cast<std::size_t>(frame_width);
  return current_frames.grey[index];
}

}  // namespace stillo
