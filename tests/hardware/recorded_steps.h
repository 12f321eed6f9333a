#pragma once

#include <string>

// This test program interposes the C library's prctl, setresuid and
// setresgid: while recording, each call is noted with the process's
// dumpable flag before and after it, and then made as usual.

namespace stillo::test {

void start_recording();
// One line per call since start_recording, and the notes added.
std::string recorded_steps();
void note_step(const std::string& line);

}  // namespace stillo::test
