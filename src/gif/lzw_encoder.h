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

inline constexpr std::uint32_t table_slot_count = 9973;

// x mod 9973 without a division, exact for every x below this limit (the
// pair hashes of codes and bytes stay below 2^16). The 32-bit product keeps
// the fraction x / 9973; scaled back by 9973 its top bits are the remainder.
inline constexpr std::uint32_t fast_slot_limit = 1u << 18;
inline std::uint32_t fast_slot_of(std::uint32_t x) {
  constexpr std::uint32_t reciprocal = 0xFFFFFFFFu / table_slot_count + 1;  // ceil(2^32 / 9973)
  const std::uint32_t fraction = reciprocal * x;                            // wraps on purpose
  return static_cast<std::uint32_t>((static_cast<std::uint64_t>(fraction) * table_slot_count) >>
                                    32);
}

// Hash slot of a pair: ((byte << 8) xor prefix) mod 9973, byte cut to 8 bits.
inline std::uint32_t table_slot(std::uint32_t prefix, std::uint32_t byte) {
  const std::uint32_t x = ((byte & 0xFF) << 8) ^ prefix;
  return x < fast_slot_limit ? fast_slot_of(x) : x % table_slot_count;
}

}  // namespace stillo
