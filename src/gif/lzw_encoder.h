#pragma once

#include <cstdint>

#include "gif/gif_status.h"

namespace stillo {

inline constexpr std::uint32_t NO_CODE = 0xFFFF;

// Returns the next pixel value, or -1 at the end of the pixels.
using PixelPull = int (*)();

// Codes the pull's pixels into the image's data sub-blocks.
GifStatus lzw_encode(int min_size, PixelPull pull);

// The string table behind lzw_encode.
GifStatus table_alloc();
void table_free();
void table_reset(int min_size);
std::uint32_t table_find(std::uint32_t prefix, std::uint32_t byte);
std::uint32_t table_add(std::uint32_t prefix, std::uint32_t byte);

}  // namespace stillo
