// stillo sharing the port through the kernel's parallel-port device with its
// other users, run as nobody against the device double: a holder it waits
// for without holding it up, another run of its own, a driver that keeps
// the port, and the invoker's signals and timer through the wait.

#include <gtest/gtest.h>
#include <sys/time.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/device_run.h"
#include "support/program_texts.h"
#include "support/refusal_texts.h"
#include "support/sim_run.h"
#include "support/temp_dir.h"

namespace stillo::test {
namespace {

const Mode smallest{80, 60, 4};

SandboxedPort held_by_another_driver() {
  SandboxedPort port;
  port.busy = true;
  return port;
}

// However the invoker left SIGALRM, the claim ends at its bound, and the
// signal is left as it was found.
struct SignalCase {
  const char* name;
  bool ignored, blocked;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class SharedPortSignals : public ::testing::TestWithParam<SignalCase>, protected DeviceRun {
 protected:
  void SetUp() override { skip_without_sandbox(); }
};

TEST_P(SharedPortSignals, LeaveTheClaimBoundedWhateverTheInvokerDidWithSigalrm) {
  const SignalCase& c = GetParam();
  RunOptions options;
  if (c.ignored) options.ignored_signals = {SIGALRM};
  if (c.blocked) options.blocked_signals = {SIGALRM};
  const ProgramResult result = run({"-f", "shot.gif"}, held_by_another_driver(), options);
  EXPECT_EQ(result.out, banner + scanning_line("0x378", every_mode[0]) + "stillo: Error: " +
                            refusal::in_use("0x378", "/dev/parport0", "another driver"));
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_TRUE(only_claims_waited_out(log)) << ::testing::PrintToString(log);
}

INSTANTIATE_TEST_SUITE_P(Rows, SharedPortSignals,
                         ::testing::Values(SignalCase{"ignored", true, false},
                                           SignalCase{"blocked", false, true},
                                           SignalCase{"blocked_and_ignored", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Another user of the device holds the port when stillo starts. stillo
// waits for it reading the listing, so the holder's release is answered at
// once (no ioctl of either waits for ppdev's lock), and the port is
// stillo's as soon as it is free; a holder that keeps it past the bound is
// named as the kernel lists it. The holder lets go when the test says so:
// once stillo has opened the device, or once stillo has ended.
struct HolderCase {
  const char* name;
  bool released_while_stillo_waits;
  std::string error;  // "" for a picture
};

void PrintTo(const HolderCase& c, std::ostream* os) { *os << c.name; }

class SharedPortHolder : public ::testing::TestWithParam<HolderCase>, protected DeviceRun {
 protected:
  void SetUp() override { skip_without_sandbox(); }
};

// True once the double has recorded the program's open of the device, as
// its log shows it (a look at the process's descriptors would need
// CAP_SYS_PTRACE, which a container may withhold from root); false when
// that does not come in 10 s, which fails the test below instead of
// hanging it.
bool wait_until_opened(const ParportSandbox& sandbox, const std::string& name) {
  for (int look = 0; look < 10'000; ++look) {
    const std::vector<std::string> log = sandbox.ioctl_log(name);
    if (!log.empty() && log.front() == "open /dev/parport0") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST_P(SharedPortHolder, IsWaitedForWithoutBeingHeldUp) {
  const HolderCase& c = GetParam();
  TempDir sim_dir;
  const ProgramResult sim = run_sim_in(sim_dir.path(), picture_args(smallest));
  ParportSandbox sandbox({}, dir);
  const std::string let_go = dir.file("let-go");
  auto holder = sandbox.start(STILLO_PORT_HOLDER_PATH, "holder",
                              {"holder", "--until", let_go, "/dev/parport0"});
  ASSERT_EQ(holder->read_until("claimed\n"), "claimed\n");
  std::vector<std::string> args = {"stillo"};
  for (const std::string& arg : picture_args(smallest)) args.push_back(arg);
  auto stillo = sandbox.start(STILLO_HW_PATH, "stillo", args);
  if (c.released_while_stillo_waits) {
    EXPECT_TRUE(wait_until_opened(sandbox, "stillo"));
    std::ofstream{let_go};
  }
  const ProgramResult shot = stillo->finish();
  std::ofstream{let_go};
  const ProgramResult held = holder->finish();

  EXPECT_TRUE(held.out.starts_with("claimed\nreleased in ")) << held.out;
  EXPECT_EQ(held.exit_status, 0);
  const std::vector<std::string> holder_log = {"open /dev/parport0", "claim", "release", "close"};
  EXPECT_EQ(sandbox.ioctl_log("holder"), holder_log);
  const std::vector<std::string> stillo_log = sandbox.ioctl_log("stillo");
  EXPECT_EQ(lines_with(stillo_log, "wait"), std::vector<std::string>{});
  EXPECT_EQ(sandbox.listed_holder(), "none\n");
  if (c.error.empty()) {
    EXPECT_EQ(shot.out, sim.out);
    EXPECT_EQ(shot.exit_status, 0);
    EXPECT_EQ(read_file(dir.file("shot.gif")), read_file(sim_dir.file("shot.gif")));
    ASSERT_GE(stillo_log.size(), 3u);
    const std::vector<std::string> start(stillo_log.begin(), stillo_log.begin() + 3);
    const std::vector<std::string> waited_then_claimed = {"open /dev/parport0",
                                                          "port held by another process", "claim"};
    EXPECT_EQ(start, waited_then_claimed);
  } else {
    EXPECT_EQ(shot.out, banner + scanning_line("0x378", smallest) + c.error);
    EXPECT_EQ(shot.exit_status, 1);
    EXPECT_FALSE(file_exists(dir.file("shot.gif")));
    const std::vector<std::string> never_claimed = {"open /dev/parport0",
                                                    "port held by another process", "close"};
    EXPECT_EQ(stillo_log, never_claimed);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, SharedPortHolder,
                         ::testing::Values(HolderCase{"released_while_stillo_waits", true, ""},
                                           HolderCase{"kept_past_the_bound", false,
                                                      "stillo: Error: " +
                                                          refusal::in_use("0x378", "/dev/parport0",
                                                                          "ppdev0")}),
                         [](const auto& info) { return std::string(info.param.name); });

class SharedPort : public ::testing::Test, protected DeviceRun {
 protected:
  void SetUp() override { skip_without_sandbox(); }
};

// Two captures that overlap, as two runs from cron can: the second waits
// for the first without stalling a single ioctl of it, and takes its
// picture once the port is free.
TEST_F(SharedPort, OverlappingRunsBothTakeTheirPicturesAndTheFirstIsNeverHeldUp) {
  ParportSandbox sandbox({}, dir);
  const std::vector<std::string> first_args = {"-x", "320", "-y", "240",
                                               "-B", "4",   "-f", "first.gif"};
  const std::vector<std::string> second_args = {"-x", "80", "-y", "60",
                                                "-B", "4",  "-f", "second.gif"};
  const auto invoked = [](std::vector<std::string> args) {
    args.insert(args.begin(), "stillo");
    return args;
  };
  auto first = sandbox.start(STILLO_HW_PATH, "first", invoked(first_args));
  // Not a check of time: a first run that never claims fails just below.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (sandbox.listed_holder() != "ppdev0\n" && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ASSERT_EQ(sandbox.listed_holder(), "ppdev0\n");
  auto second = sandbox.start(STILLO_HW_PATH, "second", invoked(second_args));
  const ProgramResult first_run = first->finish();
  const ProgramResult second_run = second->finish();

  for (const auto& [name, run, args] : {std::tuple{"first", first_run, first_args},
                                        std::tuple{"second", second_run, second_args}}) {
    TempDir sim_dir;
    const ProgramResult sim = run_sim_in(sim_dir.path(), args);
    EXPECT_EQ(run.out, sim.out) << name;
    EXPECT_EQ(run.exit_status, 0) << name;
    EXPECT_EQ(read_file(dir.file(std::string(name) + ".gif")),
              read_file(sim_dir.file(std::string(name) + ".gif")))
        << name;
    const std::vector<std::string> log = sandbox.ioctl_log(name);
    EXPECT_EQ(lines_with(log, "wait"), std::vector<std::string>{}) << name;
    ASSERT_GE(log.size(), 5u) << name;
    // The second found the port held when it opened the device.
    const bool overlapped = std::string(name) == "second";
    const std::vector<std::string> ends = {log[0], log[overlapped ? 1 : 0], log[overlapped ? 2 : 1],
                                           log[log.size() - 2], log.back()};
    const std::vector<std::string> expected = {
        "open /dev/parport0", overlapped ? "port held by another process" : "open /dev/parport0",
        "claim", "release", "close"};
    EXPECT_EQ(ends, expected) << name;
  }
}

// A timer the invoker armed before stillo started goes on through the
// claim: its SIGALRM ends the run during the wait for the port, as it would
// any other program, instead of being swallowed by the claim's own bound
// (which would end the run with its message and status 1).
TEST_F(SharedPort, InvokersTimerEndsTheRunDuringTheClaim) {
  RunOptions options;
  options.prepare_child = [] {
    const itimerval one_second{{0, 0}, {1, 0}};
    return ::setitimer(ITIMER_REAL, &one_second, nullptr) == 0;
  };
  const ProgramResult result = run({"-f", "shot.gif"}, held_by_another_driver(), options);
  EXPECT_EQ(result.out, banner + scanning_line("0x378", every_mode[0]));
  EXPECT_EQ(result.exit_status, -1) << "not ended by a signal";
  EXPECT_EQ(result.end_signal, SIGALRM);
  EXPECT_FALSE(file_exists(dir.file("shot.gif")));
  // It was waiting for the port: no claim was granted.
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0], "open /dev/parport0");
  EXPECT_EQ(log[1], "claim waits");
  EXPECT_EQ(std::count(log.begin(), log.end(), "claim"), 0) << ::testing::PrintToString(log);
}

}  // namespace
}  // namespace stillo::test
