// Another user of the kernel's parallel-port device, for the tests that
// share the port: claims /dev/parport0, says so, holds it for the given
// milliseconds, releases it and says so. Exits 1 when an ioctl fails.

#include <fcntl.h>
#include <linux/ppdev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
  if (argc != 2) return 1;
  const int fd = ::open("/dev/parport0", O_RDWR | O_CLOEXEC);
  if (fd < 0 || ::ioctl(fd, PPCLAIM) != 0) return 1;
  std::printf("claimed\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[1])));
  if (::ioctl(fd, PPRELEASE) != 0) return 1;
  std::printf("released\n");
  return ::close(fd) == 0 ? 0 : 1;
}
