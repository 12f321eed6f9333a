// The option scanner call by call: its result and the four shared variables
// after each call, and the diagnostics it prints.

#include "settings/option_scanner.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "settings/command_line.h"
#include "support/argument_vector.h"
#include "support/stdout_capture.h"

namespace stillo {
namespace {

// What one call must return and leave in the shared variables. The optional text keeps a null
// optarg apart from an empty argument, which the row with the empty word relies on.
struct Step {
  int result;
  int optind;
  std::optional<std::string> optarg;  // nullopt: null
  int optopt;
};

// The number of steps is also the number of calls made. The diagnostics are the text of all those
// calls together.
struct ScanCase {
  const char* name;
  std::vector<std::string> args;  // args[0] is the invocation name
  std::vector<Step> steps;
  std::string diagnostics;
};

void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

class ScannerSequence : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScannerSequence, ReturnsAndStateAfterEachCall) {
  const ScanCase& c = GetParam();
  test::ArgumentVector args(c.args);
  // The scanner's position lives in process-wide variables, so without this reset a case would go
  // on from where the previous one stopped.
  reset_option_scanner();
  std::vector<Step> seen;
  const std::string out = test::capture_stdout([&] {
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const int result = getopt(args.argc(), args.argv(), option_string);
      // The state is copied after every call because the next one overwrites it. A null optarg is
      // tested first, since a std::string must not be built from a null pointer.
      seen.push_back({result, optind,
                      optarg == nullptr ? std::nullopt : std::optional<std::string>(optarg),
                      optopt});
    }
  });
  // The comparison waits until the capture has ended, so that GoogleTest's failure messages cannot
  // mix with the diagnostics checked below.
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    SCOPED_TRACE("call " + std::to_string(i + 1));
    EXPECT_EQ(seen[i].result, c.steps[i].result);
    EXPECT_EQ(seen[i].optind, c.steps[i].optind);
    EXPECT_EQ(seen[i].optarg, c.steps[i].optarg);
    EXPECT_EQ(seen[i].optopt, c.steps[i].optopt);
  }
  EXPECT_EQ(out, c.diagnostics);
}

const auto null = std::nullopt;

// optind moves on only when a word is used up: for -hx 160 it stays 1 after h, because x is still
// unread, and becomes 3 once x has taken the next word. A result of -1 leaves optarg and optopt as
// they were. A '?' leaves optarg too, while a letter that takes no argument sets it to null.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScannerSequence,
    ::testing::Values(
        ScanCase{"no_arguments", {"cam"}, {{-1, 1, null, 0}}, ""},
        ScanCase{"grouped_letters_take_next_argument",
                 {"cam", "-hx", "160"},
                 {{'h', 1, null, 'h'}, {'x', 3, "160", 'x'}, {-1, 3, "160", 'x'}},
                 ""},
        ScanCase{"argument_in_same_word",
                 {"cam", "-x160", "out"},
                 {{'x', 2, "160", 'x'}, {-1, 2, "160", 'x'}},
                 ""},
        ScanCase{"argument_in_next_word", {"cam", "-x", "160"}, {{'x', 3, "160", 'x'}}, ""},
        ScanCase{"dash_word_taken_as_argument",
                 {"cam", "-x", "-y"},
                 {{'x', 3, "-y", 'x'}, {-1, 3, "-y", 'x'}},
                 ""},
        ScanCase{"empty_word_taken_as_argument", {"cam", "-f", ""}, {{'f', 3, "", 'f'}}, ""},
        ScanCase{"lone_dash_is_illegal_letter",
                 {"cam", "-", "-h"},
                 {{'?', 2, null, '-'}, {'h', 3, null, 'h'}},
                 "cam: illegal option -- -\n"},
        ScanCase{"double_dash_ends_and_is_consumed", {"cam", "--", "-h"}, {{-1, 2, null, 0}}, ""},
        ScanCase{
            "double_dash_word_ends_whatever_follows", {"cam", "--x", "5"}, {{-1, 2, null, 0}}, ""},
        ScanCase{"colon_is_never_an_option",
                 {"cam", "-:"},
                 {{'?', 2, null, ':'}},
                 "cam: illegal option -- :\n"},
        ScanCase{"missing_argument_at_end",
                 {"cam", "-x", "5", "-f"},
                 {{'x', 3, "5", 'x'}, {'?', 4, "5", 'f'}, {-1, 4, "5", 'f'}},
                 "cam: option requires an argument -- f\n"},
        ScanCase{"illegal_letter_keeps_position_in_word",
                 {"cam", "-zh", "-x1"},
                 {{'?', 1, null, 'z'}, {'h', 2, null, 'h'}, {'x', 3, "1", 'x'}},
                 "cam: illegal option -- z\n"},
        ScanCase{"illegal_letter_leaves_optarg",
                 {"cam", "-a7", "-q"},
                 {{'a', 2, "7", 'a'}, {'?', 3, "7", 'q'}},
                 "cam: illegal option -- q\n"},
        ScanCase{"letter_without_argument_clears_optarg",
                 {"cam", "-b", "9", "-h"},
                 {{'b', 3, "9", 'b'}, {'h', 4, null, 'h'}},
                 ""},
        ScanCase{"non_option_word_ends_and_stays",
                 {"cam", "out.gif", "-x", "160"},
                 {{-1, 1, null, 0}},
                 ""},
        ScanCase{"non_option_after_options",
                 {"cam", "-B4", "out.gif", "-x", "160"},
                 {{'B', 2, "4", 'B'}, {-1, 2, "4", 'B'}},
                 ""},
        ScanCase{"high_byte_letter_is_unsigned",
                 {"cam", "-\xE9"},
                 {{'?', 2, null, 0xE9}},
                 "cam: illegal option -- \xE9\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Scanner, OpterrZeroSilencesBothDiagnostics) {
  test::ArgumentVector args{"cam", "-z", "-f"};
  reset_option_scanner();
  // This has to follow the reset, which sets opterr back to 1.
  opterr = 0;
  const std::string out = test::capture_stdout([&] {
    // The first call meets the unknown z and the second the f that lacks its argument, so each of
    // the two messages would have had its chance to print.
    EXPECT_EQ(getopt(args.argc(), args.argv(), option_string), '?');
    EXPECT_EQ(getopt(args.argc(), args.argv(), option_string), '?');
  });
  EXPECT_EQ(out, "");
  // opterr is shared with the tests that run later in this process, and leaving it at 0 would
  // silence the diagnostics they expect.
  reset_option_scanner();
  EXPECT_EQ(opterr, 1);
}

TEST(Scanner, ArgumentPointsIntoArgvItself) {
  test::ArgumentVector args{"cam", "-x160", "-y", "120"};
  reset_option_scanner();
  ASSERT_EQ(getopt(args.argc(), args.argv(), option_string), 'x');
  // Pointers are compared here, not text: the argument starts two characters into "-x160", just
  // after the letter. It is therefore usable only as long as the argument vector lives.
  EXPECT_EQ(optarg, args.argv()[1] + 2);
  ASSERT_EQ(getopt(args.argc(), args.argv(), option_string), 'y');
  EXPECT_EQ(optarg, args.argv()[3]);
}

TEST(Scanner, FirstOccurrenceInOptionStringDecidesArgument) {
  // 'a' appears first without a colon, later with one.
  test::ArgumentVector args{"cam", "-ab"};
  reset_option_scanner();
  // With the first a deciding, b stays behind as the next letter of the word, so optind is still
  // 1. Had the later "a:" counted, "b" would have become the argument and the word would be used
  // up.
  EXPECT_EQ(getopt(args.argc(), args.argv(), "ab:a:"), 'a');
  EXPECT_EQ(optarg, nullptr);
  EXPECT_EQ(optind, 1);
}

}  // namespace
}  // namespace stillo
