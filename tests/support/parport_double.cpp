// A stand-in for the kernel's parallel-port device, preloaded into an
// unmodified stillo. Opens of /dev/parportN reach the real file system, so
// that its permissions decide as they would for the device, and the ioctls
// on such a descriptor reach the virtual camera's register model as the
// kernel's driver would reach the port: register ioctls are refused with
// EINVAL before the claim, and the control write changes only bits 3-0.
// When the device is closed, anything the wait for the claim left behind
// (a running timer, a signal's action or mask other than at the open) is
// logged.
//
// A claim interrupted by a signal leaves the kernel's device queued on the
// port's list of waiters, and a claim made again on that descriptor queues
// it twice, which corrupts the list and can freeze the kernel: the double
// refuses such a claim with EBADFD, logged as "refused claim again".
//
// The processes that preload it share the port as the kernel's users do.
// One lock (ppdev's) is held through every ioctl, on every port, and a
// claim that waits for the port waits holding it: every other ioctl then
// waits behind it, the holder's own release included. An ioctl that finds
// the lock taken logs so before it waits. The port's holder is kept in a
// file of its own, and the listing's parportN/devices/active names it as
// the kernel does ("ppdevN"). Closing a claimed device gives the port back
// without the lock, as in the kernel. An open while another process holds
// the port is logged. Both files are where the sandbox makes them; without
// them a process has the port to itself.
//
// QEMU takes it as well (tests/hardware/kernel_machine.sh): given
// -chardev parallel,path=/dev/parportN it claims the device once and passes
// its guest's port accesses through as these ioctls, from one thread at a
// time, so that the guest kernel's own drivers reach the camera model.
// QEMU drops a data write that repeats the one before; the camera only
// latches the data lines, so it misses nothing.
//
// Read from the environment:
//   STILLO_PARPORT_LOG=FILE  one line per ioctl, with every register value
//   STILLO_PARPORT_BUSY=1    the claim waits, as while a driver other than
//                            ppdev holds the port, until a signal
//                            interrupts it
//   STILLO_PARPORT_OPEN_ERROR=N   every open fails with errno N
//   STILLO_PARPORT_CLAIM_ERROR=N  the first claim fails with errno N
//   STILLO_PARPORT_GONE_AFTER=N   every ioctl after the first N fails with
//                                 ENODEV, as once the adapter is unplugged
//   STILLO_SIM_FAULT         as for stillo-sim's camera
//   STILLO_PARPORT_LIST_AT_RELEASE=DIR  each release logs DIR's files and
//                                 their sizes: what of a picture was
//                                 written while the port was held

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/ppdev.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "camera/camera_error.h"
#include "camera/port_backend.h"

namespace {

// Where the model sits on its own bus; the device itself has no address.
constexpr std::uint16_t base = 0x378;
constexpr std::uint8_t direction_bit = 0x20;
constexpr std::uint8_t control_lines = 0x0F;
constexpr int longest_busy_wait_s = 30;  // a test that forgets its timer fails instead of hanging
constexpr long claim_poll_ns = 1'000'000;

// Shared by every process of one sandbox.
constexpr const char* ppdev_lock_path = "/dev/.ppdev-lock";
constexpr const char* holder_path = "/dev/.parport-holder";  // the holder's pid, or empty
constexpr const char* listing_path = "/proc/sys/dev/parport/parport";

struct Device {
  int fd = -1;
  int number = 0;  // N of /dev/parportN
  bool claimed = false;
  bool claim_interrupted = false;  // a claim on this descriptor ended by a signal
  std::uint8_t control = 0x0C;     // as the port's driver leaves it
};

Device device;
bool camera_on = false;
std::FILE* log_file = nullptr;

template <typename Function>
Function* real(const char* name) {
  return reinterpret_cast<Function*>(::dlsym(RTLD_NEXT, name));
}

// The signals and the timer as they were when the device was opened, for
// the check at close.
constexpr int signal_count = 65;
void (*handlers_at_open[signal_count])(int) = {};
sigset_t mask_at_open;
bool timer_ran_at_open = false;

bool timer_running() {
  itimerval timer{};
  ::getitimer(ITIMER_REAL, &timer);
  return timer.it_value.tv_sec != 0 || timer.it_value.tv_usec != 0;
}

void note_signals_at_open() {
  for (int signal = 1; signal < signal_count; ++signal) {
    struct sigaction action {};
    if (::sigaction(signal, nullptr, &action) == 0) handlers_at_open[signal] = action.sa_handler;
  }
  ::pthread_sigmask(SIG_BLOCK, nullptr, &mask_at_open);
  timer_ran_at_open = timer_running();
}

// Whether a signal's action or the mask is other than at the open.
bool signals_changed() {
  sigset_t mask;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  for (int signal = 1; signal < signal_count; ++signal) {
    struct sigaction action {};
    if (::sigaction(signal, nullptr, &action) != 0) continue;
    if (action.sa_handler != handlers_at_open[signal] ||
        sigismember(&mask, signal) != sigismember(&mask_at_open, signal)) {
      return true;
    }
  }
  return false;
}

// Whether the process has a POSIX timer (the kernel lists them all).
bool posix_timer_left() {
  const int fd =
      real<int(const char*, int, ...)>("open")("/proc/self/timers", O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  char any = 0;
  const bool listed = ::read(fd, &any, 1) == 1;
  real<int(int)>("close")(fd);
  return listed;
}

void log_line(const char* format, ...) {
  if (log_file == nullptr) {
    const char* path = std::getenv("STILLO_PARPORT_LOG");
    if (path == nullptr) return;
    log_file = std::fopen(path, "w");
    if (log_file == nullptr) return;
  }
  std::va_list arguments;
  va_start(arguments, format);
  std::vfprintf(log_file, format, arguments);
  va_end(arguments);
  std::fputc('\n', log_file);
}

// "at release: NAME SIZE, NAME SIZE" for the files of the directory named,
// sorted by name.
void log_files_at_release() {
  const char* path = std::getenv("STILLO_PARPORT_LIST_AT_RELEASE");
  DIR* directory = path != nullptr ? ::opendir(path) : nullptr;
  if (directory == nullptr) return;
  std::set<std::string> files;
  while (const dirent* entry = ::readdir(directory)) {
    struct stat info {};
    if (::fstatat(::dirfd(directory), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(info.st_mode)) {
      files.insert(std::string(entry->d_name) + " " + std::to_string(info.st_size));
    }
  }
  ::closedir(directory);
  std::string listed;
  for (const std::string& file : files) listed += (listed.empty() ? "" : ", ") + file;
  log_line("at release: %s", listed.c_str());
}

bool is_parport(const char* path) {
  return path != nullptr && std::strncmp(path, "/dev/parport", 12) == 0;
}

// The value of a numeric setting; `otherwise` when it is not set.
int setting(const char* name, int otherwise) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::atoi(value) : otherwise;
}

bool open_refused(const char* path) {
  const int error = setting("STILLO_PARPORT_OPEN_ERROR", 0);
  if (error == 0 || !is_parport(path)) return false;
  log_line("refused open %s", path);
  errno = error;
  return true;
}

bool port_held_elsewhere();

int track(int fd, const char* path) {
  if (fd < 0 || !is_parport(path)) return fd;
  device = Device{fd, std::atoi(path + 12)};
  note_signals_at_open();
  log_line("open %s", path);
  if (port_held_elsewhere()) log_line("port held by another process");
  // Out at once: a test may wait for the open while the program runs on.
  if (log_file != nullptr) std::fflush(log_file);
  if (!camera_on) {
    camera_on = true;
    try {
      stillo::port_backend::acquire(base);
    } catch (const stillo::CameraLinkError& e) {
      log_line("camera: %s", e.what());
    }
  }
  return fd;
}

bool is_busy() {
  const char* busy = std::getenv("STILLO_PARPORT_BUSY");
  return busy != nullptr && std::strcmp(busy, "1") == 0;
}

int refuse(const char* what, int error) {
  log_line("refused %s", what);
  errno = error;
  return -1;
}

// A file descriptor of the double's own, opened past the wrappers below.
int open_shared(const char* path) {
  return real<int(const char*, int, ...)>("open")(path, O_RDWR | O_CLOEXEC, 0);
}

// ppdev's one lock, held from an ioctl's start to its end.
class PpdevLock {
 public:
  explicit PpdevLock(const char* what) {
    static const int shared = open_shared(ppdev_lock_path);
    fd_ = shared;
    if (fd_ < 0 || ::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
    log_line("%s waits for the lock", what);
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~PpdevLock() {
    const int error = errno;  // the ioctl's own
    if (fd_ >= 0) ::flock(fd_, LOCK_UN);
    errno = error;
  }
  PpdevLock(const PpdevLock&) = delete;
  PpdevLock& operator=(const PpdevLock&) = delete;

 private:
  int fd_ = -1;
};

// What the listing says of the holder, replaced whole so that a reader never
// sees half of it.
void list_holder(const std::string& name) {
  const std::string active = listing_path + std::to_string(device.number) + "/devices/active";
  const std::string fresh = active + ".new";
  const int fd = real<int(const char*, int, ...)>("open")(
      fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string text = name + "\n";
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  real<int(int)>("close")(fd);
  if (written) ::rename(fresh.c_str(), active.c_str());
}

// Whether another process holds the port, from the holder file `fd`
// (locked). A holder that has ended holds nothing.
bool held_by_another(int fd) {
  char text[32] = {};
  const ssize_t length = ::pread(fd, text, sizeof text - 1, 0);
  const long holder = length > 0 ? std::atol(text) : 0;
  return holder != 0 && holder != ::getpid() &&
         (::kill(static_cast<pid_t>(holder), 0) == 0 || errno != ESRCH);
}

// Takes the port when nobody holds it, or gives it back; true when this
// process then holds it.
bool change_holder(bool take) {
  const int fd = open_shared(holder_path);
  if (fd < 0) return take;  // no other process to share with
  ::flock(fd, LOCK_EX);
  bool holding = false;
  if (!held_by_another(fd)) {
    const std::string mine = take ? std::to_string(::getpid()) : "";
    holding = ::ftruncate(fd, 0) == 0 &&
              ::pwrite(fd, mine.data(), mine.size(), 0) == static_cast<ssize_t>(mine.size()) &&
              take;
    list_holder(take ? "ppdev" + std::to_string(device.number) : "none");
  }
  real<int(int)>("close")(fd);
  return holding;
}

bool port_held_elsewhere() {
  const int fd = open_shared(holder_path);
  if (fd < 0) return false;
  ::flock(fd, LOCK_EX);
  const bool held = held_by_another(fd);
  real<int(int)>("close")(fd);
  return held;
}

// Waits, holding the lock, until the port is free; every signal ends the
// wait, even one that lands between two looks at the holder, as in the
// kernel, whose wait sees any signal pending since it began.
int claim() {
  static bool first_claim = true;
  const int error = first_claim ? setting("STILLO_PARPORT_CLAIM_ERROR", 0) : 0;
  first_claim = false;
  if (device.claim_interrupted) return refuse("claim again", EBADFD);
  if (error != 0) {
    device.claim_interrupted = error == EINTR;
    return refuse("claim", error);
  }
  sigset_t every;
  sigset_t callers;
  sigfillset(&every);
  ::pthread_sigmask(SIG_BLOCK, &every, &callers);
  timespec waited_since{};
  ::clock_gettime(CLOCK_MONOTONIC, &waited_since);
  int result = 0;
  for (bool first_look = true;; first_look = false) {
    if (!is_busy() && change_holder(true)) {
      device.claimed = true;
      log_line("claim");
      break;
    }
    if (first_look) log_line("claim waits");
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - waited_since.tv_sec >= longest_busy_wait_s) {
      result = refuse("claim", EIO);
      break;
    }
    const timespec step{0, claim_poll_ns};
    if (::ppoll(nullptr, 0, &step, &callers) != 0 && errno == EINTR) {
      device.claim_interrupted = true;
      result = refuse("claim", EINTR);
      break;
    }
  }
  const int saved = errno;
  ::pthread_sigmask(SIG_SETMASK, &callers, nullptr);
  errno = saved;
  return result;
}

void set_control(std::uint8_t value) {
  device.control = value;
  stillo::port_backend::write(base + 2, value);
}

int device_ioctl(unsigned long request, void* argument) {
  static int answered = 0;
  const int gone_after = setting("STILLO_PARPORT_GONE_AFTER", -1);
  if (gone_after >= 0 && answered++ >= gone_after) return refuse("ioctl", ENODEV);
  const char* name = request == PPCLAIM      ? "PPCLAIM"
                     : request == PPRELEASE  ? "PPRELEASE"
                     : request == PPWDATA    ? "PPWDATA"
                     : request == PPWCONTROL ? "PPWCONTROL"
                     : request == PPDATADIR  ? "PPDATADIR"
                     : request == PPRSTATUS  ? "PPRSTATUS"
                     : request == PPRDATA    ? "PPRDATA"
                     : request == PPRCONTROL ? "PPRCONTROL"
                                             : nullptr;
  const PpdevLock lock(name != nullptr ? name : "unknown ioctl");
  if (name == nullptr) {
    log_line("unknown ioctl 0x%lx", request);
    errno = EINVAL;
    return -1;
  }
  if (request == PPCLAIM) return claim();
  if (!device.claimed) return refuse(name, EINVAL);
  auto* byte = static_cast<std::uint8_t*>(argument);
  if (request == PPRELEASE) {
    device.claimed = false;
    change_holder(false);
    log_line("release");
    log_files_at_release();
  } else if (request == PPWDATA) {
    stillo::port_backend::write(base, *byte);
    log_line("data <- %02x", *byte);
  } else if (request == PPWCONTROL) {
    set_control(
        static_cast<std::uint8_t>((device.control & ~control_lines) | (*byte & control_lines)));
    log_line("control <- %02x (lines %02x)", device.control, *byte);
  } else if (request == PPDATADIR) {
    const bool reverse = *static_cast<int*>(argument) != 0;
    set_control(static_cast<std::uint8_t>(reverse ? device.control | direction_bit
                                                  : device.control & ~direction_bit));
    log_line("control <- %02x (direction %d)", device.control, reverse ? 1 : 0);
  } else if (request == PPRSTATUS) {
    *byte = stillo::port_backend::read(base + 1);
    log_line("status -> %02x", *byte);
  } else if (request == PPRDATA) {
    // A bidirectional port: turned to reverse, its data lines read what the
    // far end drives (the camera's model sees the direction bit), which is
    // nothing until a bidirectional frame, so that they float high; forward,
    // they read back the latch. A kernel that probes the port through QEMU
    // sees it can tristate.
    *byte = stillo::port_backend::read(base);
    log_line("data -> %02x", *byte);
  } else {
    *byte = static_cast<std::uint8_t>(device.control & control_lines);
    log_line("control -> %02x", *byte);
  }
  return 0;
}

mode_t mode_argument(int flags, std::va_list arguments) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  std::va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  if (open_refused(path)) return -1;
  return track(real<int(const char*, int, ...)>("open")(path, flags, mode), path);
}

int open64(const char* path, int flags, ...) {
  std::va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  if (open_refused(path)) return -1;
  return track(real<int(const char*, int, ...)>("open64")(path, flags, mode), path);
}

int openat(int directory, const char* path, int flags, ...) {
  std::va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  if (open_refused(path)) return -1;
  return track(real<int(int, const char*, int, ...)>("openat")(directory, path, flags, mode), path);
}

int __open_2(const char* path, int flags) {
  if (open_refused(path)) return -1;
  return track(real<int(const char*, int)>("__open_2")(path, flags), path);
}

int close(int fd) {
  if (fd >= 0 && fd == device.fd) {
    if (timer_running() && !timer_ran_at_open) log_line("timer running");
    if (posix_timer_left()) log_line("timer left");
    if (signals_changed()) log_line("signals changed");
    if (device.claimed) {
      change_holder(false);  // the kernel gives the port back, without the lock
      log_line("released by close");
    }
    log_line("close");
    if (log_file != nullptr) std::fflush(log_file);
    device = Device{};
  }
  return real<int(int)>("close")(fd);
}

int ioctl(int fd, unsigned long request, ...) noexcept {
  std::va_list arguments;
  va_start(arguments, request);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  if (fd < 0 || fd != device.fd) {
    return real<int(int, unsigned long, ...)>("ioctl")(fd, request, argument);
  }
  return device_ioctl(request, argument);
}

}  // extern "C"
