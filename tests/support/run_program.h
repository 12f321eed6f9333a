#pragma once

#include <functional>
#include <string>
#include <vector>

namespace stillo::test {

struct ProgramResult {
  std::string out;       // standard output, byte for byte
  std::string err;       // standard error (the program never writes there)
  int exit_status = -1;  // -1 when the program did not exit normally
};

struct RunOptions {
  std::string working_directory;               // empty: the current one
  std::vector<std::string> extra_environment;  // "NAME=value" entries added
  unsigned run_as_uid = 0;                     // non-zero: drop to this uid (and gid) first
  std::vector<unsigned> supplementary_groups;  // kept through the drop to run_as_uid
  // Runs in the child, with the test's own rights, just before the drop to
  // run_as_uid and the exec; returns false when the child cannot go on.
  std::function<bool()> prepare_child;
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

std::string read_file(const std::string& path);
bool file_exists(const std::string& path);

}  // namespace stillo::test
