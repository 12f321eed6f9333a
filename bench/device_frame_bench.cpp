// The frame read of both transfer modes through the kernel's parallel-port
// device, as stillo makes it: the camera link over stillo's own port
// backend, which claims /dev/parportN and reaches each register by ioctl.
// No port of this machine is touched: run (as root) this program starts
// itself again in the device double's sandbox (a private mount namespace
// with a /dev of its own, as the user nobody in group lp, the double
// preloaded, the virtual camera's model behind it) and prints what that
// copy measured. Each register access and each ioctl is counted on its way
// to the backend and the device.

#include <benchmark/benchmark.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "camera/camera_protocol.h"
#include "camera/port_access.h"
#include "camera/port_backend.h"
#include "settings/capture_settings.h"
#include "support/parport_sandbox.h"

namespace {

using namespace stillo;

constexpr const char* inside_variable = "STILLO_BENCH_IN_SANDBOX";

std::uint64_t reads = 0;
std::uint64_t writes = 0;
std::uint64_t ioctls = 0;

}  // namespace

// The linker sends the camera link's register accesses and the device's
// ioctls through these (see CMakeLists.txt).
extern "C" {
std::uint8_t __real__ZN6stillo12port_backend4readEt(std::uint16_t address);
void __real__ZN6stillo12port_backend5writeEth(std::uint16_t address, std::uint8_t value);
int __real_ioctl(int fd, unsigned long request, ...);

std::uint8_t __wrap__ZN6stillo12port_backend4readEt(std::uint16_t address) {
  ++reads;
  return __real__ZN6stillo12port_backend4readEt(address);
}

void __wrap__ZN6stillo12port_backend5writeEth(std::uint16_t address, std::uint8_t value) {
  ++writes;
  __real__ZN6stillo12port_backend5writeEth(address, value);
}

int __wrap_ioctl(int fd, unsigned long request, ...) {
  std::va_list arguments;
  va_start(arguments, request);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  ++ioctls;
  return __real_ioctl(fd, request, argument);
}
}

namespace {

// A full-size frame request from the reset on, in the settings' mode.
void request_frame(bool bidirectional, int bpp) {
  settings().bidirectional = bidirectional;
  settings().bpp = bpp;
  camera_reset();
  camera_set_lines(240);
  camera_set_columns(320);
  camera_command(7);
  camera_command((bpp == 6 ? 2 : 0) + (bidirectional ? 1 : 0));
}

void BM_FrameReadThroughTheDevice(benchmark::State& state) {
  const bool bidirectional = state.range(0) != 0;
  const int bpp = static_cast<int>(state.range(1));
  const int transfers = 240 * bidirectional_columns(320, bpp);
  const int bytes = bpp == 6 ? 320 * 240 * 3 / 4 : 320 * 240 / 2;
  std::uint64_t accesses = 0;
  std::uint64_t requests = 0;
  try {
    for (auto _ : state) {
      state.PauseTiming();
      camera_begin_pass(6, bytes);
      request_frame(bidirectional, bpp);
      const std::uint64_t accesses_before = reads + writes;
      const std::uint64_t ioctls_before = ioctls;
      state.ResumeTiming();
      const RawFrame frame =
          bidirectional ? camera_read_bidirectional_frame(transfers) : camera_read_frame(bytes);
      benchmark::DoNotOptimize(frame.data());
      state.PauseTiming();
      accesses += reads + writes - accesses_before;
      requests += ioctls - ioctls_before;
      state.ResumeTiming();
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const auto frames = static_cast<double>(state.iterations());
  state.counters["accesses"] = static_cast<double>(accesses) / frames;
  state.counters["ioctls"] = static_cast<double>(requests) / frames;
  state.counters["handshakes"] = bidirectional ? 2.0 * transfers + 2 : 2.0 * bytes;
}
BENCHMARK(BM_FrameReadThroughTheDevice)
    ->ArgNames({"bidirectional", "bpp"})
    ->Args({0, 6})
    ->Args({1, 6})
    ->Args({0, 4})
    ->Args({1, 4})
    ->Unit(benchmark::kMillisecond);

// The measuring copy: the port as stillo reaches it, nobody's rights only.
int measure(int argc, char** argv) {
  if (::geteuid() == 0 || ::getuid() == 0) {
    std::puts("device_frame_bench: the measuring copy runs as an unprivileged user only");
    return 1;
  }
  // The double's record of every ioctl is not the kernel's cost.
  ::unsetenv("STILLO_PARPORT_LOG");
  settings() = CaptureSettings{};
  try {
    port_prepare();
    if (const char* left = port_give_up_privilege(); left != nullptr) {
      std::printf("device_frame_bench: %s\n", left);
      return 1;
    }
    port_open();
  } catch (const std::exception& e) {
    std::printf("device_frame_bench: %s\n", e.what());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  port_close();
  return 0;
}

// This program again, inside the sandbox, with the same arguments.
int measure_in_sandbox(int argc, char** argv) {
  const std::string why = test::parport_sandbox_unavailable();
  if (!why.empty()) {
    std::printf("device_frame_bench: no sandbox for the device double: %s\n", why.c_str());
    return 1;
  }
  const test::TempDir dir;
  test::ParportSandbox machine({}, dir);
  const std::vector<std::string> args(argv, argv + argc);
  test::RunOptions options;
  options.extra_environment = {std::string(inside_variable) + "=1"};
  const test::ProgramResult run =
      machine
          .start(std::filesystem::read_symlink("/proc/self/exe").string(), "device_frame_bench",
                 args, options)
          ->finish();
  std::fputs(run.out.c_str(), stdout);
  std::fputs(run.err.c_str(), stderr);
  return run.exit_status == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv(inside_variable) != nullptr) return measure(argc, argv);
  return measure_in_sandbox(argc, argv);
}
