#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace stillo {

// The bytes of one frame exactly as the camera sent them.
using RawFrame = std::vector<std::uint8_t>;

// Bounds the time of the pass that follows, which makes `command_count`
// command exchanges and reads a frame of `frame_bytes` bytes: a camera
// slower than any working one ends it as a silent one does.
void camera_begin_pass(int command_count, int frame_bytes);
// The time such a pass is allowed.
std::chrono::microseconds camera_pass_bound(int command_count, int frame_bytes);

void camera_reset();
// One command or parameter byte; returns the status byte read at the end.
int camera_command(int byte);
void camera_set_brightness(int value);
void camera_set_lines(int lines);
void camera_set_columns(int width);  // converts the width by the settings' bpp
void camera_set_contrast(int value);
void camera_set_white_balance(int value);
RawFrame camera_read_frame(int byte_count);

}  // namespace stillo
