// The kernel device's wrapper against a file that is not a parallel port:
// what it does with its descriptor, how it waits for a listed holder, and
// how its claim is bounded. The device's requests reach the scripted kernel
// linked into this program; waits are checked through its scripted clock
// (what the wrapper asked for), never by how long they took. Each case
// that changes the process's descriptors, signals or clock runs in a
// forked child.

#include "hardware/parport_device.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "camera/camera_error.h"
#include "scripted_kernel.h"
#include "support/forked_child.h"
#include "support/refusal_texts.h"
#include "support/temp_dir.h"

namespace stillo {
namespace {

using namespace std::chrono_literals;
using test::ClaimAnswer;

// The device the wrapper opens: a plain file, since every request it makes
// of it reaches the scripted kernel; no device node of this machine is ever
// opened.
// Made in this process before any child is forked, so that every child
// opens the same file.
const test::TempDir device_dir;
const std::string device_file = [] {
  const std::string file = device_dir.file("parport");
  std::ofstream{file};
  return file;
}();
const std::string& device_path() { return device_file; }

std::string repeated(const std::string& text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += text;
  return all;
}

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
        device.open(device_path());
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
    test::forget_port_requests();
    ParportDevice device;
    device.open(device_path());
    const int access = ::fcntl(STDIN_FILENO, F_GETFL) & O_ACCMODE;
    const int flags = ::fcntl(STDIN_FILENO, F_GETFD);
    std::string seen = access == O_RDWR ? "read-write" : "not read-write";
    seen += flags >= 0 && (flags & FD_CLOEXEC) != 0 ? ", close-on-exec: " : ", inherited: ";
    for (int round = 0; round < 2; ++round) {
      if (round == 1) device.open(device_path());
      seen += ::fcntl(STDIN_FILENO, F_GETFD) != -1 ? "on 0, " : "elsewhere, ";
      seen += claim_outcome(device, 10ms, [] { return false; }) + ", ";
      device.write_control(0x0E);
      device.write_control(0x0E);
    }
    char registers[32];
    std::snprintf(registers, sizeof registers, "status %02x data %02x control %02x, ",
                  device.read_status(), device.read_data(), device.read_control());
    seen += registers;
    device.open(device_path());  // not claimed this time: nothing to release
    device.close();
    return seen + test::port_requests();
  });
  EXPECT_EQ(report,
            "read-write, close-on-exec: on 0, claimed, on 0, claimed, "
            "status 7f data 5a control 0c, "
            "direction 0, control 0e, control 0e, release, "
            "direction 0, control 0e, control 0e, release, ");
}

// While the listing names a holder the claim is not made; it is made once
// the listing reads "none", and never when the bound ends first (the device
// is then closed). The listing is read again every 20 ms, not in a busy
// loop, the last wait cut to the bound.
struct HolderCase {
  const char* name;
  int held_readings;  // readings that name a holder before one that does not
  std::chrono::milliseconds bound;
  std::string outcome;  // the claim's, the device's state, the readings, the sleeps
};

void PrintTo(const HolderCase& c, std::ostream* os) { *os << c.name; }

class ParportDeviceHolder : public ::testing::TestWithParam<HolderCase> {};

TEST_P(ParportDeviceHolder, ClaimWaitsWhileTheListingNamesAHolder) {
  const HolderCase& c = GetParam();
  EXPECT_EQ(test::in_forked_child([&c] {
              test::use_scripted_clock();
              test::script_claims({ClaimAnswer::Granted});
              ParportDevice device;
              device.open(device_path());
              int readings = 0;
              std::string seen =
                  claim_outcome(device, c.bound, [&] { return readings++ < c.held_readings; });
              seen += device.is_open() ? ", open, " : ", closed, ";
              return seen + std::to_string(readings) + " readings, sleeps " + test::sleeps_seen();
            }),
            c.outcome);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ParportDeviceHolder,
    ::testing::Values(HolderCase{"nobody_holds_the_port", 0, 3000ms,
                                 "claimed, open, 1 readings, sleeps "},
                      HolderCase{"the_holder_lets_go", 5, 3000ms,
                                 "claimed, open, 6 readings, sleeps " + repeated("20 ", 5)},
                      HolderCase{"the_holder_keeps_it_past_the_bound", 1000, 100ms,
                                 "busy, closed, 6 readings, sleeps " + repeated("20 ", 5)},
                      HolderCase{"the_bound_is_no_multiple_of_the_interval", 1000, 50ms,
                                 "busy, closed, 4 readings, sleeps 20 20 10 "}),
    [](const auto& info) { return std::string(info.param.name); });

// The claim itself, however the kernel's wait goes. Each claim waits in the
// kernel 2 ms at most, ended by its own timer; after any claim that is
// interrupted, by that timer or by a stop and continue, the device is
// opened afresh (a claim made again on the same descriptor is refused
// here, as the kernel would corrupt its list), and the wait goes on out
// here, 20 ms at a time, until the bound. A signal that lands just before
// a claim is followed by one that ends it.
struct ClaimCase {
  const char* name;
  std::vector<ClaimAnswer> answers;  // the last one repeated
  std::string outcome;               // the claim's and the device's state
  std::string claims;                // what each claim saw
  std::string sleeps;
};

void PrintTo(const ClaimCase& c, std::ostream* os) { *os << c.name; }

class ParportDeviceClaim : public ::testing::TestWithParam<ClaimCase> {};

TEST_P(ParportDeviceClaim, IsShortAndNeverMadeAgainOnAnInterruptedDescriptor) {
  const ClaimCase& c = GetParam();
  EXPECT_EQ(test::in_forked_child([&c] {
              test::use_scripted_clock();
              test::script_claims(c.answers);
              ParportDevice device;
              device.open(device_path());
              std::string outcome = claim_outcome(device, 200ms, [] { return false; });
              outcome += device.is_open() ? ", open" : ", closed";
              if (const auto at = outcome.find(device_path()); at != std::string::npos) {
                outcome.replace(at, device_path().size(), "DEVICE");
              }
              return outcome + " / " + test::claims_seen() + "/ " + test::sleeps_seen();
            }),
            c.outcome + " / " + c.claims + "/ " + c.sleeps);
}

// 200 ms of a port held by another driver: a claim of 2 ms, then 20 ms out
// here, nine times, and a last claim that ends at the bound. A claim that
// ends at once starts the count 2 ms earlier, one whose signal came just
// before lasts 3 ms: the last wait out here is cut to the bound, and the
// claim after it waits 1 ms.
const std::string held_claims = repeated("TSo ", 10);
const std::string held_sleeps = repeated("20 ", 9);

INSTANTIATE_TEST_SUITE_P(
    Rows, ParportDeviceClaim,
    ::testing::Values(ClaimCase{.name = "granted_at_once",
                                .answers = {ClaimAnswer::Granted},
                                .outcome = "claimed, open",
                                .claims = "TSo ",
                                .sleeps = ""},
                      ClaimCase{.name = "stopped_and_continued",
                                .answers = {ClaimAnswer::StopAndContinue, ClaimAnswer::Granted},
                                .outcome = "claimed, open",
                                .claims = "TSo TSo ",
                                .sleeps = "20 "},
                      ClaimCase{
                          .name = "a_stop_and_continue_then_a_wait_past_the_bound",
                          .answers = {ClaimAnswer::StopAndContinue, ClaimAnswer::WaitsForSignal},
                          .outcome = "busy, closed",
                          .claims = repeated("TSo ", 11),
                          .sleeps = repeated("20 ", 9) + "2 "},
                      ClaimCase{.name = "held_past_the_bound",
                                .answers = {ClaimAnswer::WaitsForSignal},
                                .outcome = "busy, closed",
                                .claims = held_claims,
                                .sleeps = held_sleeps},
                      ClaimCase{.name = "a_signal_just_before_each_claim",
                                .answers = {ClaimAnswer::SignalJustBefore},
                                .outcome = "busy, closed",
                                .claims = held_claims,
                                .sleeps = repeated("20 ", 8) + "13 "},
                      ClaimCase{.name = "the_port_is_gone",
                                .answers = {ClaimAnswer::Refused},
                                .outcome = "cannot claim DEVICE: No such device or address, open",
                                .claims = "TSo ",
                                .sleeps = ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A claim waits in the kernel no longer than 2 ms, nor than what is left of
// the bound, 1 ms at least: also when the listing, read just after the
// bound, says the port is free; that claim is not made again. The timer
// repeats every millisecond.
struct TimerCase {
  const char* name;
  std::chrono::milliseconds bound;
  std::chrono::microseconds listing_read;  // how long each reading of the listing takes
  ClaimAnswer answer;
  std::string armed;  // the last claim's timer, the outcome, the claims
};

void PrintTo(const TimerCase& c, std::ostream* os) { *os << c.name; }

class ParportDeviceClaimTimer : public ::testing::TestWithParam<TimerCase> {};

TEST_P(ParportDeviceClaimTimer, IsTheShorterOfTwoMillisecondsAndWhatIsLeft) {
  const TimerCase& c = GetParam();
  EXPECT_EQ(test::in_forked_child([&c] {
              test::use_scripted_clock();
              test::script_claims({c.answer});
              ParportDevice device;
              device.open(device_path());
              const std::string outcome = claim_outcome(device, c.bound, [&c] {
                std::this_thread::sleep_for(c.listing_read);
                return false;
              });
              return "first " + std::to_string(test::claim_timer_first_us()) + " us, repeat " +
                     std::to_string(test::claim_timer_repeat_us()) + " us, " + outcome + " / " +
                     test::claims_seen();
            }),
            c.armed);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ParportDeviceClaimTimer,
    ::testing::Values(TimerCase{.name = "plenty_left",
                                .bound = 2500ms,
                                .listing_read = 0us,
                                .answer = ClaimAnswer::Granted,
                                .armed = "first 2000 us, repeat 1000 us, claimed / TSo "},
                      TimerCase{.name = "less_than_two_milliseconds_left",
                                .bound = 50ms,
                                .listing_read = 48500us,
                                .answer = ClaimAnswer::Granted,
                                .armed = "first 1500 us, repeat 1000 us, claimed / TSo "},
                      TimerCase{.name = "a_bound_of_one_millisecond",
                                .bound = 1ms,
                                .listing_read = 0us,
                                .answer = ClaimAnswer::Granted,
                                .armed = "first 1000 us, repeat 1000 us, claimed / TSo "},
                      TimerCase{.name = "the_listing_read_past_the_bound",
                                .bound = 50ms,
                                .listing_read = 80ms,
                                .answer = ClaimAnswer::WaitsForSignal,
                                .armed = "first 1000 us, repeat 1000 us, busy / TSo "}),
    [](const auto& info) { return std::string(info.param.name); });

// Without its timer a claim could wait for ever: it is not made.
TEST(ParportDevice, ClaimWithoutItsTimerIsNotMade) {
  const std::string report = test::in_forked_child([] {
    test::script_claims({ClaimAnswer::WaitsForSignal});
    test::refuse_claim_timers();
    ParportDevice device;
    device.open(device_path());
    const std::string outcome = claim_outcome(device, 200ms, [] { return false; });
    return outcome + " / " + test::claims_seen();
  });
  EXPECT_EQ(report,
            test::refusal::without_line_end(test::refusal::no_claim_timer(device_path())) + " / ");
}

// One claim ended by its bound leaves nothing that would end the next early.
TEST(ParportDevice, ClaimAfterOneThatTimedOutIsMadeAfresh) {
  const std::string report = test::in_forked_child([] {
    test::use_scripted_clock();
    test::script_claims({ClaimAnswer::WaitsForSignal});
    ParportDevice device;
    device.open(device_path());
    const auto free = [] { return false; };
    const std::string first = claim_outcome(device, 50ms, free);
    test::script_claims({ClaimAnswer::StopAndContinue, ClaimAnswer::Granted});
    device.open(device_path());
    const std::string second = claim_outcome(device, 3000ms, free);
    return first + ", " + second + " / " + test::claims_seen() + "/ " + test::sleeps_seen();
  });
  EXPECT_EQ(report, "busy, claimed / TSo TSo / 20 ");
}

// Whatever the invoker did with its signals, the claim has its own
// delivered to its own handler and ends at its bound; afterwards no timer
// runs and every signal's action and the mask are as the invoker left them.
struct SignalsCase {
  const char* name;
  bool ignored, blocked;
  std::string claim;  // what the claim saw
};

void PrintTo(const SignalsCase& c, std::ostream* os) { *os << c.name; }

class ParportDeviceSignals : public ::testing::TestWithParam<SignalsCase> {};

TEST_P(ParportDeviceSignals, LeaveTheClaimBoundedAndAreGivenBackAsTheyWere) {
  const SignalsCase& c = GetParam();
  const std::string report = test::in_forked_child([&c] {
    test::use_scripted_clock();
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
    test::script_claims({ClaimAnswer::WaitsForSignal});
    ParportDevice device;
    device.open(device_path());
    std::string seen = claim_outcome(device, 100ms, [] { return false; });
    seen += " / " + test::claim_records().back() + " / ";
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
    left += running || test::claim_timer_exists() ? "timer left" : "no timer";
    return seen + left;
  });
  EXPECT_EQ(report, "busy / " + c.claim + " / no timer");
}

INSTANTIATE_TEST_SUITE_P(Rows, ParportDeviceSignals,
                         ::testing::Values(SignalsCase{"as_started", false, false, "TSo"},
                                           SignalsCase{"ignored", true, false, "TSo"},
                                           SignalsCase{"blocked", false, true, "TS"},
                                           SignalsCase{"blocked_and_ignored", true, true, "TS"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The invoker's own timer, armed before the claim, goes on: one that
// expires during the claim ends the process as it would have (SIGALRM's
// default action), long before the claim's bound of an hour, which the
// scripted clock would reach after some 160 000 claims. Each reading of the
// listing is counted where the parent can see it after the end.
TEST(ParportDevice, InvokersTimerExpiringDuringTheClaimEndsTheProcess) {
  constexpr std::chrono::milliseconds bound = std::chrono::hours(1);
  constexpr long readings_in_the_bound = bound / 22ms;  // a claim of 2 ms, 20 ms out here
  void* const page =
      ::mmap(nullptr, sizeof(long), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  auto* const readings = static_cast<volatile long*>(page);
  *readings = 0;
  const int status = test::status_in_forked_child([bound, readings] {
    test::use_scripted_clock();
    test::script_claims({ClaimAnswer::WaitsForSignal});
    const itimerval soon{{0, 0}, {0, 300'000}};
    ::setitimer(ITIMER_REAL, &soon, nullptr);
    ParportDevice device;
    device.open(device_path());
    claim_outcome(device, bound, [readings] {
      *readings = *readings + 1;
      return false;
    });
    return 0;
  });
  EXPECT_EQ(status, -1) << "the expiry was not delivered";
  EXPECT_GT(*readings, 0);
  EXPECT_LT(*readings, readings_in_the_bound) << "the expiry came only at the bound";
  ::munmap(page, sizeof(long));
}

// A handled expiry interrupts the claim without ending it early, and a
// timer armed for later is left with its time and its repeat.
TEST(ParportDevice, InvokersOwnTimerGoesOnThroughTheClaim) {
  static volatile std::sig_atomic_t expiries = 0;
  const std::string report = test::in_forked_child([] {
    struct sigaction counted {};
    counted.sa_handler = [](int) { expiries = expiries + 1; };
    ::sigaction(SIGALRM, &counted, nullptr);
    test::script_claims({ClaimAnswer::WaitsForSignal});
    const itimerval soon{{0, 0}, {0, 100'000}};
    ::setitimer(ITIMER_REAL, &soon, nullptr);
    ParportDevice device;
    device.open(device_path());
    std::string seen = claim_outcome(device, 300ms, [] { return false; });
    seen += ", " + std::to_string(expiries) + " expiry";
    test::script_claims({ClaimAnswer::Granted});
    const itimerval later{{7, 0}, {3600, 0}};
    ::setitimer(ITIMER_REAL, &later, nullptr);
    device.open(device_path());
    seen += ", " + claim_outcome(device, 300ms, [] { return false; });
    itimerval left{};
    ::getitimer(ITIMER_REAL, &left);
    const bool kept = left.it_interval.tv_sec == 7 && left.it_interval.tv_usec == 0 &&
                      left.it_value.tv_sec > 0 && left.it_value.tv_sec < 3600;
    seen += kept ? ", timer kept" : ", timer lost";
    struct sigaction action {};
    ::sigaction(SIGALRM, nullptr, &action);
    return seen + (action.sa_handler == counted.sa_handler ? ", handler kept" : ", handler lost");
  });
  EXPECT_EQ(report, "busy, 1 expiry, claimed, timer kept, handler kept");
}

}  // namespace
}  // namespace stillo
