// Our GIF encoder beside giflib's on the same pixels and the same 256-grey
// palette: a camera frame, noise and a smooth gradient; giflib also writing
// into memory, to show what its file output costs; and our code stream
// alone, to show what the pixel pull costs. After the run a summary gives
// nanoseconds per pixel, the ratio and both file sizes.
#include <benchmark/benchmark.h>
#include <gif_lib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "camera/port_access.h"
#include "capture/capture_run.h"
#include "gif/gif_writer.h"
#include "gif/lzw_encoder.h"
#include "gif/output_stream.h"
#include "settings/command_line.h"
#include "sim/virtual_camera.h"

namespace {

struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

Image noise_image() {
  Image image{1024, 1024, std::vector<std::uint8_t>(1024 * 1024)};
  std::mt19937 generator(2024);
  for (auto& p : image.pixels) p = static_cast<std::uint8_t>(generator() & 0xFF);
  return image;
}

Image gradient_image() {
  Image image{1024, 1024, {}};
  image.pixels.reserve(1024 * 1024);
  for (int y = 0; y < 1024; ++y) {
    for (int x = 0; x < 1024; ++x) image.pixels.push_back(static_cast<std::uint8_t>((x + y) / 8));
  }
  return image;
}

Image camera_image() {
  char name[] = "stillo";
  char* argv[] = {name, nullptr};
  stillo::parse_arguments(1, argv);  // sets transfer_mode for the default 320 x 240 at 6 bpp
  stillo::virtual_camera::power_on();
  stillo::virtual_camera::set_real_sleep(false);
  stillo::port_open();
  const stillo::PassFrames frames = stillo::capture_pass(stillo::settings());
  Image image{stillo::settings().width, stillo::settings().height, {}};
  image.pixels.assign(
      frames.grey.begin(),
      frames.grey.begin() + static_cast<std::ptrdiff_t>(image.width) * image.height);
  return image;
}

const Image& image_named(const std::string& name) {
  static std::map<std::string, Image> images;
  auto found = images.find(name);
  if (found == images.end()) {
    Image made = name == "camera_320x240" ? camera_image()
                 : name == "noise_1024"   ? noise_image()
                                          : gradient_image();
    found = images.emplace(name, std::move(made)).first;
  }
  return found->second;
}

// Both encoders write into memory-backed storage where the machine has it,
// so that the disk's timing of creating and closing a file stays out of an
// encoder's figure (on a small frame it was up to a tenth of the time).
const std::string& output_dir() {
  static const std::string dir = [] {
    for (const char* base : {"/dev/shm", "/tmp"}) {
      std::string pattern = std::string(base) + "/stillo-gif-bench-XXXXXX";
      if (::mkdtemp(pattern.data()) != nullptr) return pattern;
    }
    throw std::runtime_error("mkdtemp failed");
  }();
  return dir;
}

std::string output_path(const char* encoder) { return output_dir() + "/" + encoder + ".gif"; }

long file_size(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<long>(info.st_size) : -1;
}

const Image* current = nullptr;

int image_pixel(int x, int y) {
  return current->pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(current->width) +
                         static_cast<std::size_t>(x)];
}

void encode_with_stillo(const Image& image, const std::string& path) {
  current = &image;
  bool ok =
      stillo::gif_begin(path.c_str(), image.width, image.height, 256, 8) == stillo::GifStatus::Ok;
  for (int i = 0; i < 256; ++i) stillo::gif_set_palette_entry(i, i, i, i);
  ok = ok && stillo::gif_write_image(0, 0, -1, -1, image_pixel) == stillo::GifStatus::Ok;
  ok = ok && stillo::gif_end() == stillo::GifStatus::Ok;
  if (!ok) throw std::runtime_error("stillo encoder failed");
}

// The code stream alone, its pixels pulled straight from memory: what is
// left of our figure without the writer's pixel walk and the pixel source.
std::size_t next_index = 0;
int next_raw_pixel() {
  return next_index < current->pixels.size() ? current->pixels[next_index++] : -1;
}

void encode_code_stream_only(const Image& image, const std::string& path) {
  current = &image;
  next_index = 0;
  bool ok = stillo::open_output(path.c_str()) == stillo::GifStatus::Ok;
  ok = ok && stillo::lzw_encode(8, next_raw_pixel) == stillo::GifStatus::Ok;
  ok = stillo::close_output() == stillo::GifStatus::Ok && ok;
  if (!ok) throw std::runtime_error("stillo code stream failed");
}

ColorMapObject* grey_map() {
  static ColorMapObject* grey = [] {
    ColorMapObject* map = GifMakeMapObject(256, nullptr);
    for (int i = 0; i < 256; ++i) {
      map->Colors[i] = GifColorType{static_cast<GifByteType>(i), static_cast<GifByteType>(i),
                                    static_cast<GifByteType>(i)};
    }
    return map;
  }();
  return grey;
}

// Writes the image through giflib into `file`, opened by the caller, and
// closes it.
void giflib_write(GifFileType* file, const Image& image) {
  int error = 0;
  ColorMapObject* grey = grey_map();
  bool ok = file != nullptr &&
            EGifPutScreenDesc(file, image.width, image.height, 8, 0, grey) == GIF_OK &&
            EGifPutImageDesc(file, 0, 0, image.width, image.height, false, nullptr) == GIF_OK;
  // giflib takes a non-const line; it does not change it.
  auto* row = const_cast<GifPixelType*>(image.pixels.data());
  for (int y = 0; ok && y < image.height; ++y, row += image.width) {
    ok = EGifPutLine(file, row, image.width) == GIF_OK;
  }
  if (file != nullptr && EGifCloseFile(file, &error) != GIF_OK) ok = false;
  if (!ok) throw std::runtime_error("giflib encoder failed");
}

void encode_with_giflib(const Image& image, const std::string& path) {
  int error = 0;
  giflib_write(EGifOpenFileName(path.c_str(), false, &error), image);
}

// giflib's output into memory; the buffer keeps its capacity from one
// repetition to the next, so that growing it is not timed.
std::vector<GifByteType> memory_output;

int append_to_memory(GifFileType*, const GifByteType* bytes, int count) {
  memory_output.insert(memory_output.end(), bytes, bytes + count);
  return count;
}

void encode_with_giflib_into_memory(const Image& image, const std::string&) {
  memory_output.clear();
  int error = 0;
  giflib_write(EGifOpen(nullptr, append_to_memory, &error), image);
}

using Encoder = void (*)(const Image&, const std::string&);

void run_encoder(benchmark::State& state, const std::string& image_name, const char* encoder,
                 Encoder encode) {
  const Image& image = image_named(image_name);
  const std::string path = output_path(encoder);
  for (auto _ : state) encode(image, path);
  const double pixels = static_cast<double>(image.width) * image.height;
  state.counters["ns_per_pixel"] = benchmark::Counter(
      pixels * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  const bool into_memory = encode == encode_with_giflib_into_memory;
  state.counters["file_bytes"] =
      static_cast<double>(into_memory ? static_cast<long>(memory_output.size()) : file_size(path));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * pixels));
}

// Collects ns per pixel and file sizes for the summary after the run.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  struct Result {
    double ns_per_pixel = 0;
    double file_bytes = 0;
  };
  std::map<std::string, std::map<std::string, Result>> results;  // image -> encoder -> result

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      // With repetitions the fastest one stands for a benchmark: on a shared
      // machine the others mostly measure the neighbours.
      const bool wanted =
          run.run_type == Run::RT_Aggregate ? run.aggregate_name == "min" : run.repetitions <= 1;
      if (!wanted || run.error_occurred) continue;
      const std::string name = run.run_name.str();  // encode/<encoder>/<image>
      const auto first = name.find('/');
      const auto second = name.find('/', first + 1);
      if (first == std::string::npos || second == std::string::npos) continue;
      Result& r = results[name.substr(second + 1)][name.substr(first + 1, second - first - 1)];
      r.ns_per_pixel = run.counters.at("ns_per_pixel");
      r.file_bytes = run.counters.at("file_bytes");
    }
  }

  void print_summary() const {
    std::printf("\n%-16s %14s %14s %10s %14s %10s %12s %12s %14s\n", "image", "stillo ns/px",
                "giflib ns/px", "speed-up", "giflib mem", "speed-up", "stillo bytes",
                "giflib bytes", "lzw only ns/px");
    for (const auto& [image, by_encoder] : results) {
      const auto ours = by_encoder.find("stillo");
      const auto theirs = by_encoder.find("giflib");
      if (ours == by_encoder.end() || theirs == by_encoder.end()) continue;
      auto ns_of = [&by_encoder](const char* encoder) {
        const auto found = by_encoder.find(encoder);
        return found == by_encoder.end() ? 0.0 : found->second.ns_per_pixel;
      };
      const double ours_ns = ours->second.ns_per_pixel;
      std::printf("%-16s %14.2f %14.2f %9.2fx %14.2f %9.2fx %12.0f %12.0f %14.2f\n", image.c_str(),
                  ours_ns, theirs->second.ns_per_pixel, theirs->second.ns_per_pixel / ours_ns,
                  ns_of("giflib_memory"), ns_of("giflib_memory") / ours_ns, ours->second.file_bytes,
                  theirs->second.file_bytes, ns_of("lzw_only"));
    }
  }
};

double fastest(const std::vector<double>& values) {
  return values.empty() ? 0.0 : *std::min_element(values.begin(), values.end());
}

struct NamedEncoder {
  const char* name;
  Encoder encode;
};
constexpr NamedEncoder encoders[] = {{"stillo", encode_with_stillo},
                                     {"lzw_only", encode_code_stream_only},
                                     {"giflib", encode_with_giflib},
                                     {"giflib_memory", encode_with_giflib_into_memory}};

void remove_outputs() {
  for (const NamedEncoder& encoder : encoders) std::remove(output_path(encoder.name).c_str());
  ::rmdir(output_dir().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  for (const char* image : {"camera_320x240", "noise_1024", "gradient_1024"}) {
    for (const NamedEncoder& encoder : encoders) {
      benchmark::RegisterBenchmark((std::string("encode/") + encoder.name + "/" + image).c_str(),
                                   [image, encoder](benchmark::State& s) {
                                     run_encoder(s, image, encoder.name, encoder.encode);
                                   })
          ->Unit(benchmark::kMillisecond)
          ->ComputeStatistics("min", fastest);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_summary();
  remove_outputs();
  benchmark::Shutdown();
  return 0;
}
