#pragma once

#include <cstdint>

#include "gif/gif_status.h"

// Writes a GIF87a file holding one image whose pixels are pulled one at a
// time from a PixelSource.

namespace stillo {

// Palette index of the pixel at column x, row y; -1 ends the pixels.
using PixelSource = int (*)(int x, int y);

GifStatus gif_begin(const char* path, int screen_width, int screen_height, int colour_count,
                    int colour_resolution);
// The same on a descriptor the caller has opened for writing (the file is
// neither created nor emptied here), which the writer then owns: gif_end
// closes it, and so does a gif_begin_descriptor that fails.
GifStatus gif_begin_descriptor(int descriptor, int screen_width, int screen_height,
                               int colour_count, int colour_resolution);
void gif_set_palette_entry(int index, int red, int green, int blue);
// A negative width or height stands for the whole screen in that direction.
GifStatus gif_write_image(int left, int top, int width, int height, PixelSource source);
GifStatus gif_end();

// Why a file failed: the errno of the first failed create, write, flush or
// close of the file the writer last created or tried to create; 0 when that
// file has had no failure.
int gif_failure_errno();

// 0 for 0; otherwise the smallest b >= 1 with 2^b >= n.
int bit_count(std::uint32_t n);

}  // namespace stillo
