// stillo through the kernel's parallel-port device, run as nobody against
// the device double, where the port cannot be had or the camera fails: one
// line says why, the run ends with status 1, no file is made, and the
// double's log shows what was asked of the device.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/device_run.h"
#include "support/program_texts.h"
#include "support/refusal_texts.h"
#include "support/temp_dir.h"

namespace stillo::test {
namespace {

const std::string device = "/dev/parport0";

// How the double's log is checked: exactly, only its first two and last two
// lines, or as nothing but claims waited out.
enum class LogCheck { Whole, Ends, ClaimsWaitedOut };

struct RefusalCase {
  const char* name;
  SandboxedPort port = {};
  std::vector<std::string> environment = {};
  std::string error;
  LogCheck check;
  std::vector<std::string> log = {};
  Mode mode = every_mode[0];  // as the scanning line says
  std::vector<std::string> args = {"-f", "shot.gif"};
  std::vector<ResourceLimit> limits = {};
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class DeviceRefusals : public ::testing::TestWithParam<RefusalCase>, protected DeviceRun {
 protected:
  void SetUp() override { skip_without_sandbox(); }
};

TEST_P(DeviceRefusals, EndWithOneLineAndNoFile) {
  const RefusalCase& c = GetParam();
  RunOptions options;
  options.extra_environment = c.environment;
  options.limits = c.limits;
  const ProgramResult result = run(c.args, c.port, options);
  EXPECT_EQ(result.out, banner + scanning_line("0x378", c.mode) + "stillo: Error: " + c.error);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_FALSE(file_exists(dir.file("shot.gif")));
  switch (c.check) {
    case LogCheck::Whole:
      EXPECT_EQ(log, c.log);
      break;
    case LogCheck::Ends: {
      ASSERT_GE(log.size(), 4u);
      const std::vector<std::string> ends = {log[0], log[1], log[log.size() - 2], log.back()};
      EXPECT_EQ(ends, c.log);
      break;
    }
    case LogCheck::ClaimsWaitedOut:
      EXPECT_TRUE(only_claims_waited_out(log)) << ::testing::PrintToString(log);
      break;
  }
}

SandboxedPort held_by(const std::string& holder) {
  SandboxedPort port;
  port.busy = true;
  if (!holder.empty()) port.active = holder + "\n";
  return port;
}

SandboxedPort device_of(const std::string& group, unsigned mode, bool user_in_group) {
  SandboxedPort port;
  port.device_group = group;
  port.device_group_is_root = group == "root";
  port.device_mode = mode;
  port.user_in_device_group = user_in_group;
  return port;
}

SandboxedPort failing(int open_error, int claim_error, int gone_after) {
  SandboxedPort port;
  port.open_error = open_error;
  port.claim_error = claim_error;
  port.gone_after = gone_after;
  return port;
}

const std::vector<std::string> never_claimed = {"open /dev/parport0", "close"};

INSTANTIATE_TEST_SUITE_P(
    Rows, DeviceRefusals,
    ::testing::Values(
        // Waited out in stillo, reading the listing: a claim waiting in the
        // kernel would hold up every other user of the device.
        RefusalCase{.name = "the_printer_driver_holds_the_port",
                    .port = held_by("lp"),
                    .error = refusal::in_use("0x378", device, "lp"),
                    .check = LogCheck::Whole,
                    .log = never_claimed},
        // The claim's own bound, for a holder the listing does not name: a
        // claim the kernel keeps waiting is ended and never made again on its
        // descriptor, the device opened afresh each time.
        RefusalCase{.name = "an_unnamed_holder",
                    .port = held_by(""),
                    .error = refusal::in_use("0x378", device, "another driver"),
                    .check = LogCheck::ClaimsWaitedOut},
        RefusalCase{.name = "the_user_is_not_in_the_devices_group",
                    .port = device_of("lp", 0660, false),
                    .error = refusal::open_denied(device, refusal::join_lp("nobody")),
                    .check = LogCheck::Whole},
        // A group that may grant far more than the port is never named as
        // one to join.
        RefusalCase{.name = "a_device_of_another_group",
                    .port = device_of("disk", 0660, false),
                    .error = refusal::open_denied(device, refusal::group_must_give("disk")),
                    .check = LogCheck::Whole},
        RefusalCase{.name = "a_device_for_its_owner_alone",
                    .port = device_of("lp", 0600, false),
                    .error = refusal::open_denied(device, refusal::no_group_access),
                    .check = LogCheck::Whole},
        RefusalCase{.name = "a_device_its_group_may_only_read",
                    .port = device_of("lp", 0640, true),
                    .error = refusal::open_denied(device, refusal::no_group_access),
                    .check = LogCheck::Whole},
        RefusalCase{.name = "a_device_of_group_root",
                    .port = device_of("root", 0660, false),
                    .error = refusal::open_denied(device, refusal::no_group_access),
                    .check = LogCheck::Whole},
        RefusalCase{.name = "a_device_without_its_driver",
                    .port = failing(ENXIO, 0, -1),
                    .error = "cannot open /dev/parport0: No such device or address\n",
                    .check = LogCheck::Whole,
                    .log = {"refused open /dev/parport0"}},
        RefusalCase{.name = "a_port_that_is_gone_by_the_claim",
                    .port = failing(0, ENXIO, -1),
                    .error = "cannot claim /dev/parport0: No such device or address\n",
                    .check = LogCheck::Whole,
                    .log = {"open /dev/parport0", "refused claim", "close"}},
        RefusalCase{.name = "an_adapter_unplugged_during_the_pass",
                    .port = failing(0, 0, 40),
                    .error = "cannot use /dev/parport0: No such device\n",
                    .check = LogCheck::Ends,
                    .log = {"open /dev/parport0", "claim", "released by close", "close"}},
        RefusalCase{.name = "a_silent_camera",
                    .environment = {"STILLO_SIM_FAULT=silent"},
                    .error = "camera not responding at 0x378\n",
                    .check = LogCheck::Ends,
                    .log = {"open /dev/parport0", "claim", "release", "close"}},
        // Each of a pass's 26 commands answered 100 ms late would take 2.6 s
        // longer than a working camera over an 80 x 60 pass at 4 bpp; the
        // pass's bound, 2.35 s, ends it first.
        RefusalCase{.name = "a_slow_camera_ends_the_pass_at_its_bound",
                    .environment = {"STILLO_SIM_FAULT=slow=100"},
                    .error = "camera not responding at 0x378\n",
                    .check = LogCheck::Ends,
                    .log = {"open /dev/parport0", "claim", "release", "close"},
                    .mode = {80, 60, 4},
                    .args = picture_args({80, 60, 4})},
        // Each claim's timer holds a queued signal: without one the claim
        // is not made, and the limit is named.
        RefusalCase{.name = "no_timer_for_the_claim_at_the_pending_signal_limit",
                    .error = refusal::no_claim_timer(device),
                    .check = LogCheck::Whole,
                    .log = never_claimed,
                    .limits = {{RLIMIT_SIGPENDING, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The first message where the kernel does not lead to the port says why,
// for the user who has no privilege: nothing was tried, so nothing says it
// was refused, and the device is never opened.
struct RouteCase {
  const char* name;
  SandboxedPort port;
  const char* base;
  std::string cause;
};

void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class DeviceRefusalsBeforeTheDevice : public ::testing::TestWithParam<RouteCase>,
                                      protected DeviceRun {
 protected:
  void SetUp() override { skip_without_sandbox(); }
};

TEST_P(DeviceRefusalsBeforeTheDevice, NameTheCause) {
  const RouteCase& c = GetParam();
  const ProgramResult result = run({"-p", c.base, "-f", "shot.gif"}, c.port);
  EXPECT_EQ(result.out, banner + scanning_line(c.base, every_mode[0]) +
                            "stillo: Error: " + refusal::cannot_access(c.base) + c.cause);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(log, std::vector<std::string>{});
  EXPECT_FALSE(file_exists(dir.file("shot.gif")));
}

SandboxedPort listing(bool listed, const std::string& base_addr) {
  SandboxedPort port;
  port.listed = listed;
  port.base_addr = base_addr;
  return port;
}

SandboxedPort listed_device(bool exists, bool dangles, bool plain_file) {
  SandboxedPort port;
  port.device_exists = exists;
  port.device_dangles = dangles;
  port.device_is_plain_file = plain_file;
  return port;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DeviceRefusalsBeforeTheDevice,
    ::testing::Values(
        RouteCase{"no_listing_at_all", listing(false, ""), "0x378", refusal::drivers_not_loaded},
        RouteCase{"no_listing_another_standard_base", listing(false, ""), "0x278",
                  refusal::drivers_not_loaded},
        RouteCase{"no_listing_no_parallel_ports_base", listing(false, ""), "0x80",
                  refusal::drivers_not_loaded},
        RouteCase{"a_listing_without_that_base", listing(true, "632\t1656\n"), "0x378",
                  refusal::not_listed("0x278")},
        RouteCase{"a_listing_that_is_not_a_plain_number", listing(true, "888x\t1912\n"), "0x378",
                  refusal::odd_listing_entry("/proc/sys/dev/parport/parport0/base-addr")},
        RouteCase{"a_base_overlapping_the_listed_port", listing(true, "888\t1912\n"), "0x379",
                  refusal::overlaps("the registers of parport0", "0x378")},
        RouteCase{"a_listed_port_without_its_device", listed_device(false, false, false), "0x378",
                  refusal::device_missing("parport0", device)},
        RouteCase{"a_listed_port_whose_device_is_a_dangling_link", listed_device(true, true, false),
                  "0x378", refusal::device_missing("parport0", device)},
        RouteCase{"a_listed_port_whose_device_is_a_plain_file", listed_device(true, false, true),
                  "0x378", refusal::not_a_ppdev_device("parport0", device)}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace stillo::test
