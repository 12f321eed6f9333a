/*
 * Turns the camera's packed samples into one grey byte per pixel and averages the result. Both
 * unpackers start from a zeroed frame one byte longer than the picture, so pixels the raw data
 * does not reach stay 0. They share the two sample-to-grey conversions and differ in how samples
 * are cut out of the bytes. The averaging takes its size from the settings, while the unpackers
 * take theirs from their arguments.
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
  // Starts at 1 because the formula would make sample 0 white (255); 1 gives 239 and 15 gives 15.
  for (int n = 1; n < 16; ++n) table[n] = static_cast<std::uint8_t>(255 - 16 * n);
  return table;
}();

constexpr std::uint8_t grey_of_6bit(unsigned sample) {
  return static_cast<std::uint8_t>(255 - 4 * sample);
}

std::size_t pixel_count(int width, int height) {
  return width > 0 && height > 0
             ? static_cast<std::size_t>(width) * static_cast<std::size_t>(height)
             : 0;
}

void unpack_4bit(const RawFrame& raw, std::size_t count, GreyFrame& grey) {
  // Stops at the shorter of picture and data; with an odd count the last pixel stays 0.
  const std::size_t pairs = std::min(count / 2, raw.size());
  for (std::size_t k = 0; k < pairs; ++k) {
    grey[2 * k] = grey_of_4bit[raw[k] >> 4];
    grey[2 * k + 1] = grey_of_4bit[raw[k] & 0x0F];
  }
}

// Three bytes hold four samples, highest bits first: 0x04 0x20 0xC4 gives 1, 2, 3, 4, hence greys
// 251, 247, 243, 239.
void unpack_6bit(const RawFrame& raw, std::size_t count, GreyFrame& grey) {
  const std::size_t groups = std::min(count / 4, raw.size() / 3);
  for (std::size_t g = 0; g < groups; ++g) {
    const unsigned b0 = raw[3 * g];
    const unsigned b1 = raw[3 * g + 1];
    const unsigned b2 = raw[3 * g + 2];
    grey[4 * g] = grey_of_6bit(b0 >> 2);
    grey[4 * g + 1] = grey_of_6bit(((b0 & 0x03) << 4) | (b1 >> 4));
    grey[4 * g + 2] = grey_of_6bit(((b1 & 0x0F) << 2) | (b2 >> 6));
    grey[4 * g + 3] = grey_of_6bit(b2 & 0x3F);
  }
}

// The samples of one transfer half, lo's 7 bits below hi's 5: two of 6
// bits or three of 4, the first in the lowest bits.
int half_samples(std::uint8_t lo, std::uint8_t hi, int bpp, std::array<unsigned, 3>& samples) {
  if (bpp == 4) {
    // The middle sample straddles the bytes: three low bits from lo, its top bit from hi.
    samples = {lo & 0x0Fu, ((lo & 0x70u) >> 4) | ((hi & 1u) << 3), (hi & 0x1Eu) >> 1};
    return 3;
  }
  samples = {lo & 0x3Fu, ((lo & 0x40u) >> 6) | (static_cast<unsigned>(hi) << 1), 0};
  return 2;
}

}  // namespace

GreyFrame unpack_bidirectional_frame(const RawFrame& halves, int width, int height, int bpp) {
  const std::size_t count = pixel_count(width, height);
  GreyFrame grey(count + 1);
  // Also keeps line_halves above zero for the division below.
  if (count == 0) return grey;
  const auto line_halves = 2 * static_cast<std::size_t>(bidirectional_columns(width, bpp));
  const auto line_width = static_cast<std::size_t>(width);
  std::array<unsigned, 3> samples{};
  for (std::size_t half = 0; 2 * half + 1 < halves.size(); ++half) {
    const std::size_t line = half / line_halves;
    if (line >= static_cast<std::size_t>(height)) break;
    const int sample_count = half_samples(halves[2 * half], halves[2 * half + 1], bpp, samples);
    const std::size_t first_x = (half % line_halves) * static_cast<std::size_t>(sample_count);
    // At width 100 and 4 bpp a line takes 17 transfers, 34 halves or 102 samples; the last two
    // would otherwise spill into the next line.
    for (int k = 0; k < sample_count && first_x + k < line_width; ++k) {
      const unsigned sample = samples[static_cast<std::size_t>(k)];
      grey[line * line_width + first_x + k] =
          bpp == 4 ? grey_of_4bit[sample & 0x0F] : grey_of_6bit(sample & 0x3F);
    }
  }
  return grey;
}

GreyFrame unpack_frame(const RawFrame& raw, int width, int height, int bpp) {
  const std::size_t count = pixel_count(width, height);
  GreyFrame grey(count + 1);
  if (bpp == 4) {
    unpack_4bit(raw, count, grey);
  } else {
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
  // 32 bits hold the sum for up to 16,843,009 pixels of 255.
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < count; ++i) sum += grey[i];
  return sum / static_cast<std::uint32_t>(count);
}

}  // namespace stillo
