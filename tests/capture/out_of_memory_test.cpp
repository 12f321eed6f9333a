// A run whose buffers cannot be allocated. This program replaces the global
// operator new so that, once armed, it refuses every large allocation after
// a given number of them: the run's frames and the GIF writer's buffers then
// fail where they really are made.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "capture/capture_run.h"
#include "settings/command_line.h"
#include "sim/virtual_camera.h"
#include "support/argument_vector.h"
#include "support/stdout_capture.h"
#include "support/temp_dir.h"

namespace {

// Only buffers of at least this size count; gtest's and the strings' small
// allocations pass.
constexpr std::size_t large = 1000;
bool armed = false;
int large_allocations_left = 0;

}  // namespace

namespace {

void* allocate(std::size_t size) {
  if (armed && size >= large && large_allocations_left-- <= 0) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}

void* allocate_or_throw(std::size_t size) {
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}

}  // namespace

// Every form is replaced, so that no runtime (a sanitizer's included) hands
// out memory behind the counter's back.
void* operator new(std::size_t size) { return allocate_or_throw(size); }
void* operator new[](std::size_t size) { return allocate_or_throw(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace stillo {
namespace {

const std::string opening_lines =
    "Stillo v1.4 - QuickCam greyscale still capture\r\n"
    "Scanning from QuickCam at 0x378 at 80x60 @ 6bpp\n";

struct RunResult {
  std::string out;
  int status = -1;
};

RunResult run_refusing_after(int allowed, const std::string& path) {
  test::ArgumentVector argv{"cam", "-x", "80", "-y", "60", "-f", path};
  virtual_camera::power_on();
  virtual_camera::set_real_sleep(false);
  RunResult run;
  run.out = test::capture_stdout([&] {
    ASSERT_TRUE(parse_arguments(argv.argc(), argv.argv()).proceed);
    large_allocations_left = allowed;
    armed = true;
    run.status = run_capture("cam", settings());
    armed = false;
  });
  return run;
}

// Refusing the first, second, third... large allocation walks through every
// buffer of a run in order: first the pass's own (no Delta printed yet),
// then the GIF writer's (after the Delta), until a run needs no more. A run
// that ends out of memory leaves the previous picture as it was, and no
// other file.
TEST(OutOfMemory, EachRefusedBufferEndsTheRunWithOneLine) {
  {
    // The virtual camera builds its scene once per process on first use;
    // made here, its buffers do not shift the count of the runs below.
    test::TempDir dir;
    ASSERT_EQ(run_refusing_after(1 << 30, dir.file("warm.gif")).status, 0);
  }
  bool refused_in_pass = false;
  bool refused_in_writer = false;
  for (int allowed = 0;; ++allowed) {
    ASSERT_LT(allowed, 50) << "a run should need only a few large buffers";
    SCOPED_TRACE("large allocations allowed: " + std::to_string(allowed));
    test::TempDir dir;
    const std::string path = dir.file("shot.gif");
    const std::string previous = "the previous picture";
    { std::ofstream(path) << previous; }
    const RunResult run = run_refusing_after(allowed, path);
    const std::vector<std::string> left = test::directory_entries(dir.path());
    EXPECT_EQ(left, std::vector<std::string>{"shot.gif"});
    ASSERT_TRUE(run.out.starts_with(opening_lines)) << run.out;
    const std::string rest = run.out.substr(opening_lines.size());
    if (!rest.starts_with("Delta = ")) {
      ASSERT_FALSE(refused_in_writer) << "the pass comes before the file";
      EXPECT_EQ(rest, "cam: Error: out of memory\n");
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(test::read_file(path), previous);
      refused_in_pass = true;
      continue;
    }
    const std::size_t line_end = rest.find("\r\n");
    ASSERT_NE(line_end, std::string::npos);
    const std::string after_delta = rest.substr(line_end + 2);
    if (run.status == 0) {
      EXPECT_EQ(after_delta, "Wrote file.." + path + "\n");
      break;
    }
    EXPECT_EQ(after_delta, "cam: Error: out of memory\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(test::read_file(path), previous);
    refused_in_writer = true;
  }
  EXPECT_TRUE(refused_in_pass);
  EXPECT_TRUE(refused_in_writer);
}

}  // namespace
}  // namespace stillo
