// Standard output's guards, each in a forked child: they change the
// process's descriptors and close its standard output.

#include "settings/standard_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/forked_child.h"
#include "support/temp_dir.h"

namespace stillo {
namespace {

bool is_null_device(int fd) {
  struct stat info {};
  struct stat null_info {};
  return ::fstat(fd, &info) == 0 && ::stat("/dev/null", &null_info) == 0 && S_ISCHR(info.st_mode) &&
         info.st_rdev == null_info.st_rdev;
}

struct ClosedCase {
  const char* name;
  std::vector<int> closed;
  int status;  // what close_standard_output makes of status 0
};

void PrintTo(const ClosedCase& c, std::ostream* os) { *os << c.name; }

class ClosedDescriptors : public ::testing::TestWithParam<ClosedCase> {};

// Each closed descriptor is taken by the null device, so a file opened next
// lands above 2; a closed standard output still fails the run.
TEST_P(ClosedDescriptors, AreOccupiedBeforeAnyFileIsOpened) {
  const ClosedCase& c = GetParam();
  test::TempDir dir;
  const std::string file = dir.file("picture");
  const std::string report = test::in_forked_child([&] {
    for (int fd : c.closed) ::close(fd);
    open_standard_output();
    std::string seen;
    for (int fd : c.closed) seen += is_null_device(fd) ? "null " : "other ";
    const int file_fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0644);
    seen += file_fd > STDERR_FILENO ? "above " : "below ";
    seen += std::to_string(close_standard_output(0));
    return seen;
  });
  std::string expected;
  for (std::size_t i = 0; i < c.closed.size(); ++i) expected += "null ";
  EXPECT_EQ(report, expected + "above " + std::to_string(c.status));
}

INSTANTIATE_TEST_SUITE_P(Cases, ClosedDescriptors,
                         ::testing::Values(ClosedCase{"none", {}, 0},
                                           ClosedCase{"standard_output", {1}, 1},
                                           ClosedCase{"standard_error", {2}, 0},
                                           ClosedCase{"all_three", {0, 1, 2}, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// A closed standard output that nothing can take (no descriptor is left):
// no message could be printed and the picture could end up there, so the
// run ends at once, and as a failure.
TEST(StandardOutput, ClosedOutputThatCannotBeOccupiedEndsTheRunAsAFailure) {
  const int status = test::status_in_forked_child([] {
    ::close(STDOUT_FILENO);
    const rlimit no_more_files{1, 1};  // only descriptor 0, which is open
    if (::setrlimit(RLIMIT_NOFILE, &no_more_files) != 0) return 3;
    open_standard_output();
    return 4;  // went on without a standard output
  });
  EXPECT_EQ(status, 1);
}

}  // namespace
}  // namespace stillo
