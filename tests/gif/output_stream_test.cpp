/*
 * Checks the one output stream that the free functions share: open_output or
 * open_output_descriptor installs it, write_byte, write_word and write_bytes append to it, and
 * close_output ends it. None of these takes a handle, so each test has to open or capture an
 * output before its writes can succeed. Results are checked two ways, by the returned GifStatus
 * and by the bytes that arrived, with output_failure_errno giving the system's reason after a
 * failure. Because the stream is buffered unless told otherwise, a write may return Ok for bytes
 * that the device later refuses, and the close has to report that.
 */
#include "gif/output_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "gif_test_support.h"

namespace stillo::test {
namespace {

// The value is wider than a word so that cases can go beyond 16 bits or below zero; bytes is the
// expected output as hex text, parsed by hex_bytes.
struct WordCase {
  const char* name;
  std::int32_t value;
  const char* bytes;
};

// GoogleTest finds this by argument type and prints the case's name in place of a dump of the
// struct's raw bytes.
void PrintTo(const WordCase& c, std::ostream* os) { *os << c.name; }

class OutputStreamWord : public ::testing::TestWithParam<WordCase> {};

TEST_P(OutputStreamWord, GoesOutLowByteFirstAndOnlyItsLow16Bits) {
  CapturedOutput out;
  EXPECT_EQ(write_word(GetParam().value), GifStatus::Ok);
  EXPECT_EQ(out.bytes(), hex_bytes(GetParam().bytes));
}

// 320 is 0x0140, so 40 goes out before 01. 65856 is 0x10140: the bit above the low 16 is dropped
// and the same two bytes come out.
INSTANTIATE_TEST_SUITE_P(Words, OutputStreamWord,
                         ::testing::Values(WordCase{"width_320", 320, "40 01"},
                                           WordCase{"height_240", 240, "F0 00"},
                                           WordCase{"beyond_16_bits", 65856, "40 01"},
                                           WordCase{"minus_one", -1, "FF FF"},
                                           WordCase{"zero", 0, "00 00"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OutputStream, BytesAndRunsPassUnchanged) {
  CapturedOutput out;
  // Carriage return, line feed, 0x1A, zero and 0xFF are values that text-mode output or string
  // handling could change, end at or drop.
  const std::uint8_t run[] = {0x0D, 0x0A, 0x1A, 0x00, 0xFF};
  EXPECT_EQ(write_byte(10), GifStatus::Ok);     // no carriage return is added
  EXPECT_EQ(write_byte(0x1FF), GifStatus::Ok);  // only the low 8 bits
  EXPECT_EQ(write_bytes(run, sizeof run), GifStatus::Ok);
  // A run of length zero succeeds and adds nothing: the seven expected bytes are the two single
  // ones and the run's five.
  EXPECT_EQ(write_bytes(run, 0), GifStatus::Ok);
  EXPECT_EQ(out.bytes(), hex_bytes("0A FF 0D 0A 1A 00 FF"));
}

TEST(OutputStream, OpeningAnExistingFileEmptiesIt) {
  TempDir dir;
  const std::string path = dir.file("old.gif");
  // The temporary stream closes at the end of this statement, so the old contents are in the file
  // before open_output sees it.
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
  // This Linux device opens normally and refuses the data with ENOSPC only when it is really
  // written.
  ASSERT_EQ(open_output("/dev/full"), GifStatus::Ok);
  EXPECT_EQ(write_byte(1), GifStatus::Ok);  // still in the buffer
  EXPECT_EQ(close_output(), GifStatus::WriteFailed);
  EXPECT_EQ(output_failure_errno(), ENOSPC);
  // The failure belongs to that file only.
  CapturedOutput out;
  EXPECT_EQ(output_failure_errno(), 0);
  EXPECT_EQ(write_byte(7), GifStatus::Ok);
  // Closed here while the capture is still in scope, so the reason can be checked after a
  // successful close as well.
  EXPECT_EQ(close_output(), GifStatus::Ok);
  EXPECT_EQ(output_failure_errno(), 0);
}

struct CreateFailureCase {
  const char* name;
  std::string path;  // in the test's directory, which holds a plain file "plain"; or none
  int reason;
};

void PrintTo(const CreateFailureCase& c, std::ostream* os) { *os << c.name; }

class OutputStreamCreateFailure : public ::testing::TestWithParam<CreateFailureCase> {};

TEST_P(OutputStreamCreateFailure, KeepsItsReason) {
  TempDir dir;
  std::ofstream(dir.file("plain")) << "x";
  // An empty path bypasses dir.file, which keeps the name passed to open_output truly empty.
  const std::string path = GetParam().path.empty() ? "" : dir.file(GetParam().path);
  EXPECT_EQ(open_output(path.c_str()), GifStatus::CreateFailed);
  EXPECT_EQ(output_failure_errno(), GetParam().reason);
}

// The reasons are those of the system's open: "." is the test directory itself, hence EISDIR, and
// "plain" is a file used as a directory, hence ENOTDIR.
INSTANTIATE_TEST_SUITE_P(
    Paths, OutputStreamCreateFailure,
    ::testing::Values(CreateFailureCase{"missing_directory", "missing/out.gif", ENOENT},
                      CreateFailureCase{"empty_name", "", ENOENT},
                      CreateFailureCase{"directory", ".", EISDIR},
                      CreateFailureCase{"below_a_plain_file", "plain/out.gif", ENOTDIR}),
    [](const auto& info) { return std::string(info.param.name); });

// The descriptor a caller opened: the file is written as it is, neither
// created nor emptied, and the stream's close is the descriptor's.
TEST(OutputStream, OnADescriptorWritesOverTheFileAsItIsAndClosesIt) {
  TempDir dir;
  const std::string path = dir.file("old.gif");
  std::ofstream(path) << "previous contents";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // From here the descriptor belongs to the stream, so the test never closes it itself.
  ASSERT_EQ(open_output_descriptor(fd), GifStatus::Ok);
  const std::uint8_t run[] = {'N', 'E', 'W'};
  EXPECT_EQ(write_bytes(run, sizeof run), GifStatus::Ok);
  EXPECT_EQ(close_output(), GifStatus::Ok);
  EXPECT_EQ(output_failure_errno(), 0);
  // F_GETFD fails on a closed descriptor, which shows that close_output released the number
  // itself.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  // Three bytes written from offset 0 replace "pre" and leave the other fourteen characters.
  const std::string expected = "NEWvious contents";
  EXPECT_EQ(read_bytes(path), Bytes(expected.begin(), expected.end()));
}

TEST(OutputStream, ADescriptorNotOpenForWritingIsRefusedAndClosed) {
  TempDir dir;
  const std::string path = dir.file("old.gif");
  std::ofstream(path) << "previous contents";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(open_output_descriptor(fd), GifStatus::CreateFailed);
  EXPECT_EQ(output_failure_errno(), EINVAL);
  // Refusal also consumes the descriptor, so a caller must not close it again after CreateFailed.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(write_byte(1), GifStatus::WriteFailed);
  EXPECT_EQ(close_output(), GifStatus::Ok);  // nothing to close
  EXPECT_EQ(read_file(path), "previous contents");
}

TEST(OutputStream, NoDescriptorAtAllIsABadOne) {
  EXPECT_EQ(open_output_descriptor(-1), GifStatus::CreateFailed);
  EXPECT_EQ(output_failure_errno(), EBADF);
  EXPECT_EQ(write_byte(1), GifStatus::WriteFailed);
}

TEST(OutputStream, UnbufferedRunAcceptedOnlyInPartIsAFailure) {
  TempDir dir;
  const std::string path = dir.file("short.bin");
  Bytes run(255);
  // Each position holds a different value, 0 to 254, so a lost or shifted byte would show in the
  // part that is kept.
  for (std::size_t i = 0; i < run.size(); ++i) run[i] = static_cast<std::uint8_t>(i);
  const auto statuses = run_with_file_size_limit(100, [&] {
    // Set before the open, so that the run meets the limit inside write_bytes and not at a later
    // flush.
    set_output_buffer_size(0);
    const auto opened = static_cast<int>(open_output(path.c_str()));
    const auto written = static_cast<int>(write_bytes(run.data(), run.size()));
    const auto byte = static_cast<int>(write_byte(1));
    const auto closed = static_cast<int>(close_output());
    return std::vector<int>{opened, written, byte, closed, output_failure_errno()};
  });
  const int ok = static_cast<int>(GifStatus::Ok);
  const int failed = static_cast<int>(GifStatus::WriteFailed);
  // Of 255 bytes the file takes 100, and that partial write counts as failed. The later byte and
  // the close fail too, and EFBIG is still the reason after them.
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
  EXPECT_EQ(statuses[0], static_cast<int>(GifStatus::Ok));
  // Only the close has a fixed result: whether the write itself already fails depends on how much
  // the buffer holds, so statuses[1] is not checked.
  EXPECT_EQ(statuses[2], static_cast<int>(GifStatus::WriteFailed));
  EXPECT_EQ(statuses[3], EFBIG);
  // The 300 bytes that fit below the limit stay in the file; a failed close does not remove it.
  EXPECT_EQ(read_bytes(path), Bytes(300, 0x5A));
}

}  // namespace
}  // namespace stillo::test
