#include "hardware/parport_device.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/ppdev.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include "camera/camera_error.h"

namespace stillo {
namespace {

constexpr std::uint8_t direction_bit = 0x20;
constexpr std::uint8_t control_lines = 0x0F;

volatile std::sig_atomic_t claim_timed_out = 0;

extern "C" void end_claim_wait(int) { claim_timed_out = 1; }

[[noreturn]] void fail(const std::string& what, const std::string& path, int error) {
  throw CameraLinkError(what + " " + path + ": " + std::strerror(error));
}

// How a refused user gets access: the device's group, as the system names
// it, where that group is not root's and may read and write the device;
// otherwise only the administrator can grant it.
std::string access_hint(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return "";
  constexpr mode_t group_read_write = S_IRGRP | S_IWGRP;
  if (info.st_gid == 0 || (info.st_mode & group_read_write) != group_read_write) {
    return " (the device grants no group access: the administrator must give it, for instance "
           "through the lp group that Debian's rules use)";
  }
  const group* owner = ::getgrgid(info.st_gid);
  const std::string group_name = owner != nullptr ? owner->gr_name : std::to_string(info.st_gid);
  const passwd* user = ::getpwuid(::getuid());
  const std::string user_name = user != nullptr ? user->pw_name : "USER";
  return " (for members of group " + group_name + ": sudo usermod -aG " + group_name + " " +
         user_name + ", then log in again)";
}

}  // namespace

void ParportDevice::open(const std::string& path) {
  close();
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    const std::string hint = error == EACCES || error == EPERM ? access_hint(path) : "";
    throw CameraLinkError("cannot open " + path + ": " + std::strerror(error) + hint);
  }
  fd_ = fd;
  path_ = path;
  direction_ = Direction::Unknown;
}

bool ParportDevice::claim(std::chrono::milliseconds bound, const HolderCheck& port_is_held) {
  using Clock = std::chrono::steady_clock;
  constexpr auto listing_interval = std::chrono::milliseconds(20);
  const Clock::time_point deadline = Clock::now() + bound;
  while (port_is_held()) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(listing_interval, deadline - now));
  }
  // Another user may take the port between the reading and the claim.
  const auto shortest = std::chrono::milliseconds(1);
  return claim_within(std::max<Clock::duration>(deadline - Clock::now(), shortest));
}

// The claim waits for as long as another driver holds the port, so a timer
// interrupts it; a stop and continue of the process interrupts it too, and
// is simply waited out again. The timer's signal is unblocked for the claim
// alone and handled by its own handler, so that neither the invoker's mask
// nor an ignored SIGALRM can make the wait endless.
bool ParportDevice::claim_within(std::chrono::steady_clock::duration bound) {
  struct sigaction wake {};
  struct sigaction previous {};
  wake.sa_handler = end_claim_wait;
  sigemptyset(&wake.sa_mask);
  ::sigaction(SIGALRM, &wake, &previous);
  sigset_t alarm_only;
  sigset_t invoker_mask;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  ::pthread_sigmask(SIG_UNBLOCK, &alarm_only, &invoker_mask);
  claim_timed_out = 0;
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(bound).count();
  itimerval timer{};
  timer.it_value.tv_sec = static_cast<time_t>(micros / 1'000'000);
  timer.it_value.tv_usec = static_cast<suseconds_t>(micros % 1'000'000);
  // Repeated, so that a signal landing just before a claim made again is
  // followed by one that ends that claim too.
  timer.it_interval.tv_usec = 100'000;
  ::setitimer(ITIMER_REAL, &timer, nullptr);

  int result = 0;
  int error = 0;
  do {
    result = ::ioctl(fd_, PPCLAIM);
    error = errno;
  } while (result != 0 && error == EINTR && claim_timed_out == 0);

  const itimerval off{};
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &invoker_mask, nullptr);
  ::sigaction(SIGALRM, &previous, nullptr);
  if (result == 0) {
    claimed_ = true;
    return true;
  }
  if (error == EINTR) return false;
  fail("cannot claim", path_, error);
}

void ParportDevice::close() {
  if (fd_ < 0) return;
  if (claimed_) ::ioctl(fd_, PPRELEASE);
  ::close(fd_);
  fd_ = -1;
  claimed_ = false;
}

void ParportDevice::port_ioctl(unsigned long request, void* argument) {
  if (::ioctl(fd_, request, argument) != 0) fail("cannot use", path_, errno);
}

void ParportDevice::write_data(std::uint8_t value) { port_ioctl(PPWDATA, &value); }

void ParportDevice::write_control(std::uint8_t value) {
  const Direction wanted = (value & direction_bit) != 0 ? Direction::Reverse : Direction::Forward;
  if (wanted != direction_) {
    int reverse = wanted == Direction::Reverse ? 1 : 0;
    port_ioctl(PPDATADIR, &reverse);
    direction_ = wanted;
  }
  auto lines = static_cast<std::uint8_t>(value & control_lines);
  port_ioctl(PPWCONTROL, &lines);
}

std::uint8_t ParportDevice::read_status() {
  std::uint8_t value = 0;
  port_ioctl(PPRSTATUS, &value);
  return value;
}

std::uint8_t ParportDevice::read_data() {
  std::uint8_t value = 0;
  port_ioctl(PPRDATA, &value);
  return value;
}

std::uint8_t ParportDevice::read_control() {
  std::uint8_t value = 0;
  port_ioctl(PPRCONTROL, &value);
  return value;
}

}  // namespace stillo
