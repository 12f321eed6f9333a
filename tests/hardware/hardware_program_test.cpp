// The hardware program, run only as an unprivileged user: without access to
// the I/O ports it must refuse before touching anything and create no file;
// through the kernel's parallel-port device it takes whole pictures. It is
// never run with root's rights or any privilege here.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "gif_test_support.h"
#include "support/executable_copy.h"
#include "support/parport_sandbox.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace stillo::test {
namespace {

constexpr unsigned nobody = 65534;

const std::string banner = "Stillo v1.4 - QuickCam greyscale still capture\r\n";

TEST(HardwareProgram, UnprivilegedUserIsRefusedPortAccessAndGetsNoFile) {
  // Where the kernel lists ports, the program would use this machine's own.
  if (file_exists("/proc/sys/dev/parport")) GTEST_SKIP() << "this machine lists its own ports";
  // A copy in a directory everyone may enter and write to: the build tree
  // may sit under a private home, and the user could create the file here.
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const std::string program = dir.file("stillo");
  copy_executable(STILLO_HW_PATH, program);

  RunOptions options;
  options.working_directory = dir.path();
  if (::geteuid() == 0) options.run_as_uid = nobody;  // never as root
  ASSERT_NE(options.run_as_uid == 0, ::geteuid() == 0);

  // Nothing was tried, so nothing says it was refused.
  const std::string not_listed =
      "the kernel lists no parallel port: its drivers are not loaded (root can load them: "
      "modprobe parport_pc ppdev)\n";
  struct Case {
    std::vector<std::string> args;
    std::string scanning_line;
    std::string error_line;
  };
  const Case cases[] = {
      {{"stillo", "-f", "shot.gif"},
       "Scanning from QuickCam at 0x378 at 320x240 @ 6bpp\n",
       "stillo: Error: cannot access I/O ports at 0x378: " + not_listed},
      {{"./stillo", "-p", "0x278", "-x", "80", "-y", "60", "-B", "4", "-f", "shot.gif"},
       "Scanning from QuickCam at 0x278 at 80x60 @ 4bpp\n",
       "./stillo: Error: cannot access I/O ports at 0x278: " + not_listed},
      // Not a parallel port: the cause is still the listing's.
      {{"stillo", "-p", "0x60", "-f", "shot.gif"},
       "Scanning from QuickCam at 0x60 at 320x240 @ 6bpp\n",
       "stillo: Error: cannot access I/O ports at 0x60: " + not_listed},
  };
  for (const Case& c : cases) {
    const ProgramResult run = run_program(program, c.args, options);
    EXPECT_EQ(run.out, banner + c.scanning_line + c.error_line);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_FALSE(file_exists(dir.file("shot.gif")));
  }
}

// The unmodified stillo, run as an unprivileged user in group lp, takes its
// pictures through the kernel's parallel-port device: a double of the
// device at the C library, with the virtual camera's register model behind.
class ThroughTheDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = parport_sandbox_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
  }

  ProgramResult run(const std::vector<std::string>& args, const ParportMachine& machine = {},
                    const std::vector<std::string>& environment = {}) {
    return run_with_parport(STILLO_HW_PATH, args, machine, dir, environment, log);
  }

  TempDir dir;
  std::vector<std::string> log;  // the double's line per ioctl
};

std::vector<std::string> picture_args(int width, int height, int bpp) {
  return {"stillo",
          "-x",
          std::to_string(width),
          "-y",
          std::to_string(height),
          "-B",
          std::to_string(bpp),
          "-f",
          "shot.gif"};
}

std::string hex(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%02x", value);
  return text;
}

// The ioctls of one camera byte handed over by the handshake: one reading
// ends each wait and a fresh one supplies the half, as with direct access.
void append_byte(std::vector<std::string>& lines, unsigned byte) {
  const std::string high = "status -> " + hex((byte & 0xF0) | 0x0F);
  const std::string low = "status -> " + hex((byte & 0x0F) << 4 | 0x07);
  lines.insert(lines.end(),
               {"control <- 06 (lines 06)", high, high, "control <- 0e (lines 0e)", low, low});
}

TEST_F(ThroughTheDevice, PicturesAreByteForByteThoseOfStilloSimInEveryMode) {
  struct Mode {
    int width, height, bpp;
  };
  const Mode modes[] = {{320, 240, 6}, {320, 240, 4}, {160, 120, 6},
                        {160, 120, 4}, {80, 60, 6},   {80, 60, 4}};
  for (const Mode& m : modes) {
    const std::vector<std::string> args = picture_args(m.width, m.height, m.bpp);
    const std::string mode =
        std::to_string(m.width) + "x" + std::to_string(m.height) + "@" + std::to_string(m.bpp);
    const ProgramResult device = run(args);
    TempDir sim_dir;
    RunOptions sim_options;
    sim_options.working_directory = sim_dir.path();
    const ProgramResult sim = run_program(STILLO_SIM_PATH, args, sim_options);
    EXPECT_EQ(device.exit_status, 0) << mode << "\n" << device.out;
    EXPECT_EQ(device.err, "") << mode;
    EXPECT_EQ(device.out, sim.out) << mode;
    EXPECT_EQ(read_file(dir.file("shot.gif")), read_file(sim_dir.file("shot.gif"))) << mode;

    // One ioctl per register access of direct access, and two per pass for
    // the reset's turns of the data lines; nothing before the claim.
    ASSERT_GE(log.size(), 4u) << mode;
    EXPECT_EQ(log[0], "open /dev/parport0") << mode;
    EXPECT_EQ(log[1], "claim") << mode;
    EXPECT_EQ(log[log.size() - 2], "release") << mode;
    EXPECT_EQ(log.back(), "close") << mode;
    const std::size_t frame_bytes = static_cast<std::size_t>(m.width * m.height * m.bpp / 8);
    const std::size_t direct_accesses = 4 + 26 * 10 + frame_bytes * 6;
    EXPECT_EQ(log.size() - 4, direct_accesses + 2) << mode;
  }
}

TEST_F(ThroughTheDevice, EveryRegisterValueIsWhatDirectAccessWouldLeave) {
  const ProgramResult result = run(picture_args(80, 60, 4));
  ASSERT_EQ(result.exit_status, 0) << result.out;
  const DecodedGif picture = decode_with_giflib(dir.file("shot.gif"));
  ASSERT_TRUE(picture.ok) << picture.error;

  std::vector<std::string> expected = {
      "open /dev/parport0", "claim",
      // The reset: control 0x20, data 0x75, control 0x0B, control 0x0E.
      "control <- 2c (direction 1)", "control <- 20 (lines 00)", "data <- 75",
      "control <- 00 (direction 0)", "control <- 0b (lines 0b)", "control <- 0e (lines 0e)"};
  const unsigned commands[] = {11, 200, 11, 1,  11, 1,  11, 200, 17, 60, 19,  40, 17,
                               60, 19,  40, 13, 1,  15, 7,  25,  54, 31, 210, 7,  8};
  for (unsigned byte : commands) {
    for (int i = 0; i < 3; ++i) expected.push_back("data <- " + hex(byte));
    append_byte(expected, byte);  // the camera's echo
    expected.push_back("status -> " + hex((byte & 0x0F) << 4 | 0x07));
  }
  // The frame's bytes, packed again from the picture's grey levels.
  const auto sample = [](int grey) {
    return grey == 0 ? 0u : static_cast<unsigned>(255 - grey) / 16;
  };
  for (std::size_t i = 0; i < picture.pixels.size(); i += 2) {
    append_byte(expected, sample(picture.pixels[i]) << 4 | sample(picture.pixels[i + 1]));
  }
  expected.insert(expected.end(), {"release", "close"});
  EXPECT_EQ(log, expected);
}

// One claim that the kernel keeps waiting until its own timer ends it.
const std::vector<std::string> claims_waited_out = {"open /dev/parport0", "claim waits",
                                                    "refused claim", "close"};

std::vector<std::string> repeated(const std::vector<std::string>& lines, std::size_t times) {
  std::vector<std::string> all;
  for (std::size_t i = 0; i < times; ++i) all.insert(all.end(), lines.begin(), lines.end());
  return all;
}

TEST_F(ThroughTheDevice, RefusalsAndFaultsEndWithOneLineAndNoFile) {
  ParportMachine held_by_lp;
  held_by_lp.busy = true;
  held_by_lp.active = "lp\n";
  ParportMachine held;
  held.busy = true;
  ParportMachine not_in_group;
  not_in_group.user_in_device_group = false;
  ParportMachine owner_only;
  owner_only.device_mode = 0600;
  owner_only.user_in_device_group = false;
  ParportMachine group_reads_only;
  group_reads_only.device_mode = 0640;
  ParportMachine root_group;
  root_group.device_group_is_root = true;
  root_group.user_in_device_group = false;
  // A group that may grant far more than the port is never named as one to join.
  ParportMachine disk_group;
  disk_group.device_group = "disk";
  disk_group.user_in_device_group = false;
  const std::string no_group_access =
      "stillo: Error: cannot open /dev/parport0: Permission denied (the device grants no group "
      "access: the administrator must give it, for instance through the lp group that Debian's "
      "rules use)\n";
  ParportMachine without_driver;
  without_driver.open_error = ENXIO;
  ParportMachine port_gone;
  port_gone.claim_error = ENXIO;
  ParportMachine unplugged;
  unplugged.gone_after = 40;

  const std::string never_claimed[] = {"open /dev/parport0", "close"};
  struct Case {
    const char* what;
    ParportMachine machine;
    std::vector<std::string> environment;
    std::string error;
    std::vector<std::string> log;  // exactly, or only its first two and last two lines
    bool whole_log;
  };
  // A claim the kernel keeps waiting is ended after 20 ms and never made
  // again on its descriptor: the device is opened afresh each time.
  const Case cases[] = {
      // Waited out in stillo, reading the listing: a claim waiting in the
      // kernel would hold up every other user of the device.
      {"the printer driver holds the port",
       held_by_lp,
       {},
       "stillo: Error: parallel port 0x378 (/dev/parport0) is in use by lp\n",
       {std::begin(never_claimed), std::end(never_claimed)},
       true},
      // The claim's own bound, for a holder the listing does not name.
      {"an unnamed holder",
       held,
       {},
       "stillo: Error: parallel port 0x378 (/dev/parport0) is in use by another driver\n",
       claims_waited_out,
       true},
      {"the user is not in the device's group",
       not_in_group,
       {},
       "stillo: Error: cannot open /dev/parport0: Permission denied (for members of group lp: "
       "sudo usermod -aG lp nobody, then log in again)\n",
       {},
       true},
      {"a device of another group",
       disk_group,
       {},
       "stillo: Error: cannot open /dev/parport0: Permission denied (the device belongs to group "
       "disk: the administrator must give access)\n",
       {},
       true},
      {"a device for its owner alone", owner_only, {}, no_group_access, {}, true},
      {"a device its group may only read", group_reads_only, {}, no_group_access, {}, true},
      {"a device of group root", root_group, {}, no_group_access, {}, true},
      {"a device without its driver",
       without_driver,
       {},
       "stillo: Error: cannot open /dev/parport0: No such device or address\n",
       {"refused open /dev/parport0"},
       true},
      {"a port that is gone by the claim",
       port_gone,
       {},
       "stillo: Error: cannot claim /dev/parport0: No such device or address\n",
       {"open /dev/parport0", "refused claim", "close"},
       true},
      {"an adapter unplugged during the pass",
       unplugged,
       {},
       "stillo: Error: cannot use /dev/parport0: No such device\n",
       {"open /dev/parport0", "claim", "released by close", "close"},
       false},
      {"a silent camera",
       {},
       {"STILLO_SIM_FAULT=silent"},
       "stillo: Error: camera not responding at 0x378\n",
       {"open /dev/parport0", "claim", "release", "close"},
       false},
  };
  for (const Case& c : cases) {
    const ProgramResult result = run({"stillo", "-f", "shot.gif"}, c.machine, c.environment);
    EXPECT_EQ(result.out, banner + "Scanning from QuickCam at 0x378 at 320x240 @ 6bpp\n" + c.error)
        << c.what;
    EXPECT_EQ(result.err, "") << c.what;
    EXPECT_EQ(result.exit_status, 1) << c.what;
    EXPECT_FALSE(file_exists(dir.file("shot.gif"))) << c.what;
    if (c.whole_log && c.log == claims_waited_out) {
      EXPECT_EQ(log, repeated(claims_waited_out, log.size() / claims_waited_out.size())) << c.what;
      EXPECT_GE(log.size(), 2 * claims_waited_out.size()) << c.what;
    } else if (c.whole_log) {
      EXPECT_EQ(log, c.log) << c.what;
    } else if (log.size() >= 4) {
      const std::vector<std::string> ends = {log[0], log[1], log[log.size() - 2], log.back()};
      EXPECT_EQ(ends, c.log) << c.what;
    } else {
      ADD_FAILURE() << c.what << ": " << log.size() << " ioctls";
    }
  }
}

// The first message on a machine whose kernel does not lead to the port
// says why, for the user who has no privilege: nothing was tried, so
// nothing says it was refused, and the device is never opened.
TEST_F(ThroughTheDevice, PortTheKernelDoesNotLeadToIsRefusedWithTheCause) {
  ParportMachine unlisted;
  unlisted.listed = false;
  ParportMachine listed_elsewhere;
  listed_elsewhere.base_addr = "632\t1656\n";
  ParportMachine listed_loosely;
  listed_loosely.base_addr = "888x\t1912\n";
  ParportMachine without_ppdev;
  without_ppdev.device_exists = false;
  ParportMachine dangling;
  dangling.device_dangles = true;
  ParportMachine plain_file;
  plain_file.device_is_plain_file = true;
  const std::string drivers_not_loaded =
      "the kernel lists no parallel port: its drivers are not loaded (root can load them: "
      "modprobe parport_pc ppdev)\n";
  const std::string ppdev_not_loaded =
      "the kernel lists it as parport0, but /dev/parport0 is missing: ppdev is not loaded (root "
      "can load it: modprobe ppdev)\n";
  struct Case {
    const char* what;
    ParportMachine machine;
    const char* base;
    std::string cause;
  };
  const Case cases[] = {
      {"no listing at all", unlisted, "0x378", drivers_not_loaded},
      {"no listing, another standard base", unlisted, "0x278", drivers_not_loaded},
      {"no listing, no parallel port's base", unlisted, "0x80", drivers_not_loaded},
      {"a listing without that base", listed_elsewhere, "0x378",
       "the kernel lists no parallel port there (it lists 0x278)\n"},
      {"a listing that is not a plain number", listed_loosely, "0x378",
       "the kernel lists no parallel port there (it lists no readable base)\n"},
      {"a listed port without its device", without_ppdev, "0x378", ppdev_not_loaded},
      {"a listed port whose device is a dangling link", dangling, "0x378", ppdev_not_loaded},
      {"a listed port whose device is a plain file", plain_file, "0x378",
       "the kernel lists it as parport0, but /dev/parport0 is not ppdev's character device (root "
       "can load ppdev: modprobe ppdev)\n"},
  };
  for (const Case& c : cases) {
    const ProgramResult result = run({"stillo", "-p", c.base, "-f", "shot.gif"}, c.machine);
    EXPECT_EQ(result.out, banner + "Scanning from QuickCam at " + c.base +
                              " at 320x240 @ 6bpp\nstillo: Error: cannot access I/O ports at " +
                              c.base + ": " + c.cause)
        << c.what;
    EXPECT_EQ(result.exit_status, 1) << c.what;
    EXPECT_EQ(log, std::vector<std::string>{}) << c.what;
    EXPECT_FALSE(file_exists(dir.file("shot.gif"))) << c.what;
  }
}

// However the invoker left SIGALRM, the claim ends at its bound, and the
// signal is left as it was found.
TEST_F(ThroughTheDevice, ClaimBoundHoldsWhateverTheInvokersSignalMaskAndActions) {
  ParportMachine held;
  held.busy = true;
  struct Case {
    const char* what;
    bool ignored, blocked;
  };
  const Case cases[] = {
      {"ignored", true, false}, {"blocked", false, true}, {"blocked and ignored", true, true}};
  for (const Case& c : cases) {
    ParportSandbox machine(held, dir);
    RunOptions options;
    if (c.ignored) options.ignored_signals = {SIGALRM};
    if (c.blocked) options.blocked_signals = {SIGALRM};
    const ProgramResult result =
        machine.start(STILLO_HW_PATH, "stillo", {"stillo", "-f", "shot.gif"}, options)->finish();
    EXPECT_EQ(result.out, banner + "Scanning from QuickCam at 0x378 at 320x240 @ 6bpp\n" +
                              "stillo: Error: parallel port 0x378 (/dev/parport0) is in use by "
                              "another driver\n")
        << c.what;
    EXPECT_EQ(result.exit_status, 1) << c.what;
    const std::vector<std::string> log = machine.ioctl_log("stillo");
    EXPECT_EQ(log, repeated(claims_waited_out, log.size() / claims_waited_out.size())) << c.what;
    EXPECT_GE(log.size(), 2 * claims_waited_out.size()) << c.what;
  }
}

std::vector<std::string> lines_with(const std::vector<std::string>& log, const std::string& word) {
  std::vector<std::string> found;
  for (const std::string& line : log) {
    if (line.find(word) != std::string::npos) found.push_back(line);
  }
  return found;
}

// Another user of the device holds the port when stillo starts. stillo
// waits for it reading the listing, so the holder's release is answered at
// once (no ioctl of either waits for ppdev's lock), and the port is
// stillo's as soon as it is free; a holder that keeps it past the bound is
// named as the kernel lists it.
TEST_F(ThroughTheDevice, PortHeldByAnotherUserOfTheDeviceIsWaitedForWithoutHoldingItUp) {
  struct Case {
    const char* what;
    const char* hold_ms;
    std::string error;  // "" for a picture
  };
  const Case cases[] = {
      {"released while stillo waits", "1500", ""},
      {"kept past the bound", "4500",
       "stillo: Error: parallel port 0x378 (/dev/parport0) is in use by ppdev0\n"},
  };
  TempDir sim_dir;
  RunOptions sim_options;
  sim_options.working_directory = sim_dir.path();
  const ProgramResult sim = run_program(STILLO_SIM_PATH, picture_args(80, 60, 4), sim_options);
  for (const Case& c : cases) {
    std::filesystem::remove(dir.file("shot.gif"));
    ParportSandbox machine({}, dir);
    auto holder =
        machine.start(STILLO_PORT_HOLDER_PATH, "holder", {"holder", "/dev/parport0", c.hold_ms});
    ASSERT_EQ(holder->read_until("claimed\n"), "claimed\n") << c.what;
    const ProgramResult shot =
        machine.start(STILLO_HW_PATH, "stillo", picture_args(80, 60, 4))->finish();
    const ProgramResult held = holder->finish();

    EXPECT_TRUE(held.out.starts_with("claimed\nreleased in ")) << held.out << c.what;
    EXPECT_EQ(held.exit_status, 0) << c.what;
    const std::vector<std::string> holder_log = {"open /dev/parport0", "claim", "release", "close"};
    EXPECT_EQ(machine.ioctl_log("holder"), holder_log) << c.what;
    const std::vector<std::string> stillo_log = machine.ioctl_log("stillo");
    EXPECT_EQ(lines_with(stillo_log, "wait"), std::vector<std::string>{}) << c.what;
    EXPECT_EQ(machine.listed_holder(), "none\n") << c.what;
    if (c.error.empty()) {
      EXPECT_EQ(shot.out, sim.out) << c.what;
      EXPECT_EQ(shot.exit_status, 0) << c.what;
      EXPECT_TRUE(read_file(dir.file("shot.gif")) == read_file(sim_dir.file("shot.gif"))) << c.what;
      ASSERT_GE(stillo_log.size(), 3u) << c.what;
      const std::vector<std::string> start(stillo_log.begin(), stillo_log.begin() + 3);
      const std::vector<std::string> waited_then_claimed = {
          "open /dev/parport0", "port held by another process", "claim"};
      EXPECT_EQ(start, waited_then_claimed) << c.what;
    } else {
      EXPECT_EQ(shot.out, banner + "Scanning from QuickCam at 0x378 at 80x60 @ 4bpp\n" + c.error)
          << c.what;
      EXPECT_EQ(shot.exit_status, 1) << c.what;
      EXPECT_FALSE(file_exists(dir.file("shot.gif"))) << c.what;
      const std::vector<std::string> never_claimed = {"open /dev/parport0",
                                                      "port held by another process", "close"};
      EXPECT_EQ(stillo_log, never_claimed) << c.what;
    }
  }
}

// Two captures that overlap, as two runs from cron can: the second waits
// for the first without stalling a single ioctl of it, and takes its
// picture once the port is free.
TEST_F(ThroughTheDevice, OverlappingRunsBothTakeTheirPicturesAndTheFirstIsNeverHeldUp) {
  ParportSandbox machine({}, dir);
  const std::vector<std::string> first_args = {"stillo", "-x", "320", "-y",       "240",
                                               "-B",     "4",  "-f",  "first.gif"};
  const std::vector<std::string> second_args = {"stillo", "-x", "80", "-y",        "60",
                                                "-B",     "4",  "-f", "second.gif"};
  auto first = machine.start(STILLO_HW_PATH, "first", first_args);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (machine.listed_holder() != "ppdev0\n" && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ASSERT_EQ(machine.listed_holder(), "ppdev0\n");
  auto second = machine.start(STILLO_HW_PATH, "second", second_args);
  const ProgramResult first_run = first->finish();
  const ProgramResult second_run = second->finish();

  for (const auto& [name, run, args] : {std::tuple{"first", first_run, first_args},
                                        std::tuple{"second", second_run, second_args}}) {
    TempDir sim_dir;
    RunOptions sim_options;
    sim_options.working_directory = sim_dir.path();
    const ProgramResult sim = run_program(STILLO_SIM_PATH, args, sim_options);
    EXPECT_EQ(run.out, sim.out) << name;
    EXPECT_EQ(run.exit_status, 0) << name;
    EXPECT_TRUE(read_file(dir.file(std::string(name) + ".gif")) ==
                read_file(sim_dir.file(std::string(name) + ".gif")))
        << name;
    const std::vector<std::string> log = machine.ioctl_log(name);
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

// A stop and continue of stillo while it waits for the port ends the claim
// early. The device is then still queued in the kernel, and a claim made
// again on it would corrupt the kernel's list (the double refuses it): the
// device is closed, opened afresh and claimed again.
TEST_F(ThroughTheDevice, InterruptedClaimIsMadeAgainOnTheDeviceOpenedAfresh) {
  ParportMachine interrupted;
  interrupted.claim_error = EINTR;
  const ProgramResult result = run(picture_args(80, 60, 4), interrupted);
  EXPECT_EQ(result.exit_status, 0) << result.out;
  EXPECT_TRUE(file_exists(dir.file("shot.gif")));
  ASSERT_GE(log.size(), 6u);
  const std::vector<std::string> start(log.begin(), log.begin() + 6);
  const std::vector<std::string> expected = {
      "open /dev/parport0", "refused claim", "close",
      "open /dev/parport0", "claim",         "control <- 2c (direction 1)"};
  EXPECT_EQ(start, expected);
}

// A timer the invoker armed before stillo started goes on through the
// claim: its SIGALRM ends the run at its time, as it would any other
// program, instead of being swallowed by the claim's own bound.
TEST_F(ThroughTheDevice, InvokersTimerEndsTheRunDuringTheClaimAtItsTime) {
  ParportMachine held;
  held.busy = true;
  ParportSandbox machine(held, dir);
  RunOptions options;
  options.prepare_child = [] {
    const itimerval one_second{{0, 0}, {1, 0}};
    return ::setitimer(ITIMER_REAL, &one_second, nullptr) == 0;
  };
  const auto start = std::chrono::steady_clock::now();
  const ProgramResult result =
      machine.start(STILLO_HW_PATH, "stillo", {"stillo", "-f", "shot.gif"}, options)->finish();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result.out, banner + "Scanning from QuickCam at 0x378 at 320x240 @ 6bpp\n");
  EXPECT_EQ(result.exit_status, -1) << "not ended by the signal";
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  EXPECT_FALSE(file_exists(dir.file("shot.gif")));
}

// A camera that answers each of a pass's 26 commands 100 ms late would take
// 2.6 s longer than a working one over an 80 x 60 pass at 4 bpp; the pass's
// bound, 2.35 s, ends it first, both through the device and in stillo-sim.
const std::string slow_camera_out = banner + "Scanning from QuickCam at 0x378 at 80x60 @ 4bpp\n" +
                                    "stillo: Error: camera not responding at 0x378\n";

TEST_F(ThroughTheDevice, SlowCameraEndsThePassAtItsBound) {
  const ProgramResult device = run(picture_args(80, 60, 4), {}, {"STILLO_SIM_FAULT=slow=100"});
  EXPECT_EQ(device.out, slow_camera_out);
  EXPECT_EQ(device.exit_status, 1);
  EXPECT_FALSE(file_exists(dir.file("shot.gif")));
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log.back(), "close");
}

TEST(SimulatedCamera, SlowCameraEndsThePassAtItsBound) {
  TempDir dir;
  RunOptions options;
  options.working_directory = dir.path();
  options.extra_environment = {"STILLO_SIM_FAULT=slow=100"};
  const ProgramResult sim = run_program(STILLO_SIM_PATH, picture_args(80, 60, 4), options);
  EXPECT_EQ(sim.out, slow_camera_out);
  EXPECT_EQ(sim.exit_status, 1);
  EXPECT_FALSE(file_exists(dir.file("shot.gif")));
}

}  // namespace
}  // namespace stillo::test
