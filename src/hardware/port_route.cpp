#include "hardware/port_route.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

namespace stillo {
namespace {

constexpr std::uint16_t standard_bases[] = {0x378, 0x278, 0x3BC};
constexpr std::uint16_t first_base_for_everyone = 0x100;
constexpr std::string_view parport_prefix = "parport";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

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

std::optional<int> find_listed_parport(std::uint16_t base, const PortPaths& paths) {
  std::vector<int> listed;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(paths.listing, error)) {
    const std::optional<int> number = parport_number_of(entry.path().filename().string());
    if (!number) continue;
    const std::optional<std::uint32_t> listed_base =
        parse_listed_base(read_text(entry.path() / "base-addr"));
    if (listed_base == base) listed.push_back(*number);
  }
  if (listed.empty()) return {};
  return *std::min_element(listed.begin(), listed.end());
}

std::string parport_holder(int parport_number, const PortPaths& paths) {
  const std::string text =
      read_text(paths.listing / (std::string(parport_prefix) + std::to_string(parport_number)) /
                "devices" / "active");
  const std::string holder = text.substr(0, text.find_first_of(" \t\n"));
  return holder == "none" ? "" : holder;
}

PortRoute choose_port_route(std::uint16_t base, const Invoker& invoker, const PortPaths& paths) {
  const std::optional<int> listed = find_listed_parport(base, paths);
  if (listed) {
    std::filesystem::path device =
        paths.devices / (std::string(parport_prefix) + std::to_string(*listed));
    std::error_code error;
    if (std::filesystem::exists(device, error)) {
      return {PortRoute::Kind::KernelDevice, *listed, std::move(device)};
    }
  }
  const int number = listed.value_or(-1);
  if (!invoker.may_raise_raw_io) return {PortRoute::Kind::Refused, number, {}};
  const bool parallel_port = listed || is_standard_parport_base(base);
  if (!invoker.is_root && (base < first_base_for_everyone || !parallel_port)) {
    return {PortRoute::Kind::Refused, number, {}};
  }
  return {PortRoute::Kind::DirectAccess, number, {}};
}

}  // namespace stillo
