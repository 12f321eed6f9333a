/*
 * Expands the camera's packed samples into one grey byte per pixel and averages the result.
 * unpack_frame fills a zeroed buffer from the front through the 4-bit or 6-bit unpacker.
 * frame_average then takes its pixel count from settings(), not from the dimensions given to
 * unpack_frame.
 */
#include "camera/pixel_unpack.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "settings/capture_settings.h"

namespace stillo {
namespace {

// 4-bit samples: 255 - 16n, except that sample 0 is black.
constexpr std::array<std::uint8_t, 16> grey_of_4bit = [] {
  std::array<std::uint8_t, 16> table{};
  for (int n = 1; n < 16; ++n) table[n] = static_cast<std::uint8_t>(255 - 16 * n);
  return table;
}();

// Samples must not exceed 63, which gives 3; 64 would wrap round to 255.
constexpr std::uint8_t grey_of_6bit(unsigned sample) {
  return static_cast<std::uint8_t>(255 - 4 * sample);
}

std::size_t pixel_count(int width, int height) {
  return width > 0 && height > 0
             ? static_cast<std::size_t>(width) * static_cast<std::size_t>(height)
             : 0;
}

void unpack_4bit(const RawFrame& raw, std::size_t count, GreyFrame& grey) {
  // Bounded by both buffers: pixels a short frame does not reach, or an odd last one, stay 0,
  // which is black.
  const std::size_t pairs = std::min(count / 2, raw.size());
  for (std::size_t k = 0; k < pairs; ++k) {
    grey[2 * k] = grey_of_4bit[raw[k] >> 4];
    grey[2 * k + 1] = grey_of_4bit[raw[k] & 0x0F];
  }
}

void unpack_6bit(const RawFrame& raw, std::size_t count, GreyFrame& grey) {
  const std::size_t groups = std::min(count / 4, raw.size() / 3);
  for (std::size_t g = 0; g < groups; ++g) {
    const unsigned b0 = raw[3 * g];
    const unsigned b1 = raw[3 * g + 1];
    const unsigned b2 = raw[3 * g + 2];
    // Four samples span three bytes: 0x12 0x34 0x56 holds 4, 35, 17, 22, giving greys 239, 115,
    // 187, 167.
    grey[4 * g] = grey_of_6bit(b0 >> 2);
    grey[4 * g + 1] = grey_of_6bit(((b0 & 0x03) << 4) | (b1 >> 4));
    grey[4 * g + 2] = grey_of_6bit(((b1 & 0x0F) << 2) | (b2 >> 6));
    grey[4 * g + 3] = grey_of_6bit(b2 & 0x3F);
  }
}

}  // namespace

GreyFrame unpack_frame(const RawFrame& raw, int width, int height, int bpp) {
  const std::size_t count = pixel_count(width, height);
  GreyFrame grey(count + 1);
  if (bpp == 4) {
    unpack_4bit(raw, count, grey);
  } else {
    // Any depth other than 4 is unpacked as 6-bit.
    unpack_6bit(raw, count, grey);
  }
  return grey;
}

Delta frame_average(const GreyFrame& grey) {
  // The spare byte at the end is not a pixel; a frame shorter than the
  // settings say is averaged over what it holds.
  const std::size_t count = std::min(pixel_count(settings().width, settings().height),
                                     grey.empty() ? 0 : grey.size() - 1);
  if (count == 0) return 0;
  // 32 bits hold the sum of up to 16,843,009 pixels at 255.
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < count; ++i) sum += grey[i];
  return sum / static_cast<std::uint32_t>(count);
}

}  // namespace stillo
