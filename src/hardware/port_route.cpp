/*
 * Decides how a port base is reached from what the kernel's parallel-port directory says at that
 * moment. choose_port_route has find_listed_parport compare the base with each entry's base-addr
 * file; a match goes to listed_device, which checks the device node, and without a match the
 * invoker's rights decide. Read failures travel as text, from ListedParport::unreadable into
 * PortRoute::why. Nothing is cached between calls.
 */
#include "hardware/port_route.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

namespace stillo {
namespace {

// The only bases choose_port_route opens directly for an invoker who is not root.
constexpr std::uint16_t standard_bases[] = {0x378, 0x278, 0x3BC};
constexpr const char* not_listed =
    "the kernel lists no parallel port: its drivers are not loaded (root can load them: modprobe "
    "parport_pc ppdev)";
constexpr std::string_view parport_prefix = "parport";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// The error number is passed in because building the strings could change errno.
std::string cannot(const char* what, const std::filesystem::path& path, int error) {
  return std::string("cannot ") + what + " " + path.string() + ": " + std::strerror(error);
}

// The whole file into `text`; 0, or the errno of the first failure.
int read_text(const std::filesystem::path& file, std::string& text) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  int error = 0;
  char buffer[256];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count > 0) {
      text.append(buffer, static_cast<std::size_t>(count));
    } else if (count == 0) {
      break;
    } else if (errno != EINTR) {
      // Saved before close, which may overwrite errno. EINTR falls through both tests and the read
      // is tried again.
      error = errno;
      break;
    }
  }
  ::close(fd);
  return error;
}

// What is known when the listing cannot be read: nothing but that.
ListedParport unreadable(std::string what) {
  ListedParport found;
  found.unreadable = std::move(what);
  return found;
}

struct CloseDirectory {
  void operator()(DIR* directory) const { ::closedir(directory); }
};

// N of a directory entry named "parportN", digits only.
std::optional<int> parport_number_of(const std::string& name) {
  if (!name.starts_with(parport_prefix) || name.size() == parport_prefix.size()) return {};
  const std::string_view digits = std::string_view(name).substr(parport_prefix.size());
  // Six digits at most keep the number within an int; "parport12" gives 1, then 12.
  if (digits.size() > 6 || !std::all_of(digits.begin(), digits.end(), is_digit)) return {};
  int number = 0;
  for (char c : digits) number = number * 10 + (c - '0');
  return number;
}

std::string listed_elsewhere(std::vector<std::uint32_t> bases) {
  if (bases.empty()) return "the kernel lists no parallel port there (it lists no readable base)";
  // Sorting puts duplicates side by side, the only ones std::unique drops: 0x378, 0x278, 0x378
  // becomes "0x278, 0x378".
  std::sort(bases.begin(), bases.end());
  bases.erase(std::unique(bases.begin(), bases.end()), bases.end());
  std::string text = "the kernel lists no parallel port there (it lists";
  for (const std::uint32_t listed : bases) {
    char hex[16];
    std::snprintf(hex, sizeof hex, " 0x%x,", static_cast<unsigned>(listed));
    text += hex;
  }
  // Overwrites the comma after the last base; the early return for an empty list guarantees there
  // is one.
  text.back() = ')';
  return text;
}

// A base the kernel lists is reached through its device alone: the kernel's
// drivers share the port with no one who goes around them.
PortRoute listed_device(int number, const PortPaths& paths) {
  const std::string name = std::string(parport_prefix) + std::to_string(number);
  std::filesystem::path device = paths.devices / name;
  const std::string listed_but = "the kernel lists it as " + name + ", but " + device.string();
  struct stat info {};
  if (::stat(device.c_str(), &info) != 0) {
    const int error = errno;
    // Only ENOENT means the node is missing; another error is reported as it is, without advice to
    // load ppdev.
    if (error != ENOENT) {
      return {PortRoute::Kind::Refused, number, {}, cannot("look up", device, error)};
    }
    return {PortRoute::Kind::Refused,
            number,
            {},
            listed_but + " is missing: ppdev is not loaded (root can load it: modprobe ppdev)"};
  }
  if (!S_ISCHR(info.st_mode)) {
    return {PortRoute::Kind::Refused,
            number,
            {},
            listed_but + " is not ppdev's character device (root can load ppdev: modprobe ppdev)"};
  }
  // Permission to open the device is not tested here.
  return {PortRoute::Kind::KernelDevice, number, std::move(device), ""};
}

}  // namespace

bool is_standard_parport_base(std::uint16_t base) {
  return std::find(std::begin(standard_bases), std::end(standard_bases), base) !=
         std::end(standard_bases);
}

std::optional<std::uint32_t> parse_listed_base(std::string_view text) {
  // Digits only: no sign, no blank and no prefix, and nothing past 32 bits.
  const char* const end = text.data() + text.size();
  std::uint32_t value = 0;
  // For an unsigned value from_chars itself refuses a sign, leading blanks, empty text and
  // overflow. "888\t1912\n" stops at the tab and gives 888, which is 0x378; "888x" is refused by
  // the test below.
  const auto [next, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc{} || (next != end && !is_blank(*next))) return {};
  return value;
}

ListedParport find_listed_parport(std::uint16_t base, const PortPaths& paths) {
  const std::unique_ptr<DIR, CloseDirectory> listing(::opendir(paths.listing.c_str()));
  if (!listing) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return unreadable(cannot("read", paths.listing, errno));
  }
  ListedParport found;
  found.listing_exists = true;
  std::vector<int> listed;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) return unreadable(cannot("read", paths.listing, errno));
      break;
    }
    const std::optional<int> number = parport_number_of(entry->d_name);
    if (!number) continue;
    const std::filesystem::path base_addr = paths.listing / entry->d_name / "base-addr";
    std::string text;
    // One unreadable entry makes the whole answer unknown, even after a match, since that entry
    // might list the base too.
    if (const int error = read_text(base_addr, text); error != 0) {
      return unreadable(cannot("read", base_addr, error));
    }
    const std::optional<std::uint32_t> listed_base = parse_listed_base(text);
    // Skipped entries reach neither list, so bases can be empty although the listing exists.
    if (!listed_base) continue;
    // Compared in full width: a listed 66424 (0x10378) does not pass for 0x378.
    if (*listed_base == base) listed.push_back(*number);
    found.bases.push_back(*listed_base);
  }
  // Directory order is not numeric, so the lowest number is picked once all entries are read.
  if (!listed.empty()) found.number = *std::min_element(listed.begin(), listed.end());
  return found;
}

std::string parport_holder(int parport_number, const PortPaths& paths) {
  std::string text;
  // The result is ignored: a file that cannot be opened leaves text empty, which reads as no
  // holder, just like "none".
  read_text(paths.listing / (std::string(parport_prefix) + std::to_string(parport_number)) /
                "devices" / "active",
            text);
  const std::string holder = text.substr(0, text.find_first_of(" \t\n"));
  return holder == "none" ? "" : holder;
}

PortRoute choose_port_route(std::uint16_t base, const Invoker& invoker, const PortPaths& paths) {
  const ListedParport found = find_listed_parport(base, paths);
  // Tested first, because an unreadable listing also has no number and would otherwise pass for an
  // unlisted base and open the way to direct access.
  if (!found.unreadable.empty()) return {PortRoute::Kind::Refused, -1, {}, found.unreadable};
  if (found.number) return listed_device(*found.number, paths);
  // With CAP_SYS_RAWIO permitted, an ordinary user gets 0x378 but is refused 0x300, which root may
  // use.
  if (invoker.may_raise_raw_io && (invoker.is_root || is_standard_parport_base(base))) {
    return {PortRoute::Kind::DirectAccess, -1, {}, ""};
  }
  return {PortRoute::Kind::Refused,
          -1,
          {},
          found.listing_exists ? listed_elsewhere(found.bases) : not_listed};
}

}  // namespace stillo
