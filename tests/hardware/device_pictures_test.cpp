// The pictures stillo takes through the kernel's parallel-port device, run
// as nobody in group lp against the device double: byte for byte those of
// stillo-sim, every register value what direct access would leave, a claim
// made again on a device opened afresh, and the port given back before
// anything of the picture is written.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/device_run.h"
#include "support/gif_decoder.h"
#include "support/program_texts.h"
#include "support/sim_run.h"
#include "support/temp_dir.h"

namespace stillo::test {
namespace {

class DevicePicturesInEveryMode : public ::testing::TestWithParam<Mode>, protected DeviceRun {
 protected:
  void SetUp() override { skip_without_sandbox(); }
};

TEST_P(DevicePicturesInEveryMode, AreByteForByteThoseOfStilloSim) {
  const Mode& mode = GetParam();
  const ProgramResult device = run(picture_args(mode));
  TempDir sim_dir;
  const ProgramResult sim = run_sim_in(sim_dir.path(), picture_args(mode));
  EXPECT_EQ(device.exit_status, 0) << device.out;
  EXPECT_EQ(device.err, "");
  EXPECT_EQ(device.out, sim.out);
  EXPECT_EQ(read_file(dir.file("shot.gif")), read_file(sim_dir.file("shot.gif")));

  // One ioctl per register access of direct access, and two per pass for
  // the reset's turns of the data lines; nothing before the claim.
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log[0], "open /dev/parport0");
  EXPECT_EQ(log[1], "claim");
  EXPECT_EQ(log[log.size() - 2], "release");
  EXPECT_EQ(log.back(), "close");
  const std::size_t frame_bytes = static_cast<std::size_t>(mode.width * mode.height * mode.bpp / 8);
  const std::size_t direct_accesses = 4 + 26 * 10 + frame_bytes * 6;
  EXPECT_EQ(log.size() - 4, direct_accesses + 2);
}

INSTANTIATE_TEST_SUITE_P(Modes, DevicePicturesInEveryMode, ::testing::ValuesIn(every_mode),
                         [](const auto& info) { return mode_name(info.param); });

class DevicePictures : public ::testing::Test, protected DeviceRun {
 protected:
  void SetUp() override { skip_without_sandbox(); }
};

std::string hex(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%02x", value);
  return text;
}

// The ioctls of one camera byte handed over by the handshake: one reading
// ends each wait and a fresh one supplies the half, as with direct access.
void append_byte(std::vector<std::string>& lines, unsigned byte) {
  const std::string high = "status -> " + hex((byte & 0xF0) | 0x0F);
  const std::string low = "status -> " + hex((byte & 0x0F) << 4 | 0x07);
  lines.insert(lines.end(),
               {"control <- 06 (lines 06)", high, high, "control <- 0e (lines 0e)", low, low});
}

const Mode smallest{80, 60, 4};

TEST_F(DevicePictures, EveryRegisterValueIsWhatDirectAccessWouldLeave) {
  const ProgramResult result = run(picture_args(smallest));
  ASSERT_EQ(result.exit_status, 0) << result.out;
  const DecodedGif picture = decode_with_giflib(dir.file("shot.gif"));
  ASSERT_TRUE(picture.ok) << picture.error;

  std::vector<std::string> expected = {
      "open /dev/parport0", "claim",
      // The reset: control 0x20, data 0x75, control 0x0B, control 0x0E.
      "control <- 2c (direction 1)", "control <- 20 (lines 00)", "data <- 75",
      "control <- 00 (direction 0)", "control <- 0b (lines 0b)", "control <- 0e (lines 0e)"};
  const unsigned commands[] = {11, 200, 11, 1,  11, 1,  11, 200, 17, 60, 19,  40, 17,
                               60, 19,  40, 13, 1,  15, 7,  25,  54, 31, 210, 7,  8};
  for (unsigned byte : commands) {
    for (int i = 0; i < 3; ++i) expected.push_back("data <- " + hex(byte));
    append_byte(expected, byte);  // the camera's echo
    expected.push_back("status -> " + hex((byte & 0x0F) << 4 | 0x07));
  }
  // The frame's bytes, packed again from the picture's grey levels.
  const auto sample = [](int grey) {
    return grey == 0 ? 0u : static_cast<unsigned>(255 - grey) / 16;
  };
  for (std::size_t i = 0; i < picture.pixels.size(); i += 2) {
    append_byte(expected, sample(picture.pixels[i]) << 4 | sample(picture.pixels[i + 1]));
  }
  expected.insert(expected.end(), {"release", "close"});
  EXPECT_EQ(log, expected);
}

// A stop and continue of stillo while it waits for the port ends the claim
// early. The device is then still queued in the kernel, and a claim made
// again on it would corrupt the kernel's list (the double refuses it): the
// device is closed, opened afresh and claimed again, and the run goes on as
// one whose first claim was granted.
TEST_F(DevicePictures, InterruptedClaimIsMadeAgainOnTheDeviceOpenedAfresh) {
  const ProgramResult granted = run(picture_args(smallest));
  ASSERT_EQ(granted.exit_status, 0) << granted.out;
  const std::vector<std::string> granted_log = log;

  SandboxedPort interrupted;
  interrupted.claim_error = EINTR;
  const ProgramResult result = run(picture_args(smallest), interrupted);
  TempDir sim_dir;
  const ProgramResult sim = run_sim_in(sim_dir.path(), picture_args(smallest));
  EXPECT_EQ(result.exit_status, 0) << result.out;
  EXPECT_EQ(result.out, sim.out);
  EXPECT_EQ(read_file(dir.file("shot.gif")), read_file(sim_dir.file("shot.gif")));
  std::vector<std::string> expected = {"open /dev/parport0", "refused claim", "close"};
  expected.insert(expected.end(), granted_log.begin(), granted_log.end());
  EXPECT_EQ(log, expected);
}

// The port is given back (released, then closed) as soon as the last pass
// is decided: when the double sees the release, the picture's directory
// holds no picture yet, and at most an empty hidden file for it. Also when
// the picture then cannot be written, for want of room.
struct ReleaseCase {
  const char* name;
  std::vector<std::string> args;  // but the file's
  bool full_filesystem;           // the picture goes to full/, a tmpfs with no room left
};

void PrintTo(const ReleaseCase& c, std::ostream* os) { *os << c.name; }

class DevicePicturesPortGivenBack : public ::testing::TestWithParam<ReleaseCase>,
                                    protected DeviceRun {
 protected:
  void SetUp() override { skip_without_sandbox(); }
};

// The picture's files in a release's listing, the hidden file's random part
// written XXXXXX.
std::string picture_files(const std::string& listing) {
  std::string files;
  std::size_t at = 0;
  while (at < listing.size()) {
    std::size_t end = listing.find(", ", at);
    if (end == std::string::npos) end = listing.size();
    std::string file = listing.substr(at, end - at);
    if (file.starts_with(".shot.gif.")) file.replace(10, 6, "XXXXXX");
    if (file.starts_with("shot.gif") || file.starts_with(".shot.gif")) {
      files += (files.empty() ? "" : ", ") + file;
    }
    at = end + 2;
  }
  return files;
}

TEST_P(DevicePicturesPortGivenBack, BeforeAnythingOfThePictureIsWritten) {
  const ReleaseCase& c = GetParam();
  const std::string target = c.full_filesystem ? "full/shot.gif" : "shot.gif";
  const std::string picture_dir = c.full_filesystem ? dir.file("full") : dir.path();
  ASSERT_EQ(::mkdir(dir.file("full").c_str(), 0777), 0);
  RunOptions options;
  options.extra_environment = {"STILLO_PARPORT_LIST_AT_RELEASE=" + picture_dir};
  // In the sandbox's own mount namespace, before the run drops to nobody.
  if (c.full_filesystem) {
    options.prepare_child = [full = dir.file("full")] {
      return ::mount("none", full.c_str(), "tmpfs", 0, "size=4k,mode=0777") == 0 &&
             (std::ofstream(full + "/filler") << std::string(4096, 'x')).good();
    };
  }
  std::vector<std::string> args = c.args;
  args.insert(args.end(), {"-f", target});
  const ProgramResult result = run(args, {}, options);
  TempDir sim_dir;
  std::vector<std::string> sim_args = c.args;
  sim_args.insert(sim_args.end(), {"-f", "shot.gif"});
  ProgramResult sim = run_sim_in(sim_dir.path(), sim_args);
  ASSERT_EQ(sim.exit_status, 0) << sim.out;
  if (c.full_filesystem) {
    const std::string wrote = "Wrote file..shot.gif\n";
    ASSERT_TRUE(sim.out.ends_with(wrote)) << sim.out;
    sim.out.replace(sim.out.size() - wrote.size(), wrote.size(),
                    "stillo: Error: cannot write full/shot.gif: No space left on device\n");
  }
  EXPECT_EQ(result.out, sim.out);
  EXPECT_EQ(result.exit_status, c.full_filesystem ? 1 : 0);
  EXPECT_EQ(file_exists(dir.file("shot.gif")), !c.full_filesystem);

  const std::vector<std::string> releases = lines_with(log, "release");
  ASSERT_EQ(releases.size(), 2u) << "one release, and its listing";
  EXPECT_EQ(releases[0], "release");
  ASSERT_TRUE(releases[1].starts_with("at release: ")) << releases[1];
  const std::string files = picture_files(releases[1].substr(12));
  EXPECT_TRUE(files.empty() || files == ".shot.gif.XXXXXX 0") << files;
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[log.size() - 3], "release");
  EXPECT_EQ(log.back(), "close");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DevicePicturesPortGivenBack,
    ::testing::Values(ReleaseCase{"one_pass", {"-x", "80", "-y", "60", "-B", "4"}, false},
                      ReleaseCase{"passes_towards_a_target",
                                  {"-x", "80", "-y", "60", "-B", "4", "-a", "120"},
                                  false},
                      ReleaseCase{"a_write_that_fails_after_the_release",
                                  {"-x", "80", "-y", "60", "-B", "4"},
                                  true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace stillo::test
