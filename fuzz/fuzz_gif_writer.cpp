// Random images, palettes and rectangles go through the GIF writer; giflib
// must decode every file it writes to exactly the pixels and colours asked for.

#include <gif_lib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "gif/gif_writer.h"

namespace {

struct ByteReader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  int next() { return at < size ? data[at++] : 0; }
};

// The image being written, reached by the context-free pixel source.
std::vector<int> image_pixels;
int image_left = 0;
int image_top = 0;
int image_width = 0;

int image_pixel(int x, int y) {
  return image_pixels[static_cast<std::size_t>((y - image_top) * image_width + (x - image_left))];
}

std::string temp_path() {
  std::string pattern = "/tmp/stillo-fuzz-gif-XXXXXX";
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) std::abort();
  ::close(fd);
  return pattern;
}

const std::string path = temp_path();

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteReader in{data, size};
  const int screen_width = 1 + in.next() % 48;
  const int screen_height = 1 + in.next() % 48;
  const int colour_high = in.next();
  const int colour_count = (colour_high << 1 | (in.next() & 1)) % 257;  // 0: no colour table
  const int resolution = 1 + in.next() % 8;
  // Sizes of -1 stand for the screen; offsets may be negative (taken as 0).
  const int width = in.next() % 50 - 1;
  const int height = in.next() % 50 - 1;
  const int left = in.next() % 12 - 4;
  const int top = in.next() % 12 - 4;
  if (width == 0 || height == 0) return 0;

  require(stillo::gif_begin(path.c_str(), screen_width, screen_height, colour_count, resolution) ==
          stillo::GifStatus::Ok);
  const int palette_size =
      colour_count == 0 ? 0 : 1 << stillo::bit_count(static_cast<std::uint32_t>(colour_count));
  // Without a colour table every byte value is a valid pixel.
  const int value_count = palette_size == 0 ? 256 : palette_size;
  const int scale = (1 << resolution) - 1;
  std::vector<std::uint8_t> expected_palette(static_cast<std::size_t>(palette_size) * 3, 0);
  // Indices past the palette are asked for too: the writer must ignore them.
  const int entries = in.next() % (palette_size + 2);
  for (int i = 0; i < entries; ++i) {
    const int index = in.next() % (2 * value_count);
    int rgb[3];
    for (int& c : rgb) c = in.next() % (scale + 1);
    stillo::gif_set_palette_entry(index, rgb[0], rgb[1], rgb[2]);
    if (index >= palette_size) continue;
    for (int k = 0; k < 3; ++k) {
      expected_palette[static_cast<std::size_t>(index) * 3 + static_cast<std::size_t>(k)] =
          static_cast<std::uint8_t>(rgb[k] * 255 / scale);
    }
  }

  image_width = width < 0 ? screen_width : width;
  const int image_height = height < 0 ? screen_height : height;
  image_left = width < 0 || left < 0 ? 0 : left;
  image_top = height < 0 || top < 0 ? 0 : top;
  image_pixels.assign(
      static_cast<std::size_t>(image_width) * static_cast<std::size_t>(image_height), 0);
  // A few values repeated in runs, so that both long strings and table
  // overflows occur.
  const int run_length = 1 + in.next() % 16;
  for (std::size_t i = 0; i < image_pixels.size(); ++i) {
    image_pixels[i] =
        (in.next() + static_cast<int>(i / static_cast<std::size_t>(run_length))) % value_count;
  }

  require(stillo::gif_write_image(left, top, width, height, image_pixel) == stillo::GifStatus::Ok);
  require(stillo::gif_end() == stillo::GifStatus::Ok);

  int error = 0;
  GifFileType* gif = DGifOpenFileName(path.c_str(), &error);
  require(gif != nullptr);
  require(DGifSlurp(gif) == GIF_OK);
  require(gif->SWidth == screen_width && gif->SHeight == screen_height);
  require(gif->ImageCount == 1);
  const SavedImage& saved = gif->SavedImages[0];
  require(saved.ImageDesc.Left == image_left && saved.ImageDesc.Top == image_top);
  require(saved.ImageDesc.Width == image_width && saved.ImageDesc.Height == image_height);
  for (std::size_t i = 0; i < image_pixels.size(); ++i) {
    require(saved.RasterBits[i] == image_pixels[i]);
  }
  if (palette_size == 0) {
    require(gif->SColorMap == nullptr);
  } else {
    require(gif->SColorMap != nullptr && gif->SColorMap->ColorCount == palette_size);
  }
  for (int i = 0; i < palette_size; ++i) {
    const GifColorType& c = gif->SColorMap->Colors[i];
    const std::uint8_t* e = &expected_palette[static_cast<std::size_t>(i) * 3];
    require(c.Red == e[0] && c.Green == e[1] && c.Blue == e[2]);
  }
  DGifCloseFile(gif, &error);
  return 0;
}
