#include "hardware/port_route.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

namespace stillo {
namespace {

constexpr std::uint16_t standard_bases[] = {0x378, 0x278, 0x3BC};
constexpr std::uint16_t first_base_for_everyone = 0x100;
constexpr std::string_view parport_prefix = "parport";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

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

// N of a directory entry named "parportN", digits only.
std::optional<int> parport_number_of(const std::string& name) {
  if (!name.starts_with(parport_prefix) || name.size() == parport_prefix.size()) return {};
  const std::string_view digits = std::string_view(name).substr(parport_prefix.size());
  if (digits.size() > 6 || !std::all_of(digits.begin(), digits.end(), is_digit)) return {};
  int number = 0;
  for (char c : digits) number = number * 10 + (c - '0');
  return number;
}

}  // namespace

bool is_standard_parport_base(std::uint16_t base) {
  return std::find(std::begin(standard_bases), std::end(standard_bases), base) !=
         std::end(standard_bases);
}

std::optional<std::uint32_t> parse_listed_base(std::string_view text) {
  std::size_t end = 0;
  std::uint64_t value = 0;
  for (; end < text.size() && is_digit(text[end]); ++end) {
    value = value * 10 + static_cast<unsigned>(text[end] - '0');
    if (value > 0xFFFFFFFF) return {};
  }
  if (end == 0 || (end < text.size() && !is_blank(text[end]))) return {};
  return static_cast<std::uint32_t>(value);
}

ListedParport find_listed_parport(std::uint16_t base, const PortPaths& paths) {
  const std::unique_ptr<DIR, CloseDirectory> listing(::opendir(paths.listing.c_str()));
  if (!listing) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return {{}, cannot("read", paths.listing, errno)};
  }
  std::vector<int> listed;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) return {{}, cannot("read", paths.listing, errno)};
      break;
    }
    const std::optional<int> number = parport_number_of(entry->d_name);
    if (!number) continue;
    const std::filesystem::path base_addr = paths.listing / entry->d_name / "base-addr";
    std::string text;
    if (const int error = read_text(base_addr, text); error != 0) {
      return {{}, cannot("read", base_addr, error)};
    }
    if (parse_listed_base(text) == base) listed.push_back(*number);
  }
  if (listed.empty()) return {};
  return {*std::min_element(listed.begin(), listed.end()), ""};
}

std::string parport_holder(int parport_number, const PortPaths& paths) {
  std::string text;
  read_text(paths.listing / (std::string(parport_prefix) + std::to_string(parport_number)) /
                "devices" / "active",
            text);
  const std::string holder = text.substr(0, text.find_first_of(" \t\n"));
  return holder == "none" ? "" : holder;
}

PortRoute choose_port_route(std::uint16_t base, const Invoker& invoker, const PortPaths& paths) {
  const ListedParport found = find_listed_parport(base, paths);
  if (!found.unreadable.empty()) return {PortRoute::Kind::Refused, -1, {}, found.unreadable};
  const std::optional<int> listed = found.number;
  if (listed) {
    std::filesystem::path device =
        paths.devices / (std::string(parport_prefix) + std::to_string(*listed));
    struct stat info {};
    if (::stat(device.c_str(), &info) == 0) {
      return {PortRoute::Kind::KernelDevice, *listed, std::move(device), ""};
    }
    // Only a device that is not there lets the port be reached another way.
    const int error = errno;
    if (error != ENOENT) {
      return {PortRoute::Kind::Refused, *listed, {}, cannot("look up", device, error)};
    }
  }
  const int number = listed.value_or(-1);
  if (!invoker.may_raise_raw_io) return {PortRoute::Kind::Refused, number, {}, ""};
  const bool parallel_port = listed || is_standard_parport_base(base);
  if (!invoker.is_root && (base < first_base_for_everyone || !parallel_port)) {
    return {PortRoute::Kind::Refused, number, {}, ""};
  }
  return {PortRoute::Kind::DirectAccess, number, {}, ""};
}

}  // namespace stillo
