// The kernel device's wrapper against files that are not a parallel port:
// what it does with its descriptor, how it waits for a listed holder, and
// how its claim is bounded. The claim's request reaches a scripted stand-in
// of the kernel's wait, this executable's own ioctl, which the wrapper's
// call binds to. Each case that changes the process's descriptors or
// signals runs in a forked child.

#include "hardware/parport_device.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/ppdev.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "camera/camera_error.h"
#include "support/run_program.h"

namespace stillo {
namespace {

using namespace std::chrono_literals;

// How the stand-in answers one PPCLAIM.
enum class Answer {
  Granted,
  StopAndContinue,   // ends early without a signal: the claim is made again
  WaitsForSignal,    // as while another driver holds the port
  SignalJustBefore,  // the timer's signal lands just before the wait starts
  Refused,           // the port is gone
};

// Longer than any bound here: a claim that nothing ends.
constexpr int endless_ms = 5000;

std::vector<Answer> claim_script;
// What each claim saw: "T" the timer running, "S" SIGALRM deliverable, "o"
// other signals deliverable.
std::string claim_record;
itimerval timer_at_last_claim{};

// The answers to the next claims; their record starts afresh.
void script_claims(const std::vector<Answer>& answers) {
  claim_script = answers;
  claim_record.clear();
}

int answer_claim() {
  const Answer answer = claim_script.empty() ? Answer::Granted : claim_script.front();
  if (!claim_script.empty()) claim_script.erase(claim_script.begin());
  itimerval timer{};
  ::getitimer(ITIMER_REAL, &timer);
  timer_at_last_claim = timer;
  sigset_t mask;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  claim_record += timer.it_value.tv_sec != 0 || timer.it_value.tv_usec != 0 ? "T" : "-";
  claim_record += sigismember(&mask, SIGALRM) == 1 ? "-" : "S";
  bool others_deliverable = false;
  for (int signal = 1; signal < 32; ++signal) {  // the standard signals
    if (signal != SIGALRM && signal != SIGKILL && signal != SIGSTOP &&
        sigismember(&mask, signal) == 0) {
      others_deliverable = true;
    }
  }
  claim_record += others_deliverable ? "o " : " ";
  switch (answer) {
    case Answer::Granted:
      return 0;
    case Answer::StopAndContinue:
      errno = EINTR;
      return -1;
    case Answer::Refused:
      errno = ENXIO;
      return -1;
    case Answer::SignalJustBefore: {
      // The timer's signal comes and is handled before the wait begins.
      const timespec longest{endless_ms / 1000, 0};
      ::ppoll(nullptr, 0, &longest, &mask);
      [[fallthrough]];
    }
    case Answer::WaitsForSignal: {
      // Only a signal ends the wait, as in the kernel; one that never comes
      // makes the claim fail instead of hanging the test.
      const timespec longest{endless_ms / 1000, 0};
      if (::ppoll(nullptr, 0, &longest, &mask) < 0 && errno == EINTR) return -1;
      errno = EIO;
      return -1;
    }
  }
  return 0;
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
  if (request == PPCLAIM) return stillo::answer_claim();
  return stillo::answer_request(fd, request, argument);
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
// the listing reads "none", and never when the bound ends first.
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

// The claim itself, however the kernel's wait goes: a timer ends it at the
// bound, a stop and continue does not, and a signal that lands just before
// a claim made again is followed by one that ends that claim too.
TEST(ParportDevice, ClaimEndsAtItsBoundAndOnlyThere) {
  struct Case {
    const char* what;
    std::vector<Answer> answers;
    std::string outcome;
    std::string record;
  };
  const Case cases[] = {
      {"granted at once", {Answer::Granted}, "claimed", "TSo "},
      {"stopped and continued", {Answer::StopAndContinue, Answer::Granted}, "claimed", "TSo TSo "},
      {"held past the bound", {Answer::WaitsForSignal}, "busy", "TSo "},
      {"a signal just before the claim made again",
       {Answer::StopAndContinue, Answer::SignalJustBefore},
       "busy",
       "TSo TSo "},
      {"the port is gone",
       {Answer::Refused},
       "cannot claim /dev/null: No such device or address",
       "TSo "},
  };
  for (const Case& c : cases) {
    const std::string report = test::in_forked_child([&c] {
      script_claims(c.answers);
      ParportDevice device;
      device.open("/dev/null");
      return claim_outcome(device, 200ms, [] { return false; }) + " / " + claim_record;
    });
    EXPECT_EQ(report, c.outcome + " / " + c.record) << c.what;
  }
}

// The listing read just after the bound says the port is free: the claim
// made then is bounded still.
TEST(ParportDevice, ClaimAfterAListingReadPastTheBoundIsBounded) {
  const std::string report = test::in_forked_child([] {
    script_claims({Answer::WaitsForSignal});
    ParportDevice device;
    device.open("/dev/null");
    const std::string outcome = claim_outcome(device, 50ms, [] {
      std::this_thread::sleep_for(80ms);
      return false;
    });
    return outcome + " / " + claim_record;
  });
  EXPECT_EQ(report, "busy / TSo ");
}

// The timer is set to what is left of the bound, seconds included.
TEST(ParportDevice, ClaimTimerIsSetToTheWholeOfWhatIsLeft) {
  const std::string report = test::in_forked_child([] {
    script_claims({Answer::Granted});
    ParportDevice device;
    device.open("/dev/null");
    const std::string outcome = claim_outcome(device, 2500ms, [] { return false; });
    const itimerval& timer = timer_at_last_claim;
    const long long left_us = timer.it_value.tv_sec * 1'000'000LL + timer.it_value.tv_usec;
    return outcome + (left_us > 2'400'000 && left_us <= 2'500'000 ? ", 2.5 s left" : ", other");
  });
  EXPECT_EQ(report, "claimed, 2.5 s left");
}

// One claim ended by its bound leaves nothing that would end the next early.
TEST(ParportDevice, ClaimAfterOneThatTimedOutIsMadeAfresh) {
  const std::string report = test::in_forked_child([] {
    script_claims({Answer::WaitsForSignal, Answer::StopAndContinue, Answer::Granted});
    ParportDevice device;
    device.open("/dev/null");
    const auto free = [] { return false; };
    const std::string first = claim_outcome(device, 50ms, free);
    return first + ", " + claim_outcome(device, 3000ms, free);
  });
  EXPECT_EQ(report, "busy, claimed");
}

// Whatever the invoker did with SIGALRM, the claim has it delivered to its
// own handler and ends at its bound; afterwards the timer is off and the
// signal's action and mask are as the invoker left them.
TEST(ParportDevice, ClaimBoundHoldsWhateverTheInvokerDidWithTheSignal) {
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
      if (c.ignored) std::signal(SIGALRM, SIG_IGN);
      // Blocked with every other signal: only SIGALRM may become deliverable.
      sigset_t every;
      sigfillset(&every);
      if (c.blocked) ::sigprocmask(SIG_BLOCK, &every, nullptr);
      script_claims({Answer::WaitsForSignal});
      ParportDevice device;
      device.open("/dev/null");
      std::string seen = claim_outcome(device, 100ms, [] { return false; }) + " / " + claim_record;
      struct sigaction action {};
      ::sigaction(SIGALRM, nullptr, &action);
      seen += action.sa_handler == SIG_IGN   ? "ignored"
              : action.sa_handler == SIG_DFL ? "default"
                                             : "handled";
      sigset_t mask;
      ::sigprocmask(SIG_BLOCK, nullptr, &mask);
      seen += sigismember(&mask, SIGALRM) == 1 ? ", blocked" : ", unblocked";
      itimerval timer{};
      ::getitimer(ITIMER_REAL, &timer);
      const bool running = timer.it_value.tv_sec != 0 || timer.it_value.tv_usec != 0 ||
                           timer.it_interval.tv_sec != 0 || timer.it_interval.tv_usec != 0;
      seen += running ? ", timer running" : ", timer off";
      return seen;
    });
    const std::string left = std::string(c.ignored ? "ignored" : "default") +
                             (c.blocked ? ", blocked" : ", unblocked") + ", timer off";
    EXPECT_EQ(report, std::string("busy / ") + (c.blocked ? "TS " : "TSo ") + left) << c.what;
  }
}

}  // namespace
}  // namespace stillo
