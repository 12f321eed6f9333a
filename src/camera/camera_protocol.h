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

// Ends with the data lines given back to the port. With the settings'
// bidirectional, it also reads the data lines while they are turned
// around, and throws CameraLinkError for a port that reads back what was
// written there: one that cannot turn them.
void camera_reset();
// One command or parameter byte; returns the status byte read at the end.
int camera_command(int byte);
void camera_set_brightness(int value);
void camera_set_lines(int lines);
// Converts the width by the settings' bpp into the camera's transfer units,
// and for a bidirectional frame into its 24-bit transfers.
void camera_set_columns(int width);
void camera_set_contrast(int value);
void camera_set_white_balance(int value);
RawFrame camera_read_frame(int byte_count);

// The 24-bit transfers of one line of a bidirectional frame: enough to
// carry `width` samples of `bpp` bits.
int bidirectional_columns(int width, int bpp);

// A bidirectional frame of `transfer_count` transfers, after its frame
// request: the turnaround, the transfers and the end. Each transfer is two
// halves, each held as its lo and hi bytes, in the order they came.
RawFrame camera_read_bidirectional_frame(int transfer_count);

// The queries the camera's own white balance is waited for at most: each
// waits out a command's pause, so about 2 s.
inline constexpr int calibration_query_limit = 500;

// Asks the camera to find its own white balance and waits for it, one query
// and one reply read at a time; returns it (1 to 254). Throws
// CameraLinkError for a camera that has not found it within the limit.
int camera_calibrate_white_balance();

}  // namespace stillo
