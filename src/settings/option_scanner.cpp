#include "settings/option_scanner.h"

#include <cstdio>
#include <cstring>

namespace stillo {

int opterr = 1;
int optind = 1;
char* optarg = nullptr;
int optopt = 0;

namespace {

// The empty text that means "move on to the next argument".
char end_of_argument[] = "";

// The next option letter inside the current argument.
char* scan_position = end_of_argument;

bool at_end_of_argument() { return *scan_position == '\0'; }

void report(const char* program_name, const char* message) {
  if (opterr != 0) std::printf("%s%s%c\n", program_name, message, optopt);
}

}  // namespace

int getopt(int argc, char* const argv[], const char* optstring) {
  if (at_end_of_argument()) {
    if (optind >= argc) return -1;
    scan_position = argv[optind];
    if (*scan_position != '-') return -1;
    if (scan_position[1] != '\0') {
      ++scan_position;
      if (*scan_position == '-') {
        // Anything that begins with two dashes ends the scan and is consumed;
        // a caller that takes it for a long option may scan on after it.
        ++optind;
        scan_position = end_of_argument;
        return -1;
      }
    }
    // A lone '-' keeps scan_position on the dash, which becomes the letter.
  }

  optopt = static_cast<unsigned char>(*scan_position);
  ++scan_position;

  const char* entry = optopt == ':' ? nullptr : std::strchr(optstring, optopt);
  if (entry == nullptr) {
    // scan_position stays put: a later call goes on inside the same argument.
    if (at_end_of_argument()) ++optind;
    report(argv[0], ": illegal option -- ");
    return '?';
  }

  if (entry[1] != ':') {
    optarg = nullptr;
    if (at_end_of_argument()) ++optind;
    return optopt;
  }

  if (!at_end_of_argument()) {
    optarg = scan_position;
  } else {
    ++optind;
    if (optind >= argc) {
      scan_position = end_of_argument;
      report(argv[0], ": option requires an argument -- ");
      return '?';
    }
    optarg = argv[optind];
  }
  ++optind;
  scan_position = end_of_argument;
  return optopt;
}

void reset_option_scanner() {
  opterr = 1;
  optind = 1;
  optarg = nullptr;
  optopt = 0;
  scan_position = end_of_argument;
}

}  // namespace stillo
