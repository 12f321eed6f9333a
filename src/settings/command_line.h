#pragma once

#include "settings/capture_settings.h"

namespace stillo {

inline constexpr const char* option_string = "hx:y:p:b:B:c:w:f:a:";

// What parsing decided: go on with the capture, or end the process with
// exit_status (the usage text or the error has already been printed).
struct ParseOutcome {
  bool proceed;
  int exit_status;
};

// Reads the options into settings() and validates them without ending the
// process. This is the seam for tests and fuzzers.
ParseOutcome parse_arguments(int argc, char* argv[]);

// Reads and validates the options; returns only valid settings, otherwise
// ends the process with the status parse_arguments gives.
CaptureSettings& parse_command_line(int argc, char* argv[]);

void print_usage();

}  // namespace stillo
