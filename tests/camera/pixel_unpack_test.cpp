// Unpacking the camera's 4-bit and 6-bit samples into grey levels, and the
// frame average.

#include "camera/pixel_unpack.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "settings/command_line.h"
#include "support/program_texts.h"

namespace stillo::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// "0x3C", for the test list.
std::string byte_name(std::uint8_t byte) {
  // Each half of the byte indexes one digit: 0x3C gives digits[3] and digits[12], so "0x3C". The
  // prefix must be a std::string, since adding a char to a literal would move the pointer instead
  // of appending.
  const char digits[] = "0123456789ABCDEF";
  return std::string("0x") + digits[byte >> 4] + digits[byte & 0xF];
}

// A 2 x 2 frame holds two 4-bit bytes or one 6-bit group of three.
GreyFrame unpack_square(const Bytes& raw, int bpp) { return unpack_frame(raw, 2, 2, bpp); }

// The high four bits are the first pixel: 0x12 holds samples 1 and 2, which become 255 - 16 = 239
// and 255 - 32 = 223.
struct NibbleCase {
  std::uint8_t byte;
  std::uint8_t first, second;
};

void PrintTo(const NibbleCase& c, std::ostream* os) { *os << byte_name(c.byte); }

class PixelUnpackFourBitByte : public ::testing::TestWithParam<NibbleCase> {};

// The second byte, 0x45, stands for every byte after the first.
TEST_P(PixelUnpackFourBitByte, GivesTwoGreyLevelsWithBlackForZero) {
  const NibbleCase& c = GetParam();
  // Samples 4 and 5 of the second byte give 255 - 64 = 191 and 255 - 80 = 175, so an error that
  // carries over from the first byte shows up here.
  const GreyFrame grey = unpack_square({c.byte, 0x45}, 4);
  // Four pixels and the spare byte; fatal, because the next line copies the first four.
  ASSERT_EQ(grey.size(), 5u);
  EXPECT_EQ(Bytes(grey.begin(), grey.begin() + 4), (Bytes{c.first, c.second, 191, 175}));
}

INSTANTIATE_TEST_SUITE_P(FirstBytes, PixelUnpackFourBitByte,
                         ::testing::Values(NibbleCase{0x00, 0, 0}, NibbleCase{0x01, 0, 239},
                                           NibbleCase{0x10, 239, 0}, NibbleCase{0x12, 239, 223},
                                           NibbleCase{0x8F, 127, 15}, NibbleCase{0xFF, 15, 15},
                                           NibbleCase{0x3C, 207, 63}, NibbleCase{0x9A, 111, 95}),
                         [](const auto& info) { return byte_name(info.param.byte); });

// The levels fall by 16 from 239 to 15. Sample 0 is the exception: the formula 255 - 16n would
// make it white, but it has to come out as 0.
TEST(PixelUnpack, FourBitLevelsFollowTheTableForEverySample) {
  const std::uint8_t table[16] = {0,   239, 223, 207, 191, 175, 159, 143,
                                  127, 111, 95,  79,  63,  47,  31,  15};
  for (int n = 0; n < 16; ++n) {
    // The same sample in both halves checks the first and the second pixel of a byte against one
    // table entry.
    const GreyFrame grey = unpack_square({static_cast<std::uint8_t>(n << 4 | n), 0x00}, 4);
    EXPECT_EQ(grey[0], table[n]) << n;
    EXPECT_EQ(grey[1], table[n]) << n;
  }
}

// Three bytes are read as 24 bits, highest first, and cut into four samples of 6. 0xA5 0x5A 0xC3
// gives 41, 21, 43 and 3, and 255 - 4v turns these into 91, 171, 83 and 243.
struct GroupCase {
  Bytes group;
  Bytes pixels;
};

// Reads three bytes unchecked, so a case must have a group of at least that size. The names also
// have to differ from case to case, as GoogleTest rejects duplicates.
std::string group_name(const GroupCase& c) {
  return byte_name(c.group[0]) + "_" + byte_name(c.group[1]) + "_" + byte_name(c.group[2]);
}

void PrintTo(const GroupCase& c, std::ostream* os) { *os << group_name(c); }

class PixelUnpackSixBitGroup : public ::testing::TestWithParam<GroupCase> {};

TEST_P(PixelUnpackSixBitGroup, OfThreeBytesGivesFourLevels) {
  const GreyFrame grey = unpack_square(GetParam().group, 6);
  ASSERT_EQ(grey.size(), 5u);
  EXPECT_EQ(Bytes(grey.begin(), grey.begin() + 4), GetParam().pixels);
}

// Sample 0 is white here, unlike at 4 bits, and the darkest level is 255 - 4 x 63 = 3. The cases
// with a single full sample show where each one lies, two of them across a byte boundary.
INSTANTIATE_TEST_SUITE_P(Groups, PixelUnpackSixBitGroup,
                         ::testing::Values(GroupCase{{0x00, 0x00, 0x00}, {255, 255, 255, 255}},
                                           GroupCase{{0xFF, 0xFF, 0xFF}, {3, 3, 3, 3}},
                                           GroupCase{{0x04, 0x10, 0x41}, {251, 251, 251, 251}},
                                           GroupCase{{0xFC, 0x00, 0x00}, {3, 255, 255, 255}},
                                           GroupCase{{0x03, 0xF0, 0x00}, {255, 3, 255, 255}},
                                           GroupCase{{0x00, 0x0F, 0xC0}, {255, 255, 3, 255}},
                                           GroupCase{{0x00, 0x00, 0x3F}, {255, 255, 255, 3}},
                                           GroupCase{{0xA5, 0x5A, 0xC3}, {91, 171, 83, 243}}),
                         [](const auto& info) { return group_name(info.param); });

class PixelUnpackDepthOtherThanFour : public ::testing::TestWithParam<int> {};

// Only a depth of exactly 4 selects the two-sample bytes; 5, 8 and 0 are not refused but unpacked
// as 6.
TEST_P(PixelUnpackDepthOtherThanFour, TakesTheSixBitPath) {
  const GreyFrame grey = unpack_square({0xA5, 0x5A, 0xC3}, GetParam());
  EXPECT_EQ(Bytes(grey.begin(), grey.begin() + 4), (Bytes{91, 171, 83, 243}));
}

INSTANTIATE_TEST_SUITE_P(Depths, PixelUnpackDepthOtherThanFour, ::testing::Values(6, 5, 8, 0),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::to_string(info.param) + "_bpp";
                         });

struct FullFrame {
  Mode mode;
  std::size_t raw_bytes;
};

void PrintTo(const FullFrame& c, std::ostream* os) { PrintTo(c.mode, os); }

class PixelUnpackFullFrame : public ::testing::TestWithParam<FullFrame> {};

// Neighbouring pixels get different samples, so a pixel that is lost, doubled or swapped shows. In
// the 80-pixel lines each row also starts 16 samples after the one above (80 mod 64), which tells
// adjacent rows apart.
TEST_P(PixelUnpackFullFrame, FillsEveryPixelInRowOrder) {
  const Mode& m = GetParam().mode;
  // Sample i is i mod 16 (4 bpp) or i mod 64 (6 bpp), packed as the
  // camera packs them.
  Bytes raw;
  const std::size_t count = static_cast<std::size_t>(m.width) * m.height;
  if (m.bpp == 4) {
    // Byte k carries samples 2k and 2k + 1, the earlier one in the high half: k = 1 gives 0x23.
    for (std::size_t k = 0; k < count / 2; ++k)
      raw.push_back(static_cast<std::uint8_t>((2 * k % 16) << 4 | (2 * k + 1) % 16));
  } else {
    for (std::size_t g = 0; g < count / 4; ++g) {
      // The earliest sample goes into bits 23-18. For g = 1 the samples 4, 5, 6 and 7 make
      // 0x105187, sent as 0x10, 0x51, 0x87.
      const std::uint32_t bits = (4 * g % 64) << 18 | ((4 * g + 1) % 64) << 12 |
                                 ((4 * g + 2) % 64) << 6 | (4 * g + 3) % 64;
      raw.insert(raw.end(),
                 {static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 8),
                  static_cast<std::uint8_t>(bits)});
    }
  }
  // Checks the packing above before the program's unpacking is judged by it.
  ASSERT_EQ(raw.size(), GetParam().raw_bytes);
  const GreyFrame grey = unpack_frame(raw, m.width, m.height, m.bpp);
  ASSERT_EQ(grey.size(), count + 1) << "one spare byte beyond the frame";
  for (std::size_t i = 0; i < count; ++i) {
    const int sample = static_cast<int>(i % (m.bpp == 4 ? 16 : 64));
    // Computed from the pixel's index, not from the raw bytes, so a packing error above cannot
    // cancel out here.
    const int level = m.bpp == 4 ? (sample == 0 ? 0 : 255 - 16 * sample) : 255 - 4 * sample;
    // Fatal, so that a wrong unpacking reports its first bad pixel instead of tens of thousands.
    ASSERT_EQ(grey[i], level) << "pixel " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, PixelUnpackFullFrame,
                         ::testing::Values(FullFrame{{320, 240, 6}, 57600},
                                           FullFrame{{320, 240, 4}, 38400},
                                           FullFrame{{80, 60, 6}, 3600}),
                         [](const auto& info) { return mode_name(info.param.mode); });

// Frames of 80 x 60 pixels and the spare byte.
constexpr std::size_t small_count = 80 * 60;

// The last pixel keeps 100, so the sum is 4799 x 101 + 100 = 484,799. Divided by 4800 that is just
// under 101, and rounding down must give 100.
GreyFrame just_below_101() {
  GreyFrame grey(small_count + 1, 100);
  for (std::size_t i = 0; i < small_count - 1; ++i) grey[i] = 101;  // sum 101 * count - 1
  return grey;
}

// 2400 x 255 / 4800 = 127.5, which tells rounding down (127) from rounding to nearest (128).
GreyFrame half_white() {
  GreyFrame grey(small_count + 1, 0);
  for (std::size_t i = 0; i < small_count / 2; ++i) grey[i] = 255;  // mean 127.5
  return grey;
}

GreyFrame white_spare_byte() {
  GreyFrame grey(small_count + 1, 0);
  grey[small_count] = 255;
  return grey;
}

struct AverageCase {
  const char* name;
  GreyFrame grey;
  Delta delta;
};

void PrintTo(const AverageCase& c, std::ostream* os) { *os << c.name; }

class PixelUnpackFrameAverageOf : public ::testing::TestWithParam<AverageCase> {};

TEST_P(PixelUnpackFrameAverageOf, IsTheMeanOverTheSettingsSizeRoundedDown) {
  // The settings outlive a test and this suite has no fixture to reset them, so each test starts
  // from the defaults before choosing its size.
  settings() = CaptureSettings{};
  settings().width = 80;
  settings().height = 60;
  EXPECT_EQ(frame_average(GetParam().grey), GetParam().delta);
}

// A frame shorter than the settings' size is averaged over the pixels it has: {77, 255} is one
// pixel and the spare byte, giving 77 / 1 rather than 77 / 4800. With no pixel at all the result
// is 0, without a division by zero.
INSTANTIATE_TEST_SUITE_P(
    Frames, PixelUnpackFrameAverageOf,
    ::testing::Values(AverageCase{"all_239", GreyFrame(small_count + 1, 239), 239},
                      AverageCase{"just_below_101", just_below_101(), 100},
                      AverageCase{"half_white", half_white(), 127},
                      AverageCase{"all_white", GreyFrame(small_count + 1, 255), 255},
                      AverageCase{"white_spare_byte", white_spare_byte(), 0},
                      // Nothing to average: no pixel, not even the spare byte.
                      AverageCase{"empty_frame", GreyFrame{}, 0},
                      AverageCase{"the_spare_byte_alone", GreyFrame(1, 255), 0},
                      AverageCase{"one_pixel", GreyFrame{77, 255}, 77}),
    [](const auto& info) { return std::string(info.param.name); });

// The same frame is averaged twice, so the settings alone account for the change. At 160 x 120 the
// first 19200 bytes, all 200, are the whole picture; at 320 x 240 they are a quarter of it, and
// 19200 x 200 / 76800 = 50.
TEST(PixelUnpackFrameAverage, UsesTheSettingsWidthAndHeight) {
  settings() = CaptureSettings{};
  GreyFrame grey(320 * 240 + 1, 0);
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
