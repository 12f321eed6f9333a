// The encoder against a slow, literal LZW coder written here from the
// algorithm: separate prefix and byte arrays, the modulo hash with its fixed
// probe step, and the code stream packed bit by bit before it is cut into
// sub-blocks. Any shortcut in the real encoder has to give the same bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "gif/lzw_encoder.h"
#include "gif_test_support.h"

namespace stillo::test {
namespace {

class ReferenceCoder {
 public:
  Bytes encode(int min_size, const std::vector<int>& pixels) {
    const std::uint32_t clear = 1u << min_size;
    int width = min_size + 1;
    std::uint32_t max = (1u << width) - 1;
    reset(min_size);
    put(clear, width);
    std::uint32_t prefix = no_code;
    for (const int pixel : pixels) {
      const auto p = static_cast<std::uint32_t>(pixel);
      const std::uint32_t found = find(prefix, p);
      if (found != no_code) {
        prefix = found;
        continue;
      }
      put(prefix, width);
      if (add(prefix, p) > max) {
        if (width + 1 > 12) {
          put(clear, width);
          reset(min_size);
          width = min_size + 1;
        } else {
          ++width;
        }
        max = (1u << width) - 1;
      }
      prefix = p;
    }
    if (prefix != no_code) put(prefix, width);
    put(clear + 1, width);
    return sub_blocks();
  }

 private:
  static constexpr std::uint32_t no_code = 0xFFFF;
  static constexpr std::uint32_t slot_count = 9973;

  static std::uint32_t hash(std::uint32_t prefix, std::uint32_t byte) {
    return (((byte & 0xFF) << 8) ^ prefix) % slot_count;
  }

  void reset(int min_size) {
    std::fill(slots_.begin(), slots_.end(), no_code);
    next_code_ = 0;
    for (std::uint32_t i = 0; i < (1u << min_size) + 2; ++i) add(no_code, i);
  }

  std::uint32_t find(std::uint32_t prefix, std::uint32_t byte) {
    if (prefix == no_code) return byte & 0xFF;
    for (std::uint32_t h = hash(prefix, byte);; h = (h + 2039) % slot_count) {
      const std::uint32_t c = slots_[h];
      if (c == no_code) return no_code;
      if (prefixes_[c] == prefix && chars_[c] == (byte & 0xFF)) return c;
    }
  }

  std::uint32_t add(std::uint32_t prefix, std::uint32_t byte) {
    if (next_code_ >= 4096) return no_code;
    std::uint32_t h = hash(prefix, byte);
    while (slots_[h] != no_code) h = (h + 2039) % slot_count;
    slots_[h] = next_code_;
    chars_[next_code_] = byte & 0xFF;
    prefixes_[next_code_] = prefix;
    return next_code_++;
  }

  void put(std::uint32_t code, int width) {
    for (int b = 0; b < width; ++b) bits_.push_back(((code >> b) & 1) != 0);
  }

  Bytes sub_blocks() const {
    Bytes data((bits_.size() + 7) / 8, 0);
    for (std::size_t i = 0; i < bits_.size(); ++i) {
      if (bits_[i]) data[i / 8] = static_cast<std::uint8_t>(data[i / 8] | (1u << (i % 8)));
    }
    Bytes stream;
    for (std::size_t at = 0; at < data.size(); at += 255) {
      const std::size_t n = std::min<std::size_t>(255, data.size() - at);
      stream.push_back(static_cast<std::uint8_t>(n));
      stream.insert(stream.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                    data.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
    return stream;
  }

  std::vector<std::uint32_t> slots_ = std::vector<std::uint32_t>(slot_count);
  std::vector<std::uint32_t> prefixes_ = std::vector<std::uint32_t>(4096);
  std::vector<std::uint32_t> chars_ = std::vector<std::uint32_t>(4096);
  std::uint32_t next_code_ = 0;
  std::vector<bool> bits_;
};

Bytes encode(int min_size, const std::vector<int>& pixels) {
  const Encoded encoded = lzw_encode_pixels(min_size, pixels);
  EXPECT_EQ(encoded.status, GifStatus::Ok);
  return encoded.bytes;
}

// Neighbouring pairs all differ (odd strides through the 256 values), so
// every code is a single pixel and the table fills after 3838 of them.
std::vector<int> distinct_pairs(std::size_t count) {
  std::vector<int> pixels;
  for (int d = 1; pixels.size() < count; d += 2) {
    for (int i = 0; i < 256 && pixels.size() < count; ++i) pixels.push_back((i * d) & 0xFF);
  }
  return pixels;
}

// Uniform noise of every value the code size can carry.
std::vector<int> noise(int min_size, std::size_t count) {
  std::mt19937 generator(static_cast<unsigned>(min_size * 1000003 + count));
  std::uniform_int_distribution<int> value(0, (1 << min_size) - 1);
  std::vector<int> pixels(count);
  for (auto& p : pixels) p = value(generator);
  return pixels;
}

// Few values in long runs: long strings, few codes per pixel.
std::vector<int> runs(int min_size) {
  std::mt19937 generator(static_cast<unsigned>(min_size));
  std::uniform_int_distribution<int> value(0, (1 << min_size) - 1);
  std::vector<int> pixels;
  while (pixels.size() < 150000)
    pixels.insert(pixels.end(), 1 + generator() % 300, value(generator));
  return pixels;
}

std::vector<int> gradient() {
  std::vector<int> pixels;
  for (int y = 0; y < 300; ++y) {
    for (int x = 0; x < 400; ++x) pixels.push_back(((x + y) / 8) & 0xFF);
  }
  return pixels;
}

// Entry 4095 is the pair (v, v); the string v v then finds it, so code
// 4095 becomes a prefix, and its pair with 255 (whose probe meets a root's
// slot) must be a miss that brings the clear code.
std::vector<int> last_entry_as_prefix() {
  std::vector<int> pixels = distinct_pairs(3838);
  const int v = pixels.back();
  pixels.insert(pixels.end(), {v, v, 255, 255, 255});
  return pixels;
}

// A stream named for the test list; its pixels are made only when its test
// runs.
struct Stream {
  std::string name;
  int min_size;
  std::function<std::vector<int>()> pixels;
};

void PrintTo(const Stream& stream, std::ostream* os) { *os << stream.name; }

// The encoder and the reference coder give the same bytes; on a difference
// its position says more than a dump of both.
void expect_reference_bytes(int min_size, const std::vector<int>& pixels) {
  ReferenceCoder reference;
  const Bytes expected = reference.encode(min_size, pixels);
  const Bytes actual = encode(min_size, pixels);
  const auto differ = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
  EXPECT_EQ(actual, expected) << actual.size() << " bytes, expected " << expected.size()
                              << ", first difference at " << (differ.first - actual.begin());
}

class LzwReference : public ::testing::TestWithParam<Stream> {};

TEST_P(LzwReference, EncoderGivesTheSameBytes) {
  expect_reference_bytes(GetParam().min_size, GetParam().pixels());
}

// Noise of 0, 1, 2, 1000, 30000 and 200000 pixels and long runs, at each
// code size from 2 to 8.
std::vector<Stream> noise_and_runs() {
  std::vector<Stream> all;
  for (int min_size = 2; min_size <= 8; ++min_size) {
    const std::string at_size = "_at_code_size_" + std::to_string(min_size);
    for (const std::size_t count : {0u, 1u, 2u, 1000u, 30000u, 200000u}) {
      all.push_back({"noise_of_" + std::to_string(count) + at_size, min_size,
                     [=] { return noise(min_size, count); }});
    }
    all.push_back({"runs" + at_size, min_size, [=] { return runs(min_size); }});
  }
  return all;
}

std::string stream_name(const ::testing::TestParamInfo<Stream>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(NoiseAndRuns, LzwReference, ::testing::ValuesIn(noise_and_runs()),
                         stream_name);

INSTANTIATE_TEST_SUITE_P(
    Pictures, LzwReference,
    ::testing::Values(Stream{"one_value", 8, [] { return std::vector<int>(320 * 240, 255); }},
                      Stream{"distinct_pairs", 8, [] { return distinct_pairs(100000); }},
                      Stream{"last_entry_as_prefix", 8, last_entry_as_prefix}),
    stream_name);

// A camera's usual picture: smooth, so strings grow long and the table
// fills slowly.
TEST(LzwReference, GradientGivesTheSameBytes) { expect_reference_bytes(8, gradient()); }

}  // namespace
}  // namespace stillo::test
