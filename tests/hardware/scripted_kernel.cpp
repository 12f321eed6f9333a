/*
 * Replaces C library calls with definitions of the same names, so a program linked with them meets
 * a scripted port device and clock. The ioctl replacement sends a claim to answer_claim and other
 * requests to answer_request, which record what they saw in globals that the accessor functions
 * read back. The timer replacements pass calls on to the real functions and note how the claim's
 * timer stands, which answer_claim uses for its record and for how far scripted time moves. Claims
 * may therefore really wait for a real signal, while the time they report is computed.
 */
#include "scripted_kernel.h"

#include <dlfcn.h>
#include <linux/ppdev.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>

namespace stillo::test {
namespace {

// Longer than any bound here: a wait that nothing ends.
constexpr timespec endless{5, 0};

// The front is the next claim's answer; an empty script grants the claim.
std::vector<ClaimAnswer> claim_script;
std::vector<std::string> claim_record;
std::string request_record;

// The claim's own timer and its signal, as the wrapper created and armed it.
timer_t claim_timer{};
int claim_signal = 0;
bool claim_timer_made = false;
itimerspec claim_timer_armed{};
bool claim_timer_absolute = false;  // armed for a time on its clock, not a wait
// A copy taken as a claim begins, so the timer can still be asked about after it has been disarmed
// or deleted.
itimerspec armed_at_last_claim{};
bool timers_refused = false;

bool clock_scripted = false;
long long scripted_ns = 0;
std::string sleep_record;

// Descriptors whose claim was interrupted: the kernel leaves their device
// queued, and a claim made again on one would queue it twice and corrupt
// the kernel's list of waiters. Closing the descriptor takes it off.
std::vector<int> interrupted_descriptors;

long long as_ns(const timespec& t) { return t.tv_sec * 1'000'000'000LL + t.tv_nsec; }

bool was_interrupted(int fd) {
  return std::find(interrupted_descriptors.begin(), interrupted_descriptors.end(), fd) !=
         interrupted_descriptors.end();
}

std::string record_claim(const sigset_t& mask) {
  // With no timer in existence this becomes all zero, which reads as "-" below.
  armed_at_last_claim = claim_timer_made ? claim_timer_armed : itimerspec{};
  const long long first = as_ns(armed_at_last_claim.it_value);
  const long long repeat = as_ns(armed_at_last_claim.it_interval);
  std::string seen = first == 0                          ? "-"
                     : claim_timer_absolute              ? "A"
                     : first <= 2'000'000 && repeat != 0 ? "T"
                                                         : "L";
  // Before any timer is made claim_signal is 0, for which sigaction fails and leaves action
  // zeroed; that equals SIG_DFL, so the signal counts as not handled.
  struct sigaction action {};
  ::sigaction(claim_signal, nullptr, &action);
  const bool handled = action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
  seen += claim_signal != 0 && handled && sigismember(&mask, claim_signal) == 0 ? "S" : "-";
  bool others_deliverable = false;
  // A claim signal numbered below 32 would be counted here as well, giving both "S" and "o".
  for (int signal = 1; signal < 32; ++signal) {  // the standard signals
    if (signal != SIGKILL && signal != SIGSTOP && sigismember(&mask, signal) == 0) {
      others_deliverable = true;
    }
  }
  if (others_deliverable) seen += "o";
  return seen;
}

int interrupted(int fd, long long waited_ns) {
  if (clock_scripted) scripted_ns += waited_ns;
  interrupted_descriptors.push_back(fd);
  // Set after push_back, whose allocation could change errno.
  errno = EINTR;
  return -1;
}

int answer_claim(int fd) {
  // Checked before the script is consulted, so a refused repeat uses up no answer and leaves the
  // last timer snapshot as it was.
  if (was_interrupted(fd)) {
    claim_record.emplace_back("claimed again");
    errno = EBADFD;
    return -1;
  }
  const ClaimAnswer answer = claim_script.empty() ? ClaimAnswer::Granted : claim_script.front();
  // The last answer stays in place: with {WaitsForSignal, Granted} the first claim waits and all
  // later ones are granted.
  if (claim_script.size() > 1) claim_script.erase(claim_script.begin());
  // With a null set pthread_sigmask changes nothing and just reads the caller's mask. The waits
  // below pass that same mask to ppoll, so a signal the caller blocked cannot end them.
  sigset_t mask;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  claim_record.push_back(record_claim(mask));
  const long long first = as_ns(armed_at_last_claim.it_value);
  switch (answer) {
    case ClaimAnswer::Granted:
      return 0;
    case ClaimAnswer::StopAndContinue:
      return interrupted(fd, 0);
    case ClaimAnswer::Refused:
      errno = ENXIO;
      return -1;
    case ClaimAnswer::SignalJustBefore:
      // The claim's signal comes and is handled before the wait begins:
      // only the timer's next expiry ends the wait.
      ::ppoll(nullptr, 0, &endless, &mask);
      // The first wait used up one signal, so this one needs another. A timer armed for 2 ms and
      // repeating every 2 ms moves scripted time by 4 ms; one that does not repeat lets this wait
      // run out and the claim fails with EIO.
      if (::ppoll(nullptr, 0, &endless, &mask) < 0 && errno == EINTR) {
        return interrupted(fd, first + as_ns(armed_at_last_claim.it_interval));
      }
      errno = EIO;
      return -1;
    case ClaimAnswer::WaitsForSignal:
      // Only a signal ends the wait, as in the kernel; one that never comes
      // makes the claim fail instead of hanging the test.
      if (::ppoll(nullptr, 0, &endless, &mask) < 0 && errno == EINTR) {
        return interrupted(fd, first);
      }
      errno = EIO;
      return -1;
  }
  return 0;
}

int answer_request(int fd, unsigned long request, void* argument) {
  char line[32];
  if (request == PPRELEASE) {
    request_record += "release, ";
  } else if (request == PPDATADIR) {
    std::snprintf(line, sizeof line, "direction %d, ", *static_cast<int*>(argument));
    request_record += line;
  } else if (request == PPWCONTROL || request == PPWDATA) {
    std::snprintf(line, sizeof line, "%s %02x, ", request == PPWDATA ? "data" : "control",
                  *static_cast<unsigned char*>(argument));
    request_record += line;
  } else if (request == PPRSTATUS || request == PPRDATA || request == PPRCONTROL) {
    *static_cast<unsigned char*>(argument) = request == PPRSTATUS ? 0x7F
                                             : request == PPRDATA ? 0x5A
                                                                  : 0x0C;
  } else {
    // Goes straight to the system call, since calling ioctl by name would come back to the
    // replacement below.
    return static_cast<int>(::syscall(SYS_ioctl, fd, request, argument));
  }
  return 0;
}

void record_sleep(long long ns) {
  char line[32];
  // Whole milliseconds are written without decimals: 20'000'000 ns gives "20 ", while 250'000 ns
  // gives "0.250 ".
  if (ns % 1'000'000 == 0) {
    std::snprintf(line, sizeof line, "%lld ", ns / 1'000'000);
  } else {
    std::snprintf(line, sizeof line, "%.3f ", static_cast<double>(ns) / 1e6);
  }
  sleep_record += line;
}

// RTLD_NEXT finds the definition that follows this program's own in the lookup order; a call by
// plain name would reach the replacement again and recurse.
template <typename Function>
Function* next_definition(const char* name) {
  return reinterpret_cast<Function*>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

// Interrupted descriptors, port requests, the timer's state and the scripted clock carry over from
// one script to the next.
void script_claims(const std::vector<ClaimAnswer>& answers) {
  claim_script = answers;
  claim_record.clear();
  sleep_record.clear();
}

const std::vector<std::string>& claim_records() { return claim_record; }

std::string claims_seen() {
  std::string seen;
  for (const std::string& claim : claim_record) seen += claim + " ";
  return seen;
}

// Whole microseconds, rounded down.
long long claim_timer_first_us() { return as_ns(armed_at_last_claim.it_value) / 1000; }
long long claim_timer_repeat_us() { return as_ns(armed_at_last_claim.it_interval) / 1000; }
bool claim_timer_exists() { return claim_timer_made; }
void refuse_claim_timers() { timers_refused = true; }

std::string port_requests() { return request_record; }
void forget_port_requests() { request_record.clear(); }

// Scripted time starts from the real monotonic time, so times read before the switch stay
// comparable with later ones.
void use_scripted_clock() {
  timespec now{};
  ::syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
  scripted_ns = as_ns(now);
  clock_scripted = true;
}

std::string sleeps_seen() { return sleep_record; }

}  // namespace stillo::test

namespace scripted = stillo::test;

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
  std::va_list arguments;
  va_start(arguments, request);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  if (request == PPCLAIM) return scripted::answer_claim(fd);
  return scripted::answer_request(fd, request, argument);
}

extern "C" int close(int fd) {
  // The kernel reuses descriptor numbers, so without this a newly opened device could be taken for
  // the interrupted one and its first claim refused.
  std::erase(scripted::interrupted_descriptors, fd);
  return static_cast<int>(::syscall(SYS_close, fd));
}

extern "C" int timer_create(clockid_t clock, sigevent* event, timer_t* timer) noexcept {
  static auto* const next =
      scripted::next_definition<int(clockid_t, sigevent*, timer_t*)>("timer_create");
  if (scripted::timers_refused) {
    errno = EAGAIN;
    return -1;
  }
  const int result = next(clock, event, timer);
  // The latest timer made with SIGEV_SIGNAL is taken as the claim's; others are created but not
  // tracked.
  if (result == 0 && event != nullptr && event->sigev_notify == SIGEV_SIGNAL) {
    scripted::claim_timer = *timer;
    scripted::claim_signal = event->sigev_signo;
    scripted::claim_timer_made = true;
    scripted::claim_timer_armed = {};
  }
  return result;
}

extern "C" int timer_settime(timer_t timer, int flags, const itimerspec* when,
                             itimerspec* previous) noexcept {
  static auto* const next =
      scripted::next_definition<int(timer_t, int, const itimerspec*, itimerspec*)>("timer_settime");
  const int result = next(timer, flags, when, previous);
  // A zero claim_timer can equal a real timer's id, so the flag has to be tested along with it. A
  // failed call leaves the earlier arming on record.
  if (result == 0 && scripted::claim_timer_made && timer == scripted::claim_timer) {
    scripted::claim_timer_armed = *when;
    scripted::claim_timer_absolute = (flags & TIMER_ABSTIME) != 0;
  }
  return result;
}

extern "C" int timer_delete(timer_t timer) noexcept {
  static auto* const next = scripted::next_definition<int(timer_t)>("timer_delete");
  if (scripted::claim_timer_made && timer == scripted::claim_timer) {
    scripted::claim_timer_made = false;
    scripted::claim_timer_armed = {};
  }
  return next(timer);
}

extern "C" int clock_gettime(clockid_t clock, timespec* now) noexcept {
  static auto* const next = scripted::next_definition<int(clockid_t, timespec*)>("clock_gettime");
  // Other clocks keep real time even when the monotonic one is scripted.
  if (!scripted::clock_scripted || clock != CLOCK_MONOTONIC) return next(clock, now);
  now->tv_sec = static_cast<time_t>(scripted::scripted_ns / 1'000'000'000);
  now->tv_nsec = static_cast<long>(scripted::scripted_ns % 1'000'000'000);
  return 0;
}

extern "C" int nanosleep(const timespec* request, timespec* left) {
  if (!scripted::clock_scripted) {
    return static_cast<int>(::syscall(SYS_nanosleep, request, left));
  }
  // The sleep always completes, so left is not written. Sleeps are recorded just while the clock
  // is scripted.
  scripted::scripted_ns += scripted::as_ns(*request);
  scripted::record_sleep(scripted::as_ns(*request));
  return 0;
}
