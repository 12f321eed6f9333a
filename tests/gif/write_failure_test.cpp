// A file that cannot be created or written: the statuses of begin, image
// and end, the error kept for the message, and what reached the file, with
// and without the stream's buffer; the failure stays with its file.

#include <gtest/gtest.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

#include "gif/gif_writer.h"
#include "gif/output_stream.h"
#include "gif_test_support.h"

namespace stillo::test {
namespace {

// Statuses are kept as plain ints so that one vector can hold them together with an errno.
constexpr int ok = static_cast<int>(GifStatus::Ok);
constexpr int failed = static_cast<int>(GifStatus::WriteFailed);

// begin, write_image, end: the statuses of one whole file.
std::vector<int> write_file(const std::string& path, const Picture& picture) {
  // Has to come before gif_write_image, since picture_source takes no picture from here and
  // delivers the one selected last.
  use_picture(picture);
  const auto begun =
      static_cast<int>(gif_begin(path.c_str(), picture.width, picture.height, 256, 8));
  // The palette is filled in after gif_begin, so the colour table cannot be written until
  // gif_write_image.
  for (int i = 0; i < 256; ++i) gif_set_palette_entry(i, i, i, i);
  const auto image = static_cast<int>(gif_write_image(0, 0, -1, -1, picture_source));
  const auto ended = static_cast<int>(gif_end());
  return {begun, image, ended};
}

// n must not be larger than bytes.size().
Bytes prefix(const Bytes& bytes, std::size_t n) {
  return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
}

TEST(WriteFailure, MissingDirectory) {
  TempDir dir;
  const std::string path = dir.file("no/such/dir.gif");
  // The 1 is the status of a file that cannot be created. The image step then fails without asking
  // the source for a single pixel.
  EXPECT_EQ(write_file(path, Picture{1, 1, {0}}), (std::vector<int>{1, failed, failed}));
  EXPECT_EQ(gif_failure_errno(), ENOENT);
  EXPECT_TRUE(source_calls().empty());
  EXPECT_FALSE(file_exists(dir.file("no")));
}

TEST(WriteFailure, FullDeviceIsReportedByTheEnd) {
  EXPECT_EQ(write_file("/dev/full", random_picture(20, 20, 256, 3)),
            (std::vector<int>{ok, ok, failed}));
  EXPECT_EQ(gif_failure_errno(), ENOSPC);
  EXPECT_EQ(gif_end(), GifStatus::WriteFailed);  // closed: nothing is left open
  // The failure stays with that file.
  TempDir dir;
  EXPECT_EQ(write_file(dir.file("next.gif"), Picture{1, 1, {0}}), (std::vector<int>{ok, ok, ok}));
  EXPECT_EQ(gif_failure_errno(), 0);
}

struct UnbufferedLimit {
  const char* step;         // the first step that cannot be written whole
  long limit;               // bytes the file may hold
  bool short_of_the_whole;  // limit counts back from the whole file's size
  std::vector<int> statuses;
};

void PrintTo(const UnbufferedLimit& c, std::ostream* os) { *os << c.step; }

class UnbufferedStreamFailing : public ::testing::TestWithParam<UnbufferedLimit> {};

// Without a stream buffer each write fails where the file reaches its limit,
// so every step of the writer can be made to fail.
TEST_P(UnbufferedStreamFailing, AtTheStepTheLimitCuts) {
  const UnbufferedLimit& c = GetParam();
  const Picture picture = random_picture(30, 20, 256, 11);
  TempDir dir;
  const Bytes whole = write_gif_file(dir.file("whole.gif"), picture, 256);
  const long limit = c.short_of_the_whole ? static_cast<long>(whole.size()) - c.limit : c.limit;
  const std::string path = dir.file("limit.gif");
  const auto statuses = run_with_file_size_limit(limit, [&] {
    set_output_buffer_size(0);
    std::vector<int> results = write_file(path, picture);
    results.push_back(gif_failure_errno());
    return results;
  });
  std::vector<int> expected = c.statuses;
  expected.push_back(c.statuses == std::vector<int>{ok, ok, ok} ? 0 : EFBIG);
  EXPECT_EQ(statuses, expected);
  EXPECT_EQ(read_bytes(path), prefix(whole, static_cast<std::size_t>(limit)));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, UnbufferedStreamFailing,
    ::testing::Values(UnbufferedLimit{"signature", 3, false, {failed, failed, failed}},
                      UnbufferedLimit{"screen_descriptor", 11, false, {failed, failed, failed}},
                      UnbufferedLimit{"colour_table", 13 + 100, false, {ok, failed, failed}},
                      UnbufferedLimit{"image_descriptor", 784, false, {ok, failed, failed}},
                      UnbufferedLimit{"code_size", 791, false, {ok, failed, failed}},
                      UnbufferedLimit{"code_stream", 900, false, {ok, failed, failed}},
                      UnbufferedLimit{"block_terminator", 2, true, {ok, failed, failed}},
                      UnbufferedLimit{"trailer", 1, true, {ok, ok, failed}},
                      UnbufferedLimit{"nothing", 0, true, {ok, ok, ok}}),
    [](const auto& info) { return std::string(info.param.step); });

struct BufferedLimit {
  const char* what;
  int width, height;  // of a random picture
  unsigned seed;
  long limit;
};

void PrintTo(const BufferedLimit& c, std::ostream* os) { *os << c.what; }

class BufferedStreamFailing : public ::testing::TestWithParam<BufferedLimit> {};

// A small file fails only when the buffer is flushed at the end; a large
// one already inside the code stream, where no status sees it, so the end
// must report it.
TEST_P(BufferedStreamFailing, IsReportedByTheEnd) {
  const BufferedLimit& c = GetParam();
  const Picture picture = random_picture(c.width, c.height, 256, c.seed);
  TempDir dir;
  const Bytes whole = write_gif_file(dir.file("whole.gif"), picture, 256);
  ASSERT_GT(whole.size(), static_cast<std::size_t>(c.limit));
  const std::string path = dir.file("limit.gif");
  const auto statuses = run_with_file_size_limit(c.limit, [&] {
    std::vector<int> results = write_file(path, picture);
    results.push_back(gif_failure_errno());
    return results;
  });
  ASSERT_EQ(statuses.size(), 4u);
  EXPECT_EQ(statuses[0], ok);
  EXPECT_EQ(statuses[2], failed);
  EXPECT_EQ(statuses[3], EFBIG);
  EXPECT_EQ(read_bytes(path), prefix(whole, static_cast<std::size_t>(c.limit)));
}

INSTANTIATE_TEST_SUITE_P(Sizes, BufferedStreamFailing,
                         ::testing::Values(BufferedLimit{"small_file", 30, 20, 12, 500},
                                           BufferedLimit{"large_file", 400, 400, 13, 70000}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace stillo::test
