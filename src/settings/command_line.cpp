#include "settings/command_line.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

#include "settings/option_scanner.h"

namespace stillo {
namespace {

CaptureSettings run_settings;
const char* program_own_name = "stillo";

// White space as the C locale knows it; the program never changes locale.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return std::numeric_limits<int>::max();
}

// White space, an optional sign, then digits up to the first non-digit; the
// rest is ignored. With base_prefix, "0x"/"0X" before a hex digit selects
// hexadecimal and a leading 0 octal. A value beyond the signed 32-bit range
// becomes the nearest limit; no digits give 0.
std::int32_t read_integer(const char* text, bool base_prefix) {
  while (is_space(*text)) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') {
    negative = *text == '-';
    ++text;
  }
  int base = 10;
  if (base_prefix && text[0] == '0') {
    if ((text[1] == 'x' || text[1] == 'X') && digit_value(text[2]) < 16) {
      base = 16;
      text += 2;
    } else {
      base = 8;
    }
  }
  // The magnitude stops growing just past the largest one that can matter,
  // so the accumulator never overflows.
  constexpr std::int64_t beyond_range = std::int64_t{1} << 32;
  std::int64_t magnitude = 0;
  for (; digit_value(*text) < base; ++text) {
    magnitude = magnitude * base + digit_value(*text);
    if (magnitude > beyond_range) magnitude = beyond_range;
  }
  const std::int64_t value = negative ? -magnitude : magnitude;
  if (value > std::numeric_limits<std::int32_t>::max())
    return std::numeric_limits<std::int32_t>::max();
  if (value < std::numeric_limits<std::int32_t>::min())
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

std::int32_t decimal_value(const char* text) { return read_integer(text, false); }

struct Resolution {
  std::int32_t width;
  std::int32_t height;
  std::int32_t transfer_mode;  // at 4 bits per pixel
};

constexpr Resolution resolutions[] = {
    {320, 240, 0},
    {160, 120, 4},
    {80, 60, 8},
};

// Derives transfer_mode; false (after its message) for a size or depth the
// camera cannot deliver. The size is checked first.
bool validate(const char* program_name, CaptureSettings& s) {
  s.transfer_mode = -1;
  for (const Resolution& r : resolutions) {
    if (r.width == s.width && r.height == s.height) s.transfer_mode = r.transfer_mode;
  }
  if (s.transfer_mode == -1) {
    std::printf("%s: Error: unsupported resolution (%d x %d)!\n", program_name, s.width, s.height);
    return false;
  }
  if (s.bpp == 6) {
    s.transfer_mode += 2;
  } else if (s.bpp != 4) {
    std::printf("%s: Error: Unsupported bit depth\n", program_name);
    return false;
  }
  return true;
}

// The line and usage text that follow the scanner's diagnostic.
ParseOutcome report_option_error(const char* program_name) {
  std::printf("%s: Unknown option or error in option\n", program_name);
  print_usage();
  return {false, 1};
}

}  // namespace

CaptureSettings& settings() { return run_settings; }

void set_own_name(const char* own_name) { program_own_name = own_name; }

ParseOutcome parse_arguments(int argc, char* argv[]) {
  run_settings = CaptureSettings{};
  reset_option_scanner();
  const char* program_name = argc > 0 && argv[0] != nullptr ? argv[0] : "";

  for (;;) {
    const int scanned_from = optind;
    const int letter = getopt(argc, argv, option_string);
    if (letter == -1) {
      // The scanner ends by consuming an argument only when it begins with
      // two dashes: a bare "--" ends the options, anything longer is a long
      // option. "--help" and "--version" are asked for by habit, and must
      // not cost the user a picture; the camera's two other modes are asked
      // for by name alone, and the options after them are read on.
      if (optind == scanned_from + 1 && argv[scanned_from][2] != '\0') {
        const char* long_option = argv[scanned_from];
        if (std::strcmp(long_option, "--bidirectional") == 0) {
          run_settings.bidirectional = true;
          continue;
        }
        if (std::strcmp(long_option, "--calibrate") == 0) {
          run_settings.calibrate = true;
          continue;
        }
        if (std::strcmp(long_option, "--help") == 0) {
          print_usage();
          return {false, 0};
        }
        if (std::strcmp(long_option, "--version") == 0) {
          // The build's one version, which the banner and the package carry too.
          std::printf("%s %s\n", program_own_name, STILLO_VERSION);
          return {false, 0};
        }
        std::printf("%s: unrecognized option '%s'\n", program_name, long_option);
        return report_option_error(program_name);
      }
      break;
    }
    switch (letter) {
      case 'h':
        print_usage();
        return {false, 0};
      case 'x':
        run_settings.width = decimal_value(optarg);
        break;
      case 'y':
        run_settings.height = decimal_value(optarg);
        break;
      case 'p':
        run_settings.port = read_integer(optarg, true);
        break;
      case 'b':
        run_settings.brightness = decimal_value(optarg);
        break;
      case 'B':
        run_settings.bpp = decimal_value(optarg);
        break;
      case 'c':
        run_settings.contrast = decimal_value(optarg);
        break;
      case 'w':
        run_settings.white_balance = decimal_value(optarg);
        break;
      case 'f':
        run_settings.output_path = optarg;
        break;
      case 'a':
        run_settings.target_delta = decimal_value(optarg);
        break;
      default:
        return report_option_error(program_name);
    }
  }

  // An operand would be taken for the file name by a user of other capture
  // programs; ignoring it would overwrite the default file instead.
  if (optind < argc) {
    std::printf("%s: unexpected argument '%s' (the file is named with -f)\n", program_name,
                argv[optind]);
    print_usage();
    return {false, 1};
  }

  if (!validate(program_name, run_settings)) return {false, 1};
  return {true, 0};
}

void print_usage() {
  std::fputs(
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
      "      -f filename Set filename         (output.gif)\n",
      stdout);
}

}  // namespace stillo
