// Whole runs of stillo-sim as a user makes them: exact standard output, exit
// status, nothing on standard error, and the written file read back by giflib.

#include <gif_lib.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "support/run_program.h"

namespace stillo::test {
namespace {

// The banner ends in CR LF while the scanning line below ends in a bare LF. Expected output is
// compared byte for byte, so neither ending may be normalised.
const std::string banner = "Stillo v1.4 - QuickCam greyscale still capture\r\n";

std::string scanning_line(int width, int height, int bpp) {
  return "Scanning from QuickCam at 0x378 at " + std::to_string(width) + "x" +
         std::to_string(height) + " @ " + std::to_string(bpp) + "bpp\n";
}

// The Deltas of the "Delta = n\r\n" lines, in order.
std::vector<int> printed_deltas(const std::string& out) {
  // Matching stops at the number: stoi ends at the CR, so "Delta = 57\r\n" gives 57. Line endings
  // and stray text go unnoticed here; the callers catch them by comparing the whole output with
  // delta_lines of the parsed values.
  const std::string head = "Delta = ";
  std::vector<int> deltas;
  for (std::size_t at = out.find(head); at != std::string::npos; at = out.find(head, at + 1)) {
    deltas.push_back(std::stoi(out.substr(at + head.size())));
  }
  return deltas;
}

// Turns parsed values back into the exact text expected. A test can therefore demand an exact
// match of the whole output without knowing the numbers beforehand.
std::string delta_lines(const std::vector<int>& deltas) {
  std::string lines;
  for (int d : deltas) lines += "Delta = " + std::to_string(d) + "\r\n";
  return lines;
}

struct DecodedImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
  std::vector<std::uint8_t> palette;  // r, g, b per entry
};

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros need a function returning void. If
// the file cannot be opened the image comes back empty with width and height 0, which a caller's
// own size check then reports.
DecodedImage decode(const std::string& path) {
  int error = 0;
  GifFileType* gif = DGifOpenFileName(path.c_str(), &error);
  EXPECT_NE(gif, nullptr) << GifErrorString(error);
  DecodedImage image;
  if (gif == nullptr) return image;
  EXPECT_EQ(DGifSlurp(gif), GIF_OK) << GifErrorString(gif->Error);
  EXPECT_EQ(gif->ImageCount, 1);
  if (gif->ImageCount == 1) {
    const SavedImage& saved = gif->SavedImages[0];
    image.width = saved.ImageDesc.Width;
    image.height = saved.ImageDesc.Height;
    // giflib keeps one byte per pixel, row by row. The copy must be made before DGifCloseFile,
    // which frees the raster and the colour map.
    image.pixels.assign(saved.RasterBits, saved.RasterBits + image.width * image.height);
  }
  if (gif->SColorMap != nullptr) {
    for (int i = 0; i < gif->SColorMap->ColorCount; ++i) {
      const GifColorType& c = gif->SColorMap->Colors[i];
      image.palette.insert(image.palette.end(), {c.Red, c.Green, c.Blue});
    }
  }
  DGifCloseFile(gif, &error);
  return image;
}

// Integer division drops the fraction, so a sum of 1999 over 10 pixels gives 199. The result is
// compared for equality with the printed Delta, so rounding here would break the tests. There must
// be at least one pixel.
int mean_of(const std::vector<std::uint8_t>& pixels) {
  const std::uint64_t sum = std::accumulate(pixels.begin(), pixels.end(), std::uint64_t{0});
  return static_cast<int>(sum / pixels.size());
}

// The program starts in the temporary directory, so a relative name such as "shot.gif" lands there
// and dir.file finds it. The program name is put in front as argv[0]; callers pass only the
// options.
ProgramResult run_sim(const TempDir& dir, std::vector<std::string> args,
                      std::vector<std::string> environment = {}) {
  args.insert(args.begin(), "stillo-sim");
  RunOptions options;
  options.working_directory = dir.path();
  options.extra_environment = std::move(environment);
  return run_program(STILLO_SIM_PATH, args, options);
}

struct Mode {
  int width, height, bpp;
};

class EveryMode : public ::testing::TestWithParam<Mode> {};

TEST_P(EveryMode, WritesTheFrameItPrintsTheAverageOf) {
  const Mode mode = GetParam();
  TempDir dir;
  const ProgramResult run =
      run_sim(dir, {"-x", std::to_string(mode.width), "-y", std::to_string(mode.height), "-B",
                    std::to_string(mode.bpp), "-f", "shot.gif"});
  ASSERT_EQ(run.exit_status, 0) << run.out;
  EXPECT_EQ(run.err, "");
  const std::vector<int> deltas = printed_deltas(run.out);
  // Fatal, because deltas[0] is read further down.
  ASSERT_EQ(deltas.size(), 1u);
  EXPECT_EQ(run.out, banner + scanning_line(mode.width, mode.height, mode.bpp) +
                         delta_lines(deltas) + "Wrote file..shot.gif\n");

  const DecodedImage image = decode(dir.file("shot.gif"));
  ASSERT_EQ(image.width, mode.width);
  ASSERT_EQ(image.height, mode.height);
  EXPECT_EQ(mean_of(image.pixels), deltas[0]);
  for (std::uint8_t grey : image.pixels) {
    // With v from 0 to 63, 255 - 4v runs from 255 down to 3, and each of these values leaves 3
    // when divided by 4.
    if (mode.bpp == 6) {
      ASSERT_EQ(grey % 4, 3) << "a 6-bit sample gives 255 - 4v";
    } else {
      // The values ending in 15 modulo 16 are 15, 31 and so on up to 255. The next check takes 255
      // out, so 239 is the brightest value accepted at this depth.
      ASSERT_TRUE(grey == 0 || grey % 16 == 15) << "a 4-bit sample gives 255 - 16n, or 0";
      ASSERT_NE(grey, 255);
    }
  }
  ASSERT_EQ(image.palette.size(), 768u);
  // Entry n holds n in all three components: bytes 15, 16 and 17 are all 5. A pixel's index is
  // thus its grey level, which is why the mean of the indices can be compared with the Delta.
  for (int i = 0; i < 768; ++i) ASSERT_EQ(image.palette[i], i / 3);
}

// gtest accepts only letters, digits and underscores in these names, hence forms such as
// "320x240at6".
INSTANTIATE_TEST_SUITE_P(SizesAndDepths, EveryMode,
                         ::testing::Values(Mode{320, 240, 6}, Mode{320, 240, 4}, Mode{160, 120, 6},
                                           Mode{160, 120, 4}, Mode{80, 60, 6}, Mode{80, 60, 4}),
                         [](const auto& info) {
                           return std::to_string(info.param.width) + "x" +
                                  std::to_string(info.param.height) + "at" +
                                  std::to_string(info.param.bpp);
                         });

// The first Delta of a run at the given brightness, 80 x 60.
int first_delta(int brightness) {
  TempDir dir;
  const ProgramResult run =
      run_sim(dir, {"-x", "80", "-y", "60", "-b", std::to_string(brightness), "-f", "probe.gif"});
  const std::vector<int> deltas = printed_deltas(run.out);
  EXPECT_EQ(deltas.size(), 1u);
  // A run without a Delta yields -1, which no mean of pixel bytes can equal, so comparisons fail
  // instead of reading an empty vector.
  return deltas.empty() ? -1 : deltas[0];
}

// A target run: one Delta line per pass, the file holding the last pass.
struct TargetRun {
  std::vector<int> deltas;
  int file_mean = -1;
};

// Passes neither depth nor brightness, so these runs also pin the defaults: 6 bpp in the scanning
// line, and a first pass that has to match first_delta(200).
TargetRun run_to_target(int target) {
  TempDir dir;
  const ProgramResult run =
      run_sim(dir, {"-x", "80", "-y", "60", "-a", std::to_string(target), "-f", "target.gif"});
  TargetRun result;
  EXPECT_EQ(run.exit_status, 0) << run.out;
  EXPECT_EQ(run.err, "");
  result.deltas = printed_deltas(run.out);
  EXPECT_EQ(run.out, banner + scanning_line(80, 60, 6) + delta_lines(result.deltas) +
                         "Wrote file..target.gif\n");
  result.file_mean = mean_of(decode(dir.file("target.gif")).pixels);
  return result;
}

TEST(TargetDelta, WithinTwoOfTheFirstDeltaTakesOnePass) {
  const int first = first_delta(200);
  // The band includes its ends. With a first Delta of 100, the targets 98, 100 and 102 all stop
  // after one pass.
  for (int offset : {-2, 0, 2}) {
    const TargetRun run = run_to_target(first + offset);
    EXPECT_EQ(run.deltas, std::vector<int>{first}) << "offset " << offset;
  }
}

// Each pass's Delta must equal that of a single pass at brightness 200 + 2k
// (upwards) or 200 - 2k (downwards): the run really moves by 2 per pass.
void expect_converges(int step, int distance) {
  const int first = first_delta(200);
  // step / 2 is just the direction, +1 or -1. With a first Delta of 100 and distance 12 the target
  // is 112 or 88. The distance must be above 2, or the run would end after its first pass.
  const int target = first + step / 2 * distance;
  const TargetRun run = run_to_target(target);
  ASSERT_GE(run.deltas.size(), 2u);
  for (std::size_t k = 0; k < run.deltas.size(); ++k) {
    // Each pass is checked against a separate process started at that brightness; going up, pass 3
    // must match a single run at 206.
    EXPECT_EQ(run.deltas[k], first_delta(200 + step * static_cast<int>(k))) << "pass " << k;
  }
  // Covers all passes but the last. Writing k + 1 on the left avoids subtracting from an unsigned
  // size.
  for (std::size_t k = 0; k + 1 < run.deltas.size(); ++k) {
    EXPECT_GT(std::abs(run.deltas[k] - target), 2) << "pass " << k << " should have stopped";
    EXPECT_EQ(run.deltas[k]<target, step> 0) << "pass " << k << " is past the target";
  }
  const int last = run.deltas.back();
  // The last pass may land within 2 or jump over the band: going up to 112, a Delta of 108
  // followed by 115 ends the run at 115.
  EXPECT_TRUE(std::abs(last - target) <= 2 || (step > 0 ? last > target : last < target));
  EXPECT_EQ(run.file_mean, last);
}

TEST(TargetDelta, AboveTheFirstDeltaRaisesBrightnessByTwo) { expect_converges(+2, 12); }
TEST(TargetDelta, BelowTheFirstDeltaLowersBrightnessByTwo) { expect_converges(-2, 12); }

TEST(TargetDelta, UnreachableTargetEndsAfter128Passes) {
  TempDir dir;
  // Pixels are bytes, so a mean cannot exceed 255 and never comes within 2 of 300. Only the pass
  // limit can end this run.
  const ProgramResult run = run_sim(dir, {"-x", "80", "-y", "60", "-a", "300", "-f", "never.gif"});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.err, "");
  const std::vector<int> deltas = printed_deltas(run.out);
  ASSERT_EQ(deltas.size(), 128u);
  EXPECT_EQ(run.out, banner + scanning_line(80, 60, 6) + delta_lines(deltas) +
                         "stillo-sim: Error: target delta 300 not reached after 128 passes\n");
  EXPECT_FALSE(file_exists(dir.file("never.gif")));
}

TEST(OutputFailure, EndsWithTheMessageAndStatusOne) {
  TempDir dir;
  // Three ways to fail: a device that opens but has no room for data, a path whose directory does
  // not exist, and a name that is itself a directory.
  const std::vector<std::string> targets = {"/dev/full", "missing/shot.gif", "."};
  for (const std::string& target : targets) {
    const ProgramResult run = run_sim(dir, {"-x", "80", "-y", "60", "-f", target});
    EXPECT_EQ(run.exit_status, 1) << target;
    EXPECT_EQ(run.err, "");
    const std::vector<int> deltas = printed_deltas(run.out);
    EXPECT_EQ(run.out, banner + scanning_line(80, 60, 6) + delta_lines(deltas) +
                           "stillo-sim: Error: cannot write " + target + "\n");
  }
  // The program must not create the directory it was asked to write into.
  EXPECT_FALSE(file_exists(dir.file("missing")));
}

TEST(CameraFault, SilentOrDyingCameraEndsWithTheMessage) {
  // The elements are made into std::string so that the environment entry can be joined with +.
  for (const std::string fault : {"silent", "stop-after=1000"}) {
    TempDir dir;
    const ProgramResult run = run_sim(dir, {"-f", "shot.gif"}, {"STILLO_SIM_FAULT=" + fault});
    EXPECT_EQ(run.exit_status, 1) << fault;
    EXPECT_EQ(run.err, "");
    // No Delta line is expected, even from the camera that stops partway: the run must end before
    // any average is printed.
    EXPECT_EQ(run.out, banner + scanning_line(320, 240, 6) +
                           "stillo-sim: Error: camera not responding at 0x378\n")
        << fault;
    EXPECT_FALSE(file_exists(dir.file("shot.gif")));
  }
}

// Replies are never checked, so a camera that answers other bytes than it
// was sent gives an ordinary run.
TEST(CameraFault, WrongRepliesChangeNothing) {
  TempDir dir;
  const ProgramResult run =
      run_sim(dir, {"-x", "80", "-y", "60", "-f", "shot.gif"}, {"STILLO_SIM_FAULT=wrong-reply"});
  EXPECT_EQ(run.exit_status, 0);
  // The expected Delta comes from a run without the fault, so equal output shows that the replies
  // had no influence.
  EXPECT_EQ(run.out, banner + scanning_line(80, 60, 6) + delta_lines({first_delta(200)}) +
                         "Wrote file..shot.gif\n");
}

}  // namespace
}  // namespace stillo::test
