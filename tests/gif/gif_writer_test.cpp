// The writer's file byte by byte: signature, screen, colour table, image
// descriptor, code stream and trailer for each colour count, resolution and
// rectangle, the pixel source asked once per pixel in order; giflib reads
// what it wrote. A refused call writes nothing, and a writer that is not
// open touches no file.

#include "gif/gif_writer.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "gif_test_support.h"

namespace stillo::test {
namespace {

// With 256 colours the fixed offsets used below follow: 6 bytes of signature and 7 of screen end
// at 13, the table takes 3 * 256 = 768 bytes up to 781, the image descriptor takes 10, the code
// size byte is at 791 and the first sub-block's length at 792. A test with another colour count
// has to work out its own offsets from the table size.
constexpr int grey_ramp = 256;

// Copies the half-open range from at to at + n. Nothing is range-checked here, so at + n must not
// exceed the size of bytes.
Bytes slice(const Bytes& bytes, std::size_t at, std::size_t n) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at),
               bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
}

// GIF stores 16-bit numbers low byte first: 40 01 reads as 0x40 + (1 << 8) = 320.
std::size_t word_at(const Bytes& bytes, std::size_t at) { return bytes[at] | (bytes[at + 1] << 8); }

// Pixel source for calls that must be refused before a pixel is asked for. ADD_FAILURE does not
// abort the test, so a value still has to be returned; 0 is an ordinary pixel.
int never_called(int, int) {
  ADD_FAILURE() << "the pixel source was called";
  return 0;
}

class BitCount : public ::testing::TestWithParam<std::pair<std::uint32_t, int>> {};

// The count is the number of bits needed to number that many values from 0, not the width of the
// value itself: 8 values fit in 3 bits, 9 need 4. The two ends are special: 1 still gives 1 bit
// and 0 gives 0.
TEST_P(BitCount, IsTheWidthOfTheValue) {
  EXPECT_EQ(bit_count(GetParam().first), GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(Values, BitCount,
                         ::testing::Values(std::pair{0u, 0}, std::pair{1u, 1}, std::pair{2u, 1},
                                           std::pair{3u, 2}, std::pair{4u, 2}, std::pair{5u, 3},
                                           std::pair{8u, 3}, std::pair{9u, 4}, std::pair{16u, 4},
                                           std::pair{17u, 5}, std::pair{128u, 7},
                                           std::pair{129u, 8}, std::pair{256u, 8},
                                           std::pair{257u, 9}, std::pair{0xFFFFFFFFu, 32}),
                         [](const auto& info) { return "of_" + std::to_string(info.param.first); });

TEST(GifWriter, CameraSizedFileLayout) {
  TempDir dir;
  Picture picture{320, 240, {}};
  for (int y = 0; y < 240; ++y) {
    // The mask keeps values in 0..255, and the shift by 3 per row makes neighbouring rows differ.
    for (int x = 0; x < 320; ++x) picture.pixels.push_back((x + 3 * y) & 0xFF);
  }
  const Bytes file = write_gif_file(dir.file("a.gif"), picture, grey_ramp);
  // After the six signature bytes come 320 and 240 as words, then the flags: 0x80 for a table, (8
  // - 1) << 4 = 0x70 for the resolution and 7 for 2^(7 + 1) = 256 entries, together F7. Background
  // and aspect are zero.
  EXPECT_EQ(slice(file, 0, 13), hex_bytes("47 49 46 38 37 61 40 01 F0 00 F7 00 00"));
  for (int i = 0; i < 256; ++i) {
    ASSERT_EQ(slice(file, 13 + 3 * i, 3), Bytes(3, static_cast<std::uint8_t>(i))) << i;
  }
  // 2C starts the descriptor, followed by left 0, top 0, 320, 240 and zero flags. Then come code
  // size 8 and FF, the length of a full first sub-block.
  EXPECT_EQ(slice(file, 781, 12), hex_bytes("2C 00 00 00 00 40 01 F0 00 00 08 FF"));
  EXPECT_EQ(slice(file, file.size() - 2, 2), hex_bytes("00 3B"));

  // The sub-blocks run exactly up to the terminator.
  std::size_t at = 792;
  while (file[at] != 0) at += 1 + file[at];
  // Each step skips a length byte and its data, so a full block moves 256 bytes on. A single wrong
  // length would make the walk miss the terminator just before the trailer.
  EXPECT_EQ(at, file.size() - 2);
}

// One image filled with a single value, and the bytes expected after the descriptor.
struct ImageData {
  const char* name;
  int width;
  int height;
  int value;
  Bytes data;  // from the code size byte to the trailer
};

// googletest finds PrintTo by argument-dependent lookup and prints the name in failure messages;
// without it the parameter would show as a dump of its raw bytes.
void PrintTo(const ImageData& c, std::ostream* os) { *os << c.name; }

class GifImageData : public ::testing::TestWithParam<ImageData> {};

TEST_P(GifImageData, FromTheCodeSizeToTheTrailer) {
  const ImageData& c = GetParam();
  TempDir dir;
  Picture picture{c.width, c.height,
                  std::vector<int>(static_cast<std::size_t>(c.width) * c.height, c.value)};
  const Bytes file = write_gif_file(dir.file("v.gif"), picture, grey_ramp);
  EXPECT_EQ(slice(file, 791, file.size() - 791), c.data);
  // Holds for the image without rows too: the source must not be called at all.
  EXPECT_EQ(source_calls().size(), picture.pixels.size());
}

// Codes are packed lowest bit first, 9 bits each at code size 8. Without pixels the stream is
// clear 256 and end 257, 18 bits in 3 bytes: 00 03 02. With pixel 200 it is 256, 200, 257, 27 bits
// in 4 bytes: 00 91 05 04. Each is framed by its length byte and the 00 terminator.
INSTANTIATE_TEST_SUITE_P(
    Vectors, GifImageData,
    ::testing::Values(ImageData{"height_0", 4, 0, 0, hex_bytes("08 03 00 03 02 00 3B")},
                      ImageData{"pixel_200", 1, 1, 200, hex_bytes("08 04 00 91 05 04 00 3B")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GifWriter, OneValueFrameFillsOneSubBlockAndPartOfTheNext) {
  TempDir dir;
  const Picture flat{320, 240, std::vector<int>(320 * 240, 0)};
  const Bytes file = write_gif_file(dir.file("flat.gif"), flat, grey_ramp);
  // In a run of one value the nth code covers n pixels. 391 codes cover 391 * 392 / 2 = 76636 of
  // the 76800, and one more takes the last 164. The clear and the first 255 codes have 9 bits, the
  // other 137 and the end code 10: 2304 + 1380 = 3684 bits, or 461 bytes, split into sub-blocks of
  // 255 and 206.
  ASSERT_EQ(file.size(), 792u + 1 + 255 + 1 + 206 + 2);
  EXPECT_EQ(slice(file, 791, 9), hex_bytes("08 FF 00 01 08 1C 48 B0 A0"));
  // The first sub-block's length is at 792 and its data fills 793 to 1047, so the second length
  // byte is at 792 + 256.
  EXPECT_EQ(file[792 + 256], 206);
}

// What a colour count turns into: the table is padded to a power of two, and the low three flag
// bits hold its bit count less one. 17 colours need 5 bits, so 32 entries and F4. The code size is
// that bit count but at least 2, the smallest GIF allows.
struct ColourCount {
  int colour_count;
  int table_entries;
  int flags;
  int code_size;
};

void PrintTo(const ColourCount& c, std::ostream* os) { *os << c.colour_count << " colours"; }

class GifColourCount : public ::testing::TestWithParam<ColourCount> {};

TEST_P(GifColourCount, GivesTableFlagsAndCodeSize) {
  const ColourCount& c = GetParam();
  TempDir dir;
  const std::string path = dir.file("c.gif");
  ASSERT_EQ(gif_begin(path.c_str(), 3, 2, c.colour_count, 8), GifStatus::Ok);
  // The table stands before the image in the file, so entries are set between gif_begin and
  // gif_write_image. For 256 colours 10 + i passes 255 from i = 246 on; the expected entry keeps
  // the low eight bits, so i = 255 gives 265 and is stored as 9.
  for (int i = 0; i < c.colour_count; ++i) gif_set_palette_entry(i, 10 + i, 20, 30);
  // Values 0 and 1 lie within even the smallest table: a single colour is padded to two entries,
  // so index 1 still decodes.
  const Picture picture{3, 2, {0, 1, 0, 1, 1, 0}};
  use_picture(picture);
  ASSERT_EQ(gif_write_image(0, 0, -1, -1, picture_source), GifStatus::Ok);
  ASSERT_EQ(gif_end(), GifStatus::Ok);
  const Bytes file = read_bytes(path);
  const std::size_t table = 3u * c.table_entries;
  EXPECT_EQ(file[10], c.flags);
  for (int i = 0; i < c.table_entries; ++i) {
    const Bytes entry =
        i < c.colour_count ? Bytes{static_cast<std::uint8_t>(10 + i), 20, 30} : Bytes(3, 0);
    // Entries from colour_count up to the padded size must be zero, not left over from an earlier
    // palette.
    EXPECT_EQ(slice(file, 13 + 3 * i, 3), entry) << "entry " << i;
  }
  // The separator follows the table directly, and the code size byte comes 10 descriptor bytes
  // later. With no table, table is 0 and the offsets are 13 and 23.
  EXPECT_EQ(file[13 + table], 0x2C);
  EXPECT_EQ(file[23 + table], c.code_size);
  const DecodedGif decoded = decode_with_giflib(path);
  ASSERT_TRUE(decoded.ok) << decoded.error;
  EXPECT_EQ(decoded.colour_count, c.table_entries);
  EXPECT_EQ(decoded.pixels, picture.pixels);
}

// Without a table the code size is 8, so any value 0..255 can be coded.
INSTANTIATE_TEST_SUITE_P(Counts, GifColourCount,
                         ::testing::Values(ColourCount{0, 0, 0x70, 8}, ColourCount{1, 2, 0xF0, 2},
                                           ColourCount{2, 2, 0xF0, 2}, ColourCount{3, 4, 0xF1, 2},
                                           ColourCount{5, 8, 0xF2, 3}, ColourCount{16, 16, 0xF3, 4},
                                           ColourCount{17, 32, 0xF4, 5},
                                           ColourCount{129, 256, 0xF7, 8},
                                           ColourCount{256, 256, 0xF7, 8}),
                         [](const auto& info) {
                           return std::to_string(info.param.colour_count) + "_colours";
                         });

// Components given at a bit depth below or equal to 8, and the three table bytes they become.
struct Resolution {
  const char* name;
  int resolution;
  int red, green, blue;
  const char* entry;
};

void PrintTo(const Resolution& c, std::ostream* os) { *os << c.name; }

class GifColourResolution : public ::testing::TestWithParam<Resolution> {};

TEST_P(GifColourResolution, ScalesTheComponents) {
  const Resolution& c = GetParam();
  TempDir dir;
  const std::string path = dir.file("r.gif");
  ASSERT_EQ(gif_begin(path.c_str(), 1, 1, 2, c.resolution), GifStatus::Ok);
  gif_set_palette_entry(1, c.red, c.green, c.blue);
  const Picture picture{1, 1, {1}};
  use_picture(picture);
  ASSERT_EQ(gif_write_image(0, 0, -1, -1, picture_source), GifStatus::Ok);
  ASSERT_EQ(gif_end(), GifStatus::Ok);
  const Bytes file = read_bytes(path);
  // Two colours leave the size bits at 0, so the flags show just the table bit and the resolution
  // less one: 0x80 for 1 bit, 0xD0 for 6.
  EXPECT_EQ(file[10], 0x80 | ((c.resolution - 1) << 4));
  // Entry 0 is not set by this test and must read as black; entry 1 follows it.
  EXPECT_EQ(slice(file, 13, 6), hex_bytes(std::string("00 00 00 ") + c.entry));
}

// A component is stretched so that the highest value of its depth becomes 255, dropping the
// fraction: at 6 bits 32 * 255 / 63 = 129.5 gives 0x81, at 2 bits 2 * 255 / 3 = 170 gives 0xAA.
// Out of range at 8 bits, the low eight bits count: 256 gives 00, -1 and 511 give FF.
INSTANTIATE_TEST_SUITE_P(Resolutions, GifColourResolution,
                         ::testing::Values(Resolution{"one_bit", 1, 0, 1, 1, "00 FF FF"},
                                           Resolution{"six_bits", 6, 63, 32, 1, "FF 81 04"},
                                           Resolution{"eight_bits", 8, 0, 128, 255, "00 80 FF"},
                                           Resolution{"eight_bits_out_of_range_clamped", 8, 256, -1,
                                                      511, "00 FF FF"},
                                           Resolution{"two_bits", 2, 3, 2, 1, "FF AA 55"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A rectangle as passed to gif_write_image, and as the descriptor must hold it.
struct Rectangle {
  const char* name;
  int left, top, width, height;                      // as given
  int want_left, want_top, want_width, want_height;  // as written
};

void PrintTo(const Rectangle& c, std::ostream* os) { *os << c.name; }

class GifRectangle : public ::testing::TestWithParam<Rectangle> {};

// On a screen of 20 x 10.
TEST_P(GifRectangle, IsNormalisedToTheScreen) {
  const Rectangle& c = GetParam();
  // Larger than the 20 x 10 screen because a rectangle may reach past it: the one at 15, 8 of 10 x
  // 5 reads up to column 24 and row 12. The fixed seed keeps the picture the same from run to run.
  const Picture whole = random_picture(40, 20, 256, 7);
  TempDir dir;
  const std::string path = dir.file("rect.gif");
  ASSERT_EQ(gif_begin(path.c_str(), 20, 10, 256, 8), GifStatus::Ok);
  use_picture(whole);
  ASSERT_EQ(gif_write_image(c.left, c.top, c.width, c.height, picture_source), GifStatus::Ok);
  ASSERT_EQ(gif_end(), GifStatus::Ok);
  const Bytes file = read_bytes(path);
  // The four words follow the separator at 781: left, top, width, height.
  EXPECT_EQ(word_at(file, 782), static_cast<std::size_t>(c.want_left));
  EXPECT_EQ(word_at(file, 784), static_cast<std::size_t>(c.want_top));
  EXPECT_EQ(word_at(file, 786), static_cast<std::size_t>(c.want_width));
  EXPECT_EQ(word_at(file, 788), static_cast<std::size_t>(c.want_height));

  // The source is asked once per pixel, row by row, in screen coordinates.
  std::vector<SourceCall> order;
  std::vector<int> expected;
  for (int y = c.want_top; y < c.want_top + c.want_height; ++y) {
    for (int x = c.want_left; x < c.want_left + c.want_width; ++x) {
      order.push_back({x, y});
      expected.push_back(whole.at(x, y));
    }
  }
  // Comparing the whole call list catches a pixel asked for twice or out of order, which the
  // decoded picture alone might not show.
  EXPECT_EQ(source_calls(), order);
  if (expected.empty()) return;  // giflib refuses images without pixels
  const DecodedGif decoded = decode_with_giflib(path);
  ASSERT_TRUE(decoded.ok) << decoded.error;
  EXPECT_EQ(decoded.image_left, c.want_left);
  EXPECT_EQ(decoded.image_top, c.want_top);
  EXPECT_EQ(decoded.pixels, expected);
}

// A negative width or height, whatever its value, means the whole extent and moves that corner to
// 0, even from 5. A negative corner with a given size becomes 0 and the size stays: -3 with width
// 4 gives 0 and 4, not 1. Nothing is clipped at the right or bottom edge, and an image without
// rows is accepted.
INSTANTIATE_TEST_SUITE_P(Rectangles, GifRectangle,
                         ::testing::Values(Rectangle{.name = "whole_screen",
                                                     .left = 0,
                                                     .top = 0,
                                                     .width = -1,
                                                     .height = -1,
                                                     .want_left = 0,
                                                     .want_top = 0,
                                                     .want_width = 20,
                                                     .want_height = 10},
                                           Rectangle{.name = "whole_width_from_the_left_edge",
                                                     .left = 5,
                                                     .top = 3,
                                                     .width = -1,
                                                     .height = 4,
                                                     .want_left = 0,
                                                     .want_top = 3,
                                                     .want_width = 20,
                                                     .want_height = 4},
                                           Rectangle{.name = "whole_height_from_the_top_edge",
                                                     .left = 5,
                                                     .top = 3,
                                                     .width = 4,
                                                     .height = -7,
                                                     .want_left = 5,
                                                     .want_top = 0,
                                                     .want_width = 4,
                                                     .want_height = 10},
                                           Rectangle{.name = "negative_corner_moved_to_the_origin",
                                                     .left = -3,
                                                     .top = -2,
                                                     .width = 4,
                                                     .height = 5,
                                                     .want_left = 0,
                                                     .want_top = 0,
                                                     .want_width = 4,
                                                     .want_height = 5},
                                           Rectangle{.name = "negative_left_and_whole_width",
                                                     .left = -3,
                                                     .top = 2,
                                                     .width = -1,
                                                     .height = 5,
                                                     .want_left = 0,
                                                     .want_top = 2,
                                                     .want_width = 20,
                                                     .want_height = 5},
                                           Rectangle{.name = "beyond_the_screen_kept",
                                                     .left = 15,
                                                     .top = 8,
                                                     .width = 10,
                                                     .height = 5,
                                                     .want_left = 15,
                                                     .want_top = 8,
                                                     .want_width = 10,
                                                     .want_height = 5},
                                           Rectangle{.name = "no_rows",
                                                     .left = 2,
                                                     .top = 1,
                                                     .width = 3,
                                                     .height = 0,
                                                     .want_left = 2,
                                                     .want_top = 1,
                                                     .want_width = 3,
                                                     .want_height = 0},
                                           Rectangle{.name = "nothing",
                                                     .left = 0,
                                                     .top = 0,
                                                     .width = 0,
                                                     .height = 0,
                                                     .want_left = 0,
                                                     .want_top = 0,
                                                     .want_width = 0,
                                                     .want_height = 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Decides by x, not by counting: it gives 7 and 8 for the first two columns and -1 at x = 2. Since
// the writer goes row by row from the left, the stream ends in the first row.
int stop_after_two_calls(int x, int) { return x < 2 ? 7 + x : -1; }

TEST(GifWriter, SourceEndingEarlyEndsTheData) {
  TempDir dir;
  const std::string path = dir.file("short.gif");
  ASSERT_EQ(gif_begin(path.c_str(), 4, 4, 256, 8), GifStatus::Ok);
  // Ending after 2 of 16 pixels still counts as success. The four codes take 36 bits, hence the
  // sub-block length of 5 in the bytes below.
  ASSERT_EQ(gif_write_image(0, 0, -1, -1, stop_after_two_calls), GifStatus::Ok);
  ASSERT_EQ(gif_end(), GifStatus::Ok);
  const Bytes file = read_bytes(path);
  // clear 256, 7, 8, end 257 in 9 bits, then terminator and trailer.
  EXPECT_EQ(slice(file, 791, file.size() - 791), hex_bytes("08 05 00 0F 20 08 08 00 3B"));
}

// A pixel value too large for the code size, or negative, and the index giflib must read back.
struct ValueAbove {
  const char* name;
  int colour_count;
  int value;
  int decoded;
};

void PrintTo(const ValueAbove& c, std::ostream* os) { *os << c.name; }

class GifValueAboveCodeSize : public ::testing::TestWithParam<ValueAbove> {};

TEST_P(GifValueAboveCodeSize, KeepsItsLowBits) {
  const ValueAbove& c = GetParam();
  TempDir dir;
  const std::string path = dir.file("m.gif");
  const Picture picture{2, 1, {c.value, 0}};
  ASSERT_EQ(gif_begin(path.c_str(), 2, 1, c.colour_count, 8), GifStatus::Ok);
  use_picture(picture);
  ASSERT_EQ(gif_write_image(0, 0, -1, -1, picture_source), GifStatus::Ok);
  ASSERT_EQ(gif_end(), GifStatus::Ok);
  const DecodedGif decoded = decode_with_giflib(path);
  ASSERT_TRUE(decoded.ok) << decoded.error;
  // The second pixel, 0, shows that the surplus high bits of the first do not spill into the code
  // after it.
  EXPECT_EQ(decoded.pixels, (std::vector<int>{c.decoded, 0}));
}

// The mask is 2^code size - 1: with 8 colours 9 & 7 = 1 and 255 & 7 = 7, with 8 bits 298 & 255 =
// 42 and -5 & 255 = 251. So a negative value such as -5 is still a pixel, unlike the -1 that ends
// the data. Without a table the code size is 8, and 300 becomes 44.
INSTANTIATE_TEST_SUITE_P(Values, GifValueAboveCodeSize,
                         ::testing::Values(ValueAbove{"9_of_8_colours", 8, 9, 1},
                                           ValueAbove{"255_of_8_colours", 8, 255, 7},
                                           ValueAbove{"298_of_256_colours", 256, 256 + 42, 42},
                                           ValueAbove{"minus_5_of_256_colours", 256, -5, 251},
                                           ValueAbove{"300_without_a_table", 0, 300, 44}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GifWriter, PaletteIndexOutsideThePaletteIsIgnored) {
  TempDir dir;
  const std::string path = dir.file("p.gif");
  ASSERT_EQ(gif_begin(path.c_str(), 1, 1, 4, 8), GifStatus::Ok);
  // With 4 colours the valid indices are 0 to 3, so 4 is the first one outside.
  for (const int index : {-1, 4, 5, 1000, -1000000}) gif_set_palette_entry(index, 255, 255, 255);
  gif_set_palette_entry(3, 1, 2, 3);
  const Picture picture{1, 1, {0}};
  use_picture(picture);
  ASSERT_EQ(gif_write_image(0, 0, -1, -1, picture_source), GifStatus::Ok);
  ASSERT_EQ(gif_end(), GifStatus::Ok);
  const Bytes file = read_bytes(path);
  // Twelve table bytes and the separator: the ignored calls neither changed an entry nor made the
  // table longer, while the valid index 3 was stored.
  EXPECT_EQ(slice(file, 13, 13), hex_bytes("00 00 00 00 00 00 00 00 00 01 02 03 2C"));
}

// Arguments gif_begin must refuse: a resolution outside 1 to 8 or a colour count outside 0 to 256.
struct RefusedBegin {
  const char* name;
  int colour_count;
  int resolution;
};

void PrintTo(const RefusedBegin& c, std::ostream* os) { *os << c.name; }

class GifRefusedBegin : public ::testing::TestWithParam<RefusedBegin> {};

TEST_P(GifRefusedBegin, CreatesNothing) {
  const RefusedBegin& c = GetParam();
  TempDir dir;
  const std::string path = dir.file("no.gif");
  EXPECT_EQ(gif_begin(path.c_str(), 4, 4, c.colour_count, c.resolution), GifStatus::CreateFailed);
  // The directory must be empty, so a refusal leaves no file behind, not even one of zero length.
  EXPECT_EQ(test::directory_entries(dir.path()), std::vector<std::string>{});
  // A refused gif_begin leaves the writer closed: later calls fail without asking for pixels or
  // creating the file after all.
  EXPECT_EQ(gif_write_image(0, 0, -1, -1, never_called), GifStatus::WriteFailed);
  EXPECT_EQ(gif_end(), GifStatus::WriteFailed);
  EXPECT_EQ(test::directory_entries(dir.path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Arguments, GifRefusedBegin,
                         ::testing::Values(RefusedBegin{"resolution_0", 256, 0},
                                           RefusedBegin{"resolution_9", 256, 9},
                                           RefusedBegin{"negative_resolution", 256, -1},
                                           RefusedBegin{"257_colours", 257, 8},
                                           RefusedBegin{"minus_1_colour", -1, 8},
                                           RefusedBegin{"minus_256_colours", -256, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GifWriter, WriterThatIsNotOpenTouchesNoFile) {
  TempDir dir;
  const std::string done = dir.file("done.gif");
  // Finishing a valid file first gives the later calls something they could damage if the writer
  // still held on to it.
  const Bytes finished = write_gif_file(done, Picture{1, 1, {5}}, 2);
  // After gif_end, and after a create failure, nothing reaches any file.
  const std::string missing = dir.file("missing/x.gif");
  // The parent directory does not exist, so the arguments are fine and creating the file is what
  // fails.
  EXPECT_EQ(gif_begin(missing.c_str(), 1, 1, 2, 8), GifStatus::CreateFailed);
  gif_set_palette_entry(0, 1, 1, 1);
  EXPECT_EQ(gif_write_image(0, 0, -1, -1, never_called), GifStatus::WriteFailed);
  EXPECT_EQ(gif_end(), GifStatus::WriteFailed);
  EXPECT_FALSE(file_exists(dir.file("missing")));
  EXPECT_EQ(read_bytes(done), finished);
}

// Refused images must leave the open file as it was, so that a valid image can still follow. One
// image is all a file takes.
TEST(GifWriter, RefusedImagesWriteNothing) {
  TempDir dir;
  const std::string path = dir.file("twice.gif");
  ASSERT_EQ(gif_begin(path.c_str(), 0, 3, 2, 8), GifStatus::Ok);
  // Width 0 with rows, given or taken from a screen of width 0.
  EXPECT_EQ(gif_write_image(0, 0, 0, 2, never_called), GifStatus::WriteFailed);
  // The negative sizes resolve to the screen's 0 x 3, so the check has to apply to the resolved
  // size and not just to the arguments.
  EXPECT_EQ(gif_write_image(0, 0, -1, -1, never_called), GifStatus::WriteFailed);
  const Picture picture{2, 2, {1, 0, 0, 1}};
  use_picture(picture);
  EXPECT_EQ(gif_write_image(0, 0, 2, 2, picture_source), GifStatus::Ok);
  // A second image on the same file.
  EXPECT_EQ(gif_write_image(0, 0, 2, 2, never_called), GifStatus::WriteFailed);
  ASSERT_EQ(gif_end(), GifStatus::Ok);

  // The reference file has the same screen and gets just the accepted image. Equal bytes prove
  // that none of the three refused calls left anything in the first file.
  const std::string single = dir.file("single.gif");
  ASSERT_EQ(gif_begin(single.c_str(), 0, 3, 2, 8), GifStatus::Ok);
  use_picture(picture);
  ASSERT_EQ(gif_write_image(0, 0, 2, 2, picture_source), GifStatus::Ok);
  ASSERT_EQ(gif_end(), GifStatus::Ok);
  EXPECT_EQ(read_bytes(path), read_bytes(single));
}

// The writer holds one file at a time: a second gif_begin without gif_end drops the open file and
// starts on the new one.
TEST(GifWriter, BeginWhileOpenAbandonsTheFirstFile) {
  TempDir dir;
  const std::string first = dir.file("first.gif");
  const std::string second = dir.file("second.gif");
  ASSERT_EQ(gif_begin(first.c_str(), 1, 1, 2, 8), GifStatus::Ok);
  // write_gif_file makes its own gif_begin, which is the call that finds the first file still
  // open.
  const Bytes written = write_gif_file(second, Picture{1, 1, {1}}, 2);
  // Both files have a 1 x 1 screen and 2 colours, so their first 13 bytes agree. The first ends
  // there: no colour table yet, and no trailer is added when it is dropped.
  EXPECT_EQ(read_bytes(first), slice(written, 0, 13));  // header and screen only
  EXPECT_EQ(decode_with_giflib(second).pixels, std::vector<int>{1});
}

}  // namespace
}  // namespace stillo::test
