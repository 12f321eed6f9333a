#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

// A run prints its lines; this keeps them out of the benchmark's report
// while it lives.
class StdoutSilenced {
 public:
  StdoutSilenced() : saved_(::dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, STDOUT_FILENO);
    ::close(null_fd);
  }
  ~StdoutSilenced() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  StdoutSilenced(const StdoutSilenced&) = delete;
  StdoutSilenced& operator=(const StdoutSilenced&) = delete;

 private:
  int saved_;
};
