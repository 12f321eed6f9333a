#pragma once

#include "settings/capture_settings.h"

namespace stillo {

inline constexpr const char* option_string = "hx:y:p:b:B:c:w:f:a:";

// What parsing decided: go on with the capture, or end the run with
// exit_status (the usage text or the error has already been printed).
struct ParseOutcome {
  bool proceed;
  int exit_status;
};

// Reads the options into settings() and validates them without ending the
// process, so that every way out passes through the run's end. "--help" asks
// for the usage like -h, "--version" for the version line; any other long
// option, and any argument left after the options, is an error. This is the
// seam for tests and fuzzers.
ParseOutcome parse_arguments(int argc, char* argv[]);

// The name the version line gives the program: its own, as the build names
// it ("stillo" or "stillo-sim"), not the path it was called by. main sets
// it; "stillo" until then.
void set_own_name(const char* own_name);

void print_usage();

}  // namespace stillo
