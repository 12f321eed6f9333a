#include "gif/output_stream.h"

#include <cstdio>

namespace stillo {
namespace {

// A large buffer keeps the per-byte puts of the writer and the packer away
// from the system call; the file sees a handful of big writes per image.
constexpr std::size_t default_buffer_size = 1 << 16;

char stream_buffer[default_buffer_size];
std::size_t buffer_size = default_buffer_size;

std::FILE* output = nullptr;
// Remembered so that close_output can report a failure that a caller
// ignored (the code stream's writes are not examined on the way).
bool write_failed = false;

}  // namespace

void set_output_buffer_size(std::size_t bytes) {
  buffer_size = bytes < default_buffer_size ? bytes : default_buffer_size;
}

GifStatus open_output(const char* path) {
  // One stream only: a file still open is closed rather than leaked.
  if (output != nullptr) static_cast<void>(close_output());
  output = std::fopen(path, "wb");
  if (output == nullptr) return GifStatus::CreateFailed;
  write_failed = false;
  if (buffer_size == 0) {
    std::setvbuf(output, nullptr, _IONBF, 0);
  } else {
    std::setvbuf(output, stream_buffer, _IOFBF, buffer_size);
  }
  return GifStatus::Ok;
}

GifStatus write_byte(int b) {
  if (output == nullptr) return GifStatus::WriteFailed;
  if (putc_unlocked(b & 0xFF, output) == EOF) {
    write_failed = true;
    return GifStatus::WriteFailed;
  }
  return GifStatus::Ok;
}

GifStatus write_word(std::int32_t v) {
  const GifStatus low = write_byte(v & 0xFF);
  if (low != GifStatus::Ok) return low;
  return write_byte((v >> 8) & 0xFF);
}

GifStatus write_bytes(const std::uint8_t* data, std::size_t n) {
  if (output == nullptr) return GifStatus::WriteFailed;
  if (std::fwrite(data, 1, n, output) < n) {
    write_failed = true;
    return GifStatus::WriteFailed;
  }
  return GifStatus::Ok;
}

GifStatus close_output() {
  if (output == nullptr) return GifStatus::Ok;
  const bool stream_error = std::ferror(output) != 0;
  const bool close_error = std::fclose(output) != 0;
  output = nullptr;
  const bool failed = write_failed || stream_error || close_error;
  write_failed = false;
  return failed ? GifStatus::WriteFailed : GifStatus::Ok;
}

}  // namespace stillo
