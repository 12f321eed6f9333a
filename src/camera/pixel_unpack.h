#pragma once

#include <cstdint>
#include <vector>

#include "camera/camera_protocol.h"

namespace stillo {

// width x height grey levels, row by row from the top, plus one spare byte
// that is never written or read.
using GreyFrame = std::vector<std::uint8_t>;

// Average grey level of a frame, 0 to 255.
using Delta = std::uint32_t;

GreyFrame unpack_frame(const RawFrame& raw, int width, int height, int bpp);

// The same for a bidirectional frame, held as camera_read_bidirectional_frame
// gives it: each line's transfers fill it left to right, and samples past
// its width are dropped. The same scene gives the same grey levels.
GreyFrame unpack_bidirectional_frame(const RawFrame& halves, int width, int height, int bpp);

// The integer mean over the settings' width x height, rounded down.
Delta frame_average(const GreyFrame& grey);

}  // namespace stillo
