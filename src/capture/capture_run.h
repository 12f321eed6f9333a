#pragma once

#include "camera/camera_protocol.h"
#include "camera/pixel_unpack.h"
#include "settings/command_line.h"

namespace stillo {

// The whole program: options, capture passes, brightness adjustment, GIF file.
// Returns the process exit status (0 or 1).
int capture_main(int argc, char* argv[]);

// Everything after the options were read: the refusals that need no camera
// (the output is standard output, the target delta cannot be met, the new
// file cannot be made), the opening lines, the passes with the port held,
// and once it is given back, the file. Errors end it with one message line
// headed by program_name and status 1.
int run_capture(const char* program_name, CaptureSettings& run_settings);

// The frames of one capture pass.
struct PassFrames {
  RawFrame raw;
  GreyFrame grey;
  Delta delta = 0;
};

// Programs the camera completely from the reset, reads and unpacks one frame
// and prints its "Delta = " line.
PassFrames capture_pass(const CaptureSettings& run_settings);

// The pixel source handed to the GIF writer: the current frame's grey level
// at column x, row y.
int frame_pixel(int x, int y);

}  // namespace stillo
