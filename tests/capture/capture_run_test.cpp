// Whole capture runs in process against the virtual camera, without its
// pauses: the passes the stop rule makes, the brightness each pass sends,
// the printed lines, the file kept, and how failures end the run.

#include "capture/capture_run.h"

#include <gif_lib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "camera/port_access.h"
#include "settings/command_line.h"
#include "sim/virtual_camera.h"
#include "support/argument_vector.h"
#include "support/stdout_capture.h"
#include "support/temp_dir.h"

namespace stillo {
namespace {

const std::string opening_lines =
    "Stillo v1.4 - QuickCam greyscale still capture\r\n"
    "Scanning from QuickCam at 0x378 at 80x60 @ 6bpp\n";

struct RunResult {
  std::string out;
  int status;
};

// Parses args after the invocation name "cam" (80 x 60, so that passes are
// quick), then runs the capture on a freshly powered camera.
RunResult run_with(std::vector<std::string> args) {
  args.insert(args.begin(), {"cam", "-x", "80", "-y", "60"});
  test::ArgumentVector argv(args);
  virtual_camera::power_on();
  virtual_camera::set_real_sleep(false);
  RunResult run{"", -1};
  run.out = test::capture_stdout([&] {
    const ParseOutcome outcome = parse_arguments(argv.argc(), argv.argv());
    ASSERT_TRUE(outcome.proceed);
    run.status = run_capture("cam", settings());
  });
  return run;
}

// The frame one pass at this brightness gives on its own, from a fresh
// camera, with the settings of the last parse.
PassFrames single_pass_at(std::int32_t brightness) {
  CaptureSettings s = settings();
  s.brightness = brightness;
  virtual_camera::power_on();
  virtual_camera::set_real_sleep(false);
  PassFrames frames;
  test::capture_stdout([&] {
    port_open();
    frames = capture_pass(s);
  });
  return frames;
}

std::string delta_line_at(std::int32_t brightness) {
  return "Delta = " + std::to_string(single_pass_at(brightness).delta) + "\r\n";
}

// The camera's record as (code, parameter) pairs.
std::vector<std::pair<int, int>> command_pairs() {
  const std::vector<std::uint8_t>& bytes = virtual_camera::received_commands();
  std::vector<std::pair<int, int>> pairs;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) pairs.emplace_back(bytes[i], bytes[i + 1]);
  return pairs;
}

// The brightness each pass sent: every pass sends (11, b), (11, 1), (11, 1), (11, b).
std::vector<int> brightness_per_pass() {
  std::vector<int> sent;
  for (const auto& [code, parameter] : command_pairs()) {
    if (code == 11) sent.push_back(parameter);
  }
  std::vector<int> per_pass;
  for (std::size_t i = 0; i + 4 <= sent.size(); i += 4) {
    EXPECT_EQ(sent[i + 1], 1);
    EXPECT_EQ(sent[i + 2], 1);
    EXPECT_EQ(sent[i + 3], sent[i]);
    per_pass.push_back(sent[i]);
  }
  EXPECT_EQ(sent.size() % 4, 0u);
  return per_pass;
}

std::vector<std::uint8_t> decoded_pixels(const std::string& path) {
  int error = 0;
  GifFileType* gif = DGifOpenFileName(path.c_str(), &error);
  EXPECT_NE(gif, nullptr) << GifErrorString(error);
  if (gif == nullptr) return {};
  std::vector<std::uint8_t> pixels;
  if (DGifSlurp(gif) == GIF_OK && gif->ImageCount == 1) {
    const SavedImage& image = gif->SavedImages[0];
    pixels.assign(image.RasterBits,
                  image.RasterBits + image.ImageDesc.Width * image.ImageDesc.Height);
  }
  DGifCloseFile(gif, &error);
  return pixels;
}

struct StopCase {
  const char* name;
  std::vector<std::string> args;  // besides the size and the file
  int first_brightness;
  int step;  // brightness change per pass: +2, -2 or 0
  int passes;
  bool reached;  // false: the run gives up after its passes
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StopRuleRun : public ::testing::TestWithParam<StopCase> {};

// At 80 x 60 and 6 bits the camera gives Delta 135 at brightness 200; the
// Delta follows brightness up to byte 255 and falls to 6 at byte 0.
TEST_P(StopRuleRun, PassesBrightnessAndLines) {
  const StopCase& c = GetParam();
  test::TempDir dir;
  std::vector<std::string> args = c.args;
  args.insert(args.end(), {"-f", dir.file("kept.gif")});
  const RunResult run = run_with(args);
  const std::vector<int> sent = brightness_per_pass();
  const std::int32_t target = settings().target_delta;

  std::vector<int> expected_sent;
  std::string expected_out = opening_lines;
  for (int pass = 0; pass < c.passes; ++pass) {
    const std::int32_t brightness = c.first_brightness + c.step * pass;
    expected_sent.push_back(brightness & 0xFF);
    expected_out += delta_line_at(brightness);
  }
  if (c.reached) {
    expected_out += "Wrote file.." + dir.file("kept.gif") + "\n";
  } else {
    expected_out += "cam: Error: target delta " + std::to_string(target) + " not reached after " +
                    std::to_string(c.passes) + " passes\n";
  }

  EXPECT_EQ(sent, expected_sent);
  EXPECT_EQ(run.out, expected_out);
  EXPECT_EQ(run.status, c.reached ? 0 : 1);
  if (c.reached) {
    const std::int32_t last = c.first_brightness + c.step * (c.passes - 1);
    const GreyFrame last_frame = single_pass_at(last).grey;
    EXPECT_EQ(decoded_pixels(dir.file("kept.gif")),
              std::vector<std::uint8_t>(last_frame.begin(), last_frame.begin() + 80 * 60));
  } else {
    EXPECT_FALSE(test::file_exists(dir.file("kept.gif")));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StopRuleRun,
    ::testing::Values(
        StopCase{"no_target_one_pass", {}, 200, 0, 1, true},
        StopCase{"target_zero_one_pass", {"-a", "0", "-b", "100"}, 100, 0, 1, true},
        StopCase{"two_below_first_delta", {"-a", "133"}, 200, 0, 1, true},
        StopCase{"on_first_delta", {"-a", "135"}, 200, 0, 1, true},
        StopCase{"two_above_first_delta", {"-a", "137"}, 200, 0, 1, true},
        // 135 138 142 146 150 154: within 2 of 156 at the sixth pass.
        StopCase{"rising_to_within_two", {"-a", "156"}, 200, 2, 6, true},
        // 135 131 128 125 122 119 117: within 2 of 115 at the seventh.
        StopCase{"falling_to_within_two", {"-a", "115"}, 200, -2, 7, true},
        // Brightness 300 reaches the camera as 44 and is never clamped:
        // 29 30 31 32 33 33 34 35 36.
        StopCase{"rising_from_beyond_a_byte", {"-b", "300", "-a", "38"}, 300, 2, 9, true},
        // 9 6, still above 2, and byte 0 is the darkest.
        StopCase{"falling_to_the_darkest_byte", {"-b", "2", "-a", "2"}, 2, -2, 2, false},
        // 200 to 254 in steps of 2.
        StopCase{"negative_target_counts_as_above", {"-a", "-5"}, 200, 2, 28, false},
        StopCase{"unreachable_target", {"-a", "300"}, 200, 2, 28, false},
        // 248 251 253, still below 256, and byte 254 is the brightest.
        StopCase{"rising_to_the_brightest_byte", {"-b", "250", "-a", "256"}, 250, 2, 3, false},
        // Byte 1: no step of 2 is left downwards.
        StopCase{"falling_from_byte_1", {"-b", "257", "-a", "1"}, 257, -2, 1, false},
        // Byte 255: none upwards.
        StopCase{"rising_from_the_32_bit_top",
                 {"-b", "2147483647", "-a", "300"},
                 2147483647,
                 2,
                 1,
                 false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CaptureRun, EveryPassProgramsTheCameraFromTheReset) {
  test::TempDir dir;
  // 135 138 142: within 2 of 144 at the third pass.
  const RunResult run = run_with({"-a", "144", "-f", dir.file("a.gif")});
  ASSERT_EQ(run.status, 0) << run.out;
  using Pairs = std::vector<std::pair<int, int>>;
  auto one_pass = [](int brightness) {
    return Pairs{{11, brightness}, {11, 1},   {11, 1},  {11, brightness}, {17, 60},
                 {19, 20},         {17, 60},  {19, 20}, {13, 1},          {15, 7},
                 {25, 54},         {31, 210}, {7, 10}};
  };
  Pairs expected = one_pass(200);
  for (int b : {202, 204}) {
    const Pairs pass = one_pass(b);
    expected.insert(expected.end(), pass.begin(), pass.end());
  }
  EXPECT_EQ(command_pairs(), expected);
}

TEST(CaptureRun, OutputPathOfAnyLength) {
  test::TempDir dir;
  std::string path = dir.path();
  for (int level = 0; level < 3; ++level) {
    path += "/" + std::string(100, static_cast<char>('a' + level));
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  }
  path += "/" + std::string(150, 'f') + ".gif";
  const RunResult run = run_with({"-f", path});
  EXPECT_EQ(run.out, opening_lines + delta_line_at(200) + "Wrote file.." + path + "\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(decoded_pixels(path).size(), 80u * 60u);
}

TEST(CaptureRun, FileThatCannotBeCreated) {
  test::TempDir dir;
  const std::string path = dir.file("missing/shot.gif");
  const RunResult run = run_with({"-f", path});
  EXPECT_EQ(run.out, opening_lines + delta_line_at(200) + "cam: Error: cannot write " + path +
                         ": No such file or directory\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_FALSE(test::file_exists(path));
}

TEST(CaptureRun, WriteFailureOnlySeenAtTheEnd) {
  const RunResult run = run_with({"-f", "/dev/full"});
  EXPECT_EQ(run.out, opening_lines + delta_line_at(200) +
                         "cam: Error: cannot write /dev/full: No space left on device\n");
  EXPECT_EQ(run.status, 1);
}

TEST(CaptureRun, SilentCameraEndsTheRunBeforeAnyFile) {
  test::TempDir dir;
  const std::string path = dir.file("shot.gif");
  std::vector<std::string> args{"cam", "-x", "80", "-y", "60", "-f", path};
  test::ArgumentVector argv(args);
  virtual_camera::power_on();
  virtual_camera::set_real_sleep(false);
  virtual_camera::set_fault(virtual_camera::Fault::Silent);
  int status = -1;
  const std::string out = test::capture_stdout([&] {
    ASSERT_TRUE(parse_arguments(argv.argc(), argv.argv()).proceed);
    status = run_capture("cam", settings());
  });
  EXPECT_EQ(out, opening_lines + "cam: Error: camera not responding at 0x378\n");
  EXPECT_EQ(status, 1);
  EXPECT_FALSE(test::file_exists(path));
}

}  // namespace
}  // namespace stillo
