// How the virtual camera behaves as a camera: what its frames look like and
// what they depend on. The frames are taken by real capture passes.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <numeric>
#include <unordered_map>
#include <vector>

#include "camera/camera_protocol.h"
#include "camera_fixture.h"

namespace stillo::test {
namespace {

using VirtualCameraTest = CameraLinkTest;

struct Picture {
  int width, height, bpp;
};
// One size at both depths, kept small because the brightness test makes 256 passes for each.
const Picture small_pictures[] = {{80, 60, 6}, {80, 60, 4}};

// Population standard deviation of the first count pixels. The 0.0 makes the sum a double. count
// must not be 0 nor exceed the frame.
double deviation(const GreyFrame& grey, std::size_t count) {
  const double mean = std::accumulate(grey.begin(), grey.begin() + count, 0.0) / count;
  double sum = 0;
  for (std::size_t i = 0; i < count; ++i) sum += (grey[i] - mean) * (grey[i] - mean);
  return std::sqrt(sum / count);
}

TEST_F(VirtualCameraTest, AverageRisesSteadilyWithTheBrightnessByte) {
  for (const Picture& p : small_pictures) {
    plug_in(0x378);
    choose_mode(p.width, p.height, p.bpp);
    virtual_camera::set_recording(false);
    std::vector<Delta> deltas;
    for (int brightness = 0; brightness < 256; ++brightness) {
      settings().brightness = brightness;
      deltas.push_back(run_pass().delta);
    }
    // Neighbouring brightness bytes may give the same average, but it must not drop.
    for (int b = 1; b < 256; ++b)
      EXPECT_GE(deltas[b], deltas[b - 1]) << "brightness " << b << " at " << p.bpp;
    // Over eight steps the average has to rise strictly: byte 8 above byte 0, byte 9 above byte 1,
    // and so on.
    for (int b = 8; b < 256; ++b)
      EXPECT_GT(deltas[b], deltas[b - 8]) << "flat below brightness " << b;
    // A slow ramp would pass both loops above, so the two ends are held to nearly the full range.
    EXPECT_LE(deltas[0], 30u) << p.bpp;
    EXPECT_GE(deltas[255], 215u) << p.bpp;
  }
}

TEST_F(VirtualCameraTest, CameraSeesOnlyTheLowByteOfTheBrightness) {
  choose_mode(80, 60, 6);
  // For 44 the aliases are 300 and -212, and both have the low byte 44.
  for (int brightness : {0, 44, 254}) {
    settings().brightness = brightness;
    const RawFrame expected = run_pass().raw;
    for (int alias : {brightness + 256, brightness - 256}) {
      settings().brightness = alias;
      EXPECT_EQ(run_pass().raw, expected) << alias;
    }
  }
}

TEST_F(VirtualCameraTest, FrameDependsOnlyOnWhatWasSentSinceTheReset) {
  choose_mode(160, 120, 6);
  virtual_camera::set_recording(false);
  const RawFrame fresh = run_pass().raw;

  plug_in(0x378);
  virtual_camera::set_recording(false);
  choose_mode(80, 60, 4);
  settings().brightness = 17;
  settings().contrast = 250;
  settings().white_balance = 3;
  run_pass();
  camera_command(7);  // a frame abandoned after a few bytes
  camera_command(2);
  camera_read_frame(10);

  choose_mode(160, 120, 6);
  // These must equal the settings the first pass ran with, or the comparison with fresh means
  // nothing.
  settings().brightness = 200;
  settings().contrast = 54;
  settings().white_balance = 210;
  EXPECT_EQ(run_pass().raw, fresh) << "after other passes and an abandoned frame";
  EXPECT_EQ(run_pass().raw, fresh) << "one pass after another";
}

TEST_F(VirtualCameraTest, ContrastStretchesThePictureAndWhiteBalanceLightensIt) {
  choose_mode(320, 240, 6);
  virtual_camera::set_recording(false);
  const std::size_t count = 320 * 240;
  std::vector<double> spreads;
  for (int contrast : {10, 30, 54, 90}) {
    settings().contrast = contrast;
    spreads.push_back(deviation(run_pass().grey, count));
  }
  // Each step in contrast must widen the spread by more than 5 grey levels, so that rounding alone
  // cannot pass for a stretch.
  for (std::size_t i = 1; i < spreads.size(); ++i) EXPECT_GT(spreads[i], spreads[i - 1] + 5) << i;

  // Held still from here on, so that white balance is the one thing that changes.
  settings().contrast = 54;
  std::vector<Delta> deltas;
  for (int white_balance : {60, 150, 210, 255}) {
    settings().white_balance = white_balance;
    deltas.push_back(run_pass().delta);
  }
  for (std::size_t i = 1; i < deltas.size(); ++i) EXPECT_GT(deltas[i], deltas[i - 1]) << i;
}

// How often an LZW coder with 8-bit codes would start its string table
// afresh while coding these pixels.
int lzw_table_resets(const GreyFrame& grey, std::size_t count) {
  std::unordered_map<std::uint32_t, int> strings;
  // Codes 0 to 255 are the single pixels, 256 and 257 the clear and end codes of GIF, so the first
  // string gets 258.
  int next_code = 258;
  int resets = 0;
  int prefix = grey[0];
  for (std::size_t i = 1; i < count; ++i) {
    // The code of the string so far sits above the next pixel. Codes stay below 4096, so the key
    // needs 20 bits and two pairs cannot share one. For the pixels 5 5 5, key 1285 is new and
    // becomes code 258, then is found and 258 turns into the prefix.
    const std::uint32_t key = static_cast<std::uint32_t>(prefix) << 8 | grey[i];
    const auto found = strings.find(key);
    if (found != strings.end()) {
      prefix = found->second;
      continue;
    }
    // Codes have at most 12 bits, so 4096 - 258 = 3838 strings fill the table. The string at hand
    // is not added when the table starts afresh.
    if (next_code == 4096) {
      strings.clear();
      next_code = 258;
      ++resets;
    } else {
      strings.emplace(key, next_code++);
    }
    prefix = grey[i];
  }
  return resets;
}

// A flat picture would not do it: its strings grow by one pixel each, so about 390 of them cover
// all 76800 pixels, far from the 3838 that fill the table.
TEST_F(VirtualCameraTest, FullSizeFramesHoldEnoughDetailToFillTheLzwTable) {
  virtual_camera::set_recording(false);
  for (int bpp : {6, 4}) {
    choose_mode(320, 240, bpp);
    EXPECT_GE(lzw_table_resets(run_pass().grey, 320 * 240), 1) << bpp;
  }
}

TEST_F(VirtualCameraTest, BothDepthsShowTheSameSceneAsCloselyAsTheyCan) {
  virtual_camera::set_recording(false);
  choose_mode(320, 240, 6);
  const GreyFrame fine = run_pass().grey;
  choose_mode(320, 240, 4);
  const GreyFrame coarse = run_pass().grey;
  // A 6-bit level lies within 2 of the camera's grey, a 4-bit one within 8;
  // outside 15..239 the 4-bit levels run out.
  int compared = 0;
  for (std::size_t i = 0; i < 320 * 240; ++i) {
    if (fine[i] < 15 || fine[i] > 239) continue;
    ++compared;
    // The sum of the two tolerances, 2 + 8. An assertion that ends the test spares thousands of
    // lines when the scenes differ.
    ASSERT_LE(std::abs(fine[i] - coarse[i]), 10) << "pixel " << i;
  }
  // Keeps the range filter from emptying the test: more than 38400 pixels must really have been
  // compared.
  EXPECT_GT(compared, 320 * 240 / 2);
}

}  // namespace
}  // namespace stillo::test
