#pragma once

namespace stillo {

// The whole program: options, capture passes, brightness adjustment, GIF file.
// Returns the process exit status (0 or 1).
int capture_main(int argc, char* argv[]);

// The pixel source handed to the GIF writer: the current frame's grey level
// at column x, row y.
int frame_pixel(int x, int y);

}  // namespace stillo
