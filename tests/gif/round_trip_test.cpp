// What giflib, the independent reader, makes of the writer's files: the
// same screen, image and pixels for random pictures of many sizes at every
// code size, for noise that fills the string table many times over, for
// long runs and gradients, and for a file without a colour table.

#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <utility>

#include "gif_test_support.h"

namespace stillo::test {
namespace {

void expect_round_trip(const Picture& picture, int colour_count, const std::string& what) {
  TempDir dir;
  const std::string path = dir.file("rt.gif");
  write_gif_file(path, picture, colour_count);
  const DecodedGif decoded = decode_with_giflib(path);
  ASSERT_TRUE(decoded.ok) << what << ": " << decoded.error;
  EXPECT_EQ(decoded.screen_width, picture.width) << what;
  EXPECT_EQ(decoded.screen_height, picture.height) << what;
  EXPECT_EQ(decoded.image_width, picture.width) << what;
  EXPECT_EQ(decoded.image_height, picture.height) << what;
  EXPECT_EQ(decoded.pixels, picture.pixels) << what;
}

std::string colours_name(const ::testing::TestParamInfo<int>& info) {
  return std::to_string(info.param) + "_colours";
}

// Every size of colour table, 2 to 256 entries: every code size.
class RoundTripOfRandomPictures : public ::testing::TestWithParam<int> {};

TEST_P(RoundTripOfRandomPictures, OfManySizes) {
  const std::pair<int, int> sizes[] = {{1, 1},   {1, 9},   {13, 1},   {7, 5},
                                       {64, 64}, {255, 3}, {100, 130}};
  const int colours = GetParam();
  // One seed for each picture of the whole table, 1 the first.
  unsigned seed =
      1 + 7 * static_cast<unsigned>(std::countr_zero(static_cast<unsigned>(colours)) - 1);
  for (const auto& [width, height] : sizes) {
    expect_round_trip(random_picture(width, height, colours, seed++), colours,
                      std::to_string(width) + "x" + std::to_string(height));
  }
}

INSTANTIATE_TEST_SUITE_P(EveryCodeSize, RoundTripOfRandomPictures,
                         ::testing::Values(2, 4, 8, 16, 32, 64, 128, 256), colours_name);

// Each 256-colour pixel of noise costs about one code, so 600 x 400 pixels
// fill the 3838 free entries dozens of times; small palettes likewise.
class RoundTripOfNoise : public ::testing::TestWithParam<int> {};

TEST_P(RoundTripOfNoise, OverflowsTheTableManyTimes) {
  expect_round_trip(random_picture(600, 400, GetParam(), 99), GetParam(), "noise");
}

INSTANTIATE_TEST_SUITE_P(Palettes, RoundTripOfNoise, ::testing::Values(4, 16, 256), colours_name);

TEST(RoundTrip, Gradient) {
  Picture gradient{512, 300, {}};
  for (int y = 0; y < 300; ++y) {
    for (int x = 0; x < 512; ++x) gradient.pixels.push_back((x / 2 + y) & 0xFF);
  }
  expect_round_trip(gradient, 256, "gradient");
}

TEST(RoundTrip, Runs) {
  Picture runs{700, 200, {}};
  for (int i = 0; i < 700 * 200; ++i)
    runs.pixels.push_back((i / 977) % 3 == 0 ? 0 : (i / 5000) & 0xFF);
  expect_round_trip(runs, 256, "runs");
}

TEST(RoundTrip, FileWithoutColourTable) {
  expect_round_trip(random_picture(80, 60, 256, 5), 0, "no colour table");
}

}  // namespace
}  // namespace stillo::test
