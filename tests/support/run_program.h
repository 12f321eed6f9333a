#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace stillo::test {

struct ProgramResult {
  std::string out;       // standard output, byte for byte
  std::string err;       // standard error (the program never writes there)
  int exit_status = -1;  // -1 when the program did not exit normally
  int end_signal = 0;    // the signal that ended it, 0 when it exited
};

// A resource limit (RLIMIT_...) set, soft and hard, in the child.
struct ResourceLimit {
  int resource;
  unsigned long value;
};

struct RunOptions {
  std::string working_directory;               // empty: the current one
  std::vector<std::string> extra_environment;  // "NAME=value" entries added
  unsigned run_as_uid = 0;                     // non-zero: drop to this uid (and gid) first
  std::vector<unsigned> supplementary_groups;  // kept through the drop to run_as_uid
  // Runs in the child, with the test's own rights, just before the drop to
  // run_as_uid and the exec; returns false when the child cannot go on.
  std::function<bool()> prepare_child;
  // Standard output goes to a pipe that ProgramResult::out holds, unless it
  // is closed or sent to this file (opened for writing, emptied) instead.
  bool stdout_closed = false;
  std::string stdout_file;
  std::vector<ResourceLimit> limits;
  // Signals the program starts with ignored, or blocked, as an invoker can
  // leave them across exec.
  std::vector<int> ignored_signals;
  std::vector<int> blocked_signals;
};

// A program started with path and args (args[0] is the invocation name),
// whose standard output can be read while it runs.
class RunningProgram {
 public:
  RunningProgram(const std::string& path, const std::vector<std::string>& args,
                 const RunOptions& options = {});
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  // Reads standard output until what has arrived begins with `text` or
  // differs from it, or the output ends; returns everything read so far.
  std::string read_until(const std::string& text);
  // True once the program has ended (it is then reaped).
  bool has_ended();
  // Reads the rest of the output and waits for the end.
  ProgramResult finish();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  std::thread err_reader_;
  bool ended_ = false;
  int wait_status_ = 0;
};

// Runs path with args (args[0] is the invocation name) and waits for it.
ProgramResult run_program(const std::string& path, const std::vector<std::string>& args,
                          const RunOptions& options = {});

}  // namespace stillo::test
