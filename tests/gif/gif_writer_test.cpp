/*
 * Checks the GIF writer down to single bytes, and in many cases reads the file back with giflib as
 * an independent judge. A normal run goes gif_begin, palette entries, gif_write_image, gif_end,
 * with use_picture called before the image is written because the pixel source reads shared state.
 * With a 256-entry table the offsets are fixed: 13 bytes of header and screen, 768 of palette, the
 * image descriptor at 781, the code size at 791 and the first sub-block at 792. The later tests
 * break that order or pass refused arguments and check that no stray bytes appear.
 */
#include "gif/gif_writer.h"

#include <gtest/gtest.h>

#include "gif_test_support.h"

namespace stillo::test {
namespace {

constexpr int grey_ramp = 256;

Bytes slice(const Bytes& bytes, std::size_t at, std::size_t n) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at),
               bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
}

// GIF stores words low byte first: 40 01 is 0x40 + 256 = 320.
std::size_t word_at(const Bytes& bytes, std::size_t at) { return bytes[at] | (bytes[at + 1] << 8); }

// Passed where the writer must refuse before asking for a single pixel.
int never_called(int, int) {
  ADD_FAILURE() << "the pixel source was called";
  return 0;
}

// The result is the number of bits needed to tell n values apart, not to hold n itself: 4 values
// need 2 bits and 5 need 3. One value still takes 1 bit, and the last case checks that the count
// reaches 32 without overflowing.
TEST(BitCount, Values) {
  const std::pair<std::uint32_t, int> cases[] = {
      {0, 0},  {1, 1},  {2, 1},   {3, 2},   {4, 2},   {5, 3},   {8, 3},           {9, 4},
      {16, 4}, {17, 5}, {128, 7}, {129, 8}, {256, 8}, {257, 9}, {0xFFFFFFFFu, 32}};
  for (const auto& [n, bits] : cases) EXPECT_EQ(bit_count(n), bits) << n;
}

TEST(GifWriter, CameraSizedFileLayout) {
  TempDir dir;
  Picture picture{320, 240, {}};
  for (int y = 0; y < 240; ++y) {
    for (int x = 0; x < 320; ++x) picture.pixels.push_back((x + 3 * y) & 0xFF);
  }
  const Bytes file = write_gif_file(dir.file("a.gif"), picture, grey_ramp);
  // After the signature come 320 and 240 as words. F7 is 0x80 for a global table, 0x70 for
  // resolution 8 stored as 7, and 7 for 2^(7+1) = 256 entries.
  EXPECT_EQ(slice(file, 0, 13), hex_bytes("47 49 46 38 37 61 40 01 F0 00 F7 00 00"));
  for (int i = 0; i < 256; ++i) {
    ASSERT_EQ(slice(file, 13 + 3 * i, 3), Bytes(3, static_cast<std::uint8_t>(i))) << i;
  }
  // The separator 2C, left and top 0, width 320, height 240, no image flags, code size 8, and FF
  // as the length of a full first sub-block.
  EXPECT_EQ(slice(file, 781, 12), hex_bytes("2C 00 00 00 00 40 01 F0 00 00 08 FF"));
  EXPECT_EQ(slice(file, file.size() - 2, 2), hex_bytes("00 3B"));

  // The sub-blocks run exactly up to the terminator.
  std::size_t at = 792;
  while (file[at] != 0) at += 1 + file[at];
  // The walk stops at the first zero length, an FF block moving it on by 256. Stopping exactly two
  // bytes before the end rules out both an early empty block and bytes left after the terminator.
  EXPECT_EQ(at, file.size() - 2);
}

TEST(GifWriter, ImageDataVectors) {
  struct Case {
    const char* name;
    int width;
    int height;
    int value;
    Bytes data;  // from the code size byte to the trailer
  };
  {
    // An image without rows still holds the clear code 256 and the end code 257, 18 bits in 3
    // bytes. One pixel adds a third 9-bit code, making 27 bits in 4 bytes.
    const Case cases[] = {
        {"height 0", 4, 0, 0, hex_bytes("08 03 00 03 02 00 3B")},
        {"pixel 200", 1, 1, 200, hex_bytes("08 04 00 91 05 04 00 3B")},
    };
    for (const auto& c : cases) {
      TempDir dir;
      Picture picture{c.width, c.height,
                      std::vector<int>(static_cast<std::size_t>(c.width) * c.height, c.value)};
      const Bytes file = write_gif_file(dir.file("v.gif"), picture, grey_ramp);
      EXPECT_EQ(slice(file, 791, file.size() - 791), c.data) << c.name;
      EXPECT_EQ(source_calls().size(), picture.pixels.size()) << c.name;
    }
  }
  TempDir dir;
  const Picture flat{320, 240, std::vector<int>(320 * 240, 0)};
  const Bytes file = write_gif_file(dir.file("flat.gif"), flat, grey_ramp);
  // The prefix up to the first sub-block, a full block of 255 bytes, a second of 206, each with
  // its length byte, then terminator and trailer.
  ASSERT_EQ(file.size(), 792u + 1 + 255 + 1 + 206 + 2);
  // The codes are 256, 0, 258, 259, 260, 261 in 9 bits each. Every new code stands for a run of
  // zeros one pixel longer than the one before, which is why 76800 pixels fit in 461 bytes.
  EXPECT_EQ(slice(file, 791, 9), hex_bytes("08 FF 00 01 08 1C 48 B0 A0"));
  EXPECT_EQ(file[792 + 256], 206);
}

TEST(GifWriter, ColourCountGivesTableFlagsAndCodeSize) {
  struct Case {
    int colour_count;
    int table_entries;
    int flags;
    int code_size;
  };
  // Without a table the code size is 8, so any value 0..255 can be coded.
  const Case cases[] = {{0, 0, 0x70, 8},   {1, 2, 0xF0, 2},     {2, 2, 0xF0, 2},
                        {3, 4, 0xF1, 2},   {5, 8, 0xF2, 3},     {16, 16, 0xF3, 4},
                        {17, 32, 0xF4, 5}, {129, 256, 0xF7, 8}, {256, 256, 0xF7, 8}};
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir.file("c.gif");
    ASSERT_EQ(gif_begin(path.c_str(), 3, 2, c.colour_count, 8), GifStatus::Ok);
    for (int i = 0; i < c.colour_count; ++i) gif_set_palette_entry(i, 10 + i, 20, 30);
    // Only values 0 and 1 appear, so the same picture decodes unchanged at every code size in the
    // list.
    const Picture picture{3, 2, {0, 1, 0, 1, 1, 0}};
    use_picture(picture);
    ASSERT_EQ(gif_write_image(0, 0, -1, -1, picture_source), GifStatus::Ok);
    ASSERT_EQ(gif_end(), GifStatus::Ok);
    const Bytes file = read_bytes(path);
    // Everything after the palette shifts by its length. With 3 colours it is 12 bytes, so the
    // separator is at 25 and the code size at 35.
    const std::size_t table = 3u * c.table_entries;
    EXPECT_EQ(file[10], c.flags) << c.colour_count;
    for (int i = 0; i < c.table_entries; ++i) {
      const Bytes entry =
          i < c.colour_count ? Bytes{static_cast<std::uint8_t>(10 + i), 20, 30} : Bytes(3, 0);
      EXPECT_EQ(slice(file, 13 + 3 * i, 3), entry) << c.colour_count << " entry " << i;
    }
    EXPECT_EQ(file[13 + table], 0x2C) << c.colour_count;
    EXPECT_EQ(file[23 + table], c.code_size) << c.colour_count;
    const DecodedGif decoded = decode_with_giflib(path);
    ASSERT_TRUE(decoded.ok) << decoded.error;
    EXPECT_EQ(decoded.colour_count, c.table_entries);
    EXPECT_EQ(decoded.pixels, picture.pixels);
  }
}

TEST(GifWriter, ColourResolutionScalesTheComponents) {
  struct Case {
    int resolution;
    int red, green, blue;
    const char* entry;
  };
  // Each component keeps its low resolution bits and is scaled so that the largest becomes 255,
  // dropping the fraction. At 6 bits, 32 gives 32 * 255 / 63 = 129, or 81 in hex. At 8 bits, 256
  // wraps to 0 while -1 and 511 become 255.
  const Case cases[] = {{1, 0, 1, 1, "00 FF FF"},
                        {6, 63, 32, 1, "FF 81 04"},
                        {8, 0, 128, 255, "00 80 FF"},
                        {8, 256, -1, 511, "00 FF FF"},
                        {2, 3, 2, 1, "FF AA 55"}};
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir.file("r.gif");
    ASSERT_EQ(gif_begin(path.c_str(), 1, 1, 2, c.resolution), GifStatus::Ok);
    gif_set_palette_entry(1, c.red, c.green, c.blue);
    const Picture picture{1, 1, {1}};
    use_picture(picture);
    ASSERT_EQ(gif_write_image(0, 0, -1, -1, picture_source), GifStatus::Ok);
    ASSERT_EQ(gif_end(), GifStatus::Ok);
    const Bytes file = read_bytes(path);
    // The resolution is stored less one in bits 4 to 6: 6 gives 0x80 + 0x50 = 0xD0.
    EXPECT_EQ(file[10], 0x80 | ((c.resolution - 1) << 4)) << c.resolution;
    EXPECT_EQ(slice(file, 13, 6), hex_bytes(std::string("00 00 00 ") + c.entry)) << c.resolution;
  }
}

TEST(GifWriter, RectangleNormalisation) {
  struct Case {
    int left, top, width, height;
    int want_left, want_top, want_width, want_height;
  };
  // Each axis is settled separately. A negative size takes the whole screen axis and resets its
  // origin to 0, so 5, 3, -1, 4 becomes 0, 3, 20, 4. A negative origin alone becomes 0 and leaves
  // the size unchanged. A rectangle reaching past the screen is not cut: 15 + 10 ends at column 25
  // of 20.
  const Case cases[] = {
      {0, 0, -1, -1, 0, 0, 20, 10}, {5, 3, -1, 4, 0, 3, 20, 4},  {5, 3, 4, -7, 5, 0, 4, 10},
      {-3, -2, 4, 5, 0, 0, 4, 5},   {-3, 2, -1, 5, 0, 2, 20, 5}, {15, 8, 10, 5, 15, 8, 10, 5},
      {2, 1, 3, 0, 2, 1, 3, 0},     {0, 0, 0, 0, 0, 0, 0, 0},
  };
  // Twice the screen in both directions, so the rectangle that overhangs the screen still finds
  // pixels to read.
  Picture whole = random_picture(40, 20, 256, 7);
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir.file("rect.gif");
    ASSERT_EQ(gif_begin(path.c_str(), 20, 10, 256, 8), GifStatus::Ok);
    use_picture(whole);
    ASSERT_EQ(gif_write_image(c.left, c.top, c.width, c.height, picture_source), GifStatus::Ok);
    ASSERT_EQ(gif_end(), GifStatus::Ok);
    const Bytes file = read_bytes(path);
    // The left word follows the separator: 13 + 768 + 1 = 782.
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
    EXPECT_EQ(source_calls(), order);
    if (expected.empty()) continue;  // giflib refuses images without pixels
    const DecodedGif decoded = decode_with_giflib(path);
    ASSERT_TRUE(decoded.ok) << decoded.error;
    EXPECT_EQ(decoded.image_left, c.want_left);
    EXPECT_EQ(decoded.image_top, c.want_top);
    EXPECT_EQ(decoded.pixels, expected);
  }
}

int stop_after_two_calls(int x, int) { return x < 2 ? 7 + x : -1; }

TEST(GifWriter, SourceEndingEarlyEndsTheData) {
  TempDir dir;
  const std::string path = dir.file("short.gif");
  ASSERT_EQ(gif_begin(path.c_str(), 4, 4, 256, 8), GifStatus::Ok);
  // A -1 from the source ends the data, not the call: the status is still Ok although only 2 of
  // the 16 pixels were given.
  ASSERT_EQ(gif_write_image(0, 0, -1, -1, stop_after_two_calls), GifStatus::Ok);
  ASSERT_EQ(gif_end(), GifStatus::Ok);
  const Bytes file = read_bytes(path);
  // clear 256, 7, 8, end 257 in 9 bits, then terminator and trailer.
  EXPECT_EQ(slice(file, 791, file.size() - 791), hex_bytes("08 05 00 0F 20 08 08 00 3B"));
}

TEST(GifWriter, ValuesAbovePaletteCodeSizeKeepTheirLowBits) {
  struct Case {
    int colour_count;
    int value;
    int decoded;
  };
  // The code size decides how many bits survive. With 8 colours 3 bits remain, so 9 becomes 1 and
  // 255 becomes 7; with 256 colours or no table 8 bits remain, so 300 becomes 44. A negative value
  // other than -1 is a pixel as well: -5 becomes 251.
  const Case cases[] = {{8, 9, 1}, {8, 255, 7}, {256, 256 + 42, 42}, {256, -5, 251}, {0, 300, 44}};
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir.file("m.gif");
    // The trailing 0 shows that the odd value neither ends the data nor disturbs the pixel after
    // it.
    const Picture picture{2, 1, {c.value, 0}};
    ASSERT_EQ(gif_begin(path.c_str(), 2, 1, c.colour_count, 8), GifStatus::Ok);
    use_picture(picture);
    ASSERT_EQ(gif_write_image(0, 0, -1, -1, picture_source), GifStatus::Ok);
    ASSERT_EQ(gif_end(), GifStatus::Ok);
    const DecodedGif decoded = decode_with_giflib(path);
    ASSERT_TRUE(decoded.ok) << decoded.error;
    EXPECT_EQ(decoded.pixels, (std::vector<int>{c.decoded, 0})) << c.value;
  }
}

TEST(GifWriter, PaletteIndexOutsideThePaletteIsIgnored) {
  TempDir dir;
  const std::string path = dir.file("p.gif");
  ASSERT_EQ(gif_begin(path.c_str(), 1, 1, 4, 8), GifStatus::Ok);
  // 4 is the first index past the end. The large negative one would land far outside the buffer if
  // it were multiplied by 3 and used.
  for (const int index : {-1, 4, 5, 1000, -1000000}) gif_set_palette_entry(index, 255, 255, 255);
  gif_set_palette_entry(3, 1, 2, 3);
  const Picture picture{1, 1, {0}};
  use_picture(picture);
  ASSERT_EQ(gif_write_image(0, 0, -1, -1, picture_source), GifStatus::Ok);
  ASSERT_EQ(gif_end(), GifStatus::Ok);
  const Bytes file = read_bytes(path);
  // The separator 2C right after 12 palette bytes shows that the table did not grow, and the zeros
  // that no entry was overwritten.
  EXPECT_EQ(slice(file, 13, 13), hex_bytes("00 00 00 00 00 00 00 00 00 01 02 03 2C"));
}

TEST(GifWriter, RefusedBeginCreatesNothing) {
  struct Case {
    int colour_count;
    int resolution;
  };
  // Just outside both ranges: the resolution must be 1 to 8 and the colour count 0 to 256. All are
  // refused before the file is created, yet they share the status of a file that cannot be
  // created.
  const Case cases[] = {{256, 0}, {256, 9}, {256, -1}, {257, 8}, {-1, 8}, {-256, 8}};
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir.file("no.gif");
    EXPECT_EQ(gif_begin(path.c_str(), 4, 4, c.colour_count, c.resolution), GifStatus::CreateFailed);
    EXPECT_FALSE(file_exists(path));
    EXPECT_EQ(gif_write_image(0, 0, -1, -1, never_called), GifStatus::WriteFailed);
    EXPECT_EQ(gif_end(), GifStatus::WriteFailed);
    EXPECT_FALSE(file_exists(path));
  }
}

TEST(GifWriter, WriterThatIsNotOpenTouchesNoFile) {
  TempDir dir;
  const std::string done = dir.file("done.gif");
  const Bytes finished = write_gif_file(done, Picture{1, 1, {5}}, 2);
  // After gif_end, and after a create failure, nothing reaches any file.
  const std::string missing = dir.file("missing/x.gif");
  EXPECT_EQ(gif_begin(missing.c_str(), 1, 1, 2, 8), GifStatus::CreateFailed);
  // This call returns nothing, so the comparison of the finished file at the end is what shows it
  // had no effect.
  gif_set_palette_entry(0, 1, 1, 1);
  EXPECT_EQ(gif_write_image(0, 0, -1, -1, never_called), GifStatus::WriteFailed);
  EXPECT_EQ(gif_end(), GifStatus::WriteFailed);
  EXPECT_FALSE(file_exists(dir.file("missing")));
  EXPECT_EQ(read_bytes(done), finished);
}

TEST(GifWriter, RefusedImagesWriteNothing) {
  TempDir dir;
  const std::string path = dir.file("twice.gif");
  // The screen is 0 wide so that a width of -1 resolves to 0 as well, reaching the same refusal by
  // another path.
  ASSERT_EQ(gif_begin(path.c_str(), 0, 3, 2, 8), GifStatus::Ok);
  // Width 0 with rows, given or taken from a screen of width 0.
  EXPECT_EQ(gif_write_image(0, 0, 0, 2, never_called), GifStatus::WriteFailed);
  EXPECT_EQ(gif_write_image(0, 0, -1, -1, never_called), GifStatus::WriteFailed);
  const Picture picture{2, 2, {1, 0, 0, 1}};
  use_picture(picture);
  // Refused images do not use up the one image a file may hold, so this valid one is still
  // accepted.
  EXPECT_EQ(gif_write_image(0, 0, 2, 2, picture_source), GifStatus::Ok);
  // A second image on the same file.
  EXPECT_EQ(gif_write_image(0, 0, 2, 2, never_called), GifStatus::WriteFailed);
  ASSERT_EQ(gif_end(), GifStatus::Ok);

  const std::string single = dir.file("single.gif");
  ASSERT_EQ(gif_begin(single.c_str(), 0, 3, 2, 8), GifStatus::Ok);
  use_picture(picture);
  ASSERT_EQ(gif_write_image(0, 0, 2, 2, picture_source), GifStatus::Ok);
  ASSERT_EQ(gif_end(), GifStatus::Ok);
  // The second file gets the same begin and only the accepted image. Equal bytes prove that the
  // three refused calls left nothing behind.
  EXPECT_EQ(read_bytes(path), read_bytes(single));
}

TEST(GifWriter, BeginWhileOpenAbandonsTheFirstFile) {
  TempDir dir;
  const std::string first = dir.file("first.gif");
  const std::string second = dir.file("second.gif");
  ASSERT_EQ(gif_begin(first.c_str(), 1, 1, 2, 8), GifStatus::Ok);
  // write_gif_file calls gif_begin while the first file is still open, and its whole run must
  // succeed regardless.
  const Bytes written = write_gif_file(second, Picture{1, 1, {1}}, 2);
  // Both files have the same screen and colour count, so their first 13 bytes agree. The abandoned
  // file has no palette because the table is held back until an image is written.
  EXPECT_EQ(read_bytes(first), slice(written, 0, 13));  // header and screen only
  EXPECT_EQ(decode_with_giflib(second).pixels, std::vector<int>{1});
}

}  // namespace
}  // namespace stillo::test
