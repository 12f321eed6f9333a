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

// A fresh empty directory under the system's temporary directory, removed
// by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs body in a forked child and returns the text it returned, which comes
// back through a pipe that stays open whatever descriptors the child closes.
// Throws when the child does not end normally.
std::string in_forked_child(const std::function<std::string()>& body);

// Runs body in a forked child, which exits with what body returns; the exit
// status, or -1 when the child did not end normally (a signal, say).
int status_in_forked_child(const std::function<int()>& body);

// Makes this process's mounts its own from now on; "" or why it cannot, in
// the words every test that needs it skips with.
std::string enter_private_mount_namespace();

// Copies the program `from` to `to`, which anyone may then run (the build
// tree may sit under a private home). Throws when it cannot.
void copy_executable(const std::string& from, const std::string& to);

// The names in a directory, sorted.
std::vector<std::string> directory_entries(const std::string& directory);

std::string read_file(const std::string& path);
bool file_exists(const std::string& path);

}  // namespace stillo::test
