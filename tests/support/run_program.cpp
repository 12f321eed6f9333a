/*
 * Starts a program in a forked child with its streams, signals, user and limits arranged, then
 * collects its output and how it ended. The constructor forks, set_up_child works in the child up
 * to execve, and the parent keeps the read ends of two pipes. A thread gathers standard error into
 * err_ while the caller's thread gathers standard output into out_, so err_ is read only after
 * finish has joined that thread. read_until and has_ended may come before finish, which runs once,
 * called by the owner or else by the destructor.
 */
#include "support/run_program.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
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
    // A read interrupted by a signal is retried; any other error counts as the end of the output.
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
  // Comes after the resets above, so a SIGPIPE listed here stays ignored. Unlike a handler,
  // SIG_IGN survives exec.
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
    // The uid goes last, because setting the groups and the gid needs the rights that setuid gives
    // up.
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 ||
        ::setuid(options.run_as_uid) != 0) {
      return 126;
    }
  }
  // Set this late, the limits don't bind prepare_child. After a drop to another uid, raising a
  // hard limit fails and gives 124.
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
  // Pointers are taken only once env_strings is complete, since growing it could move the strings.
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    const int failure = set_up_child(options, out_pipe, err_pipe);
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
  if (out_fd_ >= 0) static_cast<void>(finish());
}

std::string RunningProgram::read_until(const std::string& text) {
  // Goes on only while out_ is a proper prefix of text: for "ready", "rea" reads on, while "rex"
  // or "ready!" stops.
  while (out_.size() < text.size() && text.compare(0, out_.size(), out_) == 0 &&
         read_some(out_fd_, out_)) {
  }
  return out_;
}

bool RunningProgram::has_ended() {
  if (!ended_) {
    pid_t reaped = 0;
    // With WNOHANG, waitpid gives 0 while the child still runs, so ended_ stays false.
    while ((reaped = ::waitpid(pid_, &wait_status_, WNOHANG)) < 0 && errno == EINTR) {
    }
    ended_ = reaped == pid_;
  }
  return ended_;
}

ProgramResult RunningProgram::finish() {
  ProgramResult result;
  // Draining comes before the wait, as a child blocked on a full pipe would never end.
  drain(out_fd_, out_);
  ::close(out_fd_);
  out_fd_ = -1;
  err_reader_.join();
  ::close(err_fd_);
  // Skipped when has_ended has already reaped the child; wait_status_ then holds its status.
  while (!ended_ && ::waitpid(pid_, &wait_status_, 0) < 0 && errno == EINTR) {
  }
  ended_ = true;
  result.out = out_;
  result.err = err_;
  // An exit with 3 gives 3 and signal 0; a death by SIGKILL gives -1 and 9.
  result.exit_status = WIFEXITED(wait_status_) ? WEXITSTATUS(wait_status_) : -1;
  result.end_signal = WIFSIGNALED(wait_status_) ? WTERMSIG(wait_status_) : 0;
  return result;
}

ProgramResult run_program(const std::string& path, const std::vector<std::string>& args,
                          const RunOptions& options) {
  return RunningProgram(path, args, options).finish();
}

}  // namespace stillo::test
