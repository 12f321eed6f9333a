// How the virtual camera behaves as a camera: what its frames look like and
// what they depend on. The frames are taken by real capture passes.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <numeric>
#include <ostream>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "camera/camera_protocol.h"
#include "camera/port_access.h"
#include "support/camera_fixture.h"
#include "support/program_texts.h"

namespace stillo::test {
namespace {

using VirtualCameraTest = CameraLinkTest;

// The modes, named as the test list names them.
class VirtualCameraInEveryMode : public CameraLinkTest,
                                 public ::testing::WithParamInterface<Mode> {};

std::string mode_test_name(const ::testing::TestParamInfo<Mode>& info) {
  return mode_name(info.param);
}

double deviation(const GreyFrame& grey, std::size_t count) {
  const double mean = std::accumulate(grey.begin(), grey.begin() + count, 0.0) / count;
  double sum = 0;
  for (std::size_t i = 0; i < count; ++i) sum += (grey[i] - mean) * (grey[i] - mean);
  return std::sqrt(sum / count);
}

TEST_P(VirtualCameraInEveryMode, AverageRisesSteadilyWithTheBrightnessByteOverTheWholeRange) {
  const Mode& p = GetParam();
  choose_mode(p.width, p.height, p.bpp);
  virtual_camera::set_recording(false);
  std::vector<Delta> deltas;
  for (int brightness = 0; brightness < 256; ++brightness) {
    settings().brightness = brightness;
    deltas.push_back(run_pass().delta);
  }
  for (int b = 1; b < 256; ++b) EXPECT_GE(deltas[b], deltas[b - 1]) << b;
  for (int b = 8; b < 256; ++b) EXPECT_GT(deltas[b], deltas[b - 8]) << "flat below " << b;
  // 239 is the brightest a 4-bit sample shows.
  EXPECT_LE(deltas[0], 8u);
  EXPECT_GE(deltas[255], p.bpp == 6 ? 250u : 235u);
}

// The mean grey of a block of 3 x 3 pixels around a point given in
// full-size coordinates.
double block_mean(const GreyFrame& grey, const Mode& p, int full_x, int full_y) {
  const int cx = full_x * p.width / 320;
  const int cy = full_y * p.height / 240;
  double sum = 0;
  for (int y = cy - 1; y <= cy + 1; ++y) {
    for (int x = cx - 1; x <= cx + 1; ++x) sum += grey[static_cast<std::size_t>(y * p.width + x)];
  }
  return sum / 9;
}

// At the default settings: the average near the middle grey, hardly a
// pixel at either end of what the depth shows, the sun well above the sky.
TEST_P(VirtualCameraInEveryMode, DefaultSettingsGiveAWellExposedPicture) {
  const Mode& p = GetParam();
  virtual_camera::set_recording(false);
  choose_mode(p.width, p.height, p.bpp);
  const PassFrames frames = run_pass();
  const auto count = static_cast<std::size_t>(p.width * p.height);
  const int darkest = p.bpp == 6 ? 3 : 0;
  const int brightest = p.bpp == 6 ? 255 : 239;
  const auto first = frames.grey.begin();
  const auto last = first + static_cast<std::ptrdiff_t>(count);
  EXPECT_LT(std::count(first, last, darkest), count / 50);
  EXPECT_LT(std::count(first, last, brightest), count / 50);
  EXPECT_NEAR(frames.delta, 128, 16);
  const double sun = block_mean(frames.grey, p, 252, 52);
  const double sky = block_mean(frames.grey, p, 212, 52);
  EXPECT_GT(sun, sky + 24);
  EXPECT_LT(sun, brightest);
}

INSTANTIATE_TEST_SUITE_P(EveryMode, VirtualCameraInEveryMode, ::testing::ValuesIn(every_mode),
                         mode_test_name);

// FNV-1a, 32 bits.
std::uint32_t checksum(const RawFrame& bytes) {
  std::uint32_t h = 2166136261u;
  for (std::uint8_t b : bytes) h = (h ^ b) * 16777619u;
  return h;
}

struct Setting {
  const char* name;
  int brightness, contrast, white_balance;
};
const Setting pinned_settings[] = {
    {"defaults", 200, 54, 210}, {"darker_and_flatter", 150, 30, 100}, {"brightest", 240, 90, 255}};

struct PinnedFrames {
  Mode mode;
  std::uint32_t checksums[std::size(pinned_settings)];  // one per setting above
};

// Any change to the scene or to how the camera exposes it shows here, even
// one that leaves a plausible picture.
const PinnedFrames pinned_frames[] = {
    {{320, 240, 6}, {0x2ad04aecu, 0x84e293d5u, 0x2533c220u}},
    {{320, 240, 4}, {0x7f5fc7cfu, 0x610db549u, 0xc5ad229bu}},
    {{160, 120, 6}, {0x7a35cdd4u, 0x54de2678u, 0x3caf4416u}},
    {{160, 120, 4}, {0xf9dabbb4u, 0xfa91a40cu, 0xd8b40411u}},
    {{80, 60, 6}, {0xcaf27815u, 0x18563601u, 0x19ceece6u}},
    {{80, 60, 4}, {0x301e9c99u, 0x5c7e3184u, 0x0e664eccu}},
};

// A row of pinned_frames and a column of pinned_settings.
class VirtualCameraPinnedFrame
    : public CameraLinkTest,
      public ::testing::WithParamInterface<std::tuple<std::size_t, std::size_t>> {};

TEST_P(VirtualCameraPinnedFrame, StaysTheSameByteForByte) {
  const auto [frames, setting] = GetParam();
  const Mode& p = pinned_frames[frames].mode;
  const Setting& s = pinned_settings[setting];
  virtual_camera::set_recording(false);
  choose_mode(p.width, p.height, p.bpp);
  settings().brightness = s.brightness;
  settings().contrast = s.contrast;
  settings().white_balance = s.white_balance;
  const std::uint32_t sum = checksum(run_pass().raw);
  EXPECT_EQ(sum, pinned_frames[frames].checksums[setting]) << std::hex << "0x" << sum;
}

INSTANTIATE_TEST_SUITE_P(
    ModesAndSettings, VirtualCameraPinnedFrame,
    ::testing::Combine(::testing::Range(std::size_t{0}, std::size(pinned_frames)),
                       ::testing::Range(std::size_t{0}, std::size(pinned_settings))),
    [](const auto& info) {
      return mode_name(pinned_frames[std::get<0>(info.param)].mode) + "_" +
             pinned_settings[std::get<1>(info.param)].name;
    });

class VirtualCameraRealPauses : public CameraLinkTest,
                                public ::testing::WithParamInterface<Mode> {};

// With real pauses the camera builds its scene and renders the frame while
// it waits; none of that may show on the port or in the frame.
TEST_P(VirtualCameraRealPauses, ChangeNeitherTheExchangeNorTheFrame) {
  const Mode& p = GetParam();
  virtual_camera::set_real_sleep(true);
  choose_mode(p.width, p.height, p.bpp);
  const RawFrame paused = run_pass().raw;
  const std::vector<Access> paused_record = virtual_camera::recorded();

  plug_in(0x378);
  choose_mode(p.width, p.height, p.bpp);
  EXPECT_EQ(run_pass().raw, paused);
  EXPECT_EQ(virtual_camera::recorded(), paused_record);
}

INSTANTIATE_TEST_SUITE_P(LargestAndSmallest, VirtualCameraRealPauses,
                         ::testing::Values(Mode{320, 240, 6}, Mode{80, 60, 4}), mode_test_name);

// A slow camera raises the handshake of a command's echo its delay after
// the control write that asked for it, and lowers it at once; the byte is
// the one a working camera hands over.
TEST_F(VirtualCameraTest, SlowCameraIsLateWithEachCommandsEchoOnly) {
  virtual_camera::set_fault(virtual_camera::Fault::Slow, 20);
  port_write_data(0xA5);
  virtual_camera::clear_record();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(port_read_byte(), 0xA5);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));

  // Right after the raising write the line still reads low; right after the
  // lowering one it is already low.
  const std::vector<Access>& record = virtual_camera::recorded();
  for (const auto& [control, line_after] : {std::pair{0x06, 0}, std::pair{0x0E, 0}}) {
    const auto write = std::find(record.begin(), record.end(), write_of(0x37A, control));
    ASSERT_TRUE(write != record.end() && write + 1 != record.end()) << control;
    EXPECT_EQ(write[1].kind, AccessKind::Read);
    EXPECT_EQ(write[1].value & 0x08, line_after) << control;
  }
}

class VirtualCameraStrayControlWrite : public CameraLinkTest,
                                       public ::testing::WithParamInterface<int> {};

// Only the control value that asks for the low half lowers a raised byte;
// any other write leaves the high half on the status lines.
TEST_P(VirtualCameraStrayControlWrite, LeavesARaisedByteRaised) {
  const auto high = static_cast<std::uint8_t>(0xA0 | 0x08 | unused_bits);
  const auto low = static_cast<std::uint8_t>(0x50 | unused_bits);
  port_write_data(0xA5);
  port_write_control(0x06);
  ASSERT_EQ(port_read_status(), high);
  port_write_control(GetParam());
  EXPECT_EQ(port_read_status(), high);
  port_write_control(0x0E);
  EXPECT_EQ(port_read_status(), low);
}

INSTANTIATE_TEST_SUITE_P(Values, VirtualCameraStrayControlWrite,
                         ::testing::Values(0x00, 0x04, 0x07, 0x0B, 0x0C, 0x0F, 0x26, 0x2E),
                         [](const ::testing::TestParamInfo<int>& info) {
                           const char digits[] = "0123456789ABCDEF";
                           return std::string("control_0x") + digits[info.param >> 4] +
                                  digits[info.param & 0xF];
                         });

class VirtualCameraNewFault : public CameraLinkTest,
                              public ::testing::WithParamInterface<virtual_camera::Fault> {};

// A new fault starts afresh: a handshake a slow camera still owed never
// shows up later.
TEST_P(VirtualCameraNewFault, DropsTheHandshakesASlowCameraOwed) {
  virtual_camera::set_fault(virtual_camera::Fault::Slow, 1);
  port_write_data(0xA5);
  port_write_control(0x06);
  virtual_camera::set_fault(GetParam(), 1);
  const auto after_the_delay = std::chrono::steady_clock::now() + std::chrono::milliseconds(3);
  while (std::chrono::steady_clock::now() < after_the_delay) {
  }
  EXPECT_EQ(port_read_status(), unused_bits);
}

INSTANTIATE_TEST_SUITE_P(Faults, VirtualCameraNewFault,
                         ::testing::Values(virtual_camera::Fault::None,
                                           virtual_camera::Fault::Slow),
                         [](const auto& info) {
                           return std::string(
                               info.param == virtual_camera::Fault::None ? "none" : "slow_again");
                         });

struct DarkWindow {
  const char* what;
  int mode, bpp, brightness, contrast;
  unsigned dark;
};

void PrintTo(const DarkWindow& c, std::ostream* os) { *os << c.what; }

class VirtualCameraWindowBeyondThePicture : public CameraLinkTest,
                                            public ::testing::WithParamInterface<DarkWindow> {};

// A window larger than the picture at its scale: what lies beyond the
// picture is the sensor's dark level, without noise. That is grey 6 at the
// default contrast, whose nearest samples are 62 at 6 bits and 0 (black) at
// 4; and 128 + 0.2 * (6 - 128) = 104 at contrast 0, sample 38 at 6 bits,
// where the faintest light of a bright exposure already gives 37.
TEST_P(VirtualCameraWindowBeyondThePicture, IsDarkThere) {
  const DarkWindow& c = GetParam();
  virtual_camera::set_recording(false);
  settings().bpp = c.bpp;
  camera_reset();  // a window of 240 lines and 80 columns
  camera_set_brightness(c.brightness);
  camera_set_contrast(c.contrast);
  const int width = c.bpp == 6 ? 320 : 160;
  camera_command(7);
  camera_command(c.mode);
  const RawFrame raw = camera_read_frame(240 * width * c.bpp / 8);
  std::vector<unsigned> samples;
  for (std::size_t i = 0; i < raw.size(); i += c.bpp == 6 ? 3 : 1) {
    if (c.bpp == 4) {
      samples.insert(samples.end(), {static_cast<unsigned>(raw[i] >> 4), raw[i] & 0x0Fu});
      continue;
    }
    const unsigned bits = raw[i] << 16 | raw[i + 1] << 8 | raw[i + 2];
    samples.insert(samples.end(), {bits >> 18, bits >> 12 & 0x3F, bits >> 6 & 0x3F, bits & 0x3F});
  }
  ASSERT_EQ(samples.size(), std::size_t{240} * width);
  int inside_dark = 0;
  for (int y = 0; y < 240; ++y) {
    for (int x = 0; x < width; ++x) {
      const unsigned sample = samples[static_cast<std::size_t>(y) * width + x];
      if (x >= 80 || y >= 60) {
        ASSERT_EQ(sample, c.dark) << "at " << x << "," << y;
      } else if (sample == c.dark) {
        ++inside_dark;
      }
    }
  }
  EXPECT_LT(inside_dark, 80 * 60 / 10) << "the picture itself is not dark";
}

INSTANTIATE_TEST_SUITE_P(Exposures, VirtualCameraWindowBeyondThePicture,
                         ::testing::Values(DarkWindow{"6_bits", 10, 6, 200, 54, 62},
                                           DarkWindow{"4_bits", 8, 4, 200, 54, 0},
                                           DarkWindow{"6_bits_bright_and_flat", 10, 6, 250, 0, 38}),
                         [](const auto& info) { return std::string(info.param.what); });

// Each frame request sends its own frame, and the camera takes commands
// again right after its last byte, however many frames came before.
TEST_F(VirtualCameraTest, FrameRequestWithoutAResetSendsItsFrameAlone) {
  virtual_camera::set_recording(false);
  settings().bpp = 6;
  camera_reset();
  camera_set_lines(60);
  camera_set_columns(80);
  const RawFrame first = [] {
    camera_command(7);
    camera_command(10);
    return camera_read_frame(60 * 60);
  }();
  for (int request = 2; request <= 3; ++request) {
    camera_command(7);
    camera_command(10);
    EXPECT_EQ(camera_read_frame(60 * 60), first) << request;
    // A pair that changes nothing, echoed as a command.
    EXPECT_EQ(camera_command(13), 0xD0 | unused_bits) << request;
    EXPECT_EQ(camera_command(1), 0x10 | unused_bits) << request;
    const std::vector<std::uint8_t>& commands = virtual_camera::received_commands();
    ASSERT_GE(commands.size(), 2u);
    EXPECT_EQ(commands[commands.size() - 2], 13) << request;
    EXPECT_EQ(commands.back(), 1) << request;
  }
}

// A slow camera hands its frame over at full speed: the same bytes through
// the same register accesses, each handshake up at the first reading.
TEST_F(VirtualCameraTest, SlowCameraSendsItsFrameAtFullSpeed) {
  struct FrameRead {
    RawFrame frame;
    std::vector<Access> record;
  };
  const auto read_small_frame = [this](virtual_camera::Fault fault) {
    plug_in(0x378);
    virtual_camera::set_fault(fault, 20);
    choose_mode(80, 60, 4);
    camera_set_lines(settings().height);
    camera_set_columns(settings().width);
    camera_command(7);
    camera_command(settings().transfer_mode);
    virtual_camera::clear_record();
    FrameRead read{camera_read_frame(80 * 60 / 2), {}};
    read.record = virtual_camera::recorded();
    return read;
  };
  const FrameRead working = read_small_frame(virtual_camera::Fault::None);
  const FrameRead slow = read_small_frame(virtual_camera::Fault::Slow);
  EXPECT_EQ(slow.frame, working.frame);
  EXPECT_EQ(slow.record, working.record);
  EXPECT_EQ(slow.record.size(), std::size_t{80 * 60 / 2 * 6});
}

class VirtualCameraBrightnessByte : public CameraLinkTest,
                                    public ::testing::WithParamInterface<int> {};

TEST_P(VirtualCameraBrightnessByte, IsAllTheCameraSeesOfTheBrightness) {
  const int brightness = GetParam();
  choose_mode(80, 60, 6);
  settings().brightness = brightness;
  const RawFrame expected = run_pass().raw;
  for (int alias : {brightness + 256, brightness - 256}) {
    settings().brightness = alias;
    EXPECT_EQ(run_pass().raw, expected) << alias;
  }
}

INSTANTIATE_TEST_SUITE_P(Bytes, VirtualCameraBrightnessByte, ::testing::Values(0, 44, 254),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "byte_" + std::to_string(info.param);
                         });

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
  for (std::size_t i = 1; i < spreads.size(); ++i) EXPECT_GT(spreads[i], spreads[i - 1] + 5) << i;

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
  int next_code = 258;
  int resets = 0;
  int prefix = grey[0];
  for (std::size_t i = 1; i < count; ++i) {
    const std::uint32_t key = static_cast<std::uint32_t>(prefix) << 8 | grey[i];
    const auto found = strings.find(key);
    if (found != strings.end()) {
      prefix = found->second;
      continue;
    }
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

class VirtualCameraFullSizeFrame : public CameraLinkTest,
                                   public ::testing::WithParamInterface<int> {};

TEST_P(VirtualCameraFullSizeFrame, HoldsEnoughDetailToFillTheLzwTable) {
  virtual_camera::set_recording(false);
  choose_mode(320, 240, GetParam());
  EXPECT_GE(lzw_table_resets(run_pass().grey, 320 * 240), 1);
}

INSTANTIATE_TEST_SUITE_P(Depths, VirtualCameraFullSizeFrame, ::testing::Values(6, 4),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::to_string(info.param) + "_bpp";
                         });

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
    ASSERT_LE(std::abs(fine[i] - coarse[i]), 10) << "pixel " << i;
  }
  EXPECT_GT(compared, 320 * 240 / 2);
}

}  // namespace
}  // namespace stillo::test
