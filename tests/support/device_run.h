#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/parport_sandbox.h"
#include "support/program_texts.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

// The unmodified stillo, run as nobody in group lp, through the kernel's
// parallel-port device: the device double at the C library, with the
// virtual camera's register model behind, in a sandbox of the test's own.

namespace stillo::test {

// A fixture's base: skips where the sandbox cannot be had, and runs stillo
// (invoked as "stillo", with these arguments) in a directory of its own.
class DeviceRun {
 protected:
  static void skip_without_sandbox() {
    const std::string why = parport_sandbox_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
  }

  ProgramResult run(const std::vector<std::string>& args, const SandboxedPort& port = {},
                    const RunOptions& options = {}) {
    ParportSandbox sandbox(port, dir);
    std::vector<std::string> invocation = {"stillo"};
    invocation.insert(invocation.end(), args.begin(), args.end());
    ProgramResult result = sandbox.start(STILLO_HW_PATH, "stillo", invocation, options)->finish();
    log = sandbox.ioctl_log("stillo");
    return result;
  }

  TempDir dir;
  std::vector<std::string> log;  // the double's line per ioctl
};

// The arguments of a picture of this mode, written to shot.gif.
inline std::vector<std::string> picture_args(const Mode& mode) {
  return {"-x", std::to_string(mode.width), "-y", std::to_string(mode.height),
          "-B", std::to_string(mode.bpp),   "-f", "shot.gif"};
}

// The line a run of this mode starts with, after the banner.
inline std::string scanning_line(const std::string& base, const Mode& mode) {
  return "Scanning from QuickCam at " + base + " at " + std::to_string(mode.width) + "x" +
         std::to_string(mode.height) + " @ " + std::to_string(mode.bpp) + "bpp\n";
}

// One claim that the kernel keeps waiting until its own timer ends it.
inline const std::vector<std::string> claim_waited_out = {"open /dev/parport0", "claim waits",
                                                          "refused claim", "close"};

// The lines of the log that hold `word`.
inline std::vector<std::string> lines_with(const std::vector<std::string>& log,
                                           const std::string& word) {
  std::vector<std::string> found;
  for (const std::string& line : log) {
    if (line.find(word) != std::string::npos) found.push_back(line);
  }
  return found;
}

// True when the log is nothing but claims waited out, at least two of them.
inline bool only_claims_waited_out(const std::vector<std::string>& log) {
  if (log.size() < 2 * claim_waited_out.size() || log.size() % claim_waited_out.size() != 0) {
    return false;
  }
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i] != claim_waited_out[i % claim_waited_out.size()]) return false;
  }
  return true;
}

}  // namespace stillo::test
