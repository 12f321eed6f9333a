// The unmodified stillo against the real kernel's parallel-port drivers:
// Debian's packaged kernel boots in QEMU, loads parport, parport_pc, ppdev
// and lp, and runs stillo as an unprivileged user in group lp. One boot per
// arrangement of the port (nothing attached, a camera at the far end, a
// camera that breaks down), all of its cases inside that boot; the table
// below says what each case must give. Pictures must be byte for byte those
// of stillo-sim at the same settings, run here on the host.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_program.h"
#include "support/temp_dir.h"

namespace stillo::test {
namespace {

const std::string banner = "Stillo v1.4 - QuickCam greyscale still capture\r\n";

// Kept between runs: the downloaded kernel's files.
const std::string cache_dir = STILLO_KERNEL_MACHINE_DIR "/cache";

struct GuestCase {
  std::string name{};
  // stillo's arguments, or else a shell command, run as `user`.
  std::vector<std::string> stillo_args{};
  std::string shell{};
  std::string user = "camera";  // in group lp; "outsider" is not
  int holder_ms = 0;            // another ppdev user keeps the port this long first
  bool with_next = false;       // the next case starts 200 ms after this one

  // What must come back: stdout, status and files as stillo-sim gives them
  // at the same settings with this camera fault ("" for none), or else
  // exactly `out` and `status` and no file.
  bool as_sim = false;
  std::string sim_fault{};
  std::string out{};
  int status = 0;
  int min_ms = 0;  // the command's time, where it shows a bound or a wait
  int max_ms = 0;
};

struct Arrangement {
  std::string name;
  std::string far_end;  // nothing, or camera
  std::string fault;    // the camera's, as STILLO_SIM_FAULT
  std::vector<GuestCase> cases;
};

// A holder's release must be answered at once, not held up behind a claim.
constexpr int longest_release_ms = 500;

std::string scanning(const std::string& port, const std::string& mode) {
  return banner + "Scanning from QuickCam at " + port + " at " + mode + "\n";
}

std::vector<std::string> mode_args(int width, int height, int bpp, const std::string& file) {
  return {"-x", std::to_string(width), "-y", std::to_string(height),
          "-B", std::to_string(bpp),   "-f", file};
}

GuestCase picture(const std::string& name, int width, int height, int bpp) {
  return {.name = name, .stillo_args = mode_args(width, height, bpp, "shot.gif"), .as_sim = true};
}

const std::string not_responding = "stillo: Error: camera not responding at 0x378\n";

Arrangement nothing_attached() {
  return {"nothing_attached",
          "nothing",
          "",
          {
              {.name = "user_without_capability",
               .shell = "id; grep -E '^(Groups|Cap(Inh|Prm|Eff|Amb))' /proc/self/status; "
                        "stat -c '%A %U:%G' /dev/parport0",
               .out = "uid=1000(camera) gid=1000(camera) groups=7(lp),1000(camera)\n"
                      "Groups:\t7 1000 \n"
                      "CapInh:\t0000000000000000\n"
                      "CapPrm:\t0000000000000000\n"
                      "CapEff:\t0000000000000000\n"
                      "CapAmb:\t0000000000000000\n"
                      "crw-rw---- root:lp\n"},
              // lp is loaded and holds nothing while it does not print.
              {.name = "lp_idle",
               .shell = "cd /proc/sys/dev/parport/parport0 && cat devices/active && ls devices",
               .out = "none\nactive\nlp\n"},
              // Every ioctl answered: a refused one would end "cannot use".
              {.name = "nothing_attached",
               .stillo_args = {"-f", "shot.gif"},
               .out = scanning("0x378", "320x240 @ 6bpp") + not_responding,
               .status = 1,
               .min_ms = 1900,
               .max_ms = 6000},
              {.name = "held_by_ppdev",
               .stillo_args = {"-f", "shot.gif"},
               .holder_ms = 5000,
               .out = scanning("0x378", "320x240 @ 6bpp") +
                      "stillo: Error: parallel port 0x378 (/dev/parport0) is in use by ppdev0\n",
               .status = 1,
               .min_ms = 2900,
               .max_ms = 4800},
              {.name = "user_outside_lp",
               .stillo_args = {"-f", "shot.gif"},
               .user = "outsider",
               .out = scanning("0x378", "320x240 @ 6bpp") +
                      "stillo: Error: cannot open /dev/parport0: Permission denied (for members of "
                      "group lp: sudo usermod -aG lp outsider, then log in again)\n",
               .status = 1},
              // The kernel lists no port there, and the user may not reach it directly.
              {.name = "unlisted_port",
               .stillo_args = {"-p", "0x278", "-f", "shot.gif"},
               .out = scanning("0x278", "320x240 @ 6bpp") +
                      "stillo: Error: cannot access I/O ports at 0x278: the kernel lists no "
                      "parallel port there (it lists 0x378)\n",
               .status = 1},
          }};
}

Arrangement camera() {
  GuestCase released = picture("holder_releases", 80, 60, 4);
  released.holder_ms = 1500;
  released.min_ms = 1300;  // it waited for the release
  GuestCase first{.name = "overlapping_first",
                  .stillo_args = mode_args(320, 240, 6, "first.gif"),
                  .with_next = true,
                  .as_sim = true};
  GuestCase second{.name = "overlapping_second",
                   .stillo_args = mode_args(160, 120, 6, "second.gif"),
                   .as_sim = true};
  return {"camera",
          "camera",
          "",
          {picture("320x240_6bpp", 320, 240, 6), picture("320x240_4bpp", 320, 240, 4),
           picture("160x120_6bpp", 160, 120, 6), picture("160x120_4bpp", 160, 120, 4),
           picture("80x60_6bpp", 80, 60, 6), picture("80x60_4bpp", 80, 60, 4), released, first,
           second}};
}

// A camera that stops answering in the middle of the first frame, and so
// stays silent from the start of the next run.
Arrangement broken_camera() {
  GuestCase stops = picture("stops_mid_frame", 320, 240, 6);
  stops.sim_fault = "stop-after=10000";
  stops.min_ms = 1900;
  GuestCase silent = picture("then_silent", 320, 240, 6);
  silent.sim_fault = "silent";
  silent.min_ms = 1900;
  return {"broken_camera", "camera", "stop-after=10000", {stops, silent}};
}

// The drivers taken away as root, one after the other: the first message
// of each machine says what is missing. With the port listed but no device,
// even root is refused (nothing may go around the kernel's drivers); with
// nothing listed, root reaches the port directly and finds no camera.
Arrangement drivers_unloaded() {
  const std::string refused = "stillo: Error: cannot access I/O ports at 0x378: ";
  const std::string without_ppdev =
      refused +
      "the kernel lists it as parport0, but /dev/parport0 is missing: ppdev is not loaded (root "
      "can load it: modprobe ppdev)\n";
  const std::string not_loaded =
      "the kernel lists no parallel port: its drivers are not loaded (root can load them: "
      "modprobe parport_pc ppdev)\n";
  return {"drivers_unloaded",
          "nothing",
          "",
          {
              {.name = "ppdev_unloaded",
               .shell = "rmmod ppdev && ls /dev/parport0 2>&1; cat "
                        "/proc/sys/dev/parport/parport0/base-addr",
               .user = "root",
               .out = "ls: /dev/parport0: No such file or directory\n888\t0\n"},
              {.name = "listed_without_device",
               .stillo_args = {"-f", "shot.gif"},
               .out = scanning("0x378", "320x240 @ 6bpp") + without_ppdev,
               .status = 1},
              {.name = "listed_without_device_root",
               .stillo_args = {"-f", "shot.gif"},
               .user = "root",
               .out = scanning("0x378", "320x240 @ 6bpp") + without_ppdev,
               .status = 1},
              {.name = "drivers_unloaded",
               .shell = "rmmod lp parport_pc parport && ls /proc/sys/dev/parport 2>&1",
               .user = "root",
               .out = "ls: /proc/sys/dev/parport: No such file or directory\n",
               .status = 1},
              {.name = "nothing_listed",
               .stillo_args = {"-f", "shot.gif"},
               .out = scanning("0x378", "320x240 @ 6bpp") + refused + not_loaded,
               .status = 1},
              {.name = "nothing_listed_other_base",
               .stillo_args = {"-p", "0x278", "-f", "shot.gif"},
               .out = scanning("0x278", "320x240 @ 6bpp") +
                      "stillo: Error: cannot access I/O ports at 0x278: " + not_loaded,
               .status = 1},
              {.name = "nothing_listed_root",
               .stillo_args = {"-f", "shot.gif"},
               .user = "root",
               .out = scanning("0x378", "320x240 @ 6bpp") + not_responding,
               .status = 1,
               .min_ms = 1900},
          }};
}

std::string command_of(const GuestCase& c) {
  if (c.stillo_args.empty()) return c.shell;
  std::string command = "stillo";
  for (const std::string& arg : c.stillo_args) command += " " + arg;
  return command;
}

std::string case_dir_name(std::size_t index, const GuestCase& c) {
  const std::string number = std::to_string(index + 1);
  return std::string(2 - std::min<std::size_t>(number.size(), 2), '0') + number + "-" + c.name;
}

void write_text(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

void write_cases(const Arrangement& arrangement, const std::filesystem::path& dir) {
  std::filesystem::remove_all(dir);
  for (std::size_t i = 0; i < arrangement.cases.size(); ++i) {
    const GuestCase& c = arrangement.cases[i];
    const std::filesystem::path case_dir = dir / case_dir_name(i, c);
    std::filesystem::create_directories(case_dir);
    write_text(case_dir / "user", c.user + "\n");
    write_text(case_dir / "command", command_of(c) + "\n");
    if (c.holder_ms > 0) write_text(case_dir / "holder_ms", std::to_string(c.holder_ms) + "\n");
    if (c.with_next) write_text(case_dir / "with_next", "");
  }
}

std::map<std::string, std::string> files_in(const std::filesystem::path& dir) {
  std::map<std::string, std::string> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    files[entry.path().filename().string()] = read_file(entry.path().string());
  }
  return files;
}

struct Outcome {
  std::string out;
  int status = -1;
  std::map<std::string, std::string> files;
};

Outcome stillo_sim(const GuestCase& c) {
  TempDir dir;
  RunOptions options;
  options.working_directory = dir.path();
  if (!c.sim_fault.empty()) options.extra_environment = {"STILLO_SIM_FAULT=" + c.sim_fault};
  std::vector<std::string> args = {"stillo"};
  args.insert(args.end(), c.stillo_args.begin(), c.stillo_args.end());
  const ProgramResult run = run_program(STILLO_SIM_PATH, args, options);
  EXPECT_EQ(run.err, "");
  return {run.out, run.exit_status, files_in(dir.path())};
}

int read_number(const std::filesystem::path& file) {
  const std::string text = read_file(file.string());
  return text.empty() ? -1 : std::stoi(text);
}

void check_case(const GuestCase& c, const std::filesystem::path& result) {
  SCOPED_TRACE(c.name);
  ASSERT_TRUE(std::filesystem::exists(result / "status")) << "no result came back";
  const Outcome guest{read_file((result / "out").string()), read_number(result / "status"),
                      files_in(result / "files")};
  const int ms = read_number(result / "ms");
  std::cout << "  " << c.name << ": " << ms << " ms\n";

  const Outcome expected = c.as_sim ? stillo_sim(c) : Outcome{c.out, c.status, {}};
  EXPECT_EQ(guest.out, expected.out);
  EXPECT_EQ(guest.status, expected.status);
  EXPECT_EQ(read_file((result / "err").string()), "");
  EXPECT_EQ(guest.files.size(), expected.files.size());
  for (const auto& [name, bytes] : expected.files) {
    const auto found = guest.files.find(name);
    if (found == guest.files.end()) {
      ADD_FAILURE() << name << " is missing";
    } else {
      EXPECT_TRUE(found->second == bytes) << name << " differs from stillo-sim's";
    }
  }
  if (c.min_ms > 0) {
    EXPECT_GE(ms, c.min_ms);
  }
  if (c.max_ms > 0) {
    EXPECT_LE(ms, c.max_ms);
  }

  if (c.holder_ms > 0) {
    const std::string said = read_file((result / "holder").string());
    const std::string released = "claimed\nreleased in ";
    ASSERT_TRUE(said.starts_with(released)) << said;
    EXPECT_LE(std::stoi(said.substr(released.size())), longest_release_ms) << said;
  }
}

const std::string skip_heading = "SKIPPED: ";

// Boots the machine for one arrangement and checks each of its cases.
void check_machine(const Arrangement& arrangement) {
  const std::filesystem::path base = STILLO_KERNEL_MACHINE_DIR;
  const std::filesystem::path work = base / arrangement.name;
  const std::filesystem::path cases = base / (arrangement.name + "-cases");
  std::filesystem::create_directories(base);
  write_cases(arrangement, cases);

  const ProgramResult boot =
      run_program("/bin/sh", {"sh", STILLO_KERNEL_MACHINE_SCRIPT, cache_dir, work.string(),
                              arrangement.far_end, arrangement.fault, cases.string(),
                              STILLO_PARPORT_DOUBLE_PATH, STILLO_HW_PATH, STILLO_PORT_HOLDER_PATH,
                              STILLO_DEVICE_CLAIMANT_PATH, STILLO_INTERRUPTED_CLAIM_SCRIPT});
  if (boot.exit_status == 77) {
    // The script's last words are its reason, after "SKIPPED: ".
    const std::string::size_type said = boot.out.rfind(skip_heading);
    GTEST_SKIP() << (said == std::string::npos ? boot.out
                                               : boot.out.substr(said + skip_heading.size()));
  }
  ASSERT_EQ(boot.exit_status, 0) << boot.out << boot.err;
  std::cout << boot.out;

  const std::filesystem::path results = work / "results";
  EXPECT_EQ(read_file((results / "setup").string()), "") << "the machine's own set-up failed";
  for (std::size_t i = 0; i < arrangement.cases.size(); ++i) {
    check_case(arrangement.cases[i], results / case_dir_name(i, arrangement.cases[i]));
  }
  // A claim given up inside the kernel stays queued there, and the kernel
  // says so when the device is closed.
  std::istringstream kernel_log(read_file((results / "kernel-log").string()));
  std::string port_lines;
  for (std::string line; std::getline(kernel_log, line);) {
    if (line.find("parport") != std::string::npos || line.find("ppdev") != std::string::npos) {
      port_lines += line + "\n";
    }
  }
  EXPECT_EQ(port_lines.find("forgot to release"), std::string::npos) << port_lines;
}

TEST(KernelDrivers, NothingAttached) { check_machine(nothing_attached()); }

TEST(KernelDrivers, CameraAtTheFarEnd) { check_machine(camera()); }

TEST(KernelDrivers, BrokenCamera) { check_machine(broken_camera()); }

TEST(KernelDrivers, DriversUnloaded) { check_machine(drivers_unloaded()); }

// A claim interrupted by a stop and continue while another user holds the
// port (interrupted_claim.sh, run as root in the machine, hides the
// listing of the holder so that the claim waits in the kernel): a claim
// made again on the interrupted descriptor would queue the device twice,
// and the holder's release would then freeze the whole machine or leave
// the port wedged. Each case says how the claim ended, whether it ended in
// time, whether the release and the next user's claim were answered at
// once and whether the machine's heartbeat went on. The time allowed is the
// claim's bound and the program's start, slow under the sanitizers here.
GuestCase interrupted_claim(const std::string& name, const std::string& kind, int hold_ms,
                            int limit_ms, const std::string& said) {
  return {.name = name,
          .shell = "interrupted_claim.sh " + kind + " " + std::to_string(hold_ms) + " " +
                   std::to_string(limit_ms),
          .user = "root",
          .out = "stopped in its claim 3 times\n" + said +
                 "ended in time\n"
                 "the holder's release answered at once\n"
                 "the next user claimed the port at once\n"
                 "the heartbeat went on\n"};
}

Arrangement interrupted_claims() {
  const std::string stillo_start = scanning("0x378", "320x240 @ 6bpp");
  return {"interrupted_claims",
          "nothing",
          "",
          {
              // Released within the bound: the claim takes the port.
              interrupted_claim("device_code_takes_the_port", "device", 2500, 3800, "claimed\n"),
              // Released after the bound: the claim ends "busy" at its bound.
              interrupted_claim("device_code_refused", "device", 4500, 3800, "busy\n"),
              // stillo then reaches a port with nothing attached.
              interrupted_claim("stillo_takes_the_port", "stillo", 2500, 7000,
                                stillo_start + not_responding),
              interrupted_claim(
                  "stillo_refused", "stillo", 4500, 4500,
                  stillo_start +
                      "stillo: Error: parallel port 0x378 (/dev/parport0) is in use by ppdev0\n"),
          }};
}

TEST(KernelDrivers, InterruptedClaimLeavesTheKernelWhole) {
  const Arrangement arrangement = interrupted_claims();
  check_machine(arrangement);
  if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
  const std::filesystem::path log =
      std::filesystem::path(STILLO_KERNEL_MACHINE_DIR) / arrangement.name / "results/kernel-log";
  std::istringstream kernel_log(read_file(log.string()));
  std::string faults;
  for (std::string line; std::getline(kernel_log, line);) {
    for (const char* sign : {"corruption", "BUG", "WARNING", "Oops", "blocked for more than"}) {
      if (line.find(sign) != std::string::npos) faults += line + "\n";
    }
  }
  EXPECT_EQ(faults, "") << "the kernel's log";
}

}  // namespace
}  // namespace stillo::test
