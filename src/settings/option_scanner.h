#pragma once

// The program's own POSIX-style option scanner. It lives in namespace stillo so
// that its names never collide with the C library's getopt and its globals.
// Diagnostics go to standard output, like every message of the program.

namespace stillo {

extern int opterr;    // diagnostics are printed while non-zero
extern int optind;    // index in argv of the next argument to examine
extern char* optarg;  // argument of the last option that takes one
extern int optopt;    // last option character examined, 0 to 255

// Returns the next option letter, '?' for an unknown letter or a missing
// argument, or -1 when scanning is over.
int getopt(int argc, char* const argv[], const char* optstring);

// Puts the scanner back in its start state. A real run scans once per
// process; tests and fuzzers that scan many vectors in one process use this.
void reset_option_scanner();

}  // namespace stillo
