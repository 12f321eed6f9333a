// The encoder allocates its palette and string table with nothrow array
// new; this program replaces that allocation so a chosen one can fail.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "gif/gif_writer.h"
#include "gif/lzw_encoder.h"
#include "gif_test_support.h"

namespace {

int allocations_until_failure = -1;  // -1: never fail
int live_allocations = 0;
void* tracked[16];

void track(void* p) {
  for (auto& slot : tracked) {
    if (slot == nullptr) {
      slot = p;
      ++live_allocations;
      return;
    }
  }
  std::abort();
}

void untrack(void* p) {
  for (auto& slot : tracked) {
    if (slot == p && p != nullptr) {
      slot = nullptr;
      --live_allocations;
    }
  }
}

}  // namespace

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  if (allocations_until_failure == 0) return nullptr;
  if (allocations_until_failure > 0) --allocations_until_failure;
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p != nullptr) track(p);
  return p;
}

// Every array new goes to malloc, so that the replaced delete[] below always
// frees what malloc gave (the library's own buffers included).
void* operator new[](std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void operator delete[](void* p) noexcept {
  untrack(p);
  std::free(p);
}

void operator delete[](void* p, std::size_t) noexcept {
  untrack(p);
  std::free(p);
}

namespace stillo::test {
namespace {

int single_pixel(int, int) { return 1; }

// The string table's three arrays, in the order they are allocated.
class StringTableArrayFailing : public ::testing::TestWithParam<int> {};

TEST_P(StringTableArrayFailing, LeavesNothingAllocated) {
  allocations_until_failure = GetParam();
  EXPECT_EQ(table_alloc(), GifStatus::OutOfMemory);
  allocations_until_failure = -1;
  EXPECT_EQ(live_allocations, 0);
}

std::string array_name(const ::testing::TestParamInfo<int>& info) {
  const char* const names[] = {"characters", "prefixes", "slots"};
  return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(EachArray, StringTableArrayFailing, ::testing::Values(0, 1, 2),
                         array_name);

TEST(AllocationFailure, StringTableHoldsThreeArraysUntilFreed) {
  ASSERT_EQ(table_alloc(), GifStatus::Ok);
  EXPECT_EQ(live_allocations, 3);
  table_free();
  EXPECT_EQ(live_allocations, 0);
}

TEST(AllocationFailure, PaletteBufferLeavesTheWriterClosed) {
  TempDir dir;
  const std::string path = dir.file("p.gif");
  allocations_until_failure = 0;
  EXPECT_EQ(gif_begin(path.c_str(), 5, 4, 256, 8), GifStatus::OutOfMemory);
  allocations_until_failure = -1;
  EXPECT_EQ(read_bytes(path), hex_bytes("47 49 46 38 37 61 05 00 04 00 F7 00 00"));
  EXPECT_EQ(gif_write_image(0, 0, -1, -1, single_pixel), GifStatus::WriteFailed);
  EXPECT_EQ(gif_end(), GifStatus::WriteFailed);
  EXPECT_EQ(live_allocations, 0);
}

TEST(AllocationFailure, StringTableLeavesTheWriterOpenAfterTheCodeSize) {
  TempDir dir;
  const std::string path = dir.file("t.gif");
  ASSERT_EQ(gif_begin(path.c_str(), 1, 1, 2, 8), GifStatus::Ok);
  allocations_until_failure = 1;  // the string table's second array
  EXPECT_EQ(gif_write_image(0, 0, -1, -1, single_pixel), GifStatus::OutOfMemory);
  allocations_until_failure = -1;
  EXPECT_EQ(gif_end(), GifStatus::Ok);
  EXPECT_EQ(live_allocations, 0);
  // Header, screen, 2 colours, image descriptor, code size 2; then the trailer.
  const Bytes file = read_bytes(path);
  ASSERT_EQ(file.size(), 13u + 6 + 10 + 1 + 1);
  EXPECT_EQ(file[29], 2);
  EXPECT_EQ(file[30], 0x3B);
}

}  // namespace
}  // namespace stillo::test
