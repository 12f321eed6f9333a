// Whole runs of stillo-sim in every mode, as a user makes them: exact
// standard output, exit status, nothing on standard error, and the written
// file read back by giflib.

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "support/gif_decoder.h"
#include "support/program_texts.h"
#include "support/run_program.h"
#include "support/sim_run.h"
#include "support/temp_dir.h"

namespace stillo::test {
namespace {

std::string scanning_line(const Mode& mode) {
  return "Scanning from QuickCam at 0x378 at " + std::to_string(mode.width) + "x" +
         std::to_string(mode.height) + " @ " + std::to_string(mode.bpp) + "bpp\n";
}

// The Delta of the run's one "Delta = n\r\n" line; -1 when there is none.
int printed_delta(const std::string& out) {
  const std::string head = "Delta = ";
  const std::size_t at = out.find(head);
  return at == std::string::npos ? -1 : std::stoi(out.substr(at + head.size()));
}

int mean_of(const std::vector<int>& pixels) {
  const std::int64_t sum = std::accumulate(pixels.begin(), pixels.end(), std::int64_t{0});
  return pixels.empty() ? -1 : static_cast<int>(sum / static_cast<std::int64_t>(pixels.size()));
}

class WholeRun : public ::testing::TestWithParam<Mode> {};

TEST_P(WholeRun, WritesTheFrameItPrintsTheAverageOf) {
  const Mode mode = GetParam();
  TempDir dir;
  const ProgramResult run =
      run_sim_in(dir.path(), {"-x", std::to_string(mode.width), "-y", std::to_string(mode.height),
                              "-B", std::to_string(mode.bpp), "-f", "shot.gif"});
  ASSERT_EQ(run.exit_status, 0) << run.out;
  EXPECT_EQ(run.err, "");
  const int delta = printed_delta(run.out);
  EXPECT_EQ(run.out, banner + scanning_line(mode) + "Delta = " + std::to_string(delta) +
                         "\r\nWrote file..shot.gif\n");

  const DecodedGif image = decode_with_giflib(dir.file("shot.gif"));
  ASSERT_TRUE(image.ok) << image.error;
  ASSERT_EQ(image.image_width, mode.width);
  ASSERT_EQ(image.image_height, mode.height);
  EXPECT_EQ(mean_of(image.pixels), delta);
  for (const int grey : image.pixels) {
    if (mode.bpp == 6) {
      ASSERT_EQ(grey % 4, 3) << "a 6-bit sample gives 255 - 4v";
    } else {
      ASSERT_TRUE(grey == 0 || grey % 16 == 15) << "a 4-bit sample gives 255 - 16n, or 0";
      ASSERT_NE(grey, 255);
    }
  }
  ASSERT_EQ(image.palette.size(), 768u);
  for (int i = 0; i < 768; ++i) ASSERT_EQ(image.palette[i], i / 3);
}

INSTANTIATE_TEST_SUITE_P(EveryMode, WholeRun, ::testing::ValuesIn(every_mode),
                         [](const auto& info) { return mode_name(info.param); });

}  // namespace
}  // namespace stillo::test
