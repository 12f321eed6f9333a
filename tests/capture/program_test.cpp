// stillo-sim's command line from outside: exact standard output, exit
// status and empty standard error for each argument vector.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run_program.h"

namespace stillo::test {
namespace {

const std::string usage =
    "Usage:\n"
    "  Stillo [options]\n"
    "    Options:\n"
    "      -x width    Set width            (320)\n"
    "      -y height   Set height           (240)\n"
    "      -p port     Set port             (0x378)\n"
    "      -B bpp      Set bits per pixel   (6)\n"
    "      -c val      Set contrast         (54)\n"
    "      -w val      Set white balance    (210)\n"
    "      -b val      Set brightness       (200)\n"
    "      -a val      Set Target Delta    \n"
    "      -f filename Set filename         (output.gif)\n";

const std::string option_error = "./cam: Unknown option or error in option\n" + usage;
const std::string banner = "Stillo v1.4 - QuickCam greyscale still capture\r\n";

struct OptionCase {
  const char* name;
  std::vector<std::string> args;  // after the invocation name "./cam"
  std::string out;
  int exit_status;
};

void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

ProgramResult run_cam(std::vector<std::string> args, const std::string& directory = "") {
  args.insert(args.begin(), "./cam");
  RunOptions options;
  options.working_directory = directory;
  return run_program(STILLO_SIM_PATH, args, options);
}

class RejectedOrHelp : public ::testing::TestWithParam<OptionCase> {};

// None of these gets as far as the camera, so none writes a file.
TEST_P(RejectedOrHelp, PrintsExactlyAndExits) {
  const OptionCase& c = GetParam();
  TempDir dir;
  const ProgramResult run = run_cam(c.args, dir.path());
  EXPECT_EQ(run.out, c.out);
  EXPECT_EQ(run.exit_status, c.exit_status);
  EXPECT_EQ(run.err, "");
  EXPECT_FALSE(file_exists(dir.file("output.gif")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RejectedOrHelp,
    ::testing::Values(
        OptionCase{"help", {"-h"}, usage, 0},
        OptionCase{"help_after_bad_values", {"-x", "100", "-B", "8", "-h"}, usage, 0},
        OptionCase{"help_grouped", {"-hx"}, usage, 0},
        OptionCase{"help_ends_scan_before_error", {"-h", "-z"}, usage, 0},
        OptionCase{
            "illegal_then_help", {"-z", "-h"}, "./cam: illegal option -- z\n" + option_error, 1},
        OptionCase{
            "illegal_grouped_with_help", {"-zh"}, "./cam: illegal option -- z\n" + option_error, 1},
        OptionCase{"lone_dash", {"-"}, "./cam: illegal option -- -\n" + option_error, 1},
        OptionCase{"colon", {"-:"}, "./cam: illegal option -- :\n" + option_error, 1},
        OptionCase{"missing_argument_at_end",
                   {"-x", "160", "-f"},
                   "./cam: option requires an argument -- f\n" + option_error,
                   1},
        OptionCase{"error_ends_scan_before_help",
                   {"-q", "-h"},
                   "./cam: illegal option -- q\n" + option_error,
                   1},
        OptionCase{
            "width_alone", {"-x", "160"}, "./cam: Error: unsupported resolution (160 x 240)!\n", 1},
        OptionCase{"width_in_same_word",
                   {"-x160"},
                   "./cam: Error: unsupported resolution (160 x 240)!\n",
                   1},
        OptionCase{"dash_word_as_width",
                   {"-x", "-y", "120"},
                   "./cam: Error: unsupported resolution (0 x 240)!\n",
                   1},
        OptionCase{"junk_digits",
                   {"-x", "320abc", "-y", "abc"},
                   "./cam: Error: unsupported resolution (320 x 0)!\n",
                   1},
        OptionCase{"signs_and_blanks",
                   {"-x", " -160", "-y", "+120"},
                   "./cam: Error: unsupported resolution (-160 x 120)!\n",
                   1},
        OptionCase{"beyond_32_bits",
                   {"-x", "99999999999", "-y", "-99999999999"},
                   "./cam: Error: unsupported resolution (2147483647 x -2147483648)!\n",
                   1},
        OptionCase{"swapped_size",
                   {"-x", "240", "-y", "320"},
                   "./cam: Error: unsupported resolution (240 x 320)!\n",
                   1},
        OptionCase{"bit_depth", {"-B", "8"}, "./cam: Error: Unsupported bit depth\n", 1},
        OptionCase{"bit_depth_at_small_size",
                   {"-x80", "-y60", "-B5"},
                   "./cam: Error: Unsupported bit depth\n",
                   1},
        OptionCase{"size_checked_before_depth",
                   {"-x", "100", "-B", "8"},
                   "./cam: Error: unsupported resolution (100 x 240)!\n",
                   1},
        OptionCase{"later_width_replaces",
                   {"-x", "160", "-x", "320", "-B", "0"},
                   "./cam: Error: Unsupported bit depth\n",
                   1},
        OptionCase{"double_dash_ends_scan",
                   {"-x", "5", "--", "-h"},
                   "./cam: Error: unsupported resolution (5 x 240)!\n",
                   1},
        OptionCase{"non_option_ends_scan",
                   {"-x", "5", "out.gif", "-h"},
                   "./cam: Error: unsupported resolution (5 x 240)!\n",
                   1},
        OptionCase{"values_not_range_tested",
                   {"-p", "-1", "-c", "999", "-b", "-5", "-w", "x", "-B", "7"},
                   "./cam: Error: Unsupported bit depth\n",
                   1}),
    [](const auto& info) { return std::string(info.param.name); });

struct CaptureCase {
  const char* name;
  std::vector<std::string> args;
  std::string scanning_line;
  std::string written;  // the file the run names and writes
};

void PrintTo(const CaptureCase& c, std::ostream* os) { *os << c.name; }

// "Delta = n\r\n" with n from 0 to 255, written without leading zeros.
bool is_delta_line(const std::string& line) {
  const std::string head = "Delta = ";
  if (!line.starts_with(head) || !line.ends_with("\r\n")) return false;
  const std::string digits = line.substr(head.size(), line.size() - head.size() - 2);
  if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return std::stoi(digits) <= 255;
}

class AcceptedOptions : public ::testing::TestWithParam<CaptureCase> {};

// A run past validation captures from the virtual camera; only the lines
// around the one Delta are fixed by the options.
TEST_P(AcceptedOptions, CaptureWithTheseSettings) {
  const CaptureCase& c = GetParam();
  TempDir dir;
  const ProgramResult run = run_cam(c.args, dir.path());
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.err, "");
  const std::string head = banner + c.scanning_line;
  const std::string tail = "Wrote file.." + c.written + "\n";
  ASSERT_GE(run.out.size(), head.size() + tail.size()) << run.out;
  EXPECT_EQ(run.out.substr(0, head.size()), head);
  EXPECT_EQ(run.out.substr(run.out.size() - tail.size()), tail);
  const std::string middle =
      run.out.substr(head.size(), run.out.size() - head.size() - tail.size());
  EXPECT_TRUE(is_delta_line(middle)) << middle;
  EXPECT_TRUE(file_exists(dir.file(c.written)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AcceptedOptions,
    ::testing::Values(CaptureCase{"defaults",
                                  {},
                                  "Scanning from QuickCam at 0x378 at 320x240 @ 6bpp\n",
                                  "output.gif"},
                      CaptureCase{"octal_port_small_size_file",
                                  {"-p", "01170", "-x", "80", "-y60", "-f", "small.gif"},
                                  "Scanning from QuickCam at 0x278 at 80x60 @ 6bpp\n",
                                  "small.gif"},
                      CaptureCase{"hex_port_four_bits",
                                  {"-p0X3BC", "-x160", "-y", "120", "-B", "4", "-c", "abc"},
                                  "Scanning from QuickCam at 0x3bc at 160x120 @ 4bpp\n",
                                  "output.gif"},
                      CaptureCase{"non_option_word_leaves_defaults",
                                  {"out.gif", "-x", "160"},
                                  "Scanning from QuickCam at 0x378 at 320x240 @ 6bpp\n",
                                  "output.gif"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace stillo::test
