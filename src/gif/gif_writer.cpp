#include "gif/gif_writer.h"

#include <bit>
#include <cstddef>
#include <new>

#include "gif/lzw_encoder.h"
#include "gif/output_stream.h"

namespace stillo {
namespace {

constexpr int max_colour_count = 256;  // the colour table size field has 3 bits
constexpr int image_separator = 0x2C;
constexpr int block_terminator = 0x00;
constexpr int trailer = 0x3B;
// Without a colour table the code size would be 0, which cannot carry any
// pixel value; 8 carries every value 0..255.
constexpr int code_size_without_palette = 8;

struct ScreenDescriptor {
  std::int32_t width;
  std::int32_t height;
  std::uint8_t flags;  // 7: table present, 6-4: resolution - 1, 3: sorted, 2-0: table size
  std::uint8_t background;
  std::uint8_t aspect;
};

struct ImageDescriptor {
  std::uint8_t separator;
  std::int32_t left;
  std::int32_t top;
  std::int32_t width;
  std::int32_t height;
  std::uint8_t flags;  // 7: local table, 6: interlaced, 5: sorted, 2-0: local table size
};

struct GifWriter {
  bool open = false;
  bool image_written = false;  // one image per file
  std::uint8_t* palette = nullptr;
  std::int32_t palette_size = 0;
  std::int32_t colour_resolution = 0;
  std::int32_t screen_width = 0;
  std::int32_t screen_height = 0;
  std::int32_t image_left = 0;
  std::int32_t image_top = 0;
  std::int32_t image_width = 0;
  std::int32_t image_height = 0;
  std::uint32_t cursor_x = 0;
  std::uint32_t cursor_y = 0;
  PixelSource source = nullptr;
};

GifWriter writer;

void release_palette() {
  delete[] writer.palette;
  writer.palette = nullptr;
}

GifStatus write_screen_descriptor(const ScreenDescriptor& record) {
  if (write_word(record.width) != GifStatus::Ok || write_word(record.height) != GifStatus::Ok ||
      write_byte(record.flags) != GifStatus::Ok || write_byte(record.background) != GifStatus::Ok ||
      write_byte(record.aspect) != GifStatus::Ok) {
    return GifStatus::WriteFailed;
  }
  return GifStatus::Ok;
}

GifStatus write_image_descriptor(const ImageDescriptor& record) {
  if (write_byte(record.separator) != GifStatus::Ok || write_word(record.left) != GifStatus::Ok ||
      write_word(record.top) != GifStatus::Ok || write_word(record.width) != GifStatus::Ok ||
      write_word(record.height) != GifStatus::Ok || write_byte(record.flags) != GifStatus::Ok) {
    return GifStatus::WriteFailed;
  }
  return GifStatus::Ok;
}

std::uint8_t screen_flags() {
  int flags = ((writer.colour_resolution - 1) & 7) << 4;
  if (writer.palette_size != 0) {
    flags |= 0x80 | ((bit_count(static_cast<std::uint32_t>(writer.palette_size)) - 1) & 7);
  }
  return static_cast<std::uint8_t>(flags);
}

// Row by row from the top, each row left to right; the source is asked at
// the moment the encoder needs the pixel, so no image is ever held here.
int next_pixel() {
  const std::uint32_t x = writer.cursor_x;
  const std::uint32_t y = writer.cursor_y;
  if (y >= static_cast<std::uint32_t>(writer.image_height)) return -1;
  // The cursor moves on before the source is asked (it cannot see the
  // cursor), so the next call's position does not wait for this call.
  const bool row_done = !(static_cast<std::uint32_t>(writer.image_width) > x + 1);
  writer.cursor_x = row_done ? 0 : x + 1;
  writer.cursor_y = row_done ? y + 1 : y;
  return writer.source(writer.image_left + static_cast<std::int32_t>(x),
                       writer.image_top + static_cast<std::int32_t>(y));
}

}  // namespace

int bit_count(std::uint32_t n) {
  if (n == 0) return 0;
  const int bits = static_cast<int>(std::bit_width(n - 1));
  return bits < 1 ? 1 : bits;
}

namespace {

// A resolution outside 1..8 would make the palette scale divide by zero or
// overflow the 3-bit field, and a colour count outside 0..256 cannot be
// described by the size field.
bool screen_accepted(int colour_count, int colour_resolution) {
  return colour_resolution >= 1 && colour_resolution <= 8 && colour_count >= 0 &&
         colour_count <= max_colour_count;
}

// Whatever the screen, a file still open is abandoned unfinished: the
// writer serves one file.
void abandon_open_file() {
  if (writer.open) static_cast<void>(close_output());
  writer.open = false;
}

// The header and the screen descriptor, on the stream just opened.
GifStatus begin_file(int screen_width, int screen_height, int colour_count, int colour_resolution) {
  writer.image_written = false;
  writer.palette_size =
      colour_count != 0 ? 1 << bit_count(static_cast<std::uint32_t>(colour_count)) : 0;
  writer.colour_resolution = colour_resolution;
  writer.screen_height = screen_height;
  writer.screen_width = screen_width;

  static constexpr std::uint8_t signature[] = {'G', 'I', 'F', '8', '7', 'a'};
  const ScreenDescriptor screen{screen_width, screen_height, screen_flags(), 0, 0};
  if (write_bytes(signature, sizeof signature) != GifStatus::Ok ||
      write_screen_descriptor(screen) != GifStatus::Ok) {
    // Closed at once: a writer that is not open owns no file.
    static_cast<void>(close_output());
    return GifStatus::WriteFailed;
  }
  release_palette();
  if (writer.palette_size != 0) {
    const auto bytes = static_cast<std::size_t>(writer.palette_size) * 3;
    writer.palette = new (std::nothrow) std::uint8_t[bytes];
    if (writer.palette == nullptr) {
      static_cast<void>(close_output());
      return GifStatus::OutOfMemory;
    }
    for (std::size_t i = 0; i < bytes; ++i) writer.palette[i] = 0;
  }
  writer.open = true;
  return GifStatus::Ok;
}

}  // namespace

GifStatus gif_begin(const char* path, int screen_width, int screen_height, int colour_count,
                    int colour_resolution) {
  abandon_open_file();
  // Refused before any file is made.
  if (!screen_accepted(colour_count, colour_resolution)) return GifStatus::CreateFailed;
  if (open_output(path) != GifStatus::Ok) return GifStatus::CreateFailed;
  return begin_file(screen_width, screen_height, colour_count, colour_resolution);
}

GifStatus gif_begin_descriptor(int descriptor, int screen_width, int screen_height,
                               int colour_count, int colour_resolution) {
  abandon_open_file();
  // The stream takes the descriptor over first, so that a refused screen
  // closes it too.
  if (open_output_descriptor(descriptor) != GifStatus::Ok) return GifStatus::CreateFailed;
  if (!screen_accepted(colour_count, colour_resolution)) {
    static_cast<void>(close_output());
    return GifStatus::CreateFailed;
  }
  return begin_file(screen_width, screen_height, colour_count, colour_resolution);
}

void gif_set_palette_entry(int index, int red, int green, int blue) {
  // An index outside the palette is ignored (there is no status to report).
  if (!writer.open || index < 0 || index >= writer.palette_size) return;
  const std::int32_t divisor = (1 << writer.colour_resolution) - 1;
  const auto scale = [divisor](int c) {
    // Signed 32-bit arithmetic; the product wraps as two's complement.
    const auto product = static_cast<std::int32_t>(static_cast<std::uint32_t>(c) * 255u);
    return static_cast<std::uint8_t>((product / divisor) & 0xFF);
  };
  std::uint8_t* entry = writer.palette + 3 * static_cast<std::size_t>(index);
  entry[0] = scale(red);
  entry[1] = scale(green);
  entry[2] = scale(blue);
}

GifStatus gif_write_image(int left, int top, int width, int height, PixelSource source) {
  if (!writer.open || writer.image_written) return GifStatus::WriteFailed;
  if (width < 0) {
    left = 0;
    width = writer.screen_width;
  }
  if (height < 0) {
    top = 0;
    height = writer.screen_height;
  }
  if (left < 0) left = 0;
  if (top < 0) top = 0;
  // A zero width with rows would still pull one pixel per row, which no
  // decoder would read back: refused.
  if (width == 0 && height > 0) return GifStatus::WriteFailed;
  writer.image_written = true;

  if (writer.palette_size != 0 &&
      write_bytes(writer.palette, static_cast<std::size_t>(writer.palette_size) * 3) !=
          GifStatus::Ok) {
    return GifStatus::WriteFailed;
  }
  writer.image_left = left;
  writer.image_top = top;
  writer.image_width = width;
  writer.image_height = height;
  if (write_image_descriptor({image_separator, left, top, width, height, 0}) != GifStatus::Ok) {
    return GifStatus::WriteFailed;
  }
  int code_size = bit_count(static_cast<std::uint32_t>(writer.palette_size));
  if (code_size == 0) code_size = code_size_without_palette;
  if (code_size == 1) code_size = 2;  // the smallest size a GIF code stream allows
  if (write_byte(code_size) != GifStatus::Ok) return GifStatus::WriteFailed;

  writer.cursor_y = 0;
  writer.cursor_x = 0;
  writer.source = source;
  const GifStatus coded = lzw_encode(code_size, next_pixel);
  if (coded != GifStatus::Ok) return coded;
  if (write_byte(block_terminator) != GifStatus::Ok) return GifStatus::WriteFailed;
  return GifStatus::Ok;
}

GifStatus gif_end() {
  if (!writer.open) return GifStatus::WriteFailed;
  if (write_byte(trailer) != GifStatus::Ok) return GifStatus::WriteFailed;
  // A failure that only shows at the flush or the close (a full disk), or a
  // write inside the code stream that failed unseen, is reported here.
  const GifStatus closed = close_output();
  writer.open = false;
  release_palette();
  return closed;
}

int gif_failure_errno() { return output_failure_errno(); }

}  // namespace stillo
