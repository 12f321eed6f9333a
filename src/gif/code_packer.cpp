#include "gif/code_packer.h"

#include <cstdint>

#include "gif/output_stream.h"

namespace stillo {
namespace {

constexpr int sub_block_limit = 255;

// block[0..byte_index-1] are full; block[byte_index] holds 8 - free_bits
// bits in its low positions and zeros above them.
std::uint8_t block[256];
int byte_index = 0;
int free_bits = 8;

void start_empty() {
  byte_index = 0;
  block[0] = 0;
  free_bits = 8;
}

}  // namespace

void packer_reset() { start_empty(); }

int packer_put(int code, int width) {
  int total = 0;
  while (width > 0) {
    // A full sub-block goes out only now that another bit must follow it,
    // so the stream never ends with an empty sub-block.
    if ((byte_index == sub_block_limit - 1 && free_bits == 0) || byte_index > sub_block_limit - 1) {
      if (write_byte(sub_block_limit) != GifStatus::Ok ||
          write_bytes(block, sub_block_limit) != GifStatus::Ok) {
        return -1;  // the block stays for the next put; this code's bits are dropped
      }
      start_empty();
    }
    const int used = 8 - free_bits;
    if (width <= free_bits) {
      block[byte_index] =
          static_cast<std::uint8_t>(block[byte_index] | ((code & ((1 << width) - 1)) << used));
      free_bits -= width;
      total += width;
      width = 0;
    } else {
      block[byte_index] =
          static_cast<std::uint8_t>(block[byte_index] | ((code & ((1 << free_bits) - 1)) << used));
      total += free_bits;
      width -= free_bits;
      code >>= free_bits;
      ++byte_index;
      block[byte_index] = 0;
      free_bits = 8;
    }
  }
  return total;
}

int packer_put_run(const std::uint16_t* codes, int count, int width) {
  // Up to here a code (at most 12 bits) added to fewer than 32 pending bits
  // stays within bytes byte_index..byte_index + 5, well before the last
  // byte of the sub-block, so no full block can be met on the way.
  constexpr int fast_limit = sub_block_limit - 15;
  const std::uint32_t mask = (1u << width) - 1;
  int result = 0;
  int i = 0;
  while (i < count) {
    if (byte_index <= fast_limit && width > 0 && width <= 12) {
      int at = byte_index;
      int pending = 8 - free_bits;
      std::uint64_t bits = block[at];  // the current byte's bits, zeros above
      while (i < count && at <= fast_limit) {
        bits |= static_cast<std::uint64_t>(codes[i] & mask) << pending;
        pending += width;
        ++i;
        if (pending >= 32) {
          for (int b = 0; b < 4; ++b) block[at + b] = static_cast<std::uint8_t>(bits >> (8 * b));
          at += 4;
          bits >>= 32;
          pending -= 32;
        }
      }
      for (int b = 0; b * 8 < pending; ++b)
        block[at + b] = static_cast<std::uint8_t>(bits >> (8 * b));
      // At least one code went in; as in packer_put, a byte that the last
      // code filled exactly stays the current one.
      const int end_bit = at * 8 + pending;
      byte_index = end_bit % 8 == 0 ? end_bit / 8 - 1 : end_bit / 8;
      free_bits = end_bit % 8 == 0 ? 0 : 8 - end_bit % 8;
      continue;
    }
    // Near the end of the sub-block (or an odd width): one code the careful way.
    if (packer_put(codes[i], width) < 0) result = -1;
    ++i;
  }
  return result;
}

int packer_flush() {
  const int n = free_bits != 8 ? byte_index + 1 : byte_index;
  if (n == 0) return 0;
  if (write_byte(n) != GifStatus::Ok ||
      write_bytes(block, static_cast<std::size_t>(n)) != GifStatus::Ok) {
    return -1;
  }
  start_empty();
  return 0;
}

}  // namespace stillo
