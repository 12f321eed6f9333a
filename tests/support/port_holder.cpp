// Another user of the kernel's parallel-port device, beside stillo through
// the device double or inside the kernel test's guest: claims the port, says
// so, keeps it for the given time and hands it back, then says how long the
// release took. A release held up behind someone else's waiting claim shows
// there.
//
// With --after PICTURE it first waits, as stillo does, reading the kernel's
// listing of the port's holder: for another user to hold the port, then for
// it to give it back. Only then does it claim, and it says whether PICTURE
// existed by then: a capture that gives the port back before its picture is
// written lets the next user in before the picture's rename.
//
// Usage: port_holder DEVICE MILLISECONDS
//        port_holder --after PICTURE DEVICE MILLISECONDS

#include <fcntl.h>
#include <linux/ppdev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace {

int fail(const char* what, const char* device) {
  std::printf("port_holder: cannot %s %s: %s\n", what, device, std::strerror(errno));
  return 1;
}

// What the kernel's listing names as the holder of /dev/parportN's port.
std::string listed_holder(const std::string& device) {
  const std::string port = device.substr(device.rfind('/') + 1);
  std::ifstream in("/proc/sys/dev/parport/" + port + "/devices/active");
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Waits until the listing names a holder (when `held`) or none; false when
// that does not come in 30 s, so that a forgotten case fails instead of
// hanging its machine.
bool wait_for_listing(const std::string& device, bool held) {
  for (int reading = 0; reading < 30'000; ++reading) {
    if ((listed_holder(device) != "none\n") == held) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const bool after = argc == 5 && std::strcmp(argv[1], "--after") == 0;
  if (argc != 3 && !after) {
    std::printf("usage: port_holder [--after PICTURE] DEVICE MILLISECONDS\n");
    return 1;
  }
  const char* picture = after ? argv[2] : nullptr;
  const char* device = argv[after ? 3 : 1];
  const auto hold = std::chrono::milliseconds(std::atoi(argv[after ? 4 : 2]));
  if (after && (!wait_for_listing(device, true) || !wait_for_listing(device, false))) {
    std::printf("port_holder: nobody held and gave back %s\n", device);
    return 1;
  }
  const int fd = ::open(device, O_RDWR | O_CLOEXEC);
  if (fd < 0) return fail("open", device);
  if (::ioctl(fd, PPCLAIM) != 0) return fail("claim", device);
  if (after) {
    const bool written = ::access(picture, F_OK) == 0;
    std::printf("claimed %s the picture\n", written ? "after" : "before");
  } else {
    std::printf("claimed\n");
  }
  std::fflush(stdout);
  std::this_thread::sleep_for(hold);

  const auto start = std::chrono::steady_clock::now();
  if (::ioctl(fd, PPRELEASE) != 0) return fail("release", device);
  const auto took = std::chrono::steady_clock::now() - start;
  if (after) {
    std::printf("released\n");  // the order is the point here, not the time
    ::close(fd);
    return 0;
  }
  std::printf(
      "released in %lld ms\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  ::close(fd);
  return 0;
}
