// Another user of the kernel's parallel-port device, beside stillo through
// the device double or inside the kernel test's guest: claims the port, says
// so, keeps it for the given time and hands it back, then says how long the
// release took. A release held up behind someone else's waiting claim shows
// there. Till then it watches the machine's processes and says after its
// release whether a claim of a port waited in the kernel while it held the
// port: such a claim keeps ppdev's one lock, and every release waits behind
// it, however busy or idle the machine is.
//
// With --after PICTURE it first waits, as stillo does, reading the kernel's
// listing of the port's holder: for another user to hold the port, then for
// it to give it back. Only then does it claim, and it says whether PICTURE
// existed by then: a capture that gives the port back before its picture is
// written lets the next user in before the picture's rename.
//
// With --until FILE it keeps the port until FILE exists instead: a test
// then lets go when it has seen what it waits for, whatever the machine's
// load.
//
// Usage: port_holder DEVICE MILLISECONDS
//        port_holder --after PICTURE DEVICE MILLISECONDS
//        port_holder --until FILE DEVICE

#include <fcntl.h>
#include <linux/ppdev.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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

// Whether a process here waits in the kernel in a claim of a port: its
// system call, as /proc shows it, is an ioctl asking PPCLAIM.
bool claim_waits_in_kernel() {
  const std::string claim = std::to_string(SYS_ioctl) + " ";
  char request[24];
  std::snprintf(request, sizeof request, "0x%lx", static_cast<unsigned long>(PPCLAIM));
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "syscall");
    std::string call, descriptor, asked;
    if (in >> call >> descriptor >> asked && call + " " == claim && asked == request) return true;
  }
  return false;
}

// Holds the port until `over` says so, watching for a claim waiting in the
// kernel every 10 ms: any that waits longer is seen. True if one was.
template <typename Over>
bool hold(Over over) {
  bool claim_seen = false;
  while (!over()) {
    claim_seen = claim_waits_in_kernel() || claim_seen;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return claim_seen;
}

}  // namespace

int main(int argc, char** argv) {
  const bool after = argc == 5 && std::strcmp(argv[1], "--after") == 0;
  const bool until = argc == 4 && std::strcmp(argv[1], "--until") == 0;
  if (argc != 3 && !after && !until) {
    std::printf(
        "usage: port_holder [--after PICTURE] DEVICE MILLISECONDS\n"
        "       port_holder --until FILE DEVICE\n");
    return 1;
  }
  const char* picture = after ? argv[2] : nullptr;
  const char* device = argv[after || until ? 3 : 1];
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
  bool claim_seen = false;
  if (until) {
    // 30 s at most, so that a forgotten case fails instead of hanging.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool came = false;
    claim_seen = hold([&] {
      came = ::access(argv[2], F_OK) == 0;
      return came || std::chrono::steady_clock::now() >= give_up;
    });
    if (!came) std::printf("port_holder: %s never came\n", argv[2]);
  } else if (after) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[4])));
  } else {
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::atoi(argv[2]));
    claim_seen = hold([end] { return std::chrono::steady_clock::now() >= end; });
  }

  const auto start = std::chrono::steady_clock::now();
  if (::ioctl(fd, PPRELEASE) != 0) return fail("release", device);
  const auto took = std::chrono::steady_clock::now() - start;
  if (after) {
    std::printf("released\n");  // the order is the point here, not the time
  } else {
    std::printf(
        "released in %lld ms\n%s\n",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
        claim_seen ? "a claim waited in the kernel while it held the port"
                   : "no claim waited in the kernel while it held the port");
  }
  ::close(fd);
  return 0;
}
