// The way to the port, decided over a listing and a device directory made
// for each case.

#include "hardware/port_route.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/imitated_install.h"
#include "support/run_program.h"

namespace stillo::test {
namespace {

using Kind = PortRoute::Kind;

struct Listed {
  std::string entry;      // the directory under the listing, e.g. "parport0"
  std::string base_addr;  // its base-addr file
  bool device = true;     // the device directory has a node of the same name
};

struct RouteCase {
  const char* what;
  std::uint16_t base;
  Invoker invoker;
  std::vector<Listed> listing;
  Kind kind;
  const char* device;  // for a kernel device: its node
};

std::size_t open_descriptors() {
  const std::filesystem::directory_iterator fds("/proc/self/fd");
  return static_cast<std::size_t>(std::distance(begin(fds), end(fds)));
}

constexpr Invoker user{false, false};
constexpr Invoker user_with_raw_io{false, true};
constexpr Invoker root{true, true};

TEST(PortRoute, KernelDeviceFirstThenDirectAccessOnlyWhereItIsSafe) {
  const RouteCase cases[] = {
      // The kernel's device, whoever asks: its group decides.
      {"listed with a device",
       0x378,
       user,
       {{"parport0", "888\t1912\n"}},
       Kind::KernelDevice,
       "parport0"},
      {"root uses the device too",
       0x378,
       root,
       {{"parport0", "888\t1912\n"}},
       Kind::KernelDevice,
       "parport0"},
      {"the second of two ports",
       0x378,
       user,
       {{"parport0", "632\t1656\n"}, {"parport1", "888\t1912\n"}},
       Kind::KernelDevice,
       "parport1"},
      {"the lowest number of two alike",
       0x378,
       user,
       {{"parport3", "888\t1912\n"}, {"parport1", "888\t1912\n"}},
       Kind::KernelDevice,
       "parport1"},
      {"a base without the ECP field",
       0x378,
       user,
       {{"parport0", "888"}},
       Kind::KernelDevice,
       "parport0"},
      {"a base of one digit and nothing else",
       0,
       user,
       {{"parport0", "0"}},
       Kind::KernelDevice,
       "parport0"},
      {"a base alone on its line",
       0x378,
       user,
       {{"parport0", "888\n"}},
       Kind::KernelDevice,
       "parport0"},
      {"fields apart by a space",
       0x378,
       user,
       {{"parport0", "888 1912\n"}},
       Kind::KernelDevice,
       "parport0"},
      {"a number of two digits, a base with a 9",
       0x3BC,
       user,
       {{"parport10", "956\t0\n"}},
       Kind::KernelDevice,
       "parport10"},
      {"a USB adapter listed at 0 through its device",
       0,
       user,
       {{"parport0", "0\t0\n"}},
       Kind::KernelDevice,
       "parport0"},
      // Strict parsing: anything but digits then white space or the end is not a match.
      {"hexadecimal is not decimal",
       0,
       user_with_raw_io,
       {{"parport0", "0x378\t0\n"}},
       Kind::Refused,
       ""},
      {"trailing junk",
       0x2F8,
       user_with_raw_io,
       {{"parport9", "760junk\n"}, {"parport0", "760x\t1\n"}},
       Kind::Refused,
       ""},
      {"leading blank", 0x2F8, user_with_raw_io, {{"parport0", " 760\t0\n"}}, Kind::Refused, ""},
      {"a sign", 0x2F8, user_with_raw_io, {{"parport0", "+760\n"}}, Kind::Refused, ""},
      {"an empty file", 0, user_with_raw_io, {{"parport0", ""}}, Kind::Refused, ""},
      {"past 32 bits does not wrap to the base",
       0x378,
       user_with_raw_io,
       {{"parport0", "4294968184\n"}},
       Kind::DirectAccess,
       ""},
      {"an entry not named parportN",
       0x2F8,
       user_with_raw_io,
       {{"parportx", "760\n"}, {"parport", "760\n"}, {"lp0", "760\n"}},
       Kind::Refused,
       ""},
      {"a number longer than any the kernel gives",
       0x378,
       user,
       {{"parport1234567", "888\t1912\n"}},
       Kind::Refused,
       ""},
      // Direct access: only with CAP_SYS_RAWIO to raise.
      {"no device, no privilege",
       0x378,
       user,
       {{"parport0", "888\t1912\n", false}},
       Kind::Refused,
       ""},
      {"nothing listed, no privilege", 0x378, user, {}, Kind::Refused, ""},
      {"listed without a device",
       0x2F8,
       user_with_raw_io,
       {{"parport0", "760\t0\n", false}},
       Kind::DirectAccess,
       ""},
      {"a standard base", 0x278, user_with_raw_io, {}, Kind::DirectAccess, ""},
      {"the third standard base", 0x3BC, user_with_raw_io, {}, Kind::DirectAccess, ""},
      {"not a parallel port", 0x2F8, user_with_raw_io, {}, Kind::Refused, ""},
      {"a listed base of 0x100",
       0x100,
       user_with_raw_io,
       {{"parport0", "256\t0\n", false}},
       Kind::DirectAccess,
       ""},
      {"a listed base below 0x100",
       0x80,
       user_with_raw_io,
       {{"parport0", "128\t0\n", false}},
       Kind::Refused,
       ""},
      {"a listed base of 0 without a device",
       0,
       user_with_raw_io,
       {{"parport0", "0\t0\n", false}},
       Kind::Refused,
       ""},
      {"a number of six digits",
       0x378,
       user,
       {{"parport123456", "888\t1912\n"}},
       Kind::KernelDevice,
       "parport123456"},
      {"2^32 does not wrap to base 0", 0, user, {{"parport0", "4294967296\n"}}, Kind::Refused, ""},
      {"root reaches any base", 0x2F8, root, {}, Kind::DirectAccess, ""},
      {"root even below 0x100", 0x60, root, {}, Kind::DirectAccess, ""},
  };
  for (const RouteCase& c : cases) {
    TempDir dir;
    const PortPaths paths{dir.file("listing"), dir.file("dev")};
    std::filesystem::create_directories(paths.devices);
    for (const Listed& listed : c.listing) {
      std::filesystem::create_directories(paths.listing / listed.entry);
      std::ofstream(paths.listing / listed.entry / "base-addr") << listed.base_addr;
      if (listed.device) std::ofstream(paths.devices / listed.entry) << "";
    }
    const std::size_t open_before = open_descriptors();
    const PortRoute route = choose_port_route(c.base, c.invoker, paths);
    EXPECT_EQ(open_descriptors(), open_before) << c.what << ": every file read is closed";
    EXPECT_EQ(route.kind, c.kind) << c.what;
    const std::filesystem::path device =
        c.kind == Kind::KernelDevice ? paths.devices / c.device : std::filesystem::path{};
    EXPECT_EQ(route.device, device) << c.what;
  }
}

// Only a listing that is not there means that the kernel lists no port;
// whatever else keeps it or the device from being read refuses the port,
// whoever asks, with the reason.
TEST(PortRoute, ListingOrDeviceThatCannotBeReadRefusesThePort) {
  enum class Fault { None, TooManyOpenFiles, DirectoryReadFails };
  struct UnreadableCase {
    const char* what;
    std::vector<Listed> listing;
    bool listing_is_file;  // ENOTDIR: no listing at all
    Fault fault;
    std::string refusal;  // after the temporary directory; "" when not refused this way
  };
  const UnreadableCase cases[] = {
      {"no listing", {}, false, Fault::None, ""},
      {"a listing that is a file", {}, true, Fault::None, ""},
      {"too many open files for the listing",
       {{"parport0", "888\t1912\n"}},
       false,
       Fault::TooManyOpenFiles,
       "cannot read LISTING: Too many open files"},
      {"an iteration error",
       {{"parport0", "888\t1912\n"}},
       false,
       Fault::DirectoryReadFails,
       "cannot read LISTING: Input/output error"},
      {"an entry whose base-addr is a directory",
       {{"parport1", "888\n"}, {"parport0/base-addr/x", ""}},
       false,
       Fault::None,
       "cannot read LISTING/parport0/base-addr: Is a directory"},
      {"an entry without base-addr",
       {{"parport0/devices", ""}},
       false,
       Fault::None,
       "cannot read LISTING/parport0/base-addr: No such file or directory"},
      {"a device that cannot be looked up",
       {{"parport0", "888\t1912\n", false}},
       false,
       Fault::None,
       "cannot look up DEV/parport0: Too many levels of symbolic links"},
  };
  for (const UnreadableCase& c : cases) {
    for (const Invoker& invoker : {user, user_with_raw_io, root}) {
      TempDir dir;
      const PortPaths paths{dir.file("listing"), dir.file("dev")};
      std::filesystem::create_directories(paths.devices);
      if (c.listing_is_file) std::ofstream(paths.listing) << "";
      for (const Listed& listed : c.listing) {
        const std::filesystem::path entry = paths.listing / listed.entry;
        if (listed.entry.find('/') != std::string::npos) {
          std::filesystem::create_directories(entry);
        } else {
          std::filesystem::create_directories(entry);
          std::ofstream(entry / "base-addr") << listed.base_addr;
        }
      }
      if (c.refusal.starts_with("cannot look up")) {
        std::filesystem::create_symlink("parport0", paths.devices / "parport0");  // a loop
      }
      const std::string outcome = in_forked_child([&] {
        if (c.fault == Fault::TooManyOpenFiles) {
          const rlimit few{3, 3};  // standard input, output and error
          if (::setrlimit(RLIMIT_NOFILE, &few) != 0) return std::string("no limit");
        }
        if (c.fault == Fault::DirectoryReadFails &&
            !interfere({.syscall = SYS_getdents64, .error = EIO})) {
          return std::string("no interference");
        }
        const PortRoute route = choose_port_route(0x378, invoker, paths);
        const char* kinds[] = {"kernel device", "direct access", "refused"};
        return std::string(kinds[static_cast<int>(route.kind)]) + ": " + route.unreadable;
      });
      std::string expected = c.refusal;
      for (const auto& [name, path] : {std::pair{"LISTING", paths.listing.string()},
                                       std::pair{"DEV", paths.devices.string()}}) {
        if (const auto at = expected.find(name); at != std::string::npos) {
          expected.replace(at, std::string(name).size(), path);
        }
      }
      const std::string fallback = invoker.may_raise_raw_io ? "direct access: " : "refused: ";
      EXPECT_EQ(outcome, c.refusal.empty() ? fallback : "refused: " + expected)
          << c.what << ", root " << invoker.is_root << ", raw I/O " << invoker.may_raise_raw_io;
    }
  }
}

TEST(PortRoute, HolderIsTheKernelsActiveDeviceOrNone) {
  struct HolderCase {
    const char* active;  // nullptr: no such file
    const char* holder;
  };
  const HolderCase cases[] = {{"lp0\n", "lp0"}, {"none\n", ""}, {"", ""}, {nullptr, ""}};
  for (const HolderCase& c : cases) {
    TempDir dir;
    const PortPaths paths{dir.file("listing"), dir.file("dev")};
    std::filesystem::create_directories(paths.listing / "parport2" / "devices");
    if (c.active != nullptr)
      std::ofstream(paths.listing / "parport2" / "devices" / "active") << c.active;
    EXPECT_EQ(parport_holder(2, paths), c.holder) << (c.active ? c.active : "no file");
  }
}

}  // namespace
}  // namespace stillo::test
