// The unmodified stillo, as an unprivileged user in group lp, with the
// camera's two other modes through the kernel's parallel-port device (its
// double, with the virtual camera's model behind): the bidirectional frame
// turns the data lines with the device's own request and reads them back,
// a port that cannot turn them is refused, and the camera's own white
// balance is asked for as with stillo-sim.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/gif_decoder.h"
#include "support/parport_sandbox.h"
#include "support/program_texts.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace stillo::test {
namespace {

class DeviceModes : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = parport_sandbox_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
  }

  ProgramResult run(const std::vector<std::string>& args,
                    const std::vector<std::string>& environment = {}) {
    std::vector<std::string> argv = {"stillo"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"-f", "shot.gif"});
    return run_with_parport(STILLO_HW_PATH, argv, {}, dir, environment, log);
  }

  TempDir dir;
  std::vector<std::string> log;  // the double's line per ioctl
};

std::string hex(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%02x", value);
  return text;
}

std::vector<std::string> mode_args(const Mode& m) {
  return {"-x", std::to_string(m.width), "-y", std::to_string(m.height),
          "-B", std::to_string(m.bpp)};
}

struct SimCase {
  std::string name;
  std::vector<std::string> args;      // stillo's
  std::vector<std::string> sim_args;  // stillo-sim's, for the same output and picture
};

class DeviceModesAsSim : public DeviceModes, public ::testing::WithParamInterface<SimCase> {};

TEST_P(DeviceModesAsSim, GiveStilloSimsOutputAndPicture) {
  const SimCase& c = GetParam();
  const ProgramResult device = run(c.args);
  TempDir sim_dir;
  std::vector<std::string> sim_args = {"stillo"};
  sim_args.insert(sim_args.end(), c.sim_args.begin(), c.sim_args.end());
  sim_args.insert(sim_args.end(), {"-f", "shot.gif"});
  RunOptions sim_options;
  sim_options.working_directory = sim_dir.path();
  const ProgramResult sim = run_program(STILLO_SIM_PATH, sim_args, sim_options);
  EXPECT_EQ(device.exit_status, 0) << device.out;
  EXPECT_EQ(device.err, "");
  EXPECT_EQ(device.out, sim.out);
  ASSERT_TRUE(file_exists(dir.file("shot.gif")));
  EXPECT_TRUE(read_file(dir.file("shot.gif")) == read_file(sim_dir.file("shot.gif")))
      << "the pictures differ";
}

std::vector<SimCase> sim_cases() {
  std::vector<SimCase> cases;
  for (const Mode& m : every_mode) {
    std::vector<std::string> args = mode_args(m);
    const std::vector<std::string> unidirectional = args;
    args.insert(args.begin(), "--bidirectional");
    cases.push_back({"bidirectional_" + mode_name(m), args, unidirectional});
  }
  cases.push_back({"calibrate", {"--calibrate"}, {"--calibrate"}});
  cases.push_back({"calibrate_and_bidirectional",
                   {"--calibrate", "--bidirectional", "-x", "80", "-y", "60"},
                   {"--calibrate", "-x", "80", "-y", "60"}});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Runs, DeviceModesAsSim, ::testing::ValuesIn(sim_cases()),
                         [](const auto& info) { return info.param.name; });

// The reset's ioctls, with the probe of the turned-around data lines; the
// direction has a request of its own, sent only when it changes.
const std::vector<std::string> probing_reset = {"control <- 2c (direction 1)",
                                                "control <- 20 (lines 00)",
                                                "data <- 75",
                                                "data -> ff",
                                                "control <- 00 (direction 0)",
                                                "control <- 0b (lines 0b)",
                                                "control <- 0e (lines 0e)"};

void append_byte(std::vector<std::string>& lines, unsigned byte) {
  const std::string high = "status -> " + hex((byte & 0xF0) | 0x0F);
  const std::string low = "status -> " + hex((byte & 0x0F) << 4 | 0x07);
  lines.insert(lines.end(),
               {"control <- 06 (lines 06)", high, high, "control <- 0e (lines 0e)", low, low});
}

void append_command(std::vector<std::string>& lines, unsigned byte) {
  for (int i = 0; i < 3; ++i) lines.push_back("data <- " + hex(byte));
  append_byte(lines, byte);  // the camera's echo
  lines.push_back("status -> " + hex((byte & 0x0F) << 4 | 0x07));
}

// Every ioctl of an 80 x 60 picture at 4 bits: the frame's halves packed
// again from the picture's grey levels, three samples of 4 bits a half, the
// data lines' 7 bits beside the ready line and the status lines' 5.
TEST_F(DeviceModes, BidirectionalFrameIsEveryIoctlItsExchangeAsks) {
  const ProgramResult result = run({"--bidirectional", "-x", "80", "-y", "60", "-B", "4"});
  ASSERT_EQ(result.exit_status, 0) << result.out;
  const DecodedGif picture = decode_with_giflib(dir.file("shot.gif"));
  ASSERT_TRUE(picture.ok) << picture.error;

  std::vector<std::string> expected = {"open /dev/parport0", "claim"};
  expected.insert(expected.end(), probing_reset.begin(), probing_reset.end());
  const unsigned commands[] = {11, 200, 11, 1,  11, 1,  11, 200, 17, 60, 19,  14, 17,
                               60, 19,  14, 13, 1,  15, 7,  25,  54, 31, 210, 7,  9};
  for (unsigned byte : commands) append_command(expected, byte);
  expected.insert(expected.end(), {"control <- 2e (direction 1)", "control <- 2e (lines 0e)",
                                   "control <- 26 (lines 06)", "status -> 0f",
                                   "control <- 2e (lines 0e)", "status -> 07"});
  const auto sample = [&](int x, int y) {
    if (x >= 80) return 0u;  // beyond the picture, dropped: the camera sends its dark level
    const int grey = picture.pixels[static_cast<std::size_t>(y * 80 + x)];
    return grey == 0 ? 0u : static_cast<unsigned>(255 - grey) / 16;
  };
  for (int y = 0; y < 60; ++y) {
    for (int half = 0; half < 2 * 14; ++half) {
      const unsigned bits =
          sample(3 * half, y) | sample(3 * half + 1, y) << 4 | sample(3 * half + 2, y) << 8;
      const bool first = half % 2 == 0;
      expected.insert(expected.end(),
                      {first ? "control <- 26 (lines 06)" : "control <- 2e (lines 0e)",
                       "data -> " + hex((bits & 0x7F) << 1 | (first ? 1 : 0)),
                       "status -> " + hex((bits >> 7) << 3 | 0x07)});
    }
  }
  expected.insert(expected.end(),
                  {"control <- 0e (direction 0)", "control <- 02 (lines 02)",
                   "control <- 06 (lines 06)", "control <- 0e (lines 0e)", "release", "close"});
  ASSERT_EQ(log.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (log[i] != expected[i]) {
      ADD_FAILURE() << "ioctl " << i << ": " << log[i] << ", not " << expected[i];
      break;
    }
  }
}

TEST_F(DeviceModes, PortThatCannotTurnItsDataLinesAroundIsRefusedBeforeAnyPass) {
  const ProgramResult result = run({"--bidirectional"}, {"STILLO_SIM_FAULT=no-turnaround"});
  EXPECT_EQ(result.out,
            banner +
                "Scanning from QuickCam at 0x378 at 320x240 @ 6bpp\n"
                "stillo: Error: parallel port 0x378 cannot turn its data lines around for "
                "--bidirectional: set it to bidirectional or PS/2 mode in the firmware setup\n");
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_FALSE(file_exists(dir.file("shot.gif")));
  std::vector<std::string> expected = {"open /dev/parport0", "claim"};
  expected.insert(expected.end(), probing_reset.begin(), probing_reset.begin() + 3);
  expected.insert(expected.end(), {"data -> 75", "release", "close"});
  EXPECT_EQ(log, expected);
}

}  // namespace
}  // namespace stillo::test
