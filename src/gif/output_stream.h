#pragma once

#include <cstddef>
#include <cstdint>

#include "gif/gif_status.h"

// The GIF encoder's only way to the output file: one buffered binary stream.

namespace stillo {

GifStatus open_output(const char* path);  // created, or emptied when it exists
// The stream on a descriptor the caller has opened for writing, which the
// stream then owns: close_output closes it, and so does a failed open. The
// file is taken as it is, neither created nor emptied here.
GifStatus open_output_descriptor(int descriptor);
GifStatus write_byte(int b);           // low 8 bits
GifStatus write_word(std::int32_t v);  // low 16 bits, low byte first
GifStatus write_bytes(const std::uint8_t* data, std::size_t n);
// Flushes and closes the stream. Reports WriteFailed when an earlier write,
// the flush or the close failed, so that a full disk is never taken for success.
GifStatus close_output();

// Why the latest file failed: the errno of its first failed create, write,
// flush or close, kept after the close until the next open_output; 0 while
// nothing has failed.
int output_failure_errno();

// Test seam: the stream buffer of the files opened from now on, in bytes
// (0: unbuffered, so that a failing write shows at the call that made it).
// Sizes above the default are cut to it.
void set_output_buffer_size(std::size_t bytes);

}  // namespace stillo
