// The kernel device's wrapper against files that are not a parallel port:
// what it does with its descriptor, how it waits for a listed holder, and
// what the claim leaves behind. Each case that changes the process's
// descriptors or signals runs in a forked child.

#include "hardware/parport_device.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>

#include "camera/camera_error.h"
#include "support/run_program.h"

namespace stillo {
namespace {

using namespace std::chrono_literals;

// What a claim on the null device, which knows no ppdev request, says.
const std::string not_a_port = "cannot claim /dev/null: Inappropriate ioctl for device";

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
  EXPECT_EQ(report, "on 0, open, " + not_a_port + ", closed, descriptor free");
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
      {"nobody holds the port", 0, 3000ms, not_a_port, true},
      {"the holder lets go", 5, 3000ms, not_a_port, true},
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

// The claim arms a timer and takes SIGALRM for itself; afterwards the timer
// is off and the signal's action and mask are as the invoker left them.
TEST(ParportDevice, ClaimLeavesTheInvokersSignalAsItFoundIt) {
  for (const bool blocked_and_ignored : {false, true}) {
    const std::string report = test::in_forked_child([blocked_and_ignored] {
      sigset_t alarm_only;
      sigemptyset(&alarm_only);
      sigaddset(&alarm_only, SIGALRM);
      if (blocked_and_ignored) {
        std::signal(SIGALRM, SIG_IGN);
        ::sigprocmask(SIG_BLOCK, &alarm_only, nullptr);
      }
      ParportDevice device;
      device.open("/dev/null");
      std::string seen = claim_outcome(device, 3000ms, [] { return false; });
      struct sigaction action {};
      ::sigaction(SIGALRM, nullptr, &action);
      seen += action.sa_handler == SIG_IGN   ? ", ignored"
              : action.sa_handler == SIG_DFL ? ", default"
                                             : ", handled";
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
    EXPECT_EQ(report, not_a_port +
                          (blocked_and_ignored ? ", ignored, blocked" : ", default, unblocked") +
                          ", timer off");
  }
}

}  // namespace
}  // namespace stillo
