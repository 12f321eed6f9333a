// Option values into settings, in process: fields that no output shows.
// The printed texts and exit statuses are checked on the built program.

#include "settings/command_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "support/argument_vector.h"
#include "support/stdout_capture.h"

namespace stillo {
namespace {

// The clamping rows below expect these limits. Text one past either end reads as the limit itself,
// so "2147483648" gives max32 and "-2147483649" gives min32.
constexpr std::int32_t max32 = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t min32 = std::numeric_limits<std::int32_t>::min();

// Parses args (after the invocation name); expects a valid, silent parse.
CaptureSettings parse_valid(std::vector<std::string> args) {
  // The scanner starts at index 1, so the invocation name has to come first: {"-c", "5"} is parsed
  // as cam -c 5. Without it the first option would sit in the name's place and be passed over.
  args.insert(args.begin(), "cam");
  test::ArgumentVector argv(args);
  ParseOutcome outcome{};
  // Whatever the parser prints is caught in out, which must stay empty and which explains a failed
  // proceed check.
  const std::string out =
      test::capture_stdout([&] { outcome = parse_arguments(argv.argc(), argv.argv()); });
  EXPECT_TRUE(outcome.proceed) << out;
  EXPECT_EQ(outcome.exit_status, 0);
  EXPECT_EQ(out, "");
  // The settings are shared by the whole process and change with the next parse. Returning them by
  // value lets a test keep this result while it parses again.
  return settings();
}

TEST(Settings, DefaultsWithoutArguments) {
  const CaptureSettings s = parse_valid({});
  EXPECT_EQ(s.port, 0x378);
  EXPECT_EQ(s.width, 320);
  EXPECT_EQ(s.height, 240);
  EXPECT_EQ(s.bpp, 6);
  EXPECT_EQ(s.contrast, 54);
  EXPECT_EQ(s.brightness, 200);
  EXPECT_EQ(s.white_balance, 210);
  // No option sets this field directly. It follows from the default 320x240 at 6 bits per pixel,
  // as in the row without arguments in the mode table below.
  EXPECT_EQ(s.transfer_mode, 2);
  EXPECT_EQ(s.target_delta, 0);
  EXPECT_EQ(s.output_path, "output.gif");
}

TEST(Settings, EachParseStartsFromDefaults) {
  // The result is dropped on purpose: this call only leaves other values in the shared settings.
  // If the next parse kept them, contrast would still be 5 and width 80.
  parse_valid({"-c", "5", "-x", "80", "-y", "60", "-f", "a.gif"});
  const CaptureSettings s = parse_valid({});
  EXPECT_EQ(s.contrast, 54);
  EXPECT_EQ(s.width, 320);
  EXPECT_EQ(s.output_path, "output.gif");
}

TEST(Settings, EachOptionSetsItsOwnField) {
  // The values differ from each other and from the defaults, so an option that wrote into a
  // neighbour's field, or into none, would show.
  const CaptureSettings s = parse_valid({"-p", "0x3bc", "-b", "11", "-c", "12", "-w", "13", "-a",
                                         "14", "-f", "x.gif", "-x", "160", "-y", "120", "-B", "4"});
  EXPECT_EQ(s.port, 0x3bc);
  EXPECT_EQ(s.brightness, 11);
  EXPECT_EQ(s.contrast, 12);
  EXPECT_EQ(s.white_balance, 13);
  EXPECT_EQ(s.target_delta, 14);
  EXPECT_EQ(s.output_path, "x.gif");
  EXPECT_EQ(s.width, 160);
  EXPECT_EQ(s.height, 120);
  EXPECT_EQ(s.bpp, 4);
}

TEST(Settings, LaterOccurrenceReplacesEarlier) {
  // The second -c has its value in the same word and the first in the next word, so replacement is
  // checked across both spellings.
  const CaptureSettings s = parse_valid({"-x", "160", "-c", "1", "-x", "320", "-c2"});
  EXPECT_EQ(s.width, 320);
  EXPECT_EQ(s.contrast, 2);
}

TEST(Settings, DoubleDashEndsTheOptions) {
  EXPECT_EQ(parse_valid({"-c", "3", "--"}).contrast, 3);
  // The first "--" is consumed as the argument of -f and becomes the path; only the second one
  // ends the options.
  EXPECT_EQ(parse_valid({"-f", "--", "--"}).output_path, "--");
}

TEST(Settings, OutputPathKeptUnchangedAtAnyLength) {
  // The path is 617 characters long and holds spaces, a slash and "-x", none of which may cut it
  // short or be read as an option.
  const std::string long_path = std::string(600, 'd') + "/ odd name -x.gif";
  EXPECT_EQ(parse_valid({"-f", long_path}).output_path, long_path);
  // The rest of the word after f is its argument, so "-h" here is a path and not the option h.
  EXPECT_EQ(parse_valid({"-f-h"}).output_path, "-h");
}

// The version line names the program as main set it, not by argv[0].
class VersionLine : public ::testing::TestWithParam<const char*> {};

TEST_P(VersionLine, CarriesTheOwnName) {
  const std::string own_name = GetParam();
  // The name has to be set before the parse, because the version line is printed during it.
  set_own_name(own_name.c_str());
  // Reading stops at --version: the valid -c before it does not prevent the version line, and the
  // unknown -z after it adds no diagnostic to the exact text expected below.
  test::ArgumentVector argv({"/usr/bin/cam", "-c", "5", "--version", "-z"});
  ParseOutcome outcome{};
  const std::string out =
      test::capture_stdout([&] { outcome = parse_arguments(argv.argc(), argv.argv()); });
  EXPECT_EQ(out, own_name + " 1.4\n");
  EXPECT_FALSE(outcome.proceed);
  EXPECT_EQ(outcome.exit_status, 0);
}

INSTANTIATE_TEST_SUITE_P(BothPrograms, VersionLine, ::testing::Values("stillo-sim", "stillo"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           // GoogleTest accepts only letters, digits and underscores in a
                           // parameter's name, so "stillo-sim" is listed as stillo_sim.
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

struct ModeCase {
  std::vector<std::string> args;
  std::int32_t transfer_mode;
};

// Shown in the test listing as the options and the mode they give.
void PrintTo(const ModeCase& mode_case, std::ostream* out) {
  // Each option is followed by a space, so the first row prints as "-B 4 -> mode 0" and the row
  // without options as "-> mode 2".
  for (const std::string& arg : mode_case.args) *out << arg << ' ';
  *out << "-> mode " << mode_case.transfer_mode;
}

class TransferMode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(TransferMode, DerivedFromSizeAndDepth) {
  EXPECT_EQ(parse_valid(GetParam().args).transfer_mode, GetParam().transfer_mode);
}

// Options left out keep their defaults, so {} stands for 320x240 at 6 bits. Each smaller size adds
// 4 to the mode and 6 bits adds 2 over 4 bits: 160x120 at 6 bits gives 4 + 2 = 6.
INSTANTIATE_TEST_SUITE_P(EverySupportedMode, TransferMode,
                         ::testing::Values(ModeCase{{"-B", "4"}, 0}, ModeCase{{}, 2},
                                           ModeCase{{"-x", "160", "-y", "120", "-B", "4"}, 4},
                                           ModeCase{{"-x", "160", "-y", "120"}, 6},
                                           ModeCase{{"-x", "80", "-y", "60", "-B", "4"}, 8},
                                           ModeCase{{"-x", "80", "-y", "60"}, 10}),
                         [](const ::testing::TestParamInfo<ModeCase>& info) {
                           // The mode number alone makes the name unique. A second row with the
                           // same mode would repeat a test name, which GoogleTest rejects.
                           return "mode_" + std::to_string(info.param.transfer_mode);
                         });

// One row for both the decimal and the port suite: the text handed to the option and the number
// expected in its field.
struct ValueCase {
  const char* name;
  std::string text;
  std::int32_t value;
};

// The quotes keep leading spaces and the empty text visible in a failure message.
void PrintTo(const ValueCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

std::string value_case_name(const ::testing::TestParamInfo<ValueCase>& info) {
  return info.param.name;
}

class DecimalValue : public ::testing::TestWithParam<ValueCase> {};

// The text is passed as a word of its own, so "-7" and "" still reach -c as its argument. Contrast
// serves as the probe because the parse stores the converted number there without a range check.
TEST_P(DecimalValue, ReadsLikeADecimalConversion) {
  EXPECT_EQ(parse_valid({"-c", GetParam().text}).contrast, GetParam().value);
}

// White space is skipped, then one sign is allowed, then digits are read up to the first other
// character: "320abc" gives 320. In "- 5" and "+-5" no digit follows the first sign, so the result
// is 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecimalValue,
    ::testing::Values(
        ValueCase{"plain_number", "54", 54}, ValueCase{"empty_is_zero", "", 0},
        ValueCase{"letters_are_zero", "abc", 0}, ValueCase{"digits_before_letters", "320abc", 320},
        ValueCase{"spaces_and_plus_sign", "  +7", 7}, ValueCase{"minus_sign", "-7", -7},
        ValueCase{"every_white_space_before", " \t\n\v\f\r5", 5},
        ValueCase{"space_after_the_sign_is_zero", "- 5", 0},
        ValueCase{"two_signs_are_zero", "+-5", 0}, ValueCase{"leading_zero_is_no_octal", "010", 10},
        ValueCase{"hex_prefix_reads_as_zero", "0x10", 0}, ValueCase{"stops_at_a_space", "1 2", 1},
        ValueCase{"largest", "2147483647", max32},
        ValueCase{"above_the_largest_is_clamped", "2147483648", max32},
        ValueCase{"smallest", "-2147483648", min32},
        ValueCase{"below_the_smallest_is_clamped", "-2147483649", min32},
        ValueCase{"far_above_is_clamped", "99999999999999999999999999", max32},
        ValueCase{"many_leading_zeros", "-00000000000000000000000000042", -42}),
    value_case_name);

class PortValue : public ::testing::TestWithParam<ValueCase> {};

// Unlike the contrast value, the port's base comes from its prefix, so "010" is 10 for -c but
// "+010" is 8 for -p.
TEST_P(PortValue, ReadsWithBasePrefix) {
  EXPECT_EQ(parse_valid({"-p", GetParam().text}).port, GetParam().value);
}

// The same port is written in three bases: 0x278 is 2*256 + 7*16 + 8 = 632, and octal 01170 is 512
// + 64 + 56 = 632. Reading stops at the first character that is no digit of the base, so "078"
// gives 7 and "09" gives 0. The sign counts before clamping: -0x80000000 is exactly min32, while
// 0x80000000 is cut to max32.
INSTANTIATE_TEST_SUITE_P(
    Cases, PortValue,
    ::testing::Values(ValueCase{"hex", "0x278", 632}, ValueCase{"hex_capital_prefix", "0X278", 632},
                      ValueCase{"decimal", "632", 632}, ValueCase{"octal", "01170", 632},
                      ValueCase{"default_port_in_hex", "0x378", 888},
                      ValueCase{"default_port_in_decimal", "888", 888},
                      ValueCase{"default_port_in_octal", "01570", 888},
                      ValueCase{"hex_digits_before_junk", "0x3BCjunk", 0x3bc},
                      ValueCase{"zero", "0", 0}, ValueCase{"prefix_without_digits", "0x", 0},
                      ValueCase{"prefix_before_no_hex_digit", "0xg", 0},
                      ValueCase{"nine_is_no_octal_digit", "09", 0},
                      ValueCase{"octal_stops_at_eight", "078", 7},
                      ValueCase{"space_and_minus_before_hex", " -0x10", -16},
                      ValueCase{"plus_before_octal", "+010", 8},
                      ValueCase{"letters_are_zero", "abc", 0},
                      ValueCase{"largest_in_hex", "0x7fffffff", max32},
                      ValueCase{"above_the_largest_is_clamped", "0x80000000", max32},
                      ValueCase{"smallest_in_hex", "-0x80000000", min32},
                      ValueCase{"below_the_smallest_is_clamped", "-0x80000001", min32},
                      ValueCase{"far_above_in_hex_is_clamped", "0xffffffffffffffffffff", max32},
                      ValueCase{"far_above_in_octal_is_clamped", "077777777777777777", max32}),
    value_case_name);

}  // namespace
}  // namespace stillo
