/*
 * Makes the GIF writer fail at chosen points and checks what begin, write_image and end each
 * report, which errno is kept and which bytes reach the file. write_file runs the three steps
 * without stopping at an error, so each test sees how a failure carries over into the later ones.
 * The limited runs are compared with a complete file of the same picture: whatever was written
 * before the limit must be an exact prefix of it.
 */
#include <gtest/gtest.h>

#include <cerrno>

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

// Without a stream buffer each write fails where the file reaches its limit,
// so every step of the writer can be made to fail.
TEST(WriteFailure, UnbufferedStreamFailingAfterNBytes) {
  const Picture picture = random_picture(30, 20, 256, 11);
  TempDir dir;
  const Bytes whole = write_gif_file(dir.file("whole.gif"), picture, 256);
  const long size = static_cast<long>(whole.size());
  struct Case {
    const char* step;
    long limit;
    std::vector<int> statuses;
  };
  // A limit of N makes the byte at offset N the first one refused. The signature takes offsets 0
  // to 5, the screen descriptor 6 to 12, the colour table of 256 x 3 bytes 13 to 780, the image
  // descriptor 781 to 790 and the code size 791; the code stream follows. The last two bytes are
  // the block terminator and the trailer. A limit of 784 therefore cuts the image descriptor after
  // three bytes, and only the trailer is left for gif_end to fail on.
  const Case cases[] = {
      {"signature", 3, {failed, failed, failed}},
      {"screen descriptor", 11, {failed, failed, failed}},
      {"colour table", 13 + 100, {ok, failed, failed}},
      {"image descriptor", 784, {ok, failed, failed}},
      {"code size", 791, {ok, failed, failed}},
      {"code stream", 900, {ok, failed, failed}},
      {"block terminator", size - 2, {ok, failed, failed}},
      {"trailer", size - 1, {ok, ok, failed}},
      {"nothing", size, {ok, ok, ok}},
  };
  for (const auto& c : cases) {
    const std::string path = dir.file("limit.gif");
    const auto statuses = run_with_file_size_limit(c.limit, [&] {
      set_output_buffer_size(0);
      std::vector<int> results = write_file(path, picture);
      results.push_back(gif_failure_errno());
      return results;
    });
    std::vector<int> expected = c.statuses;
    // The errno must be 0 when the whole file fits and EFBIG in every other case.
    expected.push_back(c.statuses == std::vector<int>{ok, ok, ok} ? 0 : EFBIG);
    EXPECT_EQ(statuses, expected) << c.step;
    EXPECT_EQ(read_bytes(path), prefix(whole, static_cast<std::size_t>(c.limit))) << c.step;
  }
}

TEST(WriteFailure, BufferedStreamFailingAfterNBytes) {
  // A small file fails only when the buffer is flushed at the end; a large
  // one already inside the code stream, where no status sees it, so the end
  // must report it.
  struct Case {
    const char* what;
    Picture picture;
    long limit;
  };
  const Case cases[] = {
      {"small file", random_picture(30, 20, 256, 12), 500},
      {"large file", random_picture(400, 400, 256, 13), 70000},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const Bytes whole = write_gif_file(dir.file("whole.gif"), c.picture, 256);
    // The limit has to cut the file short, or nothing would fail; it also keeps the prefix taken
    // below within range.
    ASSERT_GT(whole.size(), static_cast<std::size_t>(c.limit));
    const std::string path = dir.file("limit.gif");
    const auto statuses = run_with_file_size_limit(c.limit, [&] {
      std::vector<int> results = write_file(path, c.picture);
      results.push_back(gif_failure_errno());
      return results;
    });
    // Stops before the indexing below if the run did not deliver three statuses and an errno. The
    // image status, statuses[1], is not checked, as it may depend on when the buffer is flushed.
    ASSERT_EQ(statuses.size(), 4u);
    EXPECT_EQ(statuses[0], ok) << c.what;
    EXPECT_EQ(statuses[2], failed) << c.what;
    EXPECT_EQ(statuses[3], EFBIG) << c.what;
    EXPECT_EQ(read_bytes(path), prefix(whole, static_cast<std::size_t>(c.limit))) << c.what;
  }
}

}  // namespace
}  // namespace stillo::test
