// Argument vectors built from the fuzzer's bytes go through the option
// scanner and the settings parser, which must never crash, read outside an
// argument, leave invalid settings marked as valid or go on to a capture with
// an argument left unread.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "settings/command_line.h"
#include "settings/option_scanner.h"

namespace {

// The parser prints usage and diagnostics; they are not what is checked here.
[[maybe_unused]] const bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;

bool supported(const stillo::CaptureSettings& s) {
  const bool size = (s.width == 320 && s.height == 240) || (s.width == 160 && s.height == 120) ||
                    (s.width == 80 && s.height == 60);
  const int mode_of_size = s.width == 320 ? 0 : s.width == 160 ? 4 : 8;
  return size && (s.bpp == 4 || s.bpp == 6) &&
         s.transfer_mode == mode_of_size + (s.bpp == 6 ? 2 : 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // NUL bytes separate the arguments; argv[0] is fixed.
  std::vector<std::string> words{"stillo"};
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      words.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  words.push_back(current);

  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  const stillo::ParseOutcome outcome =
      stillo::parse_arguments(static_cast<int>(words.size()), argv.data());
  if (outcome.proceed) {
    if (outcome.exit_status != 0 || !supported(stillo::settings())) std::abort();
    if (stillo::optind != static_cast<int>(words.size())) std::abort();
  } else if (outcome.exit_status != 0 && outcome.exit_status != 1) {
    std::abort();
  }
  return 0;
}
