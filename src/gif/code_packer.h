#pragma once

// Packs variable-width codes least significant bit first into GIF data
// sub-blocks of at most 255 bytes.

namespace stillo {

void packer_reset();
// Returns the number of bits placed (width), or -1 when a full sub-block
// could not be written.
int packer_put(int code, int width);
// Writes the sub-block in progress; 0, or -1 when the write fails.
int packer_flush();

}  // namespace stillo
