// The kernel device's wrapper against files that are not a parallel port:
// what it does with its descriptor, how it waits for a listed holder, and
// how its claim is bounded. The claim's request reaches a scripted stand-in
// of the kernel's wait, this executable's own ioctl, which the wrapper's
// call binds to. Each case that changes the process's descriptors or
// signals runs in a forked child.

#include "hardware/parport_device.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/ppdev.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "camera/camera_error.h"
#include "support/forked_child.h"

namespace stillo {
namespace {

using namespace std::chrono_literals;

// How the stand-in answers one PPCLAIM.
enum class Answer {
  Granted,
  StopAndContinue,   // ends early, EINTR, without the claim's own signal
  WaitsForSignal,    // as while another driver holds the port
  SignalJustBefore,  // the claim's own signal lands just before the wait starts
  Refused,           // the port is gone
};

// Longer than any bound here: a claim that nothing ends.
constexpr int endless_ms = 5000;

// The answers to the coming claims, the last one repeated once they run out.
std::vector<Answer> claim_script;
// What each claim saw: "T" the claim's own timer running for at most
// 2 ms ("L" longer, "-" none), "S" its signal deliverable and handled,
// "o" other signals deliverable.
std::vector<std::string> claim_record;
timespec timer_left_at_last_claim{};
// When the claim before ended, and the times between a claim's end and the
// next one's start.
std::chrono::steady_clock::time_point last_claim_end{};
std::vector<std::chrono::steady_clock::duration> pauses;
// The longest time a claim waited here.
std::chrono::steady_clock::duration longest_wait{};

// The claim's own timer and its signal, as the wrapper created them.
timer_t claim_timer{};
int claim_signal = 0;
bool claim_timer_exists = false;
bool timers_refused = false;  // as once the process's queued signals reach their limit

// Descriptors whose claim was interrupted: the kernel leaves their device
// queued, and a claim made again on one would queue it twice and corrupt
// the kernel's list of waiters. Closing the descriptor takes it off.
std::vector<int> interrupted_descriptors;

bool was_interrupted(int fd) {
  return std::find(interrupted_descriptors.begin(), interrupted_descriptors.end(), fd) !=
         interrupted_descriptors.end();
}

// The answers to the next claims; their record starts afresh.
void script_claims(const std::vector<Answer>& answers) {
  claim_script = answers;
  claim_record.clear();
  pauses.clear();
  longest_wait = {};
  last_claim_end = {};
}

std::string record_claim(const sigset_t& mask) {
  std::string seen;
  itimerspec left{};
  if (claim_timer_exists) ::timer_gettime(claim_timer, &left);
  timer_left_at_last_claim = left.it_value;
  const bool running = left.it_value.tv_sec != 0 || left.it_value.tv_nsec != 0;
  seen += !running                                                          ? "-"
          : left.it_value.tv_sec == 0 && left.it_value.tv_nsec <= 2'000'000 ? "T"
                                                                            : "L";
  struct sigaction action {};
  ::sigaction(claim_signal, nullptr, &action);
  const bool handled = action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
  seen += claim_signal != 0 && handled && sigismember(&mask, claim_signal) == 0 ? "S" : "-";
  bool others_deliverable = false;
  for (int signal = 1; signal < 32; ++signal) {  // the standard signals
    if (signal != SIGKILL && signal != SIGSTOP && sigismember(&mask, signal) == 0) {
      others_deliverable = true;
    }
  }
  if (others_deliverable) seen += "o";
  return seen;
}

int interrupted(int fd) {
  interrupted_descriptors.push_back(fd);
  errno = EINTR;
  return -1;
}

int answer_claim(int fd) {
  const auto now = std::chrono::steady_clock::now();
  if (last_claim_end != std::chrono::steady_clock::time_point{}) {
    pauses.push_back(now - last_claim_end);
  }
  struct ClaimEnd {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    ~ClaimEnd() {
      last_claim_end = std::chrono::steady_clock::now();
      longest_wait = std::max(longest_wait, last_claim_end - start);
    }
  } claim_end;
  if (was_interrupted(fd)) {
    claim_record.push_back("claimed again");
    errno = EBADFD;
    return -1;
  }
  const Answer answer = claim_script.empty() ? Answer::Granted : claim_script.front();
  if (claim_script.size() > 1) claim_script.erase(claim_script.begin());
  sigset_t mask;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  claim_record.push_back(record_claim(mask));
  switch (answer) {
    case Answer::Granted:
      return 0;
    case Answer::StopAndContinue:
      return interrupted(fd);
    case Answer::Refused:
      errno = ENXIO;
      return -1;
    case Answer::SignalJustBefore: {
      // The claim's signal comes and is handled before the wait begins.
      const timespec longest{endless_ms / 1000, 0};
      ::ppoll(nullptr, 0, &longest, &mask);
      [[fallthrough]];
    }
    case Answer::WaitsForSignal: {
      // Only a signal ends the wait, as in the kernel; one that never comes
      // makes the claim fail instead of hanging the test.
      const timespec longest{endless_ms / 1000, 0};
      if (::ppoll(nullptr, 0, &longest, &mask) < 0 && errno == EINTR) return interrupted(fd);
      errno = EIO;
      return -1;
    }
  }
  return 0;
}

// The records of the claims, joined.
std::string claims_seen() {
  std::string seen;
  for (const std::string& claim : claim_record) seen += claim + " ";
  return seen;
}

// The port's other requests are recorded, and readings answered with a
// value of each register's own; anything else reaches the kernel.
std::string request_record;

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
    return static_cast<int>(::syscall(SYS_ioctl, fd, request, argument));
  }
  return 0;
}

}  // namespace
}  // namespace stillo

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
  std::va_list arguments;
  va_start(arguments, request);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  if (request == PPCLAIM) return stillo::answer_claim(fd);
  return stillo::answer_request(fd, request, argument);
}

extern "C" int close(int fd) {
  std::erase(stillo::interrupted_descriptors, fd);
  return static_cast<int>(::syscall(SYS_close, fd));
}

// The claim's own timer, noted on its way to the C library's.
extern "C" int timer_create(clockid_t clock, sigevent* event, timer_t* timer) noexcept {
  using Create = int(clockid_t, sigevent*, timer_t*);
  static auto* const real_create = reinterpret_cast<Create*>(::dlsym(RTLD_NEXT, "timer_create"));
  if (stillo::timers_refused) {
    errno = EAGAIN;
    return -1;
  }
  const int result = real_create(clock, event, timer);
  if (result == 0 && event != nullptr && event->sigev_notify == SIGEV_SIGNAL) {
    stillo::claim_timer = *timer;
    stillo::claim_signal = event->sigev_signo;
    stillo::claim_timer_exists = true;
  }
  return result;
}

extern "C" int timer_delete(timer_t timer) noexcept {
  using Delete = int(timer_t);
  static auto* const real_delete = reinterpret_cast<Delete*>(::dlsym(RTLD_NEXT, "timer_delete"));
  if (stillo::claim_timer_exists && timer == stillo::claim_timer) {
    stillo::claim_timer_exists = false;
  }
  return real_delete(timer);
}

namespace stillo {
namespace {

std::string claim_outcome(ParportDevice& device, std::chrono::milliseconds bound,
                          const ParportDevice::HolderCheck& port_is_held) {
  try {
    return device.claim(bound, port_is_held) ? "claimed" : "busy";
  } catch (const CameraLinkError& e) {
    return e.what();
  }
}

// Descriptor 0 is a descriptor like any other: a program started with its
// standard input closed gets the device there.
TEST(ParportDevice, DeviceOpenedOnDescriptorZeroIsUsedAndClosed) {
  const std::string report = test::in_forked_child([] {
    ::close(STDIN_FILENO);
    std::string seen;
    {
      ParportDevice device;
      try {
        device.open("/dev/null");
      } catch (const CameraLinkError& e) {
        return std::string(e.what());
      }
      seen += ::fcntl(STDIN_FILENO, F_GETFD) != -1 ? "on 0, " : "elsewhere, ";
      seen += device.is_open() ? "open, " : "not open, ";
      seen += claim_outcome(device, 10ms, [] { return false; }) + ", ";
      device.close();
      seen += device.is_open() ? "still open, " : "closed, ";
    }
    seen += ::fcntl(STDIN_FILENO, F_GETFD) == -1 ? "descriptor free" : "descriptor kept";
    return seen;
  });
  EXPECT_EQ(report, "on 0, open, claimed, closed, descriptor free");
}

// The device is opened read-write and never passed on to another program;
// opening it again gives the first back (claim included) and starts afresh,
// the direction of the data lines unknown again.
TEST(ParportDevice, DeviceOpenedAgainGivesTheFirstBackAndStartsAfresh) {
  const std::string report = test::in_forked_child([] {
    ::close(STDIN_FILENO);
    request_record.clear();
    ParportDevice device;
    device.open("/dev/null");
    const int access = ::fcntl(STDIN_FILENO, F_GETFL) & O_ACCMODE;
    const int flags = ::fcntl(STDIN_FILENO, F_GETFD);
    std::string seen = access == O_RDWR ? "read-write" : "not read-write";
    seen += flags >= 0 && (flags & FD_CLOEXEC) != 0 ? ", close-on-exec: " : ", inherited: ";
    for (int round = 0; round < 2; ++round) {
      if (round == 1) device.open("/dev/null");
      seen += ::fcntl(STDIN_FILENO, F_GETFD) != -1 ? "on 0, " : "elsewhere, ";
      seen += claim_outcome(device, 10ms, [] { return false; }) + ", ";
      device.write_control(0x0E);
      device.write_control(0x0E);
    }
    char registers[32];
    std::snprintf(registers, sizeof registers, "status %02x data %02x control %02x, ",
                  device.read_status(), device.read_data(), device.read_control());
    seen += registers;
    device.open("/dev/null");  // not claimed this time: nothing to release
    device.close();
    return seen + request_record;
  });
  EXPECT_EQ(report,
            "read-write, close-on-exec: on 0, claimed, on 0, claimed, "
            "status 7f data 5a control 0c, "
            "direction 0, control 0e, control 0e, release, "
            "direction 0, control 0e, control 0e, release, ");
}

// While the listing names a holder the claim is not made; it is made once
// the listing reads "none", and never when the bound ends first (the device
// is then closed).
TEST(ParportDevice, ClaimWaitsWhileTheListingNamesAHolder) {
  struct Case {
    const char* what;
    int held_readings;  // readings that name a holder before one that does not
    std::chrono::milliseconds bound;
    std::string outcome;
    bool exact_readings;
  };
  const Case cases[] = {
      {"nobody holds the port", 0, 3000ms, "claimed", true},
      {"the holder lets go", 5, 3000ms, "claimed", true},
      {"the holder keeps it past the bound", 1000, 100ms, "busy", false},
  };
  for (const Case& c : cases) {
    ParportDevice device;
    device.open("/dev/null");
    int readings = 0;
    const auto start = std::chrono::steady_clock::now();
    const std::string outcome =
        claim_outcome(device, c.bound, [&] { return readings++ < c.held_readings; });
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(outcome, c.outcome) << c.what;
    EXPECT_EQ(device.is_open(), c.outcome == "claimed") << c.what;
    if (c.exact_readings) {
      EXPECT_EQ(readings, c.held_readings + 1) << c.what;
      // One reading every 20 ms, not a busy loop.
      EXPECT_GE(waited, c.held_readings * 20ms) << c.what;
    } else {
      EXPECT_GE(waited, c.bound) << c.what;
      EXPECT_GE(readings, 2) << c.what;
      EXPECT_LE(readings, 7) << c.what;
    }
  }
}

// The claim itself, however the kernel's wait goes. Each claim waits in the
// kernel 2 ms at most, ended by its own timer; after any claim that is
// interrupted, by that timer or by a stop and continue, the device is
// opened afresh (a claim made again on the same descriptor is refused
// here, as the kernel would corrupt its list), and the wait goes on out
// here, 20 ms at a time, until the bound. A signal that lands just before
// a claim is followed by one that ends it.
TEST(ParportDevice, EachClaimIsShortAndNeverMadeAgainOnAnInterruptedDescriptor) {
  struct Case {
    const char* what;
    std::vector<Answer> answers;  // the last one repeated
    std::string outcome;
    std::string claims;  // the claims seen, or one that each of them saw
    int fewest_claims, most_claims;
  };
  const Case cases[] = {
      {"granted at once", {Answer::Granted}, "claimed, open", "TSo ", 1, 1},
      {"stopped and continued",
       {Answer::StopAndContinue, Answer::Granted},
       "claimed, open",
       "TSo TSo ",
       2,
       2},
      {"a stop and continue, then a wait past the bound",
       {Answer::StopAndContinue, Answer::WaitsForSignal},
       "busy, closed",
       "TSo ",
       3,
       12},
      {"held past the bound", {Answer::WaitsForSignal}, "busy, closed", "TSo ", 3, 12},
      {"a signal just before each claim",
       {Answer::SignalJustBefore},
       "busy, closed",
       "TSo ",
       3,
       12},
      {"the port is gone",
       {Answer::Refused},
       "cannot claim /dev/null: No such device or address, open",
       "TSo ",
       1,
       1},
  };
  for (const Case& c : cases) {
    const std::string report = test::in_forked_child([&c] {
      script_claims(c.answers);
      ParportDevice device;
      device.open("/dev/null");
      std::string outcome = claim_outcome(device, 200ms, [] { return false; });
      outcome += device.is_open() ? ", open" : ", closed";
      const auto claims = static_cast<int>(claim_record.size());
      const bool counted = claims >= c.fewest_claims && claims <= c.most_claims;
      std::string seen = claims_seen();
      if (claims > 1 && c.fewest_claims != c.most_claims) {
        // Each claim saw the same: one of them stands for all.
        const bool alike =
            std::all_of(claim_record.begin(), claim_record.end(),
                        [](const std::string& claim) { return claim == claim_record.back(); });
        seen = alike ? claim_record.back() + " " : seen;
      }
      // Between two claims the wait is spent out here.
      // (the last one may be cut short by the bound)
      const bool paused =
          pauses.size() < 2 ||
          std::all_of(pauses.begin(), pauses.end() - 1, [](auto pause) { return pause >= 15ms; });
      // A few milliseconds, however the signal fell (2 ms, and 1 more for
      // one that landed just before).
      const bool short_waits = longest_wait < 20ms;
      return outcome + " / " + seen + (counted ? "" : ", " + std::to_string(claims) + " claims") +
             (paused ? "" : ", no pause between claims") +
             (short_waits ? "" : ", a claim waited long");
    });
    EXPECT_EQ(report, c.outcome + " / " + c.claims) << c.what;
  }
}

// The listing read just after the bound says the port is free: the claim
// made then is bounded still, and not made again.
TEST(ParportDevice, ClaimAfterAListingReadPastTheBoundIsBounded) {
  const std::string report = test::in_forked_child([] {
    script_claims({Answer::WaitsForSignal});
    ParportDevice device;
    device.open("/dev/null");
    const std::string outcome = claim_outcome(device, 50ms, [] {
      std::this_thread::sleep_for(80ms);
      return false;
    });
    const long left_ms = timer_left_at_last_claim.tv_nsec / 1'000'000;
    return outcome + " / " + claims_seen() + (left_ms <= 1 ? "1 ms" : std::to_string(left_ms));
  });
  EXPECT_EQ(report, "busy / TSo 1 ms");
}

// A claim waits in the kernel no longer than 2 ms, nor than what is left of
// the bound (1 ms at least).
TEST(ParportDevice, ClaimTimerIsTheShorterOfTwoMillisecondsAndWhatIsLeft) {
  struct Case {
    std::chrono::milliseconds bound;
    long fewest_us, most_us;  // left on the timer as the claim starts
  };
  for (const Case& c : {Case{2500ms, 1500, 2000}, Case{1ms, 500, 1000}}) {
    const std::string report = test::in_forked_child([&c] {
      script_claims({Answer::Granted});
      ParportDevice device;
      device.open("/dev/null");
      const std::string outcome = claim_outcome(device, c.bound, [] { return false; });
      const timespec& left = timer_left_at_last_claim;
      const long long left_us = left.tv_sec * 1'000'000LL + left.tv_nsec / 1000;
      const bool within = left_us > c.fewest_us && left_us <= c.most_us;
      return outcome + (within ? "" : ", " + std::to_string(left_us) + " us left");
    });
    EXPECT_EQ(report, "claimed") << c.bound.count();
  }
}

// Without its timer a claim could wait for ever: it is not made.
TEST(ParportDevice, ClaimWithoutItsTimerIsNotMade) {
  const std::string report = test::in_forked_child([] {
    script_claims({Answer::WaitsForSignal});
    timers_refused = true;
    ParportDevice device;
    device.open("/dev/null");
    const std::string outcome = claim_outcome(device, 200ms, [] { return false; });
    return outcome + " / " + claims_seen();
  });
  EXPECT_EQ(report, "cannot claim /dev/null: Resource temporarily unavailable / ");
}

// One claim ended by its bound leaves nothing that would end the next early.
TEST(ParportDevice, ClaimAfterOneThatTimedOutIsMadeAfresh) {
  const std::string report = test::in_forked_child([] {
    script_claims({Answer::WaitsForSignal});
    ParportDevice device;
    device.open("/dev/null");
    const auto free = [] { return false; };
    const std::string first = claim_outcome(device, 50ms, free);
    script_claims({Answer::StopAndContinue, Answer::Granted});
    device.open("/dev/null");
    const std::string second = claim_outcome(device, 3000ms, free);
    return first + ", " + second + " / " + claims_seen();
  });
  EXPECT_EQ(report, "busy, claimed / TSo TSo ");
}

// Whatever the invoker did with its signals, the claim has its own
// delivered to its own handler and ends at its bound; afterwards no timer
// runs and every signal's action and the mask are as the invoker left them.
TEST(ParportDevice, ClaimBoundHoldsWhateverTheInvokerDidWithSignals) {
  struct Case {
    const char* what;
    bool ignored, blocked;
  };
  const Case cases[] = {{"as started", false, false},
                        {"ignored", true, false},
                        {"blocked", false, true},
                        {"blocked and ignored", true, true}};
  for (const Case& c : cases) {
    const std::string report = test::in_forked_child([&c] {
      // Every signal that can be, the claim's own among them.
      for (int signal = 1; c.ignored && signal <= SIGRTMAX; ++signal) {
        if (signal != SIGKILL && signal != SIGSTOP) std::signal(signal, SIG_IGN);
      }  // the C library's own signals, between 31 and SIGRTMIN, are refused
      sigset_t every;
      sigfillset(&every);
      if (c.blocked) ::sigprocmask(SIG_BLOCK, &every, nullptr);
      // As the invoker left them (a sanitizer's runtime may handle a few).
      std::vector<void (*)(int)> handlers(SIGRTMAX + 1);
      for (int signal = 1; signal <= SIGRTMAX; ++signal) {
        struct sigaction action {};
        ::sigaction(signal, nullptr, &action);
        handlers[signal] = action.sa_handler;
      }
      script_claims({Answer::WaitsForSignal});
      ParportDevice device;
      device.open("/dev/null");
      std::string seen = claim_outcome(device, 100ms, [] { return false; });
      seen += " / " + claim_record.back() + " / ";
      std::string left;
      sigset_t mask;
      ::sigprocmask(SIG_BLOCK, nullptr, &mask);
      for (int signal = 1; signal <= SIGRTMAX; ++signal) {
        if (signal == SIGKILL || signal == SIGSTOP || (signal > 31 && signal < SIGRTMIN)) continue;
        struct sigaction action {};
        ::sigaction(signal, nullptr, &action);
        const bool as_left = action.sa_handler == handlers[signal] &&
                             (!c.ignored || action.sa_handler == SIG_IGN) &&
                             sigismember(&mask, signal) == (c.blocked ? 1 : 0);
        if (!as_left) left += "signal " + std::to_string(signal) + " changed, ";
      }
      itimerval timer{};
      ::getitimer(ITIMER_REAL, &timer);
      const bool running = timer.it_value.tv_sec != 0 || timer.it_value.tv_usec != 0 ||
                           timer.it_interval.tv_sec != 0 || timer.it_interval.tv_usec != 0;
      left += running || claim_timer_exists ? "timer left" : "no timer";
      return seen + left;
    });
    EXPECT_EQ(report, std::string("busy / ") + (c.blocked ? "TS" : "TSo") + " / no timer")
        << c.what;
  }
}

// The invoker's own timer, armed before the claim, goes on: one that
// expires during the claim ends the process as it would have (SIGALRM's
// default action), one handled interrupts the claim without ending it
// early, and one armed for later is left with what remains of it.
TEST(ParportDevice, InvokersOwnTimerGoesOnThroughTheClaim) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const int status = test::status_in_forked_child([] {
    script_claims({Answer::WaitsForSignal});
    const itimerval soon{{0, 0}, {0, 300'000}};
    ::setitimer(ITIMER_REAL, &soon, nullptr);
    ParportDevice device;
    device.open("/dev/null");
    claim_outcome(device, 2000ms, [] { return false; });
    return 0;
  });
  const auto took = Clock::now() - start;
  EXPECT_EQ(status, -1) << "the expiry was not delivered";
  EXPECT_LT(took, 1500ms);

  static volatile std::sig_atomic_t expiries = 0;
  const std::string report = test::in_forked_child([] {
    struct sigaction counted {};
    counted.sa_handler = [](int) { expiries = expiries + 1; };
    ::sigaction(SIGALRM, &counted, nullptr);
    script_claims({Answer::WaitsForSignal});
    const itimerval soon{{0, 0}, {0, 100'000}};
    ::setitimer(ITIMER_REAL, &soon, nullptr);
    ParportDevice device;
    device.open("/dev/null");
    std::string seen = claim_outcome(device, 300ms, [] { return false; });
    seen += ", " + std::to_string(expiries) + " expiry";
    script_claims({Answer::Granted});
    const itimerval later{{0, 0}, {5, 0}};
    ::setitimer(ITIMER_REAL, &later, nullptr);
    device.open("/dev/null");
    seen += ", " + claim_outcome(device, 300ms, [] { return false; });
    itimerval left{};
    ::getitimer(ITIMER_REAL, &left);
    seen +=
        left.it_value.tv_sec == 4 || left.it_value.tv_sec == 5 ? ", timer kept" : ", timer lost";
    struct sigaction action {};
    ::sigaction(SIGALRM, nullptr, &action);
    return seen + (action.sa_handler == counted.sa_handler ? ", handler kept" : ", handler lost");
  });
  EXPECT_EQ(report, "busy, 1 expiry, claimed, timer kept, handler kept");
}

}  // namespace
}  // namespace stillo
