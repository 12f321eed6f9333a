#include "settings/standard_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace stillo {
namespace {

// Long enough for any line the program prints; lines go out at each "\n".
char line_buffer[4096];

bool stdout_was_closed = false;

bool is_closed(int fd) { return ::fcntl(fd, F_GETFD) == -1; }

bool is_null_device(const struct stat& info) {
  struct stat null_info {};
  return S_ISCHR(info.st_mode) && ::stat("/dev/null", &null_info) == 0 &&
         S_ISCHR(null_info.st_mode) && info.st_rdev == null_info.st_rdev;
}

}  // namespace

void open_standard_output() {
  // Descriptors are handed out lowest first, so the output file would
  // otherwise become a closed standard output and take the messages in.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (!is_closed(fd)) continue;
    if (fd == STDOUT_FILENO) stdout_was_closed = true;
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd != fd) {
      // Nowhere to print to and no way to keep the picture apart.
      if (fd == STDOUT_FILENO) std::_Exit(1);
      if (null_fd >= 0) ::close(null_fd);
    }
  }
  std::setvbuf(stdout, line_buffer, _IOLBF, sizeof line_buffer);
}

bool is_standard_output(const char* path) {
  struct stat out_info {};
  struct stat path_info {};
  if (::fstat(STDOUT_FILENO, &out_info) != 0 || ::stat(path, &path_info) != 0) return false;
  return out_info.st_dev == path_info.st_dev && out_info.st_ino == path_info.st_ino &&
         !is_null_device(out_info);
}

int close_standard_output(int status) {
  const bool flushed = std::fflush(stdout) == 0;
  const bool written = std::ferror(stdout) == 0;
  const bool closed = std::fclose(stdout) == 0;
  return flushed && written && closed && !stdout_was_closed ? status : 1;
}

}  // namespace stillo
