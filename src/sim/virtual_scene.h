#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

// What the simulated camera sees and how it exposes it: a fixed picture
// (sky, sun, hills, a house, a tree and a resolution chart) with mild
// sensor noise, turned into the camera's samples for one frame request.
// Everything is deterministic: the same settings always give the same bytes.

namespace stillo::virtual_scene {

// The camera's picture settings, as the low bytes it was sent.
struct Exposure {
  std::uint8_t brightness;
  std::uint8_t contrast;
  std::uint8_t white_balance;

  bool operator==(const Exposure&) const = default;
};

// The picture window in transfer units: lines, and columns of two pixels at
// 4 bits per pixel or four pixels at 6 bits per pixel.
struct Window {
  int lines;
  int columns;

  bool operator==(const Window&) const = default;
};

// Building the scene takes a few milliseconds, once per process. This does
// as much of it as fits before `deadline`, in steps of at most a few tenths
// of a millisecond; render_frame finishes whatever is left. The scene is the
// same however its building was split.
void build_scene_until(std::chrono::steady_clock::time_point deadline);

// A transfer mode names the depth (bit 1: 6 bits per pixel), the scale
// (bits 3-2: full, half or quarter size) and bidirectional transfer (bit
// 0); other bits and scale 3 are unknown.
bool is_transfer_mode(std::uint8_t mode);
bool is_bidirectional(std::uint8_t mode);

// The white balance the camera finds for this scene when asked to, 1 to 254.
std::uint8_t own_white_balance();

// The bytes the camera sends for a frame request in `mode`, packed as the
// frame layout prescribes, into `frame` (which is resized). Parts of the
// window beyond the picture at that scale come out at the sensor's dark
// level, what a black surface gives. A bidirectional frame's window counts
// 24-bit transfers, each two halves of 12 bits (two 6-bit samples or three
// 4-bit ones, the first lowest); each half is held as two bytes, its low 7
// bits and its high 5.
void render_frame(std::uint8_t mode, const Exposure& exposure, const Window& window,
                  std::vector<std::uint8_t>& frame);

}  // namespace stillo::virtual_scene
