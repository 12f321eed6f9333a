// What replacing a picture whole costs beside writing it in place: the
// bytes of the 320 x 240 camera frame's picture written through the GIF
// writer's stream over an existing picture, in place and through a new file
// synced and renamed onto the name, on a tmpfs and on the disk (the encoding
// left out, as it is the same either way); and whole one-pass runs on a
// tmpfs, with real pauses, onto a picture that has a second hard link (so
// that the run writes it in place, as every run did before) and onto one
// that it replaces.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "camera/port_access.h"
#include "capture/capture_run.h"
#include "capture/picture_replacement.h"
#include "gif/gif_writer.h"
#include "gif/output_stream.h"
#include "settings/command_line.h"
#include "sim/virtual_camera.h"
#include "stdout_silenced.h"

namespace {

using namespace stillo;

enum Place : int { tmpfs = 0, disk = 1 };

// A fresh directory on a tmpfs, and one on the disk under /var/tmp.
const std::string& directory(int place) {
  static const std::array<std::string, 2> made = [] {
    std::array<std::string, 2> dirs = {"/dev/shm/stillo-replacement-bench-XXXXXX",
                                       "/var/tmp/stillo-replacement-bench-XXXXXX"};
    for (std::string& dir : dirs) {
      if (::mkdtemp(dir.data()) == nullptr) throw std::runtime_error("mkdtemp failed: " + dir);
    }
    return dirs;
  }();
  return made.at(static_cast<std::size_t>(place));
}

// The default run's settings (320 x 240 at 6 bits) and one frame of it.
const GreyFrame& camera_frame() {
  static const GreyFrame frame = [] {
    char name[] = "stillo";
    char* argv[] = {name, nullptr};
    parse_arguments(1, argv);
    virtual_camera::power_on();
    virtual_camera::set_real_sleep(false);
    port_open();
    const StdoutSilenced quiet;
    return capture_pass(settings()).grey;
  }();
  return frame;
}

int camera_pixel(int x, int y) { return camera_frame()[static_cast<std::size_t>(y * 320 + x)]; }

// As the capture run writes it.
void write_picture(const std::string& path) {
  bool ok = gif_begin(path.c_str(), 320, 240, 256, 8) == GifStatus::Ok;
  for (int i = 0; i < 256; ++i) gif_set_palette_entry(i, i, i, i);
  ok = gif_write_image(0, 0, -1, -1, camera_pixel) == GifStatus::Ok && ok;
  ok = gif_end() == GifStatus::Ok && ok;
  if (!ok) throw std::runtime_error("cannot write " + path);
}

// The picture's bytes, as the writer makes them.
const std::vector<std::uint8_t>& picture_bytes() {
  static const std::vector<std::uint8_t> bytes = [] {
    const std::string path = directory(tmpfs) + "/encoded.gif";
    write_picture(path);
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
  }();
  return bytes;
}

// The picture's bytes through the output stream, once it is open.
bool write_bytes_opened(GifStatus opened) {
  const std::vector<std::uint8_t>& bytes = picture_bytes();
  bool ok = opened == GifStatus::Ok;
  ok = ok && write_bytes(bytes.data(), bytes.size()) == GifStatus::Ok;
  return close_output() == GifStatus::Ok && ok;
}

void write_bytes_to(const std::string& path) {
  if (!write_bytes_opened(open_output(path.c_str()))) {
    throw std::runtime_error("cannot write " + path);
  }
}

void BM_WriteInPlace(benchmark::State& state) {
  const std::string path = directory(static_cast<int>(state.range(0))) + "/in-place.gif";
  write_bytes_to(path);
  for (auto _ : state) write_bytes_to(path);
}

void BM_WriteReplaced(benchmark::State& state) {
  const std::string path = directory(static_cast<int>(state.range(0))) + "/replaced.gif";
  write_bytes_to(path);
  for (auto _ : state) {
    PictureReplacement picture;
    if (picture.prepare(path) != 0 || picture.in_place()) {
      state.SkipWithError("no new file beside the picture");
      break;
    }
    if (!write_bytes_opened(open_output_descriptor(picture.writer_descriptor()))) {
      throw std::runtime_error("cannot write the new file");
    }
    if (picture.complete() != 0) {
      state.SkipWithError("the replacement failed");
      break;
    }
  }
}

// Arg: 0 on the tmpfs, 1 on the disk.
BENCHMARK(BM_WriteInPlace)->Arg(tmpfs)->Arg(disk)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_WriteReplaced)->Arg(tmpfs)->Arg(disk)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Arg: 1 onto a picture with a second hard link, written in place; 0 onto
// one that is replaced.
void BM_OnePassRun(benchmark::State& state) {
  const bool in_place = state.range(0) == 1;
  const std::string path = directory(tmpfs) + (in_place ? "/linked.gif" : "/run.gif");
  write_picture(path);
  if (in_place && ::link(path.c_str(), (path + ".link").c_str()) != 0 && errno != EEXIST) {
    state.SkipWithError("cannot link the picture");
    return;
  }
  std::string name = "stillo";
  std::string option = "-f";
  std::string target = path;
  char* argv[] = {name.data(), option.data(), target.data(), nullptr};
  const StdoutSilenced quiet;
  for (auto _ : state) {
    parse_arguments(3, argv);
    virtual_camera::power_on();
    virtual_camera::set_real_sleep(true);
    if (run_capture("stillo", settings()) != 0) {
      state.SkipWithError("the run failed");
      break;
    }
  }
}
BENCHMARK(BM_OnePassRun)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
