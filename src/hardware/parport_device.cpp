#include "hardware/parport_device.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/ppdev.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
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

// A claim waiting in the kernel holds ppdev's one lock, so every other
// ioctl on the kernel's devices waits behind it, the holder's own release
// included, and a release that finds the device still queued hands it the
// port while its claim is already over (in the test machine that alone has
// frozen the kernel). A free port is claimed at once, so each claim waits
// in the kernel a couple of milliseconds at most, and the wait for the port
// is spent out here, reading the listing.
constexpr std::chrono::milliseconds longest_claim{2};
constexpr std::chrono::milliseconds shortest_claim{1};
constexpr std::chrono::milliseconds wake_repeat{1};
constexpr std::chrono::milliseconds listing_interval{20};
static_assert(longest_claim < std::chrono::seconds(1), "a claim's timer holds no seconds");

// The signal only has to interrupt the claim.
extern "C" void end_claim_wait(int) {}

[[noreturn]] void fail(const std::string& what, const std::string& path, int error) {
  throw CameraLinkError(what + " " + path + ": " + std::strerror(error));
}

// Why the claim's timer could not be made. Each timer holds a queued
// signal of its own, so the usual cause is the invoker's limit on those:
// named, it keeps the user from looking for a fault at the port.
std::string no_timer(int error) {
  return std::string("no timer for the claim: ") +
         (error == EAGAIN ? "the limit on pending signals is reached (ulimit -i)"
                          : std::strerror(error));
}

// How a refused user gets access. Only lp, the port's group on Debian and
// the other major distributions, is named as one to join: another group may
// grant far more than the port (disk, shadow, sudo), and only the
// administrator can judge that.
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
  if (group_name != "lp") {
    return " (the device belongs to group " + group_name + ": the administrator must give access)";
  }
  const passwd* user = ::getpwuid(::getuid());
  const std::string user_name = user != nullptr ? user->pw_name : "USER";
  return " (for members of group lp: sudo usermod -aG lp " + user_name + ", then log in again)";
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
  const Clock::time_point deadline = Clock::now() + bound;
  for (;;) {
    if (!port_is_held()) {
      // Another user may take the port between the reading and the claim.
      const auto left = std::max<Clock::duration>(deadline - Clock::now(), shortest_claim);
      if (claim_briefly(std::min<Clock::duration>(left, longest_claim))) return true;
      // The interrupted claim left the device queued in the kernel, and a
      // claim made again on it would queue it twice and corrupt the kernel's
      // list of waiters: only closing it takes it off.
      const std::string path = path_;
      close();
      if (Clock::now() >= deadline) return false;
      open(path);
    }
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      close();
      return false;
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(listing_interval, deadline - now));
  }
}

// The claim waits for as long as another driver holds the port, so a timer
// of the claim's own interrupts it, with a signal of its own that is
// unblocked for the claim alone and handled by its own handler: neither the
// invoker's mask nor its actions can make the wait endless, and the
// invoker's own timer and SIGALRM go on as they would have.
bool ParportDevice::claim_briefly(std::chrono::steady_clock::duration bound) {
  const int wake_signal = SIGRTMIN;
  struct sigaction wake {};
  struct sigaction previous {};
  wake.sa_handler = end_claim_wait;
  sigemptyset(&wake.sa_mask);
  ::sigaction(wake_signal, &wake, &previous);
  sigset_t wake_only;
  sigset_t invoker_mask;
  sigemptyset(&wake_only);
  sigaddset(&wake_only, wake_signal);
  ::pthread_sigmask(SIG_UNBLOCK, &wake_only, &invoker_mask);

  sigevent event{};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = wake_signal;
  timer_t timer{};
  int result = -1;
  int error = 0;
  const bool timer_made = ::timer_create(CLOCK_MONOTONIC, &event, &timer) == 0;
  if (!timer_made) {
    error = errno;  // without its timer the claim could wait for ever
  } else {
    itimerspec when{};
    when.it_value.tv_nsec =
        static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(bound).count());
    // Repeated, so that a signal landing just before the claim begins is
    // followed by one that ends it.
    when.it_interval.tv_nsec = static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(wake_repeat).count());
    ::timer_settime(timer, 0, &when, nullptr);
    result = ::ioctl(fd_, PPCLAIM);
    error = errno;
    ::timer_delete(timer);
  }
  ::pthread_sigmask(SIG_SETMASK, &invoker_mask, nullptr);
  ::sigaction(wake_signal, &previous, nullptr);
  if (result == 0) {
    claimed_ = true;
    return true;
  }
  if (!timer_made) throw CameraLinkError("cannot claim " + path_ + ": " + no_timer(error));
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
