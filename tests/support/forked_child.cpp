/*
 * Runs a callable in a forked child and hands its result to the parent, as text through a pipe or
 * as an exit status. Stdio is flushed before each fork, or the child would inherit the parent's
 * pending output and could write it twice.
 */
#include "support/forked_child.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace stillo::test {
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
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    ::close(channel[0]);
    const std::string report = body();
    // A short write ends the child with status 3, which the parent reports as a failed child.
    const auto size = static_cast<ssize_t>(report.size());
    ::_exit(::write(channel[1], report.data(), report.size()) == size ? 0 : 3);
  }
  ::close(channel[1]);
  std::string report;
  char buffer[256];
  // Read to end of file before waiting: a child whose report overfills the pipe blocks in write
  // until someone reads.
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
  if (child == 0) ::_exit(body());
  const int status = wait_for(child);
  // Only the low eight bits survive an exit: a body returning 256 yields 0, and -1 yields 255.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace stillo::test
