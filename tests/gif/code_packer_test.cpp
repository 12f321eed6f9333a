// The code packer's bytes: codes of 1 to 12 bits packed least significant
// bit first into sub-blocks of at most 255 bytes, against packing by hand
// and bit by bit, a run of one width as its single puts; a sub-block is
// written only once the next bit needs room, and a failed write keeps the
// full block for the next try.

#include "gif/code_packer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "gif/output_stream.h"
#include "gif_test_support.h"

namespace stillo::test {
namespace {

struct Code {
  int value;
  int width;
};

Bytes pack(const std::vector<Code>& codes) {
  CapturedOutput out;
  packer_reset();
  for (const auto& c : codes) EXPECT_EQ(packer_put(c.value, c.width), c.width);
  EXPECT_EQ(packer_flush(), 0);
  return out.bytes();
}

std::vector<Code> twelve_bit_codes(int count) {
  std::vector<Code> codes;
  for (int i = 0; i < count; ++i) codes.push_back({(i * 37 + 5) & 0xFFF, 12});
  return codes;
}

// The 255 bytes that 170 12-bit codes fill, packed by hand: two codes per
// three bytes, least significant bit first.
Bytes packed_pairs(const std::vector<Code>& codes) {
  Bytes data;
  for (std::size_t i = 0; i + 1 < codes.size(); i += 2) {
    const int a = codes[i].value;
    const int b = codes[i + 1].value;
    data.push_back(static_cast<std::uint8_t>(a & 0xFF));
    data.push_back(static_cast<std::uint8_t>((a >> 8) | ((b & 0xF) << 4)));
    data.push_back(static_cast<std::uint8_t>(b >> 4));
  }
  return data;
}

Bytes sub_block(const Bytes& data) {
  Bytes block(data.size() + 1);
  block[0] = static_cast<std::uint8_t>(data.size());
  std::copy(data.begin(), data.end(), block.begin() + 1);
  return block;
}

struct ShortStream {
  const char* name;
  std::vector<Code> codes;
  const char* bytes;
};

void PrintTo(const ShortStream& stream, std::ostream* os) { *os << stream.name; }

class CodePackerShortStream : public ::testing::TestWithParam<ShortStream> {};

TEST_P(CodePackerShortStream, GivesTheseBytes) {
  EXPECT_EQ(pack(GetParam().codes), hex_bytes(GetParam().bytes));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CodePackerShortStream,
    ::testing::Values(
        ShortStream{"no_codes_and_no_empty_sub_block", {}, ""},
        ShortStream{"three_3_bit_codes", {{1, 3}, {2, 3}, {3, 3}}, "02 D1 00"},
        ShortStream{"clear_and_end_in_9_bits", {{256, 9}, {257, 9}}, "03 00 03 02"},
        ShortStream{"one_pixel_between", {{256, 9}, {200, 9}, {257, 9}}, "04 00 91 05 04"},
        ShortStream{"a_byte_filled_exactly", {{0xFF, 8}}, "01 FF"},
        ShortStream{"only_the_low_width_bits_count", {{0x7FFF, 4}, {0x3, 1}}, "01 1F"},
        ShortStream{"one_12_bit_code", {{0xABC, 12}}, "02 BC 0A"}),
    [](const ::testing::TestParamInfo<ShortStream>& info) { return std::string(info.param.name); });

TEST(CodePacker, FullSubBlockWaitsForTheNextBit) {
  const auto codes = twelve_bit_codes(170);
  const Bytes data = packed_pairs(codes);
  ASSERT_EQ(data.size(), 255u);
  {
    CapturedOutput out;
    packer_reset();
    for (const auto& c : codes) packer_put(c.value, c.width);
    EXPECT_TRUE(out.bytes().empty());  // no sub-block written yet
  }
  EXPECT_EQ(pack(codes), sub_block(data));  // and none empty after it

  auto with_tail = codes;
  with_tail.push_back({5, 3});
  Bytes expected = sub_block(data);
  expected.push_back(0x01);
  expected.push_back(0x05);
  EXPECT_EQ(pack(with_tail), expected);
}

// Packs bit by bit, the slow obvious way, and cuts the bytes into blocks.
Bytes reference_stream(const std::vector<Code>& codes) {
  std::vector<int> bits;
  for (const auto& c : codes) {
    for (int b = 0; b < c.width; ++b) bits.push_back((c.value >> b) & 1);
  }
  Bytes all((bits.size() + 7) / 8, 0);
  for (std::size_t i = 0; i < bits.size(); ++i)
    all[i / 8] |= static_cast<std::uint8_t>(bits[i] << (i % 8));
  Bytes stream;
  for (std::size_t at = 0; at < all.size(); at += 255) {
    const std::size_t n = std::min<std::size_t>(255, all.size() - at);
    stream.push_back(static_cast<std::uint8_t>(n));
    stream.insert(stream.end(), all.begin() + static_cast<std::ptrdiff_t>(at),
                  all.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
  return stream;
}

class CodePackerMixedWidths : public ::testing::TestWithParam<int> {};

TEST_P(CodePackerMixedWidths, MatchBitByBitPacking) {
  const int count = GetParam();
  std::vector<Code> codes;
  unsigned state = static_cast<unsigned>(count);
  for (int i = 0; i < count; ++i) {
    state = state * 1103515245u + 12345u;
    const int width = 1 + static_cast<int>((state >> 16) % 12);
    codes.push_back({static_cast<int>(state >> 4) & 0xFFF, width});
  }
  EXPECT_EQ(pack(codes), reference_stream(codes));
}

// Around one sub-block's worth of codes and across many.
INSTANTIATE_TEST_SUITE_P(LongStreams, CodePackerMixedWidths,
                         ::testing::Values(1, 169, 170, 171, 509, 1000, 5000),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::to_string(info.param) + "_codes";
                         });

TEST(CodePacker, RunsOfOneWidthGiveTheBytesOfSinglePuts) {
  // Single puts first put the run at every bit offset; long runs cross
  // several sub-block ends.
  unsigned state = 1;
  for (int width = 1; width <= 12; ++width) {
    for (const int lead : {0, 1, 7, 169, 203, 339}) {
      for (const int count : {1, 2, 31, 700}) {
        std::vector<Code> codes;
        for (int i = 0; i < lead; ++i)
          codes.push_back({static_cast<int>(i * 5 + 3) & 0xFF, 1 + i % 12});
        std::vector<std::uint16_t> run;
        for (int i = 0; i < count; ++i) {
          state = state * 1103515245u + 12345u;
          run.push_back(
              static_cast<std::uint16_t>((state >> 8) & 0xFFFF));  // bits above width ignored
          codes.push_back({run.back(), width});
        }
        CapturedOutput out;
        packer_reset();
        for (int i = 0; i < lead; ++i)
          packer_put(codes[static_cast<std::size_t>(i)].value,
                     codes[static_cast<std::size_t>(i)].width);
        EXPECT_EQ(packer_put_run(run.data(), count, width), 0);
        EXPECT_EQ(packer_flush(), 0);
        ASSERT_EQ(out.bytes(), reference_stream(codes)) << width << " " << lead << " " << count;
      }
    }
  }
}

TEST(CodePacker, RunFailingAtTheFullBlockFailsLikeItsPuts) {
  // 170 codes of 12 bits fill the block; the run's first code must write it.
  const auto codes = twelve_bit_codes(170);
  packer_reset();
  for (const auto& c : codes) packer_put(c.value, c.width);
  set_output_buffer_size(0);
  ASSERT_EQ(open_output("/dev/full"), GifStatus::Ok);
  const std::uint16_t run[] = {5, 6};
  EXPECT_EQ(packer_put_run(run, 2, 3), -1);
  static_cast<void>(close_output());
  set_output_buffer_size(1 << 16);
  CapturedOutput out;
  const std::uint16_t after[] = {7};
  EXPECT_EQ(packer_put_run(after, 1, 3), 0);
  EXPECT_EQ(packer_flush(), 0);
  Bytes expected = sub_block(packed_pairs(codes));
  expected.push_back(0x01);
  expected.push_back(0x07);
  EXPECT_EQ(out.bytes(), expected);
}

TEST(CodePacker, TwelveBitCodeStartingWithAFreeByte254) {
  // 254 bytes of 8-bit codes, then a 12-bit code that begins in byte 254.
  std::vector<Code> codes;
  for (int i = 0; i < 254; ++i) codes.push_back({i, 8});
  codes.push_back({0xDA7, 12});
  Bytes first;
  for (int i = 0; i < 254; ++i) first.push_back(static_cast<std::uint8_t>(i));
  first.push_back(0xA7);  // low 8 bits end the sub-block
  Bytes expected = sub_block(first);
  expected.push_back(0x01);
  expected.push_back(0x0D);  // top 4 bits open the next one
  EXPECT_EQ(pack(codes), expected);
}

TEST(CodePacker, FailedWriteKeepsTheFullBlockAndDropsTheRestOfTheCode) {
  const auto codes = twelve_bit_codes(170);
  const Bytes data = packed_pairs(codes);
  packer_reset();
  for (const auto& c : codes) packer_put(c.value, c.width);  // nothing written yet
  // Without a buffer a full device fails at the write itself.
  set_output_buffer_size(0);
  ASSERT_EQ(open_output("/dev/full"), GifStatus::Ok);
  EXPECT_EQ(packer_put(5, 3), -1);
  EXPECT_EQ(packer_put(6, 3), -1);
  EXPECT_EQ(packer_flush(), -1);  // the kept block fails again
  static_cast<void>(close_output());
  set_output_buffer_size(1 << 16);

  // The same packer state, now with a working file: the kept block goes
  // out, then only the code put after the failures.
  CapturedOutput out;
  EXPECT_EQ(packer_put(7, 3), 3);
  EXPECT_EQ(packer_flush(), 0);
  Bytes expected = sub_block(data);
  expected.push_back(0x01);
  expected.push_back(0x07);
  EXPECT_EQ(out.bytes(), expected);
}

}  // namespace
}  // namespace stillo::test
