// stillo's own device code alone, in the kernel test's machine: opens the
// port's device and claims it as stillo does (reading the kernel's listing
// of its holder, within the same bound), says how it ended and how long it
// took, and gives the port back at once.
//
// Usage: device_claimant DEVICE PARPORT_NUMBER MILLISECONDS

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "camera/camera_error.h"
#include "hardware/parport_device.h"
#include "hardware/port_route.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::printf("usage: device_claimant DEVICE PARPORT_NUMBER MILLISECONDS\n");
    return 1;
  }
  const int number = std::atoi(argv[2]);
  const auto bound = std::chrono::milliseconds(std::atoi(argv[3]));
  const auto start = std::chrono::steady_clock::now();
  std::string outcome;
  try {
    stillo::ParportDevice device;
    device.open(argv[1]);
    const bool claimed = device.claim(
        bound, [number] { return !stillo::parport_holder(number, stillo::PortPaths{}).empty(); });
    outcome = claimed ? "claimed" : "busy";
  } catch (const stillo::CameraLinkError& e) {
    outcome = e.what();
  }
  const auto took = std::chrono::steady_clock::now() - start;
  std::printf(
      "%s in %lld ms\n", outcome.c_str(),
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  return outcome == "claimed" || outcome == "busy" ? 0 : 1;
}
