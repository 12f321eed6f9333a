// The way to the port, decided over a listing and a device directory made
// for each case.

#include "hardware/port_route.h"

#include <fcntl.h>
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

#include "support/forked_child.h"
#include "support/imitated_install.h"
#include "support/temp_dir.h"

namespace stillo::test {
namespace {

using Kind = PortRoute::Kind;

// What the device directory has under the entry's name.
enum class Node { CharDevice, None, Dangling, RegularFile };

// One entry to create under the listing. The name may hold slashes, since every level of it is
// created as a directory; a later test uses that to put a directory where base-addr should be. A
// case that leaves the device out gets a node that passes for ppdev's.
struct Listed {
  std::string entry;      // the directory under the listing, e.g. "parport0"
  std::string base_addr;  // its base-addr file
  Node device = Node::CharDevice;
};

// A listing and a device directory made for one case.
struct MadePaths {
  // Must stay declared above the paths: members are initialised in declaration order, and the
  // paths are built from this directory.
  TempDir dir;
  PortPaths paths{dir.file("listing"), dir.file("dev")};
  explicit MadePaths(const std::vector<Listed>& listing) {
    // The device directory exists in every case, but the listing comes into being only as the
    // parent of an entry. An empty case therefore has no listing at all, which is what a kernel
    // without its parallel port drivers looks like.
    std::filesystem::create_directories(paths.devices);
    for (const Listed& listed : listing) {
      std::filesystem::create_directories(paths.listing / listed.entry);
      // The stream is a temporary, so the file is flushed and closed at the end of this statement,
      // before any route is chosen or any descriptor counted.
      std::ofstream(paths.listing / listed.entry / "base-addr") << listed.base_addr;
      const std::filesystem::path node = paths.devices / listed.entry;
      // A link to /dev/null stands in for the port's node: it is a character device that is there
      // on every system, and linking to it needs no privilege, unlike making a device node.
      if (listed.device == Node::CharDevice) std::filesystem::create_symlink("/dev/null", node);
      // The target is relative, so it is looked for inside the device directory, where nothing of
      // that name is made. The link is there but following it finds nothing.
      if (listed.device == Node::Dangling) std::filesystem::create_symlink("gone", node);
      // Opening the stream is what creates the file; it stays empty. With Node::None none of the
      // three conditions holds and the name is left out of the directory.
      if (listed.device == Node::RegularFile) std::ofstream(node) << "";
    }
  }
  // LISTING and DEV in `text` as the paths made here.
  std::string placed(std::string text) const {
    // Both pairs deduce to a const char* and a string, so they have one type and can stand in one
    // braced list, although the two literals differ in length.
    for (const auto& [name, path] :
         {std::pair{"LISTING", paths.listing.string()}, std::pair{"DEV", paths.devices.string()}}) {
      // Replaces the first occurrence only, which is enough because an expected text names each
      // directory at most once. A text with neither word, such as the one for an empty listing,
      // comes back unchanged.
      if (const auto at = text.find(name); at != std::string::npos) {
        text.replace(at, std::string(name).size(), path);
      }
    }
    return text;
  }
};

// The kind decides how the last field is read: for a kernel device it is a file name under the
// device directory, for a refusal the whole reason, and for direct access it is empty, as both the
// device and the reason must then be.
struct RouteCase {
  const char* what;
  std::uint16_t base;
  Invoker invoker;
  std::vector<Listed> listing;
  Kind kind;
  std::string device_or_why;  // the node of a kernel device, or why it is refused
};

// The iterator's own descriptor on /proc/self/fd is counted too. It is there in both counts that
// are compared, so it cancels out, and a difference means that a file was left open or closed in
// between.
std::size_t open_descriptors() {
  const std::filesystem::directory_iterator fds("/proc/self/fd");
  return static_cast<std::size_t>(std::distance(begin(fds), end(fds)));
}

// The first flag says that the invoker is root, the second that CAP_SYS_RAWIO can be raised. The
// pair with only the second set is what a privileged install gives an ordinary user.
constexpr Invoker user{false, false};
constexpr Invoker user_with_raw_io{false, true};
constexpr Invoker root{true, true};

// Expected when there is no entry at all. A listing with entries of which none can be used gives
// the text about no readable base instead.
const std::string not_listed =
    "the kernel lists no parallel port: its drivers are not loaded (root can load them: modprobe "
    "parport_pc ppdev)";
// DEV is a placeholder that placed() turns into the directory of the case. The opening words
// matter as well: the loop below recognises the refusal of a listed base by them and then expects
// the port number 0.
const std::string device_missing =
    "the kernel lists it as parport0, but DEV/parport0 is missing: ppdev is not loaded (root can "
    "load it: modprobe ppdev)";
const std::string not_a_device =
    "the kernel lists it as parport0, but DEV/parport0 is not ppdev's character device (root can "
    "load ppdev: modprobe ppdev)";
const std::string nothing_readable =
    "the kernel lists no parallel port there (it lists no readable base)";

// Bases in a listing are decimal: 632 is 0x278, 760 is 0x2F8, 888 is 0x378 and 956 is 0x3BC. Most
// malformed entries are tried with 0x2F8, which an ordinary user never reaches directly, so a
// lenient parser would show up as a kernel device instead of a refusal. For the overflow cases,
// 4294968184 is 2^32 + 888 and would become 0x378 if cut to 32 bits; 4294967296 would become 0.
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
      {"a number that is a 9",
       0x378,
       user,
       {{"parport9", "888\t1912\n"}},
       Kind::KernelDevice,
       "parport9"},
      {"a number of six digits",
       0x378,
       user,
       {{"parport123456", "888\t1912\n"}},
       Kind::KernelDevice,
       "parport123456"},
      // Strict parsing: anything but digits then white space or the end is not a match.
      {"hexadecimal is not decimal",
       0,
       user_with_raw_io,
       {{"parport0", "0x378\t0\n"}},
       Kind::Refused,
       nothing_readable},
      {"trailing junk",
       0x2F8,
       user_with_raw_io,
       {{"parport9", "760junk\n"}, {"parport0", "760x\t1\n"}},
       Kind::Refused,
       nothing_readable},
      {"leading blank",
       0x2F8,
       user_with_raw_io,
       {{"parport0", " 760\t0\n"}},
       Kind::Refused,
       nothing_readable},
      {"a sign",
       0x2F8,
       user_with_raw_io,
       {{"parport0", "+760\n"}},
       Kind::Refused,
       nothing_readable},
      {"a minus",
       0x2F8,
       user_with_raw_io,
       {{"parport0", "-760\n"}},
       Kind::Refused,
       nothing_readable},
      {"an empty file", 0, user_with_raw_io, {{"parport0", ""}}, Kind::Refused, nothing_readable},
      {"past 32 bits does not wrap to the base",
       0x378,
       user_with_raw_io,
       {{"parport0", "4294968184\n"}},
       Kind::DirectAccess,
       ""},
      {"2^32 does not wrap to base 0",
       0,
       user,
       {{"parport0", "4294967296\n"}},
       Kind::Refused,
       nothing_readable},
      {"the largest base a listing can give",
       0x378,
       user,
       {{"parport0", "4294967295\n"}},
       Kind::Refused,
       "the kernel lists no parallel port there (it lists 0xffffffff)"},
      {"an entry not named parportN",
       0x2F8,
       user_with_raw_io,
       {{"parportx", "760\n"}, {"parport", "760\n"}, {"lp0", "760\n"}},
       Kind::Refused,
       "the kernel lists no parallel port there (it lists no readable base)"},
      {"a number longer than any the kernel gives",
       0x378,
       user,
       {{"parport1234567", "888\t1912\n"}},
       Kind::Refused,
       nothing_readable},
      // What the kernel lists instead, each base once, in order.
      {"other bases listed",
       0x378,
       user,
       {{"parport2", "956\t0\n"},
        {"parport0", "632\t0\n"},
        {"parport1", "956\n"},
        {"parport3", "junk\n"}},
       Kind::Refused,
       "the kernel lists no parallel port there (it lists 0x278, 0x3bc)"},
      // A listed base is reached through its device alone, whoever asks.
      {"listed without a device",
       0x378,
       user,
       {{"parport0", "888\n", Node::None}},
       Kind::Refused,
       device_missing},
      {"listed without a device, CAP_SYS_RAWIO to raise",
       0x378,
       user_with_raw_io,
       {{"parport0", "888\n", Node::None}},
       Kind::Refused,
       device_missing},
      {"listed without a device, root",
       0x2F8,
       root,
       {{"parport0", "760\t0\n", Node::None}},
       Kind::Refused,
       device_missing},
      {"a dangling link for the device",
       0x378,
       root,
       {{"parport0", "888\n", Node::Dangling}},
       Kind::Refused,
       device_missing},
      {"a device that is a plain file",
       0x378,
       root,
       {{"parport0", "888\n", Node::RegularFile}},
       Kind::Refused,
       not_a_device},
      // Direct access: only where nothing is listed there, and only with CAP_SYS_RAWIO to raise.
      {"nothing listed, no privilege", 0x378, user, {}, Kind::Refused, not_listed},
      {"a standard base", 0x278, user_with_raw_io, {}, Kind::DirectAccess, ""},
      {"the third standard base", 0x3BC, user_with_raw_io, {}, Kind::DirectAccess, ""},
      {"a standard base the listing leaves out",
       0x378,
       user_with_raw_io,
       {{"parport0", "632\n"}},
       Kind::DirectAccess,
       ""},
      {"not a parallel port", 0x2F8, user_with_raw_io, {}, Kind::Refused, not_listed},
      {"below 0x100", 0x80, user_with_raw_io, {}, Kind::Refused, not_listed},
      {"root reaches any base", 0x2F8, root, {}, Kind::DirectAccess, ""},
      {"root even below 0x100", 0x60, root, {}, Kind::DirectAccess, ""},
      {"root, another base listed", 0x2F8, root, {{"parport0", "888\n"}}, Kind::DirectAccess, ""},
  };
  for (const RouteCase& c : cases) {
    // Each case gets directories of its own, so no entry or node is carried over to the next one.
    const MadePaths made(c.listing);
    // Counted after the directories are made, so that only the choice of the route lies between
    // the two counts.
    const std::size_t open_before = open_descriptors();
    const PortRoute route = choose_port_route(c.base, c.invoker, made.paths);
    EXPECT_EQ(open_descriptors(), open_before) << c.what << ": every file read is closed";
    EXPECT_EQ(route.kind, c.kind) << c.what;
    const bool device = c.kind == Kind::KernelDevice;
    // A route that is not a kernel device must carry an empty path, so a caller cannot open a node
    // that was found but refused.
    EXPECT_EQ(route.device, device ? made.paths.devices / c.device_or_why : std::filesystem::path{})
        << c.what;
    EXPECT_EQ(route.why, device ? "" : made.placed(c.device_or_why)) << c.what;
    // The refusals of a listed base are all of parport0.
    const bool listed_refused = c.device_or_why.starts_with("the kernel lists it as");
    // For a device the number is read from the name after the seven letters of "parport":
    // "parport10" gives 10. A refused but listed base still tells its number, 0 in these cases,
    // and -1 means that no listed port goes with the base.
    EXPECT_EQ(route.parport_number, device           ? std::stoi(c.device_or_why.substr(7))
                                    : listed_refused ? 0
                                                     : -1)
        << c.what;
  }
}

// A file read through descriptor 0, which is free when standard input is
// closed, is read like any other, and closed again.
TEST(PortRoute, FileIsReadThroughAnyDescriptor) {
  // Only the "active" file is made, since the holder is asked for by port number and neither a
  // base nor a device is needed.
  TempDir dir;
  const PortPaths paths{dir.file("listing"), dir.file("dev")};
  std::filesystem::create_directories(paths.listing / "parport0" / "devices");
  std::ofstream(paths.listing / "parport0" / "devices" / "active") << "lp0\n";
  // Run in a child because closing standard input would otherwise last for the whole test program.
  EXPECT_EQ(in_forked_child([&] {
              ::close(STDIN_FILENO);
              // The kernel hands out the lowest free descriptor, so the first file opened here
              // gets 0. Code that took 0 for a failed open would return no holder or leave the
              // file open.
              const std::string holder = parport_holder(0, paths);
              // F_GETFD fails with EBADF when the descriptor is not open. The && makes sure that
              // errno is read only after that call has failed.
              const bool closed_again = ::fcntl(STDIN_FILENO, F_GETFD) == -1 && errno == EBADF;
              return holder + (closed_again ? ", closed" : ", left open");
            }),
            "lp0, closed");
}

// Only a listing that is not there means that the kernel lists no port;
// whatever else keeps it or the device from being read refuses the port,
// whoever asks, with the reason.
TEST(PortRoute, ListingOrDeviceThatCannotBeReadRefusesThePort) {
  // The faults that cannot be made with files alone. They act on a whole process and are set up in
  // the child of each case.
  enum class Fault { None, TooManyOpenFiles, DirectoryReadFails };
  struct UnreadableCase {
    const char* what;
    std::vector<Listed> listing;
    bool listing_is_file;  // ENOTDIR: no listing at all
    Fault fault;
    // Empty means that the fault counts as no listing, so the outcome depends on the invoker's
    // privilege. Otherwise all three invokers must get this same refusal.
    std::string refusal;  // after the temporary directory; "" when not refused this way
  };
  // Entries with a slash make the odd layouts: "parport0/base-addr/x" turns base-addr into a
  // directory, and "parport0/devices" gives an entry that has no base-addr. In the first of these
  // parport1 does list 888, the base asked for, and the unreadable entry beside it still refuses
  // the port.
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
       {{"parport0", "888\t1912\n", Node::None}},
       false,
       Fault::None,
       "cannot look up DEV/parport0: Too many levels of symbolic links"},
  };
  for (const UnreadableCase& c : cases) {
    // Root and a user with raw I/O matter most here: 0x378 is open to both by direct access when
    // nothing is listed, so an error mistaken for an empty listing would show as "direct access".
    for (const Invoker& invoker : {user, user_with_raw_io, root}) {
      TempDir dir;
      const PortPaths paths{dir.file("listing"), dir.file("dev")};
      std::filesystem::create_directories(paths.devices);
      if (c.listing_is_file) std::ofstream(paths.listing) << "";
      for (const Listed& listed : c.listing) {
        const std::filesystem::path entry = paths.listing / listed.entry;
        // An entry with a slash is made as directories only and its base_addr is not used; a plain
        // one gets its base-addr file.
        if (listed.entry.find('/') != std::string::npos) {
          std::filesystem::create_directories(entry);
        } else {
          std::filesystem::create_directories(entry);
          std::ofstream(entry / "base-addr") << listed.base_addr;
        }
      }
      if (c.refusal.starts_with("cannot look up")) {
        // The target is relative to the link's own directory, so the link names itself. Following
        // it fails with ELOOP, which is not the same as a missing node and must not be reported as
        // one.
        std::filesystem::create_symlink("parport0", paths.devices / "parport0");  // a loop
      }
      const std::string outcome = in_forked_child([&] {
        if (c.fault == Fault::TooManyOpenFiles) {
          // The limit is one above the highest descriptor that may be opened, so 3 allows 0, 1 and
          // 2. With those in use the next open fails with EMFILE, while descriptors already open
          // go on working.
          const rlimit few{3, 3};  // standard input, output and error
          if (::setrlimit(RLIMIT_NOFILE, &few) != 0) return std::string("no limit");
        }
        // Opening the directory still succeeds and only reading its entries fails. An error at
        // that point must not pass for the end of a short or empty listing.
        if (c.fault == Fault::DirectoryReadFails &&
            !interfere({.syscall = SYS_getdents64, .error = EIO})) {
          return std::string("no interference");
        }
        const PortRoute route = choose_port_route(0x378, invoker, paths);
        // Indexed by the value of the route's kind, so the order here has to follow that of the
        // enumeration.
        const char* kinds[] = {"kernel device", "direct access", "refused"};
        return std::string(kinds[static_cast<int>(route.kind)]) + " " +
               std::to_string(route.parport_number) + ": " + route.why;
      });
      std::string expected = c.refusal;
      for (const auto& [name, path] : {std::pair{"LISTING", paths.listing.string()},
                                       std::pair{"DEV", paths.devices.string()}}) {
        if (const auto at = expected.find(name); at != std::string::npos) {
          expected.replace(at, std::string(name).size(), path);
        }
      }
      // 0x378 is a standard base, so being able to raise CAP_SYS_RAWIO is enough for direct
      // access. The reason is then empty and the text ends after the colon.
      const std::string fallback =
          invoker.may_raise_raw_io ? "direct access -1: " : "refused -1: " + not_listed;
      // Only the device's lookup knows which port it is.
      const std::string number = c.refusal.starts_with("cannot look up") ? "0" : "-1";
      EXPECT_EQ(outcome, c.refusal.empty() ? fallback : "refused " + number + ": " + expected)
          << c.what << ", root " << invoker.is_root << ", raw I/O " << invoker.may_raise_raw_io;
    }
  }
}

// The newline is taken off the name, and the word "none", an empty file and a missing file all
// come back as an empty holder.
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
    // Without a text the directory stays empty, so the read meets a missing file rather than an
    // empty one.
    if (c.active != nullptr)
      std::ofstream(paths.listing / "parport2" / "devices" / "active") << c.active;
    // The message picks another text for the null case, since a null char pointer must not be
    // written to a stream.
    EXPECT_EQ(parport_holder(2, paths), c.holder) << (c.active ? c.active : "no file");
  }
}

}  // namespace
}  // namespace stillo::test
