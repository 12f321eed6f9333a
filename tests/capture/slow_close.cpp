// Preloaded into stillo-sim: the close of a stream on a regular file first
// says "closing" on standard output and then waits STILLO_SLOW_CLOSE_MS
// milliseconds, with the whole picture still in the stream's buffer, so
// that a test can send a signal at that very moment.

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

extern "C" int fclose(std::FILE* stream) {
  using Close = int (*)(std::FILE*);
  static const auto real_close = reinterpret_cast<Close>(::dlsym(RTLD_NEXT, "fclose"));
  struct stat info {};
  if (::fstat(::fileno(stream), &info) == 0 && S_ISREG(info.st_mode)) {
    static const char marker[] = "closing\n";
    if (::write(STDOUT_FILENO, marker, sizeof marker - 1) < 0) return EOF;
    const char* wait = std::getenv("STILLO_SLOW_CLOSE_MS");
    const long ms = wait != nullptr ? std::atol(wait) : 0;
    timespec pause{ms / 1000, (ms % 1000) * 1000000};
    while (::nanosleep(&pause, &pause) != 0) {
    }
  }
  return real_close(stream);
}
