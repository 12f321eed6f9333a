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
  // Fast path, same bytes and state as the loop below: far from the end of
  // the sub-block no full block can be met, and a code of up to 12 bits
  // touches at most three bytes (all below 255).
  if (byte_index <= sub_block_limit - 3 && width > 0 && width <= 12) {
    const int used = 8 - free_bits;
    const std::uint32_t bits = static_cast<std::uint32_t>(block[byte_index]) |
                               ((static_cast<std::uint32_t>(code) & ((1u << width) - 1)) << used);
    block[byte_index] = static_cast<std::uint8_t>(bits);
    block[byte_index + 1] = static_cast<std::uint8_t>(bits >> 8);
    block[byte_index + 2] = static_cast<std::uint8_t>(bits >> 16);
    const int filled = used + width;
    // A byte filled exactly stays the current one, with no bit free.
    if (filled % 8 == 0) {
      byte_index += filled / 8 - 1;
      free_bits = 0;
    } else {
      byte_index += filled / 8;
      free_bits = 8 - filled % 8;
    }
    return width;
  }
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
      block[byte_index] = static_cast<std::uint8_t>(block[byte_index] | ((code & ((1 << width) - 1)) << used));
      free_bits -= width;
      total += width;
      width = 0;
    } else {
      block[byte_index] = static_cast<std::uint8_t>(block[byte_index] | ((code & ((1 << free_bits) - 1)) << used));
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
