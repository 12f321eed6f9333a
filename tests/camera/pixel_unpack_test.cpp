// Unpacking the camera's 4-bit and 6-bit samples into grey levels, and the
// frame average.

#include "camera/pixel_unpack.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "settings/command_line.h"

namespace stillo::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A 2 x 2 frame holds two 4-bit bytes or one 6-bit group of three.
GreyFrame unpack_square(const Bytes& raw, int bpp) { return unpack_frame(raw, 2, 2, bpp); }

// The high nibble is the left pixel. Sample n gives 255 - 16 x n, except that 0 gives 0, so 0x3C
// unpacks to 207 and 63. The second byte stays 0x45, whose levels 191 and 175 show that the next
// pair lands right behind the first.
TEST(UnpackFrame, FourBitNibblesGiveGreyLevelsWithBlackForZero) {
  struct Case {
    std::uint8_t byte;
    std::uint8_t first, second;
  };
  const Case cases[] = {{0x00, 0, 0},    {0x01, 0, 239}, {0x10, 239, 0},  {0x12, 239, 223},
                        {0x8F, 127, 15}, {0xFF, 15, 15}, {0x3C, 207, 63}, {0x9A, 111, 95}};
  for (const Case& c : cases) {
    const GreyFrame grey = unpack_square({c.byte, 0x45}, 4);
    ASSERT_EQ(grey.size(), 5u);
    EXPECT_EQ(Bytes(grey.begin(), grey.begin() + 4), (Bytes{c.first, c.second, 191, 175}))
        << std::hex << int{c.byte};
  }
}

TEST(UnpackFrame, FourBitLevelsFollowTheTableForEverySample) {
  // Written out rather than computed, because sample 0 breaks the series: the formula would make
  // it 255, the brightest level, where the table has 0.
  const std::uint8_t table[16] = {0,   239, 223, 207, 191, 175, 159, 143,
                                  127, 111, 95,  79,  63,  47,  31,  15};
  for (int n = 0; n < 16; ++n) {
    // The same sample in both nibbles checks the left and the right pixel at once; the zero byte
    // only fills up the 2 x 2 frame.
    const GreyFrame grey = unpack_square({static_cast<std::uint8_t>(n << 4 | n), 0x00}, 4);
    EXPECT_EQ(grey[0], table[n]) << n;
    EXPECT_EQ(grey[1], table[n]) << n;
  }
}

TEST(UnpackFrame, SixBitGroupsOfThreeBytesGiveFourLevels) {
  struct Case {
    Bytes group;
    Bytes pixels;
  };
  // Three bytes are read as 24 bits, highest first, and cut into four samples s of level 255 - 4 x
  // s. A5 5A C3 holds 41, 21, 43 and 3, which give 91, 171, 83 and 243. Unlike at 4 bpp, sample 0
  // is white here. The cases with a single sample set to 63 show where each one's bits lie across
  // the byte borders.
  const Case cases[] = {
      {{0x00, 0x00, 0x00}, {255, 255, 255, 255}}, {{0xFF, 0xFF, 0xFF}, {3, 3, 3, 3}},
      {{0x04, 0x10, 0x41}, {251, 251, 251, 251}}, {{0xFC, 0x00, 0x00}, {3, 255, 255, 255}},
      {{0x03, 0xF0, 0x00}, {255, 3, 255, 255}},   {{0x00, 0x0F, 0xC0}, {255, 255, 3, 255}},
      {{0x00, 0x00, 0x3F}, {255, 255, 255, 3}},   {{0xA5, 0x5A, 0xC3}, {91, 171, 83, 243}},
  };
  for (const Case& c : cases) {
    const GreyFrame grey = unpack_square(c.group, 6);
    ASSERT_EQ(grey.size(), 5u);
    EXPECT_EQ(Bytes(grey.begin(), grey.begin() + 4), c.pixels)
        << std::hex << int{c.group[0]} << " " << int{c.group[1]} << " " << int{c.group[2]};
  }
}

TEST(UnpackFrame, EveryDepthOtherThanFourTakesTheSixBitPath) {
  for (int bpp : {6, 5, 8, 0}) {
    const GreyFrame grey = unpack_square({0xA5, 0x5A, 0xC3}, bpp);
    EXPECT_EQ(Bytes(grey.begin(), grey.begin() + 4), (Bytes{91, 171, 83, 243})) << bpp;
  }
}

TEST(UnpackFrame, FullFramesFillEveryPixelInRowOrder) {
  struct Case {
    int width, height, bpp;
    std::size_t raw_bytes;
  };
  const Case cases[] = {{320, 240, 6, 57600}, {320, 240, 4, 38400}, {80, 60, 6, 3600}};
  for (const Case& c : cases) {
    // Sample i is i mod 16 (4 bpp) or i mod 64 (6 bpp), packed as the
    // camera packs them.
    Bytes raw;
    const std::size_t count = static_cast<std::size_t>(c.width) * c.height;
    if (c.bpp == 4) {
      // Byte k carries samples 2k and 2k + 1, the earlier one in the high nibble: k = 1 gives
      // 0x23.
      for (std::size_t k = 0; k < count / 2; ++k)
        raw.push_back(static_cast<std::uint8_t>((2 * k % 16) << 4 | (2 * k + 1) % 16));
    } else {
      for (std::size_t g = 0; g < count / 4; ++g) {
        // Four samples fill 24 bits from the top down. Group 1 holds samples 4, 5, 6 and 7, which
        // pack to 0x105187 and go out as 0x10, 0x51, 0x87.
        const std::uint32_t bits = (4 * g % 64) << 18 | ((4 * g + 1) % 64) << 12 |
                                   ((4 * g + 2) % 64) << 6 | (4 * g + 3) % 64;
        raw.insert(raw.end(),
                   {static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 8),
                    static_cast<std::uint8_t>(bits)});
      }
    }
    ASSERT_EQ(raw.size(), c.raw_bytes);
    const GreyFrame grey = unpack_frame(raw, c.width, c.height, c.bpp);
    ASSERT_EQ(grey.size(), count + 1) << "one spare byte beyond the frame";
    for (std::size_t i = 0; i < count; ++i) {
      const int sample = static_cast<int>(i % (c.bpp == 4 ? 16 : 64));
      const int level = c.bpp == 4 ? (sample == 0 ? 0 : 255 - 16 * sample) : 255 - 4 * sample;
      // ASSERT stops at the first wrong pixel; otherwise one shifted sample could report tens of
      // thousands of failures.
      ASSERT_EQ(grey[i], level) << "pixel " << i << " of " << c.width << "x" << c.height;
    }
  }
}

TEST(FrameAverage, IsTheMeanOverTheSettingsSizeRoundedDown) {
  // The settings are shared by the whole program, so they are put back to their defaults before
  // the size is set, lest a value from an earlier test carry over.
  settings() = CaptureSettings{};
  settings().width = 80;
  settings().height = 60;
  const std::size_t count = 80 * 60;
  struct Case {
    const char* what;
    GreyFrame grey;
    Delta delta;
  };
  GreyFrame just_below_101(count + 1, 100);
  // The sum is 101 x 4800 - 1 = 484799, the largest whose mean still rounds down to 100; rounding
  // to nearest would give 101.
  for (std::size_t i = 0; i < count - 1; ++i) just_below_101[i] = 101;  // sum 101 * count - 1
  GreyFrame half_and_half(count + 1, 0);
  for (std::size_t i = 0; i < count / 2; ++i) half_and_half[i] = 255;  // mean 127.5
  GreyFrame spare_byte_ignored(count + 1, 0);
  spare_byte_ignored[count] = 255;
  // The last case holds one pixel while the settings say 80 x 60. Its average is 77, so a short
  // frame is divided by the pixels it has; dividing by 4800 would give 0.
  const Case cases[] = {
      {"all 239", GreyFrame(count + 1, 239), 239},
      {"just below 101", just_below_101, 100},
      {"half white", half_and_half, 127},
      {"all white", GreyFrame(count + 1, 255), 255},
      {"spare byte", spare_byte_ignored, 0},
      // Nothing to average: no pixel, not even the spare byte.
      {"empty frame", GreyFrame{}, 0},
      {"the spare byte alone", GreyFrame(1, 255), 0},
      {"one pixel", GreyFrame{77, 255}, 77},
  };
  for (const Case& c : cases) EXPECT_EQ(frame_average(c.grey), c.delta) << c.what;
}

TEST(FrameAverage, UsesTheSettingsWidthAndHeight) {
  settings() = CaptureSettings{};
  GreyFrame grey(320 * 240 + 1, 0);
  // Only the first 19200 of 76800 pixels are lit. At 160 x 120 they are the whole frame and
  // average 200; at 320 x 240 the same buffer averages a quarter of that, 50. The size is
  // therefore taken from the settings at each call.
  for (std::size_t i = 0; i < 160 * 120; ++i) grey[i] = 200;
  settings().width = 160;
  settings().height = 120;
  EXPECT_EQ(frame_average(grey), 200u);
  settings().width = 320;
  settings().height = 240;
  EXPECT_EQ(frame_average(grey), 50u);
}

}  // namespace
}  // namespace stillo::test
