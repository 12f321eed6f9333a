// Another user of the kernel's parallel-port device, beside stillo through
// the device double or inside the test machine: claims the port, says so,
// keeps it for the given time and hands it back, then says how long the
// release took. A release held up behind someone else's waiting claim shows
// there.
//
// Usage: port_holder DEVICE MILLISECONDS

#include <fcntl.h>
#include <linux/ppdev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

int fail(const char* what, const char* device) {
  std::printf("port_holder: cannot %s %s: %s\n", what, device, std::strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::printf("usage: port_holder DEVICE MILLISECONDS\n");
    return 1;
  }
  const char* device = argv[1];
  const auto hold = std::chrono::milliseconds(std::atoi(argv[2]));
  const int fd = ::open(device, O_RDWR | O_CLOEXEC);
  if (fd < 0) return fail("open", device);
  if (::ioctl(fd, PPCLAIM) != 0) return fail("claim", device);
  std::printf("claimed\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(hold);

  const auto start = std::chrono::steady_clock::now();
  if (::ioctl(fd, PPRELEASE) != 0) return fail("release", device);
  const auto took = std::chrono::steady_clock::now() - start;
  std::printf(
      "released in %lld ms\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  ::close(fd);
  return 0;
}
