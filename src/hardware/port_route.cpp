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
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace stillo {
namespace {

constexpr std::uint16_t standard_bases[] = {0x378, 0x278, 0x3BC};
// Data, status and control: what stillo reaches, and the least a port has.
constexpr std::uint16_t register_count = 3;
// An ECP port's own registers lie this far above its base.
constexpr std::uint16_t ecp_offset = 0x400;
constexpr const char* not_listed =
    "the kernel lists no parallel port: its drivers are not loaded (root can load them: modprobe "
    "parport_pc ppdev), or the machine has no parallel port (stillo-sim needs none)";
constexpr std::string_view parport_prefix = "parport";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The error number is passed in because building the strings could change errno.
std::string cannot(const char* what, const std::filesystem::path& path, int error) {
  return std::string("cannot ") + what + " " + path.string() + ": " + std::strerror(error);
}

std::string hex(std::uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(value));
  return text;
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

struct CloseDirectory {
  void operator()(DIR* directory) const { ::closedir(directory); }
};

// N of a directory entry named "parportN", N as the kernel writes it:
// digits only, without a leading zero, so that N names the entry.
std::optional<int> parport_number_of(const std::string& name) {
  if (!name.starts_with(parport_prefix) || name.size() == parport_prefix.size()) return {};
  const std::string_view digits = std::string_view(name).substr(parport_prefix.size());
  if (digits.size() > 6 || !std::all_of(digits.begin(), digits.end(), is_digit)) return {};
  if (digits.size() > 1 && digits.front() == '0') return {};
  int number = 0;
  for (char c : digits) number = number * 10 + (c - '0');
  return number;
}

// One I/O address as the kernel writes it (%lu), taken off the front of
// `text`: decimal digits without a leading zero, 0xffff at most.
std::optional<std::uint16_t> take_address(std::string_view& text) {
  std::uint16_t value = 0;
  const auto [next, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || (text.front() == '0' && next != text.data() + 1)) return {};
  text.remove_prefix(static_cast<std::size_t>(next - text.data()));
  return value;
}

// The base of a base-addr file, which the kernel writes as "BASE\tECP\n";
// none for anything else.
std::optional<std::uint16_t> parse_base_addr(std::string_view text) {
  const std::optional<std::uint16_t> base = take_address(text);
  if (!base || !text.starts_with('\t')) return {};
  text.remove_prefix(1);
  if (!take_address(text) || text != "\n") return {};
  return base;
}

struct ListedPort {
  int number;  // parportN
  std::uint16_t base;
};

// The kernel's listing, by number; a listing that does not exist lists no
// port (the modules are not loaded). Any other failure to read it, or an
// entry not as the kernel writes it, leaves what it lists unknown:
// `unreadable` then says what could not be read.
struct Listing {
  std::vector<ListedPort> ports;
  std::string unreadable;
};

Listing unreadable(std::string what) {
  Listing listing;
  listing.unreadable = std::move(what);
  return listing;
}

Listing read_listing(const PortPaths& paths) {
  const std::unique_ptr<DIR, CloseDirectory> directory(::opendir(paths.listing.c_str()));
  if (!directory) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return unreadable(cannot("read", paths.listing, errno));
  }
  std::vector<int> numbers;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(directory.get());
    if (entry == nullptr) {
      if (errno != 0) return unreadable(cannot("read", paths.listing, errno));
      break;
    }
    if (const std::optional<int> number = parport_number_of(entry->d_name)) {
      numbers.push_back(*number);
    }
  }
  // By number, so that what is reported does not depend on the directory's order.
  std::sort(numbers.begin(), numbers.end());
  Listing listing;
  for (const int number : numbers) {
    const std::filesystem::path base_addr =
        paths.listing / (std::string(parport_prefix) + std::to_string(number)) / "base-addr";
    std::string text;
    if (const int error = read_text(base_addr, text); error != 0) {
      return unreadable(cannot("read", base_addr, error));
    }
    const std::optional<std::uint16_t> base = parse_base_addr(text);
    if (!base) {
      return unreadable("cannot read " + base_addr.string() +
                        ": not the kernel's two decimal I/O addresses");
    }
    listing.ports.push_back({number, *base});
  }
  return listing;
}

// True when the three registers at `base` and the three at `first`, as the
// addresses wrap, share one: their distance is less than three either way.
bool registers_overlap(std::uint16_t base, std::uint16_t first) {
  constexpr std::uint16_t reach = register_count - 1;
  return static_cast<std::uint16_t>(base - first + reach) <= 2 * reach;
}

// Why the base is refused where its registers overlap those of a listed
// port, or that port's ECP range at 0x400 above; "" where they touch none.
// A port listed at 0 has no registers in the I/O space (a USB adapter).
std::string overlap_with_listed(std::uint16_t base, const Listing& listing) {
  for (const ListedPort& port : listing.ports) {
    if (port.base == 0) continue;
    const auto ecp = static_cast<std::uint16_t>(port.base + ecp_offset);
    std::string overlapped;
    if (registers_overlap(base, port.base)) {
      overlapped = "the registers of parport" + std::to_string(port.number);
    } else if (registers_overlap(base, ecp)) {
      overlapped = "the ECP range of parport" + std::to_string(port.number) + " (" + hex(ecp) + ")";
    } else {
      continue;
    }
    return "they overlap " + overlapped + ", which the kernel lists at " + hex(port.base) +
           ": -p " + hex(port.base) + " reaches that port through its device";
  }
  return "";
}

std::string listed_elsewhere(const Listing& listing) {
  std::vector<std::uint16_t> bases;
  for (const ListedPort& port : listing.ports) bases.push_back(port.base);
  std::sort(bases.begin(), bases.end());
  bases.erase(std::unique(bases.begin(), bases.end()), bases.end());
  std::string text = "the kernel lists no parallel port there (it lists";
  for (const std::uint16_t listed : bases) text += " " + hex(listed) + ",";
  text.back() = ')';
  return text;
}

PortRoute refused(int number, std::string why) {
  return {PortRoute::Kind::Refused, number, {}, std::move(why)};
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
    if (error != ENOENT) return refused(number, cannot("look up", device, error));
    return refused(
        number, listed_but + " is missing: ppdev is not loaded (root can load it: modprobe ppdev)");
  }
  if (!S_ISCHR(info.st_mode)) {
    return refused(number, listed_but +
                               " is not ppdev's character device (root can load ppdev: modprobe "
                               "ppdev)");
  }
  return {PortRoute::Kind::KernelDevice, number, std::move(device), ""};
}

bool is_standard_parport_base(std::uint16_t base) {
  return std::find(std::begin(standard_bases), std::end(standard_bases), base) !=
         std::end(standard_bases);
}

}  // namespace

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
  const Listing listing = read_listing(paths);
  if (!listing.unreadable.empty()) return refused(-1, listing.unreadable);
  // The lowest number first, as the listing is ordered.
  for (const ListedPort& port : listing.ports) {
    if (port.base == base) return listed_device(port.number, paths);
  }
  if (std::string overlap = overlap_with_listed(base, listing); !overlap.empty()) {
    return refused(-1, std::move(overlap));
  }
  if (invoker.may_raise_raw_io && (invoker.is_root || is_standard_parport_base(base))) {
    return {PortRoute::Kind::DirectAccess, -1, {}, ""};
  }
  return refused(-1, listing.ports.empty() ? not_listed : listed_elsewhere(listing));
}

}  // namespace stillo
