/*
 * Puts "stillo-sim" ahead of args as the invocation name and replaces any working_directory in
 * options before handing over to run_program.
 */
#include "support/sim_run.h"

#include <utility>

namespace stillo::test {

ProgramResult run_sim_in(const std::string& directory, const std::vector<std::string>& args,
                         RunOptions options) {
  std::vector<std::string> invocation = {"stillo-sim"};
  invocation.insert(invocation.end(), args.begin(), args.end());
  options.working_directory = directory;
  return run_program(STILLO_SIM_PATH, invocation, options);
}

}  // namespace stillo::test
