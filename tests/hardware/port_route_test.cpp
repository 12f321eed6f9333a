// The way to the port, decided over a listing and a device directory made
// for each case.

#include "hardware/port_route.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/forked_child.h"
#include "support/imitated_install.h"
#include "support/port_route_print.h"
#include "support/refusal_texts.h"
#include "support/temp_dir.h"

namespace stillo::test {
namespace {

using Kind = PortRoute::Kind;

// What the device directory has under the entry's name.
enum class Node { CharDevice, None, Dangling, RegularFile, Loop };

struct Listed {
  std::string entry;      // the directory under the listing, e.g. "parport0"
  std::string base_addr;  // its base-addr file; none when the entry's name holds a '/'
  Node device = Node::CharDevice;
};

// A listing and a device directory made for one case, the entries in the
// order given (which a tmpfs lists newest first).
struct MadePaths {
  TempDir dir;
  PortPaths paths{dir.file("listing"), dir.file("dev")};
  explicit MadePaths(const std::vector<Listed>& listing) {
    std::filesystem::create_directories(paths.devices);
    for (const Listed& listed : listing) {
      std::filesystem::create_directories(paths.listing / listed.entry);
      if (listed.entry.find('/') != std::string::npos) continue;
      std::ofstream(paths.listing / listed.entry / "base-addr") << listed.base_addr;
      const std::filesystem::path node = paths.devices / listed.entry;
      if (listed.device == Node::CharDevice) std::filesystem::create_symlink("/dev/null", node);
      if (listed.device == Node::Dangling) std::filesystem::create_symlink("gone", node);
      if (listed.device == Node::RegularFile) std::ofstream(node) << "";
      if (listed.device == Node::Loop) std::filesystem::create_symlink(listed.entry, node);
    }
  }
  // LISTING and DEV in `text` as the paths made here.
  std::string placed(std::string text) const {
    for (const auto& [name, path] :
         {std::pair{"LISTING", paths.listing.string()}, std::pair{"DEV", paths.devices.string()}}) {
      if (const auto at = text.find(name); at != std::string::npos) {
        text.replace(at, std::string(name).size(), path);
      }
    }
    return text;
  }
};

std::size_t open_descriptors() {
  const std::filesystem::directory_iterator fds("/proc/self/fd");
  return static_cast<std::size_t>(std::distance(begin(fds), end(fds)));
}

constexpr Invoker user{false, false};
constexpr Invoker user_with_raw_io{false, true};
constexpr Invoker root{true, true};

// A refusal's reason as the route gives it.
std::string reason(const std::string& line) { return refusal::without_line_end(line); }

const std::string not_listed = reason(refusal::drivers_not_loaded);
const std::string device_missing = reason(refusal::device_missing("parport0", "DEV/parport0"));
const std::string not_a_device = reason(refusal::not_a_ppdev_device("parport0", "DEV/parport0"));
const std::string odd_entry = reason(refusal::odd_listing_entry("LISTING/parport0/base-addr"));
// The refusals of a base whose registers reach those of parport0 at 0x378.
const std::string overlaps_registers =
    reason(refusal::overlaps("the registers of parport0", "0x378"));
const std::string overlaps_ecp =
    reason(refusal::overlaps("the ECP range of parport0 (0x778)", "0x378"));

// The kernel's own entry for the port at 0x378.
const std::vector<Listed> lists_0x378 = {{"parport0", "888\t1912\n"}};

struct RouteCase {
  const char* name;
  std::uint16_t base = 0x378;
  Invoker invoker = user;
  std::vector<Listed> listing = {};
  Kind kind = Kind::Refused;
  std::string device = {};  // the kernel device's node under DEV, for KernelDevice
  std::string why = {};     // for Refused, with LISTING and DEV for the paths made
  int parport_number = -1;
};

void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class PortRoute : public ::testing::TestWithParam<RouteCase> {};

TEST_P(PortRoute, IsTheKernelDeviceFirstThenDirectAccessOnlyWhereItIsSafe) {
  const RouteCase& c = GetParam();
  const MadePaths made(c.listing);
  const std::size_t open_before = open_descriptors();
  const stillo::PortRoute route = choose_port_route(c.base, c.invoker, made.paths);
  EXPECT_EQ(open_descriptors(), open_before) << "every file read is closed";
  EXPECT_EQ(route.kind, c.kind);
  EXPECT_EQ(route.device,
            c.device.empty() ? std::filesystem::path{} : made.paths.devices / c.device);
  EXPECT_EQ(route.why, made.placed(c.why));
  EXPECT_EQ(route.parport_number, c.parport_number);
}

const RouteCase route_cases[] = {
    // The kernel's device, whoever asks: its group decides.
    {.name = "listed_with_a_device",
     .listing = lists_0x378,
     .kind = Kind::KernelDevice,
     .device = "parport0",
     .parport_number = 0},
    {.name = "root_uses_the_device_too",
     .invoker = root,
     .listing = lists_0x378,
     .kind = Kind::KernelDevice,
     .device = "parport0",
     .parport_number = 0},
    {.name = "the_second_of_two_ports",
     .listing = {{"parport0", "632\t1656\n"}, {"parport1", "888\t1912\n"}},
     .kind = Kind::KernelDevice,
     .device = "parport1",
     .parport_number = 1},
    {.name = "the_lowest_number_of_two_alike",
     .listing = {{"parport1", "888\t1912\n"}, {"parport3", "888\t1912\n"}},
     .kind = Kind::KernelDevice,
     .device = "parport1",
     .parport_number = 1},
    {.name = "a_number_of_two_digits_a_base_with_a_9",
     .base = 0x3BC,
     .listing = {{"parport10", "956\t0\n"}},
     .kind = Kind::KernelDevice,
     .device = "parport10",
     .parport_number = 10},
    {.name = "a_usb_adapter_listed_at_0_through_its_device",
     .base = 0,
     .listing = {{"parport0", "0\t0\n"}},
     .kind = Kind::KernelDevice,
     .device = "parport0",
     .parport_number = 0},
    {.name = "the_highest_io_address",
     .base = 0xFFFF,
     .listing = {{"parport0", "65535\t0\n"}},
     .kind = Kind::KernelDevice,
     .device = "parport0",
     .parport_number = 0},
    {.name = "a_number_that_is_a_9",
     .listing = {{"parport9", "888\t1912\n"}},
     .kind = Kind::KernelDevice,
     .device = "parport9",
     .parport_number = 9},
    {.name = "a_number_of_six_digits",
     .listing = {{"parport123456", "888\t1912\n"}},
     .kind = Kind::KernelDevice,
     .device = "parport123456",
     .parport_number = 123456},
    // Only "BASE\tECP\n" in decimal, as the kernel writes it: anything else
    // leaves the listing unknown and refuses the port, root included.
    {.name = "a_leading_blank", .listing = {{"parport0", " 888\t1912\n"}}, .why = odd_entry},
    {.name = "a_leading_blank_root",
     .invoker = root,
     .listing = {{"parport0", " 888\t1912\n"}},
     .why = odd_entry},
    {.name = "hexadecimal",
     .invoker = user_with_raw_io,
     .listing = {{"parport0", "0x378\t0\n"}},
     .why = odd_entry},
    {.name = "hexadecimal_root",
     .invoker = root,
     .listing = {{"parport0", "0x378\t0\n"}},
     .why = odd_entry},
    {.name = "a_leading_zero", .listing = {{"parport0", "0888\t1912\n"}}, .why = odd_entry},
    {.name = "a_base_past_the_io_space",
     .base = 0,
     .invoker = root,
     .listing = {{"parport0", "65536\t0\n"}},
     .why = odd_entry},
    {.name = "a_base_past_32_bits",
     .invoker = root,
     .listing = {{"parport0", "4294968184\t0\n"}},
     .why = odd_entry},
    {.name = "an_ecp_base_past_the_io_space",
     .invoker = root,
     .listing = {{"parport0", "888\t65536\n"}},
     .why = odd_entry},
    {.name = "trailing_junk",
     .invoker = root,
     .listing = {{"parport0", "888\t1912\njunk"}},
     .why = odd_entry},
    {.name = "junk_after_the_base",
     .invoker = user_with_raw_io,
     .listing = {{"parport0", "888x\t1912\n"}},
     .why = odd_entry},
    {.name = "a_sign", .listing = {{"parport0", "+888\t1912\n"}}, .why = odd_entry},
    {.name = "a_minus", .listing = {{"parport0", "-888\t1912\n"}}, .why = odd_entry},
    {.name = "without_the_ecp_field", .listing = {{"parport0", "888\n"}}, .why = odd_entry},
    {.name = "without_the_newline", .listing = {{"parport0", "888\t1912"}}, .why = odd_entry},
    {.name = "without_the_ecp_base", .listing = {{"parport0", "888\t\n"}}, .why = odd_entry},
    {.name = "fields_apart_by_a_space", .listing = {{"parport0", "888 1912\n"}}, .why = odd_entry},
    {.name = "an_empty_file", .invoker = root, .listing = {{"parport0", ""}}, .why = odd_entry},
    {.name = "an_odd_entry_beside_the_base",
     .listing = {{"parport1", "888\t1912\n"}, {"parport0", "632\n"}},
     .why = odd_entry},
    {.name = "of_two_odd_entries_the_lowest_is_named",
     .listing = {{"parport0", "632\n"}, {"parport1", "0x378\t0\n"}},
     .why = odd_entry},
    {.name = "an_entry_not_named_parportN",
     .base = 0x2F8,
     .invoker = user_with_raw_io,
     .listing = {{"parportx", "760\t0\n"}, {"parport", "760\t0\n"}, {"lp0", "760\t0\n"}},
     .why = not_listed},
    {.name = "a_number_with_a_leading_zero",
     .listing = {{"parport01", "888\t1912\n"}},
     .why = not_listed},
    {.name = "a_number_longer_than_any_the_kernel_gives",
     .listing = {{"parport1234567", "888\t1912\n"}},
     .why = not_listed},
    // What the kernel lists instead, each base once, in order.
    {.name = "other_bases_listed",
     .listing = {{"parport2", "956\t0\n"}, {"parport0", "632\t0\n"}, {"parport1", "956\t0\n"}},
     .why = reason(refusal::not_listed("0x278, 0x3bc"))},
    // A listed base is reached through its device alone, whoever asks.
    {.name = "listed_without_a_device",
     .listing = {{"parport0", "888\t1912\n", Node::None}},
     .why = device_missing,
     .parport_number = 0},
    {.name = "listed_without_a_device_raw_io_to_raise",
     .invoker = user_with_raw_io,
     .listing = {{"parport0", "888\t1912\n", Node::None}},
     .why = device_missing,
     .parport_number = 0},
    {.name = "listed_without_a_device_root",
     .base = 0x2F8,
     .invoker = root,
     .listing = {{"parport0", "760\t0\n", Node::None}},
     .why = device_missing,
     .parport_number = 0},
    {.name = "a_dangling_link_for_the_device",
     .invoker = root,
     .listing = {{"parport0", "888\t1912\n", Node::Dangling}},
     .why = device_missing,
     .parport_number = 0},
    {.name = "a_device_that_is_a_plain_file",
     .invoker = root,
     .listing = {{"parport0", "888\t1912\n", Node::RegularFile}},
     .why = not_a_device,
     .parport_number = 0},
    // A base whose three registers reach a listed port's, or its ECP range,
    // is refused whoever asks, and the listed port is named.
    {.name = "two_below_the_listed_port",
     .base = 0x376,
     .invoker = root,
     .listing = lists_0x378,
     .why = overlaps_registers},
    {.name = "one_below_the_listed_port",
     .base = 0x377,
     .listing = lists_0x378,
     .why = overlaps_registers},
    {.name = "one_below_the_listed_port_root",
     .base = 0x377,
     .invoker = root,
     .listing = lists_0x378,
     .why = overlaps_registers},
    {.name = "one_above_the_listed_port",
     .base = 0x379,
     .listing = lists_0x378,
     .why = overlaps_registers},
    {.name = "one_above_the_listed_port_root",
     .base = 0x379,
     .invoker = root,
     .listing = lists_0x378,
     .why = overlaps_registers},
    {.name = "on_the_listed_ports_control_register",
     .base = 0x37A,
     .listing = lists_0x378,
     .why = overlaps_registers},
    {.name = "on_the_listed_ports_control_register_root",
     .base = 0x37A,
     .invoker = root,
     .listing = lists_0x378,
     .why = overlaps_registers},
    {.name = "on_the_ecp_range", .base = 0x778, .listing = lists_0x378, .why = overlaps_ecp},
    {.name = "on_the_ecp_range_root",
     .base = 0x778,
     .invoker = root,
     .listing = lists_0x378,
     .why = overlaps_ecp},
    {.name = "two_below_the_ecp_range_root",
     .base = 0x776,
     .invoker = root,
     .listing = lists_0x378,
     .why = overlaps_ecp},
    {.name = "at_the_end_of_the_ecp_range",
     .base = 0x77A,
     .listing = lists_0x378,
     .why = overlaps_ecp},
    {.name = "at_the_end_of_the_ecp_range_root",
     .base = 0x77A,
     .invoker = root,
     .listing = lists_0x378,
     .why = overlaps_ecp},
    {.name = "an_ecp_range_whatever_the_ecp_field_says",
     .base = 0x779,
     .invoker = root,
     .listing = {{"parport0", "888\t0\n"}},
     .why = overlaps_ecp},
    {.name = "registers_that_wrap_onto_a_listed_port",
     .base = 0xFFFF,
     .invoker = root,
     .listing = {{"parport3", "1\t0\n"}},
     .why = reason(refusal::overlaps("the registers of parport3", "0x1"))},
    {.name = "the_first_listed_port_touched_is_named",
     .base = 0x37A,
     .invoker = root,
     .listing = {{"parport2", "888\t1912\n"}, {"parport5", "892\t0\n"}},
     .why = reason(refusal::overlaps("the registers of parport2", "0x378"))},
    // Direct access: only where the listing touches nothing of the base, and
    // only with CAP_SYS_RAWIO to raise.
    {.name = "nothing_listed_no_privilege", .why = not_listed},
    {.name = "an_empty_listing",
     .invoker = user,
     .listing = {{"default/spintime", ""}},
     .why = not_listed},
    {.name = "a_standard_base",
     .base = 0x278,
     .invoker = user_with_raw_io,
     .kind = Kind::DirectAccess},
    {.name = "the_third_standard_base",
     .base = 0x3BC,
     .invoker = user_with_raw_io,
     .kind = Kind::DirectAccess},
    {.name = "a_standard_base_the_listing_leaves_out",
     .invoker = user_with_raw_io,
     .listing = {{"parport0", "632\t1656\n"}},
     .kind = Kind::DirectAccess},
    {.name = "not_a_parallel_port", .base = 0x2F8, .invoker = user_with_raw_io, .why = not_listed},
    {.name = "below_0x100", .base = 0x80, .invoker = user_with_raw_io, .why = not_listed},
    {.name = "root_reaches_any_base", .base = 0x2F8, .invoker = root, .kind = Kind::DirectAccess},
    {.name = "root_even_below_0x100", .base = 0x60, .invoker = root, .kind = Kind::DirectAccess},
    {.name = "root_another_base_listed",
     .base = 0x2F8,
     .invoker = root,
     .listing = lists_0x378,
     .kind = Kind::DirectAccess},
    {.name = "root_just_past_the_listed_port",
     .base = 0x37B,
     .invoker = root,
     .listing = lists_0x378,
     .kind = Kind::DirectAccess},
    {.name = "root_just_below_the_ecp_range",
     .base = 0x775,
     .invoker = root,
     .listing = lists_0x378,
     .kind = Kind::DirectAccess},
    {.name = "root_just_past_the_ecp_range",
     .base = 0x77B,
     .invoker = root,
     .listing = lists_0x378,
     .kind = Kind::DirectAccess},
    {.name = "root_beside_a_usb_adapter_listed_at_0",
     .base = 0x400,
     .invoker = root,
     .listing = {{"parport0", "0\t0\n"}},
     .kind = Kind::DirectAccess},
    {.name = "a_user_beside_the_listed_port",
     .base = 0x37B,
     .listing = lists_0x378,
     .why = reason(refusal::not_listed("0x378"))},
};

INSTANTIATE_TEST_SUITE_P(Rows, PortRoute, ::testing::ValuesIn(route_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A file read through descriptor 0, which is free when standard input is
// closed, is read like any other, and closed again.
TEST(PortRouteListingFile, IsReadThroughAnyDescriptor) {
  TempDir dir;
  const PortPaths paths{dir.file("listing"), dir.file("dev")};
  std::filesystem::create_directories(paths.listing / "parport0" / "devices");
  std::ofstream(paths.listing / "parport0" / "devices" / "active") << "lp0\n";
  EXPECT_EQ(in_forked_child([&] {
              ::close(STDIN_FILENO);
              const std::string holder = parport_holder(0, paths);
              const bool closed_again = ::fcntl(STDIN_FILENO, F_GETFD) == -1 && errno == EBADF;
              return holder + (closed_again ? ", closed" : ", left open");
            }),
            "lp0, closed");
}

volatile std::sig_atomic_t read_interrupted = 0;
extern "C" void note_interruption(int) { read_interrupted = 1; }

// Waits, for 10 s at most, until `ready` holds; false if it never did.
bool await(const std::function<bool()>& ready) {
  for (int tries = 0; tries < 10000; ++tries) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// The reads a thread has finished, as the kernel counts them.
long reads_finished(const std::string& task) {
  const std::string io = read_file(task + "/io");
  const auto at = io.find("syscr: ");
  return at == std::string::npos ? -1 : std::stol(io.substr(at + 7));
}

// The listing's file is read to its end, however it comes: a read that a
// signal interrupts (its handler restarting nothing) is made again, and so
// is one that brings a single byte. The base-addr file is a FIFO here, fed
// one step at a time while the route's read waits for it.
TEST(PortRouteListingFile, IsReadToItsEndThroughSignalsAndShortReads) {
  const MadePaths made(lists_0x378);
  const std::filesystem::path fifo = made.paths.listing / "parport0" / "base-addr";
  std::filesystem::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string outcome = in_forked_child([&] {
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction note {};
    note.sa_handler = note_interruption;  // no SA_RESTART
    ::sigaction(SIGUSR1, &note, nullptr);
    const pid_t reader = ::gettid();
    const std::string task = "/proc/self/task/" + std::to_string(reader);
    const auto waits_in_read = [&] {
      return read_file(task + "/syscall").starts_with(std::to_string(SYS_read) + " ");
    };
    std::string steps;
    std::atomic<bool> route_chosen = false;
    std::thread writer([&] {
      // Read-write, so that neither end's open waits for the other's.
      const int fd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
      // Waits for what the route's read should do next, unless it is over.
      const auto await_reader = [&](const std::function<bool()>& ready) {
        return await([&] { return route_chosen || ready(); }) && ready();
      };
      const auto step = [&](const char* what, bool done) {
        if (!done) steps += std::string(", ") + what;
      };
      const auto send = [fd](const std::string& text) {
        return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      };
      step("never read", await_reader(waits_in_read));
      ::tgkill(::getpid(), reader, SIGUSR1);
      step("no signal", await([] { return read_interrupted == 1; }));
      step("not read again after the signal", await_reader(waits_in_read));
      const long before = reads_finished(task);
      step("first byte not written", send("8"));
      step("not read again after one byte",
           await_reader([&] { return reads_finished(task) > before && waits_in_read(); }));
      step("rest not written", send("88\t1912\n"));
      ::close(fd);
    });
    const stillo::PortRoute route = choose_port_route(0x378, user, made.paths);
    route_chosen = true;
    writer.join();
    return route.device.filename().string() + route.why + steps;
  });
  EXPECT_EQ(outcome, "parport0");
}

// Only a listing that is not there means that the kernel lists no port;
// whatever else keeps it or the device from being read refuses the port,
// whoever asks, with the reason.
enum class Fault { None, TooManyOpenFiles, DirectoryReadFails };

struct UnreadableCase {
  const char* name;
  std::vector<Listed> listing = {};
  bool listing_is_file = false;  // ENOTDIR: no listing at all
  Fault fault = Fault::None;
  std::string refusal =
      {};  // with LISTING and DEV for the paths made; "" when not refused this way
  int parport_number = -1;
};

struct NamedInvoker {
  const char* name;
  Invoker invoker;
};

class PortRouteUnreadable
    : public ::testing::TestWithParam<std::tuple<UnreadableCase, NamedInvoker>> {};

TEST_P(PortRouteUnreadable, RefusesThePortWithTheReason) {
  const auto& [c, named] = GetParam();
  const Invoker invoker = named.invoker;
  MadePaths made(c.listing);
  if (c.listing_is_file) std::ofstream(made.paths.listing) << "";
  const std::string outcome = in_forked_child([&] {
    if (c.fault == Fault::TooManyOpenFiles) {
      const rlimit few{3, 3};  // standard input, output and error
      if (::setrlimit(RLIMIT_NOFILE, &few) != 0) return std::string("no limit");
    }
    if (c.fault == Fault::DirectoryReadFails &&
        !make_system_call_fail({.syscall = SYS_getdents64, .error = EIO})) {
      return std::string("no interference");
    }
    const stillo::PortRoute route = choose_port_route(0x378, invoker, made.paths);
    const char* kinds[] = {"kernel device", "direct access", "refused"};
    return std::string(kinds[static_cast<int>(route.kind)]) + " " +
           std::to_string(route.parport_number) + ": " + route.why;
  });
  const std::string fallback =
      invoker.may_raise_raw_io ? "direct access -1: " : "refused -1: " + not_listed;
  EXPECT_EQ(outcome, c.refusal.empty() ? fallback
                                       : "refused " + std::to_string(c.parport_number) + ": " +
                                             made.placed(c.refusal));
}

const UnreadableCase unreadable_cases[] = {
    {.name = "no_listing"},
    {.name = "a_listing_that_is_a_file", .listing_is_file = true},
    {.name = "too_many_open_files_for_the_listing",
     .listing = lists_0x378,
     .fault = Fault::TooManyOpenFiles,
     .refusal = "cannot read LISTING: Too many open files"},
    {.name = "an_iteration_error",
     .listing = lists_0x378,
     .fault = Fault::DirectoryReadFails,
     .refusal = "cannot read LISTING: Input/output error"},
    {.name = "an_entry_whose_base_addr_is_a_directory",
     .listing = {{"parport1", "888\t1912\n"}, {"parport2/base-addr/x", ""}},
     .refusal = "cannot read LISTING/parport2/base-addr: Is a directory"},
    {.name = "an_entry_without_base_addr",
     .listing = {{"parport0/devices", ""}},
     .refusal = "cannot read LISTING/parport0/base-addr: No such file or directory"},
    {.name = "a_device_that_cannot_be_looked_up",
     .listing = {{"parport0", "888\t1912\n", Node::Loop}},
     .refusal = "cannot look up DEV/parport0: Too many levels of symbolic links",
     .parport_number = 0},
};

const NamedInvoker invokers[] = {
    {"user", user}, {"user_with_raw_io", user_with_raw_io}, {"root", root}};

INSTANTIATE_TEST_SUITE_P(Rows, PortRouteUnreadable,
                         ::testing::Combine(::testing::ValuesIn(unreadable_cases),
                                            ::testing::ValuesIn(invokers)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_as_" +
                                  std::get<1>(info.param).name;
                         });

struct HolderCase {
  const char* name;
  const char* active;  // nullptr: no such file
  const char* holder;
};

void PrintTo(const HolderCase& c, std::ostream* os) { *os << c.name; }

class PortRouteHolder : public ::testing::TestWithParam<HolderCase> {};

TEST_P(PortRouteHolder, IsTheKernelsActiveDeviceOrNone) {
  const HolderCase& c = GetParam();
  TempDir dir;
  const PortPaths paths{dir.file("listing"), dir.file("dev")};
  std::filesystem::create_directories(paths.listing / "parport2" / "devices");
  if (c.active != nullptr) {
    std::ofstream(paths.listing / "parport2" / "devices" / "active") << c.active;
  }
  EXPECT_EQ(parport_holder(2, paths), c.holder);
}

INSTANTIATE_TEST_SUITE_P(Rows, PortRouteHolder,
                         ::testing::Values(HolderCase{"a_driver", "lp0\n", "lp0"},
                                           HolderCase{"none", "none\n", ""},
                                           HolderCase{"an_empty_file", "", ""},
                                           HolderCase{"no_file", nullptr, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace stillo::test
