// Whole capture runs in process against the virtual camera, without its
// pauses: the passes the stop rule makes, the brightness each pass sends,
// the printed lines, the file kept, the runs refused before the camera is
// touched, and how failures end the run.

#include "capture/capture_run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "camera/port_access.h"
#include "settings/command_line.h"
#include "sim/virtual_camera.h"
#include "support/argument_vector.h"
#include "support/forked_child.h"
#include "support/gif_decoder.h"
#include "support/private_devices.h"
#include "support/program_texts.h"
#include "support/stdout_capture.h"
#include "support/temp_dir.h"

namespace stillo {
namespace {

const std::string opening_lines =
    test::banner + "Scanning from QuickCam at 0x378 at 80x60 @ 6bpp\n";

struct RunResult {
  std::string out;
  int status;
};

// Parses args after the invocation name "cam" (80 x 60, so that passes are
// quick), then runs the capture on a freshly powered camera, which records
// every register access when asked to.
RunResult run_with(std::vector<std::string> args, bool recording = false) {
  args.insert(args.begin(), {"cam", "-x", "80", "-y", "60"});
  test::ArgumentVector argv(args);
  virtual_camera::power_on();
  virtual_camera::set_real_sleep(false);
  virtual_camera::set_recording(recording);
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

// The pixels giflib reads from the picture at path.
std::vector<int> decoded_pixels(const std::string& path) {
  const test::DecodedGif gif = test::decode_with_giflib(path);
  EXPECT_TRUE(gif.ok) << gif.error;
  return gif.pixels;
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

class CaptureRunStopRule : public ::testing::TestWithParam<StopCase> {};

// At 80 x 60 and 6 bits the camera gives Delta 135 at brightness 200; the
// Delta follows brightness up to byte 255 and falls to 6 at byte 0.
TEST_P(CaptureRunStopRule, PassesBrightnessAndLines) {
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
              std::vector<int>(last_frame.begin(), last_frame.begin() + 80 * 60));
  } else {
    EXPECT_FALSE(test::file_exists(dir.file("kept.gif")));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CaptureRunStopRule,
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
        // 15 14 12 11 9 6: from byte 10 down to byte 0, still above 3.
        StopCase{"falling_from_byte_10_to_the_darkest", {"-b", "10", "-a", "1"}, 10, -2, 6, false},
        // -2 is within 2 of a black frame, so the passes are made; as a
        // negative target it counts as above every Delta: 200 to 254.
        StopCase{"minus_two_counts_as_above", {"-a", "-2"}, 200, 2, 28, false},
        // 257 is within 2 of a white frame: 224 229 235 240 244 248 251 253,
        // from byte 240 to byte 254, the brightest.
        StopCase{"257_rises_to_the_brightest_byte", {"-b", "240", "-a", "257"}, 240, 2, 8, false},
        // 248 251 253, still below 256, and byte 254 is the brightest.
        StopCase{"rising_to_the_brightest_byte", {"-b", "250", "-a", "256"}, 250, 2, 3, false},
        // Byte 1: no step of 2 is left downwards.
        StopCase{"falling_from_byte_1", {"-b", "257", "-a", "1"}, 257, -2, 1, false},
        // Byte 255: none upwards.
        StopCase{"rising_from_the_32_bit_top",
                 {"-b", "2147483647", "-a", "257"},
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

// Output, status, the camera's record and the directory's entries after a
// run with args and "-f" file.
std::string observe_run(std::vector<std::string> args, const std::string& file,
                        const test::TempDir& dir) {
  args.insert(args.end(), {"-f", file});
  const RunResult run = run_with(args, true);
  std::string entries;
  for (const std::string& name : test::directory_entries(dir.path())) entries += " " + name;
  return "out: " + run.out + "status: " + std::to_string(run.status) +
         "\ncommands received: " + std::to_string(virtual_camera::received_commands().size()) +
         "\nregister accesses: " + std::to_string(virtual_camera::recorded().size()) +
         "\nentries:" + entries + "\n";
}

// observe_run where nothing the run does to a device node named by the test
// can reach the machine's own: in a child with a /dev of its own.
std::string observe_run_with_own_devices(const std::vector<std::string>& args,
                                         const std::string& file, const test::TempDir& dir) {
  return test::in_forked_child([&] {
    const std::string why = test::enter_namespace_with_own_devices();
    return why.empty() ? observe_run(args, file, dir) : "unavailable: " + why;
  });
}

struct RefusalCase {
  const char* name;
  std::vector<std::string> args;  // besides the size and the file
  std::string file;               // the -f value, in the case's directory unless absolute
  std::string reason;             // after "cam: Error: "; FILE stands for the -f value
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class CaptureRunRefusedBeforeTheCamera : public ::testing::TestWithParam<RefusalCase> {};

// One line and status 1, without the opening lines and without a single
// access to the camera's registers; no file is left, hidden or not.
TEST_P(CaptureRunRefusedBeforeTheCamera, EndsWithOneLine) {
  const RefusalCase& c = GetParam();
  test::TempDir dir;
  const std::string file = c.file.starts_with("/") ? c.file : dir.file(c.file);
  const std::string seen = c.file.starts_with("/dev/")
                               ? observe_run_with_own_devices(c.args, file, dir)
                               : observe_run(c.args, file, dir);
  if (seen.starts_with("unavailable: ")) GTEST_SKIP() << seen.substr(13);
  std::string reason = c.reason;
  if (const std::size_t at = reason.find("FILE"); at != std::string::npos) {
    reason.replace(at, 4, file);
  }
  EXPECT_EQ(seen, "out: cam: Error: " + reason +
                      "\nstatus: 1\ncommands received: 0\nregister accesses: 0\nentries:\n");
}

const std::string unreachable = " cannot be reached: a frame's delta is 0 to 255";
const std::string standard_output =
    "cannot write /dev/stdout: it is the standard output; name another descriptor, as in "
    "-f /dev/fd/3 3>&1";

INSTANTIATE_TEST_SUITE_P(
    Cases, CaptureRunRefusedBeforeTheCamera,
    ::testing::Values(
        RefusalCase{
            "missing_directory", {}, "nodir/x.gif", "cannot write FILE: No such file or directory"},
        RefusalCase{"standard_output", {}, "/dev/stdout", standard_output},
        RefusalCase{"target_300", {"-a", "300"}, "x.gif", "target delta 300" + unreachable},
        RefusalCase{"target_258", {"-a", "258"}, "x.gif", "target delta 258" + unreachable},
        RefusalCase{"target_minus_3", {"-a", "-3"}, "x.gif", "target delta -3" + unreachable},
        RefusalCase{"target_minus_5", {"-a", "-5"}, "x.gif", "target delta -5" + unreachable},
        RefusalCase{"target_32_bit_top",
                    {"-a", "2147483647"},
                    "x.gif",
                    "target delta 2147483647" + unreachable},
        RefusalCase{"target_32_bit_bottom",
                    {"-a", "-2147483648"},
                    "x.gif",
                    "target delta -2147483648" + unreachable},
        // The checks come in this order: each of these rows meets two.
        RefusalCase{
            "standard_output_before_the_target", {"-a", "300"}, "/dev/stdout", standard_output},
        RefusalCase{"target_before_the_file",
                    {"-a", "300"},
                    "nodir/x.gif",
                    "target delta 300" + unreachable}),
    [](const auto& info) { return std::string(info.param.name); });

// The full device takes the new file's creation and only its write fails,
// after the pass.
TEST(CaptureRun, WriteFailureOnlySeenAtTheEnd) {
  test::TempDir dir;
  const std::string seen = observe_run_with_own_devices({}, "/dev/full", dir);
  if (seen.starts_with("unavailable: ")) GTEST_SKIP() << seen.substr(13);
  const std::string reference = dir.file("reference.gif");
  const RunResult working = run_with({"-f", reference});
  ASSERT_TRUE(working.out.ends_with("Wrote file.." + reference + "\n")) << working.out;
  const std::string passes = working.out.substr(0, working.out.rfind("Wrote file.."));
  EXPECT_EQ(seen.substr(0, seen.find("commands received: ")),
            "out: " + passes +
                "cam: Error: cannot write /dev/full: No space left on device\nstatus: 1\n");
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
  // The new file made before the pass goes with the run.
  EXPECT_EQ(test::directory_entries(dir.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace stillo
