/*
 * Captures at the descriptor level, so output that bypasses stdio is caught too. The redirect ends
 * with its scope, even when body throws, and only then is the file read back.
 */
#include "support/stdout_capture.h"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace stillo::test {
namespace {

// Points file descriptor 1 at sink for its lifetime, then back.
class StdoutRedirect {
 public:
  explicit StdoutRedirect(std::FILE* sink) : saved_(::dup(STDOUT_FILENO)) {
    // Text buffered earlier must leave for the old target before descriptor 1 changes.
    std::fflush(stdout);
    ::dup2(::fileno(sink), STDOUT_FILENO);
  }
  ~StdoutRedirect() {
    // Pushes what body left in the buffer into the sink before descriptor 1 is restored.
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  StdoutRedirect(const StdoutRedirect&) = delete;
  StdoutRedirect& operator=(const StdoutRedirect&) = delete;

 private:
  int saved_;
};

}  // namespace

std::string capture_stdout(const std::function<void()>& body) {
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> sink(std::tmpfile(), &std::fclose);
  if (sink == nullptr) throw std::runtime_error("tmpfile failed");
  {
    StdoutRedirect redirect(sink.get());
    body();
  }
  std::string text;
  std::rewind(sink.get());
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, sink.get())) > 0;) {
    text.append(buffer, n);
  }
  return text;
}

}  // namespace stillo::test
