// The encoder against a slow, literal LZW coder written here from the
// algorithm: separate prefix and byte arrays, the modulo hash with its fixed
// probe step, and the code stream packed bit by bit before it is cut into
// sub-blocks. Any shortcut in the real encoder has to give the same bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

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

struct Stream {
  std::string name;
  int min_size;
  std::vector<int> pixels;
};

std::vector<Stream> streams() {
  std::vector<Stream> all;
  std::mt19937 generator(7);
  for (int min_size = 2; min_size <= 8; ++min_size) {
    std::uniform_int_distribution<int> value(0, (1 << min_size) - 1);
    for (const std::size_t count : {0u, 1u, 2u, 1000u, 30000u, 200000u}) {
      std::vector<int> noise(count);
      for (auto& p : noise) p = value(generator);
      all.push_back({"noise " + std::to_string(count), min_size, noise});
    }
    // Few values in long runs: long strings, few codes per pixel.
    std::vector<int> runs;
    while (runs.size() < 150000) runs.insert(runs.end(), 1 + generator() % 300, value(generator));
    all.push_back({"runs", min_size, runs});
  }
  std::vector<int> gradient;
  for (int y = 0; y < 300; ++y) {
    for (int x = 0; x < 400; ++x) gradient.push_back(((x + y) / 8) & 0xFF);
  }
  all.push_back({"gradient", 8, gradient});
  all.push_back({"one value", 8, std::vector<int>(320 * 240, 255)});
  all.push_back({"distinct pairs", 8, distinct_pairs(100000)});
  // Entry 4095 is the pair (v, v); the string v v then finds it, so code
  // 4095 becomes a prefix, and its pair with 255 (whose probe meets a root's
  // slot) must be a miss that brings the clear code.
  std::vector<int> last_entry = distinct_pairs(3838);
  const int v = last_entry.back();
  last_entry.insert(last_entry.end(), {v, v, 255, 255, 255});
  all.push_back({"last entry as prefix", 8, last_entry});
  return all;
}

TEST(LzwReference, EncoderGivesTheSameBytesOnEveryStream) {
  for (const auto& s : streams()) {
    ReferenceCoder reference;
    const Bytes expected = reference.encode(s.min_size, s.pixels);
    const Bytes actual = encode(s.min_size, s.pixels);
    const auto differ =
        std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
    // The position of the first difference says more than a dump of both.
    ASSERT_TRUE(actual == expected)
        << s.name << " at code size " << s.min_size << ": " << actual.size() << " bytes, expected "
        << expected.size() << ", first difference at " << (differ.first - actual.begin());
  }
}

}  // namespace
}  // namespace stillo::test
