#pragma once

#include <cstdint>

// Packs variable-width codes least significant bit first into GIF data
// sub-blocks of at most 255 bytes.

namespace stillo {

void packer_reset();
// Returns the number of bits placed (width), or -1 when a full sub-block
// could not be written.
int packer_put(int code, int width);
// packer_put(codes[i], width) for each i in order, with the same bytes and
// state, but the bits of many codes gather in a register between stores.
// 0, or -1 when any of those puts failed.
int packer_put_run(const std::uint16_t* codes, int count, int width);
// Writes the sub-block in progress; 0, or -1 when the write fails.
int packer_flush();

}  // namespace stillo
