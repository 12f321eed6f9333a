#pragma once

#include <string>
#include <vector>

#include "support/run_program.h"

// stillo-sim run in a directory of the test's, the way most program tests
// run it.

namespace stillo::test {

// Runs stillo-sim (invoked as "stillo-sim") with args in directory, with
// options' other fields as given; "NAME=value" entries of environment are
// added.
ProgramResult run_sim_in(const std::string& directory, const std::vector<std::string>& args,
                         RunOptions options = {});

}  // namespace stillo::test
