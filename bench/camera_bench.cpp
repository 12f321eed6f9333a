// How long the camera link takes with the virtual camera: a whole capture
// pass against the protocol's floor of 26 command exchanges of 4 ms each,
// one 4 ms pause on its own, reading and unpacking a full-size frame, and
// reading one from a camera that makes each half wait.

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "camera/camera_protocol.h"
#include "camera/pixel_unpack.h"
#include "camera/port_access.h"
#include "camera/port_backend.h"
#include "capture/capture_run.h"
#include "settings/command_line.h"
#include "sim/virtual_camera.h"
#include "stdout_silenced.h"

namespace {

using namespace stillo;

constexpr double pass_floor_ms = 26 * 4.0;

void plug_in_camera(bool real_sleep, int width, int height, int bpp) {
  virtual_camera::power_on();
  virtual_camera::set_real_sleep(real_sleep);
  settings() = CaptureSettings{};
  settings().width = width;
  settings().height = height;
  settings().bpp = bpp;
  settings().transfer_mode = (width == 320 ? 0 : width == 160 ? 4 : 8) + (bpp == 6 ? 2 : 0);
  port_open();
}

void BM_CapturePass(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  plug_in_camera(true, width, width * 3 / 4, 6);
  double total_ms = 0;
  {
    StdoutSilenced quiet;
    for (auto _ : state) {
      const auto start = std::chrono::steady_clock::now();
      PassFrames frames = capture_pass(settings());
      benchmark::DoNotOptimize(frames.delta);
      total_ms +=
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count();
    }
  }
  const double per_pass_ms = total_ms / static_cast<double>(state.iterations());
  state.counters["floor_ms"] = pass_floor_ms;
  state.counters["over_floor_pct"] = (per_pass_ms / pass_floor_ms - 1) * 100;
}
BENCHMARK(BM_CapturePass)
    ->Arg(320)
    ->Arg(80)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

void BM_CommandPause(benchmark::State& state) {
  plug_in_camera(true, 320, 240, 6);
  double total_us = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    port_backend::sleep_ms(4);
    total_us +=
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["overshoot_us"] = total_us / static_cast<double>(state.iterations()) - 4000;
}
BENCHMARK(BM_CommandPause)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ReadAndUnpackFullFrame(benchmark::State& state) {
  plug_in_camera(false, 320, 240, 6);
  camera_reset();
  for (auto _ : state) {
    // The frame request makes the camera render its frame; that is the
    // camera's work, not the link's.
    state.PauseTiming();
    camera_command(7);
    camera_command(2);
    state.ResumeTiming();
    const RawFrame raw = camera_read_frame(57600);
    const GreyFrame grey = unpack_frame(raw, 320, 240, 6);
    benchmark::DoNotOptimize(grey.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 57600);
}
BENCHMARK(BM_ReadAndUnpackFullFrame)->Unit(benchmark::kMillisecond);

// The frame read from a camera that keeps each half waiting a number of
// polls: within the first few a wait reads no clock, past them it does.
void BM_ReadFrameEachHalfWaiting(benchmark::State& state) {
  const auto polls = static_cast<std::size_t>(state.range(0));
  plug_in_camera(false, 320, 240, 6);
  std::vector<std::uint8_t> readings;
  for (int i = 0; i < 57600; ++i) {
    readings.insert(readings.end(), polls, 0x00);
    readings.insert(readings.end(), {0xA8, 0xA8});  // high half, bit 3 up
    readings.insert(readings.end(), polls, 0x08);
    readings.insert(readings.end(), {0x50, 0x50});  // low half, bit 3 down
  }
  for (auto _ : state) {
    state.PauseTiming();
    virtual_camera::script_status(readings);
    state.ResumeTiming();
    const RawFrame raw = camera_read_frame(57600);
    benchmark::DoNotOptimize(raw.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 57600);
}
BENCHMARK(BM_ReadFrameEachHalfWaiting)->Arg(3)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
