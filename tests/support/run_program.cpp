/*
 * Starts programs in forked children, captures what they print, and offers the small process and
 * file helpers the tests build on. A start builds argv and the environment, forks, applies the
 * run's options in the child and then execs. The parent keeps the read ends of two pipes: a thread
 * collects standard error while the caller reads standard output, until the finishing step joins
 * the thread and reaps the child. The forked-body helpers run a function in a child instead, so
 * changes it makes to its own process state stay out of the test's process.
 */
#include "support/run_program.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace stillo::test {
namespace {

// Appends one read's worth; false at the end of the output.
bool read_some(int fd, std::string& data) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      data.append(buffer, static_cast<std::size_t>(n));
      return true;
    }
    // An interrupted read is tried again; any other error counts as the end of the output.
    if (n == 0 || errno != EINTR) return false;
  }
}

void drain(int fd, std::string& data) {
  while (read_some(fd, data)) {
  }
}

// In the forked child: everything between fork and exec. Returns only on
// failure, with the status to _exit with.
int set_up_child(const RunOptions& options, int out_pipe[2], int err_pipe[2]) {
  if (options.stdout_closed) {
    ::close(STDOUT_FILENO);
  } else if (!options.stdout_file.empty()) {
    // Opened before the chdir, prepare_child and the drop of rights, so a relative path starts
    // from the test's directory and the file is opened with the test's own rights.
    const int fd = ::open(options.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) return 125;
    ::close(fd);
  } else {
    ::dup2(out_pipe[1], STDOUT_FILENO);
  }
  ::dup2(err_pipe[1], STDERR_FILENO);
  ::close(out_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[0]);
  ::close(err_pipe[1]);
  const int null_fd = ::open("/dev/null", O_RDONLY);
  if (null_fd >= 0) ::dup2(null_fd, STDIN_FILENO);
  if (null_fd > STDERR_FILENO) ::close(null_fd);
  // The program meets the signals as a shell would start it.
  std::signal(SIGXFSZ, SIG_DFL);
  std::signal(SIGPIPE, SIG_DFL);
  // Comes after the resets to default, so a caller may list SIGPIPE here and have it stay ignored;
  // ignored signals remain so across exec.
  for (const int signal : options.ignored_signals) std::signal(signal, SIG_IGN);
  sigset_t blocked;
  sigemptyset(&blocked);
  for (const int signal : options.blocked_signals) sigaddset(&blocked, signal);
  ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
  if (!options.working_directory.empty() && ::chdir(options.working_directory.c_str()) != 0) {
    return 127;
  }
  if (options.prepare_child && !options.prepare_child()) return 125;
  if (options.run_as_uid != 0) {
    const gid_t gid = options.run_as_uid;
    const std::vector<gid_t> groups(options.supplementary_groups.begin(),
                                    options.supplementary_groups.end());
    // The order matters: setuid comes last because, once root is given up, the process may no
    // longer change its groups or gid. An empty list clears the groups inherited from the test.
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 ||
        ::setuid(options.run_as_uid) != 0) {
      return 126;
    }
  }
  // Set last, so that the limits bind the program and not the set-up steps before it.
  for (const ResourceLimit& limit : options.limits) {
    const rlimit value{static_cast<rlim_t>(limit.value), static_cast<rlim_t>(limit.value)};
    if (::setrlimit(limit.resource, &value) != 0) return 124;
  }
  return 0;
}

}  // namespace

RunningProgram::RunningProgram(const std::string& path, const std::vector<std::string>& args,
                               const RunOptions& options) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");

  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  for (const auto& e : options.extra_environment) env_strings.push_back(e);
  // Pointers are taken only once env_strings is complete, since a later push_back could move the
  // strings and leave them dangling.
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    const int failure = set_up_child(options, out_pipe, err_pipe);
    // The status names the step that failed: 124 a limit, 125 the output file or prepare_child,
    // 126 the drop to run_as_uid, 127 the chdir or the exec itself. finish() reports it like the
    // program's own exit status.
    if (failure != 0) ::_exit(failure);
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  // Read standard error all along so that neither pipe can fill up and
  // stall the child.
  err_reader_ = std::thread([this] { drain(err_fd_, err_); });
}

RunningProgram::~RunningProgram() {
  // An open out_fd_ means finish() has not run. It must, because destroying a thread that is still
  // joinable terminates the process; this waits until the program ends.
  if (out_fd_ >= 0) static_cast<void>(finish());
}

std::string RunningProgram::read_until(const std::string& text) {
  // With text "claimed\n", having "cla" reads on, while "usage" stops at once because it can no
  // longer match. Output beyond text may be included, as a read takes whatever has arrived.
  while (out_.size() < text.size() && text.compare(0, out_.size(), out_) == 0 &&
         read_some(out_fd_, out_)) {
  }
  return out_;
}

bool RunningProgram::has_ended() {
  if (!ended_) {
    pid_t reaped = 0;
    // WNOHANG makes waitpid return 0 while the program still runs, which leaves ended_ false.
    while ((reaped = ::waitpid(pid_, &wait_status_, WNOHANG)) < 0 && errno == EINTR) {
    }
    ended_ = reaped == pid_;
  }
  return ended_;
}

ProgramResult RunningProgram::finish() {
  ProgramResult result;
  // Standard output is emptied before the wait, as a child blocked on a full pipe would never end.
  drain(out_fd_, out_);
  ::close(out_fd_);
  out_fd_ = -1;
  // The reader thread appends to err_ until the join, so err_ is read and err_fd_ closed only
  // afterwards.
  err_reader_.join();
  ::close(err_fd_);
  // When has_ended() has already reaped the child, its status is in wait_status_ and a second
  // waitpid would find no child.
  while (!ended_ && ::waitpid(pid_, &wait_status_, 0) < 0 && errno == EINTR) {
  }
  ended_ = true;
  result.out = out_;
  result.err = err_;
  // A program that exits with 3 gives exit_status 3 and end_signal 0; one killed by SIGKILL gives
  // -1 and 9.
  result.exit_status = WIFEXITED(wait_status_) ? WEXITSTATUS(wait_status_) : -1;
  result.end_signal = WIFSIGNALED(wait_status_) ? WTERMSIG(wait_status_) : 0;
  return result;
}

ProgramResult run_program(const std::string& path, const std::vector<std::string>& args,
                          const RunOptions& options) {
  return RunningProgram(path, args, options).finish();
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "stillo-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

namespace {

// The child's raw wait status, once it has ended.
int wait_for(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

std::string in_forked_child(const std::function<std::string()>& body) {
  int channel[2];
  if (::pipe(channel) != 0) throw std::runtime_error("pipe failed");
  // Flushed first, so that text still buffered is not copied into the child and printed twice.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    ::close(channel[0]);
    const std::string report = body();
    const auto size = static_cast<ssize_t>(report.size());
    ::_exit(::write(channel[1], report.data(), report.size()) == size ? 0 : 3);
  }
  ::close(channel[1]);
  std::string report;
  char buffer[256];
  // Read to the end before waiting, since a report larger than the pipe holds would otherwise
  // block the child's write.
  for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;) {
    report.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(channel[0]);
  const int status = wait_for(child);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("child failed");
  return report;
}

int status_in_forked_child(const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  // Only the low eight bits of an exit status survive: 256 comes back as 0, and -1 as 255.
  if (child == 0) ::_exit(body());
  const int status = wait_for(child);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void copy_executable(const std::string& from, const std::string& to) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  if (::chmod(to.c_str(), 0755) != 0) throw std::runtime_error("cannot chmod " + to);
}

std::vector<std::string> directory_entries(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string enter_private_mount_namespace() {
  // The namespace is unshared first, so that making the mounts private changes only the new one
  // and not the namespace the process came from.
  if (::unshare(CLONE_NEWNS) == 0 &&
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
    return "";
  }
  // The root is no mount of its own.
  if (errno == EINVAL) return "no private mount namespace here (a chroot?)";
  return std::string("no private mount namespace here: ") + std::strerror(errno);
}

std::string read_file(const std::string& path) {
  // A file that cannot be opened reads as an empty string, just like an empty one.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream data;
  data << in.rdbuf();
  return data.str();
}

bool file_exists(const std::string& path) {
  struct stat info {};
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace stillo::test
