/*
 * Writes pictures to temporary GIF files, decodes them with giflib and requires the same
 * dimensions and pixels back. An independent decoder shows that the files are valid GIF, not
 * merely consistent with this encoder. The pictures range from single pixels to noise and long
 * runs.
 */
#include <gtest/gtest.h>

#include "gif_test_support.h"

namespace stillo::test {
namespace {

// A failed decode returns from here at once, since its sizes and pixels would mean nothing. The
// pixel vectors are compared inside EXPECT_TRUE so that a mismatch does not print them both.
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
  EXPECT_TRUE(decoded.pixels == picture.pixels) << what << ": decoded pixels differ";
}

TEST(RoundTrip, RandomPicturesOfManySizesAndEveryCodeSize) {
  const std::pair<int, int> sizes[] = {{1, 1},   {1, 9},   {13, 1},   {7, 5},
                                       {64, 64}, {255, 3}, {100, 130}};
  // Counts up with each picture, so the 56 combinations use seeds 1 to 56 and a failure can be
  // repeated.
  unsigned seed = 1;
  for (const int colours : {2, 4, 8, 16, 32, 64, 128, 256}) {
    for (const auto& [width, height] : sizes) {
      expect_round_trip(
          random_picture(width, height, colours, seed++), colours,
          std::to_string(width) + "x" + std::to_string(height) + " of " + std::to_string(colours));
    }
  }
}

TEST(RoundTrip, NoiseOverflowsTheTableManyTimes) {
  // Each 256-colour pixel of noise costs about one code, so 600 x 400 pixels
  // fill the 3838 free entries dozens of times; small palettes likewise.
  for (const int colours : {4, 16, 256}) {
    expect_round_trip(random_picture(600, 400, colours, 99), colours,
                      "noise of " + std::to_string(colours));
  }
}

TEST(RoundTrip, RunsGradientsAndAFileWithoutColourTable) {
  Picture gradient{512, 300, {}};
  Picture runs{700, 200, {}};
  for (int y = 0; y < 300; ++y) {
    for (int x = 0; x < 512; ++x) gradient.pixels.push_back((x / 2 + y) & 0xFF);
  }
  // Runs of 977 pixels are longer than a row of 700, so they cross row ends. For example, pixels
  // 5000 to 5861 are 1 and pixels 5862 to 6838 are 0.
  for (int i = 0; i < 700 * 200; ++i)
    runs.pixels.push_back((i / 977) % 3 == 0 ? 0 : (i / 5000) & 0xFF);
  expect_round_trip(gradient, 256, "gradient");
  expect_round_trip(runs, 256, "runs");
  expect_round_trip(random_picture(80, 60, 256, 5), 0, "no colour table");
}

}  // namespace
}  // namespace stillo::test
