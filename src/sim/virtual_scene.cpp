#include "sim/virtual_scene.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>

namespace stillo::virtual_scene {
namespace {

constexpr int full_width = 320;
constexpr int full_height = 240;
constexpr int scale_count = 3;  // full, half and quarter size

// Reflectance 0..255 of one scale of the scene, row by row, and the sensor
// noise of each pixel in grey levels.
struct ScaledScene {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> reflectance;
  std::vector<std::int8_t> noise;
};

std::uint32_t mix(std::uint32_t h) {
  h ^= h >> 16;
  h *= 0x7FEB352Du;
  h ^= h >> 15;
  h *= 0x846CA68Bu;
  h ^= h >> 16;
  return h;
}

std::uint32_t hash(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  return mix(a * 0x9E3779B1u ^ mix(b * 0x85EBCA77u ^ mix(c + 0x27D4EB2Fu)));
}

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

// The hills' outline: the line of the horizon above column x.
double horizon_at(double x) {
  return 150.0 + 7.0 * std::sin(x / 37.0) + 4.0 * std::sin(x / 11.0 + 1.0);
}

// Distance without hypot's care for overflow, which these small numbers
// never need and which made building the scene the slowest part of a run.
double distance(double dx, double dy) { return std::sqrt(dx * dx + dy * dy); }

// Reflectance 0..1 at a point of the full-size picture (x right, y down),
// where the horizon lies at `horizon`.
double scene_at(double x, double y, double horizon) {
  // The chart sits in front of everything: bars getting finer to the right.
  if (x >= 196 && x < 308 && y >= 166 && y < 230) {
    if (x < 200 || x >= 304 || y < 170 || y >= 226) return 0.05;  // frame
    const int zone = static_cast<int>((x - 200) / 26);
    const double period = std::array{8.0, 6.0, 4.0, 2.0}[std::min(zone, 3)];
    return std::fmod(x - 200, period) < period / 2 ? 0.92 : 0.10;
  }

  // House: a wall with a grid of windows, some lit, under a triangular roof.
  if (x >= 40 && x < 126 && y >= 82 && y < horizon + 14) {
    const double wx = x - 46;
    const double wy = y - 90;
    if (wx >= 0 && wy >= 0 && wx < 78 && wy < 66) {
      const int col = static_cast<int>(wx / 20);
      const int row = static_cast<int>(wy / 17);
      if (std::fmod(wx, 20) < 12 && std::fmod(wy, 17) < 10) {
        return hash(col, row, 7) % 3 == 0 ? 0.88 : 0.07;
      }
    }
    return 0.24 + 0.03 * std::sin(y * 1.7);  // brick courses
  }
  const double roof_rise = 82 - y;
  if (roof_rise >= 0 && roof_rise < 30 && std::abs(x - 83) < 49 - roof_rise * 1.6) return 0.13;

  // Tree: a round, leafy crown on a trunk.
  const double crown = distance(x - 166, y - 116);
  if (crown < 24)
    return 0.16 +
           0.10 * ((hash(static_cast<std::uint32_t>(x / 3), static_cast<std::uint32_t>(y / 3), 3) &
                    0xFF) /
                   255.0);
  if (x >= 162 && x < 171 && y >= 132 && y < horizon + 10) return 0.10;

  if (y >= horizon) {
    // Fields: darker towards the viewer, furrows converging on the horizon.
    const double depth = (y - horizon) / (full_height - horizon + 1);
    const double furrow = std::sin((x - 160) / (y - 120) * 9.0);
    return clamp01(0.42 - 0.22 * depth + 0.07 * furrow);
  }

  // Sky: lighter at the top and towards the sun, which has a soft halo.
  const double sun = distance(x - 252, y - 52);
  if (sun < 24) return 0.98;
  const double halo = 0.18 * std::exp(-(sun - 24) / 18.0);
  return clamp01(0.70 - 0.22 * (y / horizon) + 0.06 * (x / full_width) + halo);
}

// Four samples per pixel soften the edges.
constexpr double sample_offsets[] = {0.25, 0.75};

// The horizon depends on the column alone, so each sample column's is
// worked out once.
using Horizons = std::array<std::array<double, 2>, full_width>;

Horizons sample_horizons() {
  Horizons horizons{};
  for (int x = 0; x < full_width; ++x) {
    for (int k = 0; k < 2; ++k) horizons[x][k] = horizon_at(x + sample_offsets[k]);
  }
  return horizons;
}

void full_scene_row(ScaledScene& scene, const Horizons& horizons, int y) {
  for (int x = 0; x < full_width; ++x) {
    double sum = 0;
    for (double dy : sample_offsets) {
      for (int k = 0; k < 2; ++k) sum += scene_at(x + sample_offsets[k], y + dy, horizons[x][k]);
    }
    scene.reflectance[y * full_width + x] = static_cast<std::uint8_t>(std::lround(sum / 4 * 255));
  }
}

// A smaller scale averages blocks of the full picture, as the sensor bins.
ScaledScene binned(const ScaledScene& full, int factor) {
  ScaledScene scene{full.width / factor, full.height / factor, {}, {}};
  scene.reflectance.resize(static_cast<std::size_t>(scene.width) * scene.height);
  for (int y = 0; y < scene.height; ++y) {
    for (int x = 0; x < scene.width; ++x) {
      int sum = 0;
      for (int dy = 0; dy < factor; ++dy) {
        for (int dx = 0; dx < factor; ++dx) {
          sum += full.reflectance[(y * factor + dy) * full.width + x * factor + dx];
        }
      }
      scene.reflectance[y * scene.width + x] =
          static_cast<std::uint8_t>((sum + factor * factor / 2) / (factor * factor));
    }
  }
  return scene;
}

// Noise of -4..4 grey levels, more often small than large.
void add_noise(ScaledScene& scene, int scale) {
  scene.noise.resize(scene.reflectance.size());
  for (int y = 0; y < scene.height; ++y) {
    for (int x = 0; x < scene.width; ++x) {
      const std::uint32_t h = hash(x, y, 100 + scale);
      scene.noise[y * scene.width + x] = static_cast<std::int8_t>(h % 5 + (h >> 8) % 5 - 4);
    }
  }
}

// The scene at its three scales, made in small steps so that the camera
// can make it while it waits: the full-size picture row by row, then the
// two binned scales, then each scale's noise.
class SceneBuilder {
 public:
  bool complete() const { return step_ == last_step; }

  // One step; each takes a few microseconds to a few tenths of a
  // millisecond.
  void step() {
    if (step_ == 0) {
      scales_[0] = ScaledScene{full_width, full_height, {}, {}};
      scales_[0].reflectance.resize(std::size_t{full_width} * full_height);
      horizons_ = sample_horizons();
    } else if (step_ <= full_height) {
      full_scene_row(scales_[0], horizons_, step_ - 1);
    } else if (step_ <= full_height + 2) {
      const int scale = step_ - full_height;
      scales_[scale] = binned(scales_[0], 1 << scale);
    } else {
      const int scale = step_ - full_height - 3;
      add_noise(scales_[scale], scale);
    }
    ++step_;
  }

  const ScaledScene& scale(int s) {
    while (!complete()) step();
    return scales_[s];
  }

 private:
  static constexpr int last_step = 1 + full_height + 2 + scale_count;
  int step_ = 0;
  std::array<ScaledScene, scale_count> scales_;
  Horizons horizons_{};
};

SceneBuilder& scene_builder() {
  static SceneBuilder builder;
  return builder;
}

// Grey level before noise for each reflectance, as a camera makes it.
// Brightness sets the exposure, which grows as the odds b / (256 - b) to
// the power 3/4: nil at byte 0, without bound towards byte 255, and a few
// per cent a step around the default of 200, where the sun, the brightest
// of the scene, lies just below white. The sensor answers linearly up to a
// knee and then eases towards white instead of clipping, and a mild gamma
// lifts the midtones. Contrast stretches the result about the middle grey;
// white balance bends the reflectances first (210 leaves them as they are,
// lower values darken the midtones).
std::array<int, 256> tone_curve(const Exposure& exposure) {
  constexpr double default_odds = 200.0 / 56.0;
  constexpr double brightest = 0.98;      // the sun's reflectance
  constexpr double sun_at_default = 0.9;  // of white, before the knee
  constexpr double knee = 0.75;
  constexpr double gamma_out = 1.25;
  constexpr double black_level = 6.0;  // what the sensor gives in the dark
  const double odds = exposure.brightness / (256.0 - exposure.brightness);
  const double scale = sun_at_default / brightest * std::pow(odds / default_odds, 0.75);
  const double gain = 0.2 + exposure.contrast * (0.8 / 54.0);
  const double gamma = std::exp2((210.0 - exposure.white_balance) / 128.0);
  std::array<int, 256> curve{};
  for (int r = 0; r < 256; ++r) {
    const double x = scale * std::pow(r / 255.0, gamma);
    const double sensed = x <= knee ? x : knee - (1 - knee) * std::expm1(-(x - knee) / (1 - knee));
    const double grey = black_level + (255.0 - black_level) * std::pow(sensed, 1 / gamma_out);
    curve[r] = static_cast<int>(std::lround(128.0 + gain * (grey - 128.0)));
  }
  return curve;
}

// The sample whose grey level lies nearest each grey 0..255: 6-bit samples
// stand for 255 - 4v, 4-bit ones for 255 - 16n and 0 for black.
using SampleTable = std::array<std::uint8_t, 256>;

SampleTable nearest_samples(bool six_bits) {
  const int sample_count = six_bits ? 64 : 16;
  auto grey_of = [six_bits](int s) { return six_bits ? 255 - 4 * s : (s == 0 ? 0 : 255 - 16 * s); };
  SampleTable table{};
  for (int g = 0; g < 256; ++g) {
    int best = 0;
    for (int s = 1; s < sample_count; ++s) {
      if (std::abs(grey_of(s) - g) < std::abs(grey_of(best) - g)) best = s;
    }
    table[g] = static_cast<std::uint8_t>(best);
  }
  return table;
}

const SampleTable& samples_for(bool six_bits) {
  static const SampleTable six = nearest_samples(true);
  static const SampleTable four = nearest_samples(false);
  return six_bits ? six : four;
}

// Each transfer's two halves, lo and hi, for `columns` transfers a line.
template <typename SampleAt>
void render_bidirectional(const SampleAt& sample_at, bool six_bits, int lines, int columns,
                          std::vector<std::uint8_t>& frame) {
  const int per_half = six_bits ? 2 : 3;
  frame.reserve(static_cast<std::size_t>(lines) * columns * 4);
  for (int y = 0; y < lines; ++y) {
    for (int half = 0; half < 2 * columns; ++half) {
      const int x = half * per_half;
      unsigned bits = 0;  // the half's 12 bits, the first sample lowest
      for (int k = 0; k < per_half; ++k) bits |= sample_at(x + k, y) << (k * (six_bits ? 6 : 4));
      frame.push_back(static_cast<std::uint8_t>(bits & 0x7F));
      frame.push_back(static_cast<std::uint8_t>(bits >> 7));
    }
  }
}

}  // namespace

void build_scene_until(std::chrono::steady_clock::time_point deadline) {
  SceneBuilder& builder = scene_builder();
  while (!builder.complete() && std::chrono::steady_clock::now() < deadline) builder.step();
}

bool is_transfer_mode(std::uint8_t mode) { return (mode & ~0x0F) == 0 && (mode >> 2) != 3; }

bool is_bidirectional(std::uint8_t mode) { return (mode & 0x01) != 0; }

// The camera's own finding: the more light its scene sends back overall,
// the lower the balance, from 254 for a black scene down to 94 for a white
// one.
std::uint8_t own_white_balance() {
  const ScaledScene& scene = scene_builder().scale(0);
  std::uint64_t sum = 0;
  for (const std::uint8_t r : scene.reflectance) sum += r;
  const double mean = static_cast<double>(sum) / (255.0 * scene.reflectance.size());
  return static_cast<std::uint8_t>(std::lround(254.0 - 160.0 * mean));
}

void render_frame(std::uint8_t mode, const Exposure& exposure, const Window& window,
                  std::vector<std::uint8_t>& frame) {
  const bool six_bits = (mode & 0x02) != 0;
  const ScaledScene& scene = scene_builder().scale(std::min((mode >> 2) & 3, scale_count - 1));
  const std::array<int, 256> curve = tone_curve(exposure);
  const SampleTable& samples = samples_for(six_bits);
  const int lines = std::max(window.lines, 0);
  const int width = std::max(window.columns, 0) * (six_bits ? 4 : 2);

  auto sample_at = [&](int x, int y) -> unsigned {
    int grey = curve[0];
    if (x < scene.width && y < scene.height) {
      const std::size_t i = static_cast<std::size_t>(y) * scene.width + x;
      grey = curve[scene.reflectance[i]] + scene.noise[i];
    }
    return samples[std::clamp(grey, 0, 255)];
  };

  frame.clear();
  if (is_bidirectional(mode)) {
    render_bidirectional(sample_at, six_bits, lines, std::max(window.columns, 0), frame);
    return;
  }
  frame.reserve(static_cast<std::size_t>(lines) * (six_bits ? width * 3 / 4 : width / 2));
  for (int y = 0; y < lines; ++y) {
    if (six_bits) {
      for (int x = 0; x < width; x += 4) {
        const unsigned bits = sample_at(x, y) << 18 | sample_at(x + 1, y) << 12 |
                              sample_at(x + 2, y) << 6 | sample_at(x + 3, y);
        frame.push_back(static_cast<std::uint8_t>(bits >> 16));
        frame.push_back(static_cast<std::uint8_t>(bits >> 8));
        frame.push_back(static_cast<std::uint8_t>(bits));
      }
    } else {
      for (int x = 0; x < width; x += 2) {
        frame.push_back(static_cast<std::uint8_t>(sample_at(x, y) << 4 | sample_at(x + 1, y)));
      }
    }
  }
}

}  // namespace stillo::virtual_scene
