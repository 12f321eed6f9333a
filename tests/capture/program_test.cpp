// stillo-sim's command line from outside: exact standard output, exit
// status and empty standard error for each argument vector.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/executable_copy.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace stillo::test {
namespace {

// Compared byte for byte with standard output, so the layout is part of the contract: the run of
// blanks after "Set Target Delta" has to stay even though no default follows it. Help cases expect
// this text alone with status 0, while operand errors put one line of their own in front of it and
// expect status 1.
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

// Follows the specific complaint in each option-error case, so "-z" yields "illegal option -- z",
// then this line, then the usage. It is built from usage when the program starts, and strings in
// one source file are initialized in order of definition, so it must stay below usage.
const std::string option_error = "./cam: Unknown option or error in option\n" + usage;
// Ends in "\r\n", as the Delta line does, while the scanning and "Wrote file.." lines end in a
// bare "\n". Exact comparison makes that mix matter.
const std::string banner = "Stillo v1.4 - QuickCam greyscale still capture\r\n";

// One row of the rejection table: an argument vector with the whole output and status it must
// produce. Rows are filled by position, so reordering the fields means reordering every row.
struct OptionCase {
  // Becomes the test's name suffix through the lambda at the end of the table, so it must be
  // unique within its suite and hold only letters, digits and underscores.
  const char* name;
  // Each element reaches the program as one word, so {"-x160"} and {"-x", "160"} test different
  // parses, and {""} is one empty operand rather than no arguments.
  std::vector<std::string> args;  // after the invocation name "./cam"
  std::string out;
  int exit_status;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// OptionCase. Without it a failure would describe the parameter as a dump of raw bytes.
void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

// Runs the simulator under the invocation name "./cam", which the expected error messages repeat,
// while the executable itself is found through STILLO_SIM_PATH. The vector is taken by value, so
// putting the name in front leaves the shared test parameter unchanged.
ProgramResult run_cam(std::vector<std::string> args, const std::string& directory = "") {
  args.insert(args.begin(), "./cam");
  RunOptions options;
  // Output names such as "output.gif" are relative, so this decides where a capture lands. Both
  // suites pass a fresh temporary directory.
  options.working_directory = directory;
  return run_program(STILLO_SIM_PATH, args, options);
}

class RejectedOrHelp : public ::testing::TestWithParam<OptionCase> {};

// None of these gets as far as the camera (no banner), so none touches a
// file: an output.gif already there keeps its bytes, and no other appears.
TEST_P(RejectedOrHelp, PrintsExactlyAndExits) {
  const OptionCase& c = GetParam();
  TempDir dir;
  // The stream in the next statement is a temporary destroyed at the end of that statement, so
  // these bytes are flushed and the file closed before the program starts.
  const std::string earlier_picture = "GIF87a an earlier picture";
  { std::ofstream(dir.file("output.gif")) << earlier_picture; }
  const ProgramResult run = run_cam(c.args, dir.path());
  EXPECT_EQ(run.out, c.out);
  EXPECT_EQ(run.exit_status, c.exit_status);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(read_file(dir.file("output.gif")), earlier_picture);
  // Catches files under other names, which the content check above would miss: in
  // operand_after_file, a run that created a.gif before rejecting b.gif would fail here.
  EXPECT_EQ(directory_entries(dir.path()), std::vector<std::string>{"output.gif"});
}

// The rows pin an order. Words are scanned from the left and the first help, version or error ends
// the scan; then size is checked, then depth. An option needing a value takes the next word
// whatever it looks like: in "-x -y -y120" the width is "-y", read as 0, and the height 120.
// Numbers are read up to the first junk character and clamped to 32 bits, so 99999999999 becomes
// 2147483647. In values_not_range_tested, "-B 7" supplies the one complaint, showing that the odd
// port, contrast, brightness and white balance raised none.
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
                   {"-x", "-y", "-y120"},
                   "./cam: Error: unsupported resolution (0 x 120)!\n",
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
        // Long options: --help is -h, --version prints the version line,
        // every other one is an option error.
        OptionCase{"long_help", {"--help"}, usage, 0},
        OptionCase{"long_help_ends_scan", {"--help", "-x", "1"}, usage, 0},
        OptionCase{"long_help_before_validation", {"-x", "160", "--help"}, usage, 0},
        // --version likewise: the program's own name, not the path it was called by.
        OptionCase{"long_version", {"--version"}, "stillo-sim 1.4\n", 0},
        OptionCase{"long_version_ends_scan", {"--version", "-z", "--help"}, "stillo-sim 1.4\n", 0},
        OptionCase{
            "long_version_before_validation", {"-x", "160", "--version"}, "stillo-sim 1.4\n", 0},
        OptionCase{"help_before_long_version", {"-h", "--version"}, usage, 0},
        OptionCase{"error_before_long_version",
                   {"-x", "--version", "-q", "--version"},
                   "./cam: illegal option -- q\n" + option_error,
                   1},
        OptionCase{"long_version_misspelt",
                   {"--versions"},
                   "./cam: unrecognized option '--versions'\n" + option_error,
                   1},
        OptionCase{"long_unknown",
                   {"--verbose"},
                   "./cam: unrecognized option '--verbose'\n" + option_error,
                   1},
        OptionCase{"long_option_with_value",
                   {"-x", "160", "--width=160"},
                   "./cam: unrecognized option '--width=160'\n" + option_error,
                   1},
        OptionCase{"long_help_misspelt",
                   {"--help=all"},
                   "./cam: unrecognized option '--help=all'\n" + option_error,
                   1},
        OptionCase{"three_dashes", {"---"}, "./cam: unrecognized option '---'\n" + option_error, 1},
        OptionCase{"error_before_long_help",
                   {"-z", "--help"},
                   "./cam: illegal option -- z\n" + option_error,
                   1},
        // Operands: the file is named with -f, so any is an error.
        OptionCase{"operand_alone",
                   {"shot.gif"},
                   "./cam: unexpected argument 'shot.gif' (the file is named with -f)\n" + usage,
                   1},
        OptionCase{"operand_after_file",
                   {"-f", "a.gif", "b.gif"},
                   "./cam: unexpected argument 'b.gif' (the file is named with -f)\n" + usage,
                   1},
        OptionCase{"operand_after_double_dash",
                   {"--", "x"},
                   "./cam: unexpected argument 'x' (the file is named with -f)\n" + usage,
                   1},
        OptionCase{"options_after_double_dash_are_operands",
                   {"-x", "5", "--", "-h"},
                   "./cam: unexpected argument '-h' (the file is named with -f)\n" + usage,
                   1},
        OptionCase{"first_operand_named",
                   {"-x", "5", "out.gif", "-h"},
                   "./cam: unexpected argument 'out.gif' (the file is named with -f)\n" + usage,
                   1},
        OptionCase{"empty_operand",
                   {""},
                   "./cam: unexpected argument '' (the file is named with -f)\n" + usage,
                   1},
        OptionCase{"help_before_operand", {"-h", "b.gif"}, usage, 0},
        OptionCase{"option_error_before_operand",
                   {"-q", "shot.gif"},
                   "./cam: illegal option -- q\n" + option_error,
                   1},
        OptionCase{"values_not_range_tested",
                   {"-p", "-1", "-c", "999", "-b", "-5", "-w", "x", "-B", "7"},
                   "./cam: Error: Unsupported bit depth\n",
                   1}),
    [](const auto& info) { return std::string(info.param.name); });

// One row of the capture table. It has no status field because the test expects 0 for every row.
struct CaptureCase {
  const char* name;
  std::vector<std::string> args;
  // Holds its own "\n", since the test joins it straight onto the banner.
  std::string scanning_line;
  // Used twice: in the expected "Wrote file.." line and as the path that must exist afterwards. It
  // has to match the row's -f value, or be output.gif when there is none.
  std::string written;  // the file the run names and writes
};

void PrintTo(const CaptureCase& c, std::ostream* os) { *os << c.name; }

// "Delta = n\r\n" with n from 0 to 255, written without leading zeros.
bool is_delta_line(const std::string& line) {
  const std::string head = "Delta = ";
  // The head ends in a blank, so it cannot overlap the "\r\n". A line passing both checks has at
  // least head.size() + 2 characters, which keeps the subtraction below from wrapping.
  if (!line.starts_with(head) || !line.ends_with("\r\n")) return false;
  const std::string digits = line.substr(head.size(), line.size() - head.size() - 2);
  // "0" passes and "007" does not. The limit of three characters also means std::stoi below cannot
  // go out of range and throw.
  if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) return false;
  // std::stoi would accept a leading blank or sign and ignore trailing junk, so every character is
  // tested first.
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  // Rejects 256 to 999, which the length check lets through.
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
  // The output is checked from both ends: a fixed head and a fixed tail, with whatever lies
  // between them left for the Delta check.
  const std::string head = banner + c.scanning_line;
  const std::string tail = "Wrote file.." + c.written + "\n";
  // Fatal, unlike the checks around it: with shorter output the size subtractions below would wrap
  // around, and substr could throw instead of reporting a failure.
  ASSERT_GE(run.out.size(), head.size() + tail.size()) << run.out;
  EXPECT_EQ(run.out.substr(0, head.size()), head);
  EXPECT_EQ(run.out.substr(run.out.size() - tail.size()), tail);
  // Everything not claimed by head or tail. A second Delta line or any stray message stays in here
  // and makes is_delta_line fail.
  const std::string middle =
      run.out.substr(head.size(), run.out.size() - head.size() - tail.size());
  EXPECT_TRUE(is_delta_line(middle)) << middle;
  EXPECT_TRUE(file_exists(dir.file(c.written)));
}

// The port is read in C notation and printed in lower-case hex: octal 01170 is 512 + 64 + 56 =
// 632, shown as 0x278, and 0X3BC appears as 0x3bc. "-c abc" does not stop a capture. "--help" and
// "--version" serve as plain file names when they are the value of -f, whether in the next word or
// attached to it. A closing "--" with nothing after it changes no setting.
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
                      CaptureCase{"double_dash_ends_options",
                                  {"-x", "80", "-y", "60", "--"},
                                  "Scanning from QuickCam at 0x378 at 80x60 @ 6bpp\n",
                                  "output.gif"},
                      CaptureCase{"double_dash_alone",
                                  {"--"},
                                  "Scanning from QuickCam at 0x378 at 320x240 @ 6bpp\n",
                                  "output.gif"},
                      CaptureCase{"long_option_as_file_name",
                                  {"-x80", "-y60", "-f", "--help"},
                                  "Scanning from QuickCam at 0x378 at 80x60 @ 6bpp\n",
                                  "--help"},
                      CaptureCase{"version_as_file_name",
                                  {"-x80", "-y60", "-f--version"},
                                  "Scanning from QuickCam at 0x378 at 80x60 @ 6bpp\n",
                                  "--version"}),
    [](const auto& info) { return std::string(info.param.name); });

// The hardware program's line names it as its backend does, whatever its file
// and the path it was called by are named; it is run without privilege, and
// reaches no port before it. It runs from a copy anyone may reach: the build
// tree may sit under a private home.
TEST(Version, HardwareProgramNamesItself) {
  TempDir dir;
  // Lets another user enter the directory and reach the copy, which the switch of user below
  // depends on; hence a fatal check.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // The copy's file name, the invocation name "/opt/cam/snap" and the expected "stillo" all
  // differ, so a version line derived from either path would not match.
  const std::string program = dir.file("snap");
  copy_executable(STILLO_HW_PATH, program);
  RunOptions options;
  options.working_directory = dir.path();
  // Changing user takes privilege, so the switch is requested when the tests run as root;
  // otherwise the program keeps the caller's own unprivileged identity.
  if (::geteuid() == 0) options.run_as_uid = 65534;  // never as root
  const ProgramResult run = run_program(program, {"/opt/cam/snap", "--version"}, options);
  EXPECT_EQ(run.out, "stillo 1.4\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_status, 0);
  // The copy itself is the one entry expected, so a version request that left a picture or any
  // other file behind would fail.
  EXPECT_EQ(directory_entries(dir.path()), std::vector<std::string>{"snap"});
}

}  // namespace
}  // namespace stillo::test
