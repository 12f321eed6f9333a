/*
 * Exercises the functions that open an output, write bytes, 16-bit words and runs to it, and close
 * it. The calls take no handle, so the current stream and the errno of its failure are state
 * shared between them, and the order open, write, close matters. Some tests compare the exact
 * bytes that come out. The others provoke failures with bad paths, a full device or a file size
 * limit, and check the status of each step together with the errno that was kept.
 */
#include "gif/output_stream.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "gif_test_support.h"

namespace stillo::test {
namespace {

struct WordCase {
  std::int32_t value;
  const char* bytes;
};

// 65856 is 0x10140; its low 16 bits are 0x0140, which is 320, so both give 40 01. In two's
// complement -1 has all bits set and gives FF FF.
TEST(OutputStream, WordsGoOutLowByteFirstAndOnlyTheirLow16Bits) {
  const WordCase cases[] = {
      {320, "40 01"}, {240, "F0 00"}, {65856, "40 01"}, {-1, "FF FF"}, {0, "00 00"}};
  for (const auto& c : cases) {
    CapturedOutput out;
    EXPECT_EQ(write_word(c.value), GifStatus::Ok);
    EXPECT_EQ(out.bytes(), hex_bytes(c.bytes)) << c.value;
  }
}

TEST(OutputStream, BytesAndRunsPassUnchanged) {
  CapturedOutput out;
  const std::uint8_t run[] = {0x0D, 0x0A, 0x1A, 0x00, 0xFF};
  EXPECT_EQ(write_byte(10), GifStatus::Ok);     // no carriage return is added
  EXPECT_EQ(write_byte(0x1FF), GifStatus::Ok);  // only the low 8 bits
  EXPECT_EQ(write_bytes(run, sizeof run), GifStatus::Ok);
  EXPECT_EQ(write_bytes(run, 0), GifStatus::Ok);
  EXPECT_EQ(out.bytes(), hex_bytes("0A FF 0D 0A 1A 00 FF"));
}

TEST(OutputStream, OpeningAnExistingFileEmptiesIt) {
  TempDir dir;
  const std::string path = dir.file("old.gif");
  // The temporary stream is closed at the end of this statement, so the old text is already in the
  // file when open_output has to empty it.
  std::ofstream(path) << "previous contents";
  ASSERT_EQ(open_output(path.c_str()), GifStatus::Ok);
  EXPECT_EQ(close_output(), GifStatus::Ok);
  EXPECT_TRUE(read_bytes(path).empty());
}

TEST(OutputStream, WithoutAStreamEveryWriteFailsAndNoFileAppears) {
  TempDir dir;
  const std::string path = dir.file("missing/out.gif");
  EXPECT_EQ(open_output(path.c_str()), GifStatus::CreateFailed);
  EXPECT_EQ(output_failure_errno(), ENOENT);
  const std::uint8_t run[] = {1, 2, 3};
  EXPECT_EQ(write_byte(1), GifStatus::WriteFailed);
  EXPECT_EQ(write_word(1), GifStatus::WriteFailed);
  EXPECT_EQ(write_bytes(run, sizeof run), GifStatus::WriteFailed);
  EXPECT_EQ(close_output(), GifStatus::Ok);  // nothing to close
  EXPECT_FALSE(file_exists(path));
  EXPECT_FALSE(file_exists(dir.file("missing")));
}

TEST(OutputStream, AFullDeviceShowsAtTheClose) {
  // On Linux /dev/full opens normally but refuses written data with ENOSPC, so a buffered byte
  // meets the error only when the close flushes it.
  ASSERT_EQ(open_output("/dev/full"), GifStatus::Ok);
  EXPECT_EQ(write_byte(1), GifStatus::Ok);  // still in the buffer
  EXPECT_EQ(close_output(), GifStatus::WriteFailed);
  EXPECT_EQ(output_failure_errno(), ENOSPC);
  // The failure belongs to that file only.
  CapturedOutput out;
  EXPECT_EQ(output_failure_errno(), 0);
  EXPECT_EQ(write_byte(7), GifStatus::Ok);
  EXPECT_EQ(close_output(), GifStatus::Ok);
  EXPECT_EQ(output_failure_errno(), 0);
}

TEST(OutputStream, CreateFailuresKeepTheirReason) {
  TempDir dir;
  std::ofstream(dir.file("plain")) << "x";
  struct Case {
    std::string path;
    int reason;
  };
  // In order: a parent directory that does not exist, an empty path, a directory opened for
  // writing, and a regular file used as a directory.
  const Case cases[] = {{dir.file("missing/out.gif"), ENOENT},
                        {"", ENOENT},
                        {dir.path(), EISDIR},
                        {dir.file("plain/out.gif"), ENOTDIR}};
  for (const Case& c : cases) {
    EXPECT_EQ(open_output(c.path.c_str()), GifStatus::CreateFailed) << c.path;
    EXPECT_EQ(output_failure_errno(), c.reason) << c.path;
  }
}

TEST(OutputStream, UnbufferedRunAcceptedOnlyInPartIsAFailure) {
  TempDir dir;
  const std::string path = dir.file("short.bin");
  Bytes run(255);
  // Each byte holds its own index, so the final comparison shows that exactly bytes 0 to 99
  // arrived, in order.
  for (std::size_t i = 0; i < run.size(); ++i) run[i] = static_cast<std::uint8_t>(i);
  const auto statuses = run_with_file_size_limit(100, [&] {
    // Without a buffer the run meets the limit inside write_bytes itself; with one, the failure
    // could stay hidden until the close.
    set_output_buffer_size(0);
    const auto opened = static_cast<int>(open_output(path.c_str()));
    const auto written = static_cast<int>(write_bytes(run.data(), run.size()));
    const auto byte = static_cast<int>(write_byte(1));
    const auto closed = static_cast<int>(close_output());
    return std::vector<int>{opened, written, byte, closed, output_failure_errno()};
  });
  const int ok = static_cast<int>(GifStatus::Ok);
  const int failed = static_cast<int>(GifStatus::WriteFailed);
  // The failure sticks: after the short write, the single byte and the close report it too, and
  // the errno is still EFBIG.
  EXPECT_EQ(statuses, (std::vector<int>{ok, failed, failed, failed, EFBIG}));
  EXPECT_EQ(read_bytes(path), Bytes(run.begin(), run.begin() + 100));
}

TEST(OutputStream, BufferedFailureAtTheLimitIsReportedByTheClose) {
  TempDir dir;
  const std::string path = dir.file("limit.bin");
  Bytes run(1000, 0x5A);
  const auto statuses = run_with_file_size_limit(300, [&] {
    const auto opened = static_cast<int>(open_output(path.c_str()));
    const auto written = static_cast<int>(write_bytes(run.data(), run.size()));
    const auto closed = static_cast<int>(close_output());
    return std::vector<int>{opened, written, closed, output_failure_errno()};
  });
  // The status of the write, statuses[1], is left unchecked, because it depends on how much of the
  // run the stream buffers. The close has to report the failure either way.
  EXPECT_EQ(statuses[0], static_cast<int>(GifStatus::Ok));
  EXPECT_EQ(statuses[2], static_cast<int>(GifStatus::WriteFailed));
  EXPECT_EQ(statuses[3], EFBIG);
  EXPECT_EQ(read_bytes(path), Bytes(300, 0x5A));
}

}  // namespace
}  // namespace stillo::test
