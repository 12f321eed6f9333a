// The LZW encoder's code stream: exact bytes of small streams and of a
// one-value frame, the codes widening from 9 to 12 bits and the clear code
// once the table is full, code sizes it refuses; and the string table under
// it: roots, codes in order up to a full table, and the hash's slots.

#include "gif/lzw_encoder.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "gif_test_support.h"

namespace stillo::test {
namespace {

Bytes encode(int min_size, const std::vector<int>& pixels) {
  const Encoded encoded = lzw_encode_pixels(min_size, pixels);
  EXPECT_EQ(encoded.status, GifStatus::Ok);
  EXPECT_EQ(encoded.pulled, pixels.size());
  return encoded.bytes;
}

// Joins the data of the sub-blocks and reads it back as codes of the given
// widths, least significant bit first.
class CodeReader {
 public:
  explicit CodeReader(const Bytes& blocks) {
    for (std::size_t at = 0; at < blocks.size(); at += 1 + blocks[at]) {
      data_.insert(data_.end(), blocks.begin() + static_cast<std::ptrdiff_t>(at + 1),
                   blocks.begin() + static_cast<std::ptrdiff_t>(at + 1 + blocks[at]));
    }
  }
  int read(int width) {
    int code = 0;
    for (int b = 0; b < width; ++b, ++bit_) {
      code |= ((data_.at(bit_ / 8) >> (bit_ % 8)) & 1) << b;
    }
    return code;
  }
  std::size_t bits_left() const { return data_.size() * 8 - bit_; }

 private:
  Bytes data_;
  std::size_t bit_ = 0;
};

// Every pair of neighbours differs from every other pair: steps of an odd
// stride d visit all 256 values, and the pair joining one stride to the
// next is the only pair of stride d never taken within it.
std::vector<int> distinct_pairs(std::size_t count) {
  std::vector<int> pixels;
  for (int d = 1; pixels.size() < count; d += 2) {
    for (int i = 0; i < 256 && pixels.size() < count; ++i) pixels.push_back((i * d) & 0xFF);
  }
  return pixels;
}

struct SmallStream {
  const char* name;
  int min_size;
  std::vector<int> pixels;
  const char* bytes;
};

void PrintTo(const SmallStream& stream, std::ostream* os) { *os << stream.name; }

class LzwSmallStream : public ::testing::TestWithParam<SmallStream> {};

TEST_P(LzwSmallStream, GivesTheseBytes) {
  EXPECT_EQ(encode(GetParam().min_size, GetParam().pixels), hex_bytes(GetParam().bytes));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LzwSmallStream,
    ::testing::Values(SmallStream{"no_pixels", 8, {}, "03 00 03 02"},
                      SmallStream{"one_pixel", 8, {200}, "04 00 91 05 04"},
                      // Code size 2: clear 4, end 5, 3-bit codes; the string
                      // 1 1 becomes entry 6: clear, 1, 6, end.
                      SmallStream{"string_of_three_at_code_size_2", 2, {1, 1, 1}, "02 8C 0B"},
                      // Values at or above 2^min_size keep their low min_size bits.
                      SmallStream{"value_above_code_size_2", 2, {5}, "02 4C 01"},
                      SmallStream{"value_above_code_size_8", 8, {256 + 200}, "04 00 91 05 04"}),
    [](const ::testing::TestParamInfo<SmallStream>& info) { return std::string(info.param.name); });

TEST(LzwEncoder, OneValueFrameCodesInto461Bytes) {
  const Bytes stream = encode(8, std::vector<int>(320 * 240, 0));
  ASSERT_EQ(stream.size(), 2u + 461u);
  EXPECT_EQ(stream[0], 255);
  EXPECT_EQ(stream[256], 206);
  EXPECT_EQ(Bytes(stream.begin(), stream.begin() + 8), hex_bytes("FF 00 01 08 1C 48 B0 A0"));
}

TEST(LzwEncoder, FullTableGetsOneMoreCodeThenTheClearIn12Bits) {
  // With no repeated pair every code is one pixel, so code i is pixel i.
  const std::vector<int> pixels = distinct_pairs(3839 + 200);
  CodeReader reader(encode(8, pixels));
  EXPECT_EQ(reader.read(9), 256);
  std::size_t i = 0;
  for (const auto& [width, count] : {std::pair{9, 255}, {10, 512}, {11, 1024}, {12, 2048}}) {
    for (int n = 0; n < count; ++n, ++i) ASSERT_EQ(reader.read(width), pixels[i]) << i;
  }
  EXPECT_EQ(reader.read(12), 256);  // deferred clear, still 12 bits wide
  for (; i < pixels.size(); ++i) ASSERT_EQ(reader.read(9), pixels[i]) << i;
  EXPECT_EQ(reader.read(9), 257);
  EXPECT_LT(reader.bits_left(), 8u);
}

class LzwRefusedCodeSize : public ::testing::TestWithParam<int> {};

TEST_P(LzwRefusedCodeSize, WritesAndTakesNothing) {
  const Encoded encoded = lzw_encode_pixels(GetParam(), {1});
  EXPECT_EQ(encoded.status, GifStatus::WriteFailed);
  EXPECT_EQ(encoded.pulled, 0u);
  EXPECT_EQ(encoded.bytes, Bytes{});
}

INSTANTIATE_TEST_SUITE_P(CodeSizesItCannotCarry, LzwRefusedCodeSize, ::testing::Values(0, 1, 9, 12),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "code_size_" + std::to_string(info.param);
                         });

TEST(StringTable, RootsAreFoundWithNoTableAllocated) {
  // Roots need no index.
  EXPECT_EQ(table_find(NO_CODE, 0x1C7), 0xC7u);
}

class StringTableOfCodeSize : public ::testing::TestWithParam<int> {};

TEST_P(StringTableOfCodeSize, CodesFollowTheRootsUpToAFullTable) {
  const int size = GetParam();
  ASSERT_EQ(table_alloc(), GifStatus::Ok);
  table_reset(size);
  const std::uint32_t first = (1u << size) + 2;
  EXPECT_EQ(table_find(3, 7), NO_CODE);
  EXPECT_EQ(table_add(3, 7), first);
  EXPECT_EQ(table_add(first, 0x107), first + 1);  // low 8 bits of the byte
  EXPECT_EQ(table_find(3, 7), first);
  EXPECT_EQ(table_find(first, 7), first + 1);
  EXPECT_EQ(table_find(3, 8), NO_CODE);
  std::uint32_t last = first + 1;
  for (std::uint32_t code = first + 2; code < 4096; ++code) {
    last = table_add(code - 1, code & 0xFF);
    ASSERT_EQ(last, code);
  }
  EXPECT_EQ(table_add(1, 1), NO_CODE);
  EXPECT_EQ(table_find(1, 1), NO_CODE);  // nothing was stored
  for (std::uint32_t code = first + 2; code < 4096; ++code) {
    ASSERT_EQ(table_find(code - 1, code & 0xFF), code);
  }
  table_free();
}

// A full table is whole again after a reset, to another code size.
TEST(StringTable, ResetEmptiesAFullTable) {
  ASSERT_EQ(table_alloc(), GifStatus::Ok);
  table_reset(8);
  for (std::uint32_t code = 258; code < 4096; ++code)
    ASSERT_EQ(table_add(code - 1, code & 0xFF), code);
  ASSERT_EQ(table_add(1, 1), NO_CODE);
  table_reset(2);
  EXPECT_EQ(table_find(300, 300 & 0xFF), NO_CODE);
  EXPECT_EQ(table_add(1, 1), 6u);
  EXPECT_EQ(table_find(1, 1), 6u);
  table_free();
  table_free();  // twice is harmless
}

INSTANTIATE_TEST_SUITE_P(CodeSizes, StringTableOfCodeSize, ::testing::Values(8, 2, 5),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "code_size_" + std::to_string(info.param);
                         });

TEST(StringTable, PairsOutsideTheCodeRange) {
  ASSERT_EQ(table_alloc(), GifStatus::Ok);
  table_reset(8);
  // Prefixes that are no code of the table still store and find.
  const std::uint32_t big = table_add(5000, 7);
  EXPECT_EQ(big, 258u);
  EXPECT_EQ(table_find(5000, 7), big);
  EXPECT_EQ(table_find(5000, 8), NO_CODE);
  EXPECT_EQ(table_find(70000, 7), NO_CODE);
  // No entry can have the last code as its prefix; with the table full,
  // every pair of it is a miss, though the probe of (4095, 255) meets a
  // root's slot.
  for (std::uint32_t code = 259; code < 4096; ++code)
    ASSERT_EQ(table_add(code - 1, code & 0xFF), code);
  for (std::uint32_t byte = 0; byte < 256; ++byte)
    EXPECT_EQ(table_find(4095, byte), NO_CODE) << byte;
  EXPECT_EQ(table_find(4094, 4095 & 0xFF), 4095u);
  table_free();
}

TEST(StringTable, DivisionFreeSlotHashIsTheModuloBelowItsLimit) {
  for (std::uint32_t x = 0; x < fast_slot_limit; ++x) {
    ASSERT_EQ(fast_slot_of(x), x % table_slot_count) << x;
  }
  // Above the limit the plain modulo answers.
  EXPECT_EQ(table_slot(0xFFFFFFFFu, 0), 0xFFFFFFFFu % table_slot_count);
  EXPECT_EQ(table_slot(4095, 255), ((255u << 8) ^ 4095u) % table_slot_count);
}

}  // namespace
}  // namespace stillo::test
