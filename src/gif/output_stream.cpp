#include "gif/output_stream.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace stillo {
namespace {

// A large buffer keeps the per-byte puts of the writer and the packer away
// from the system call; the file sees a handful of big writes per image.
constexpr std::size_t default_buffer_size = 1 << 16;

char stream_buffer[default_buffer_size];
std::size_t buffer_size = default_buffer_size;

std::FILE* output = nullptr;
// The errno of the latest file's first failure, 0 while there is none. It
// also lets close_output report a failure that a caller ignored (the code
// stream's writes are not examined on the way).
int first_failure = 0;

// Called right after the failing call, while errno is still its own.
void note_failure() {
  if (first_failure == 0) first_failure = errno != 0 ? errno : EIO;
}

// One stream only: a file still open is closed rather than leaked.
void end_previous_file() {
  if (output != nullptr) static_cast<void>(close_output());
  first_failure = 0;
}

GifStatus take_stream(std::FILE* stream) {
  output = stream;
  if (output == nullptr) {
    note_failure();
    return GifStatus::CreateFailed;
  }
  if (buffer_size == 0) {
    std::setvbuf(output, nullptr, _IONBF, 0);
  } else {
    std::setvbuf(output, stream_buffer, _IOFBF, buffer_size);
  }
  return GifStatus::Ok;
}

}  // namespace

void set_output_buffer_size(std::size_t bytes) {
  buffer_size = bytes < default_buffer_size ? bytes : default_buffer_size;
}

GifStatus open_output(const char* path) {
  end_previous_file();
  return take_stream(std::fopen(path, "wb"));
}

GifStatus open_output_descriptor(int descriptor) {
  end_previous_file();
  std::FILE* stream = ::fdopen(descriptor, "wb");
  if (stream == nullptr && descriptor >= 0) {
    note_failure();
    ::close(descriptor);
  }
  return take_stream(stream);
}

GifStatus write_byte(int b) {
  if (output == nullptr) return GifStatus::WriteFailed;
  if (putc_unlocked(b & 0xFF, output) == EOF) {
    note_failure();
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
    note_failure();
    return GifStatus::WriteFailed;
  }
  return GifStatus::Ok;
}

GifStatus close_output() {
  if (output == nullptr) return GifStatus::Ok;
  if (std::fclose(output) != 0) note_failure();
  output = nullptr;
  return first_failure != 0 ? GifStatus::WriteFailed : GifStatus::Ok;
}

int output_failure_errno() { return first_failure; }

}  // namespace stillo
