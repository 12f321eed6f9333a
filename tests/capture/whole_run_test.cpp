// Whole runs of stillo-sim as a user makes them: exact standard output, exit
// status, nothing on standard error, and the written file read back by giflib.

#include <gif_lib.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "support/executable_copy.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace stillo::test {
namespace {

const std::string banner = "Stillo v1.4 - QuickCam greyscale still capture\r\n";

std::string scanning_line(int width, int height, int bpp) {
  return "Scanning from QuickCam at 0x378 at " + std::to_string(width) + "x" +
         std::to_string(height) + " @ " + std::to_string(bpp) + "bpp\n";
}

// The Deltas of the "Delta = n\r\n" lines, in order.
std::vector<int> printed_deltas(const std::string& out) {
  const std::string head = "Delta = ";
  std::vector<int> deltas;
  for (std::size_t at = out.find(head); at != std::string::npos; at = out.find(head, at + 1)) {
    deltas.push_back(std::stoi(out.substr(at + head.size())));
  }
  return deltas;
}

std::string delta_lines(const std::vector<int>& deltas) {
  std::string lines;
  for (int d : deltas) lines += "Delta = " + std::to_string(d) + "\r\n";
  return lines;
}

struct DecodedImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
  std::vector<std::uint8_t> palette;  // r, g, b per entry
};

DecodedImage decode(const std::string& path) {
  int error = 0;
  GifFileType* gif = DGifOpenFileName(path.c_str(), &error);
  EXPECT_NE(gif, nullptr) << GifErrorString(error);
  DecodedImage image;
  if (gif == nullptr) return image;
  EXPECT_EQ(DGifSlurp(gif), GIF_OK) << GifErrorString(gif->Error);
  EXPECT_EQ(gif->ImageCount, 1);
  if (gif->ImageCount == 1) {
    const SavedImage& saved = gif->SavedImages[0];
    image.width = saved.ImageDesc.Width;
    image.height = saved.ImageDesc.Height;
    image.pixels.assign(saved.RasterBits, saved.RasterBits + image.width * image.height);
  }
  if (gif->SColorMap != nullptr) {
    for (int i = 0; i < gif->SColorMap->ColorCount; ++i) {
      const GifColorType& c = gif->SColorMap->Colors[i];
      image.palette.insert(image.palette.end(), {c.Red, c.Green, c.Blue});
    }
  }
  DGifCloseFile(gif, &error);
  return image;
}

int mean_of(const std::vector<std::uint8_t>& pixels) {
  const std::uint64_t sum = std::accumulate(pixels.begin(), pixels.end(), std::uint64_t{0});
  return static_cast<int>(sum / pixels.size());
}

ProgramResult run_sim(const TempDir& dir, std::vector<std::string> args,
                      std::vector<std::string> environment = {}) {
  args.insert(args.begin(), "stillo-sim");
  RunOptions options;
  options.working_directory = dir.path();
  options.extra_environment = std::move(environment);
  return run_program(STILLO_SIM_PATH, args, options);
}

struct Mode {
  int width, height, bpp;
};

void PrintTo(const Mode& m, std::ostream* os) {
  *os << m.width << "x" << m.height << " at " << m.bpp << " bits";
}

class EveryMode : public ::testing::TestWithParam<Mode> {};

TEST_P(EveryMode, WritesTheFrameItPrintsTheAverageOf) {
  const Mode mode = GetParam();
  TempDir dir;
  const ProgramResult run =
      run_sim(dir, {"-x", std::to_string(mode.width), "-y", std::to_string(mode.height), "-B",
                    std::to_string(mode.bpp), "-f", "shot.gif"});
  ASSERT_EQ(run.exit_status, 0) << run.out;
  EXPECT_EQ(run.err, "");
  const std::vector<int> deltas = printed_deltas(run.out);
  ASSERT_EQ(deltas.size(), 1u);
  EXPECT_EQ(run.out, banner + scanning_line(mode.width, mode.height, mode.bpp) +
                         delta_lines(deltas) + "Wrote file..shot.gif\n");

  const DecodedImage image = decode(dir.file("shot.gif"));
  ASSERT_EQ(image.width, mode.width);
  ASSERT_EQ(image.height, mode.height);
  EXPECT_EQ(mean_of(image.pixels), deltas[0]);
  for (std::uint8_t grey : image.pixels) {
    if (mode.bpp == 6) {
      ASSERT_EQ(grey % 4, 3) << "a 6-bit sample gives 255 - 4v";
    } else {
      ASSERT_TRUE(grey == 0 || grey % 16 == 15) << "a 4-bit sample gives 255 - 16n, or 0";
      ASSERT_NE(grey, 255);
    }
  }
  ASSERT_EQ(image.palette.size(), 768u);
  for (int i = 0; i < 768; ++i) ASSERT_EQ(image.palette[i], i / 3);
}

INSTANTIATE_TEST_SUITE_P(SizesAndDepths, EveryMode,
                         ::testing::Values(Mode{320, 240, 6}, Mode{320, 240, 4}, Mode{160, 120, 6},
                                           Mode{160, 120, 4}, Mode{80, 60, 6}, Mode{80, 60, 4}),
                         [](const auto& info) {
                           return std::to_string(info.param.width) + "x" +
                                  std::to_string(info.param.height) + "at" +
                                  std::to_string(info.param.bpp);
                         });

// The first Delta of a run at the given brightness, 80 x 60.
int first_delta(int brightness) {
  TempDir dir;
  const ProgramResult run =
      run_sim(dir, {"-x", "80", "-y", "60", "-b", std::to_string(brightness), "-f", "probe.gif"});
  const std::vector<int> deltas = printed_deltas(run.out);
  EXPECT_EQ(deltas.size(), 1u);
  return deltas.empty() ? -1 : deltas[0];
}

// A target run: one Delta line per pass, the file holding the last pass.
struct TargetRun {
  std::vector<int> deltas;
  int file_mean = -1;
};

TargetRun run_to_target(int target) {
  TempDir dir;
  const ProgramResult run =
      run_sim(dir, {"-x", "80", "-y", "60", "-a", std::to_string(target), "-f", "target.gif"});
  TargetRun result;
  EXPECT_EQ(run.exit_status, 0) << run.out;
  EXPECT_EQ(run.err, "");
  result.deltas = printed_deltas(run.out);
  EXPECT_EQ(run.out, banner + scanning_line(80, 60, 6) + delta_lines(result.deltas) +
                         "Wrote file..target.gif\n");
  result.file_mean = mean_of(decode(dir.file("target.gif")).pixels);
  return result;
}

TEST(TargetDelta, WithinTwoOfTheFirstDeltaTakesOnePass) {
  const int first = first_delta(200);
  for (int offset : {-2, 0, 2}) {
    const TargetRun run = run_to_target(first + offset);
    EXPECT_EQ(run.deltas, std::vector<int>{first}) << "offset " << offset;
  }
}

// Each pass's Delta must equal that of a single pass at brightness 200 + 2k
// (upwards) or 200 - 2k (downwards): the run really moves by 2 per pass.
void expect_converges(int step, int distance) {
  const int first = first_delta(200);
  const int target = first + step / 2 * distance;
  const TargetRun run = run_to_target(target);
  ASSERT_GE(run.deltas.size(), 2u);
  for (std::size_t k = 0; k < run.deltas.size(); ++k) {
    EXPECT_EQ(run.deltas[k], first_delta(200 + step * static_cast<int>(k))) << "pass " << k;
  }
  for (std::size_t k = 0; k + 1 < run.deltas.size(); ++k) {
    EXPECT_GT(std::abs(run.deltas[k] - target), 2) << "pass " << k << " should have stopped";
    EXPECT_EQ(run.deltas[k]<target, step> 0) << "pass " << k << " is past the target";
  }
  const int last = run.deltas.back();
  EXPECT_TRUE(std::abs(last - target) <= 2 || (step > 0 ? last > target : last < target));
  EXPECT_EQ(run.file_mean, last);
}

TEST(TargetDelta, AboveTheFirstDeltaRaisesBrightnessByTwo) { expect_converges(+2, 12); }
TEST(TargetDelta, BelowTheFirstDeltaLowersBrightnessByTwo) { expect_converges(-2, 12); }

// The camera sees the brightness's low byte, so the search ends where that
// byte would wrap: from 200 upwards at 254, after 28 passes.
TEST(TargetDelta, UnreachableTargetEndsAtTheBrightestByte) {
  TempDir dir;
  const ProgramResult run = run_sim(dir, {"-x", "80", "-y", "60", "-a", "300", "-f", "never.gif"});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.err, "");
  const std::vector<int> deltas = printed_deltas(run.out);
  ASSERT_EQ(deltas.size(), 28u);
  EXPECT_EQ(run.out, banner + scanning_line(80, 60, 6) + delta_lines(deltas) +
                         "stillo-sim: Error: target delta 300 not reached after 28 passes\n");
  EXPECT_FALSE(file_exists(dir.file("never.gif")));
}

struct ByteEndCase {
  const char* name;
  std::vector<std::string> args;  // besides the size and the file
  int first_brightness;
  int step;
  int passes;
  const char* target;
};

void PrintTo(const ByteEndCase& c, std::ostream* os) { *os << c.name; }

class ByteEnd : public ::testing::TestWithParam<ByteEndCase> {};

// Each pass prints the Delta a single pass at its brightness gives, and the
// run gives up at the pass whose next step would wrap the byte.
TEST_P(ByteEnd, SearchEndsWhereTheBrightnessByteWouldWrap) {
  const ByteEndCase& c = GetParam();
  TempDir dir;
  std::vector<std::string> args = {"-x", "80", "-y", "60", "-f", "never.gif"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const ProgramResult run = run_sim(dir, args);
  std::vector<int> expected;
  for (int pass = 0; pass < c.passes; ++pass) {
    expected.push_back(first_delta(c.first_brightness + c.step * pass));
  }
  EXPECT_EQ(run.out, banner + scanning_line(80, 60, 6) + delta_lines(expected) +
                         "stillo-sim: Error: target delta " + c.target + " not reached after " +
                         std::to_string(c.passes) + " passes\n");
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.err, "");
  EXPECT_FALSE(file_exists(dir.file("never.gif")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ByteEnd,
    ::testing::Values(ByteEndCase{"rising_to_254", {"-b", "240", "-a", "258"}, 240, 2, 8, "258"},
                      ByteEndCase{"falling_to_0", {"-b", "10", "-a", "1"}, 10, -2, 6, "1"},
                      // 257 reaches the camera as 1: no step down is left.
                      ByteEndCase{
                          "falling_from_byte_1", {"-b", "257", "-a", "1"}, 257, -2, 1, "1"}),
    [](const auto& info) { return std::string(info.param.name); });

constexpr unsigned nobody = 65534;

struct OutputFailureCase {
  const char* name;
  std::string target;  // the -f value, in a directory holding "plain" and "locked"
  std::string reason;
  unsigned long file_size_limit = 0;  // bytes; 0: none
  bool unprivileged = false;          // run as an ordinary user, whom "locked" keeps out
};

void PrintTo(const OutputFailureCase& c, std::ostream* os) { *os << c.name; }

class OutputFailure : public ::testing::TestWithParam<OutputFailureCase> {};

// After the pass, the message names the file and the reason of its first
// failure; no part of a new picture is left under its name.
TEST_P(OutputFailure, EndsWithTheMessageAndItsReason) {
  const OutputFailureCase& c = GetParam();
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.file("locked").c_str(), 0555), 0);
  { std::ofstream(dir.file("plain")) << "x"; }
  // A copy any user may run: the build tree may be private.
  const std::string program = dir.file("stillo-sim");
  copy_executable(STILLO_SIM_PATH, program);
  const std::vector<std::string> args = {"stillo-sim", "-x", "80", "-y", "60", "-f"};

  RunOptions options;
  options.working_directory = dir.path();
  const ProgramResult whole = run_program(program, {args.begin(), args.end() - 1}, options);
  ASSERT_EQ(whole.exit_status, 0) << whole.out;

  if (c.unprivileged && ::geteuid() == 0) options.run_as_uid = nobody;
  if (c.file_size_limit != 0) options.limits = {{RLIMIT_FSIZE, c.file_size_limit}};
  std::vector<std::string> failing = args;
  failing.push_back(c.target);
  const ProgramResult run = run_program(program, failing, options);
  const std::vector<int> deltas = printed_deltas(whole.out);
  EXPECT_EQ(run.out, banner + scanning_line(80, 60, 6) + delta_lines(deltas) +
                         "stillo-sim: Error: cannot write " + c.target + ": " + c.reason + "\n");
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.err, "");
  const std::string path = c.target.starts_with("/") ? c.target : dir.file(c.target);
  if (c.file_size_limit != 0) {
    EXPECT_FALSE(file_exists(path)) << "a part of the picture is left under its name";
  }
  EXPECT_FALSE(file_exists(dir.file("missing")));
  EXPECT_FALSE(file_exists(dir.file("locked/shot.gif")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutputFailure,
    ::testing::Values(
        OutputFailureCase{"missing_directory", "missing/shot.gif", "No such file or directory"},
        OutputFailureCase{"empty_name", "", "No such file or directory"},
        OutputFailureCase{"directory", ".", "Is a directory"},
        OutputFailureCase{"file_as_directory", "plain/shot.gif", "Not a directory"},
        OutputFailureCase{"no_permission", "locked/shot.gif", "Permission denied", 0, true},
        OutputFailureCase{"full_device", "/dev/full", "No space left on device"},
        // Inside the colour table, and inside the code stream.
        OutputFailureCase{"file_size_limit", "shot.gif", "File too large", 500},
        OutputFailureCase{"file_size_limit_in_the_code_stream", "shot.gif", "File too large",
                          2000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CameraFault, SilentOrDyingCameraEndsWithTheMessage) {
  for (const std::string fault : {"silent", "stop-after=1000"}) {
    TempDir dir;
    const ProgramResult run = run_sim(dir, {"-f", "shot.gif"}, {"STILLO_SIM_FAULT=" + fault});
    EXPECT_EQ(run.exit_status, 1) << fault;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, banner + scanning_line(320, 240, 6) +
                           "stillo-sim: Error: camera not responding at 0x378\n")
        << fault;
    EXPECT_FALSE(file_exists(dir.file("shot.gif")));
  }
}

// Replies are never checked, so a camera that answers other bytes than it
// was sent gives an ordinary run.
TEST(CameraFault, WrongRepliesChangeNothing) {
  TempDir dir;
  const ProgramResult run =
      run_sim(dir, {"-x", "80", "-y", "60", "-f", "shot.gif"}, {"STILLO_SIM_FAULT=wrong-reply"});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, banner + scanning_line(80, 60, 6) + delta_lines({first_delta(200)}) +
                         "Wrote file..shot.gif\n");
}

// The camera keeps silent for 2 s before the run gives up, so lines held
// back until the end would come out together, after the opening lines.
TEST(StandardOutput, EachLineReachesAPipeWhenItIsPrinted) {
  TempDir dir;
  RunOptions options;
  options.working_directory = dir.path();
  options.extra_environment = {"STILLO_SIM_FAULT=silent"};
  RunningProgram program(STILLO_SIM_PATH, {"stillo-sim", "-f", "shot.gif"}, options);
  const std::string opening = banner + scanning_line(320, 240, 6);
  EXPECT_EQ(program.read_until(opening), opening);
  EXPECT_FALSE(program.has_ended());
  const ProgramResult run = program.finish();
  EXPECT_EQ(run.out, opening + "stillo-sim: Error: camera not responding at 0x378\n");
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.err, "");
}

enum class BrokenBy {
  full_device,          // /dev/full
  closed,               // no descriptor 1 at all
  pipe_without_reader,  // as in `stillo | head -1` once head has gone
};

struct BrokenOutputCase {
  const char* name;
  std::vector<std::string> args;
  BrokenBy broken_by;
  bool writes_the_picture;  // the run gets as far as the file
};

void PrintTo(const BrokenOutputCase& c, std::ostream* os) { *os << c.name; }

class BrokenOutput : public ::testing::TestWithParam<BrokenOutputCase> {};

// Messages that cannot be written make the run fail, whatever it did
// besides; with standard output closed, the picture takes none of them; and
// a pipe that lost its reader ends the run neither by a signal nor before
// the picture.
TEST_P(BrokenOutput, RunEndsWithStatusOne) {
  const BrokenOutputCase& c = GetParam();
  TempDir dir;
  std::string picture;
  if (c.writes_the_picture) {
    ASSERT_EQ(run_sim(dir, c.args).exit_status, 0);
    picture = read_file(dir.file("shot.gif"));
    ASSERT_EQ(::unlink(dir.file("shot.gif").c_str()), 0);
  }
  std::vector<std::string> args = c.args;
  args.insert(args.begin(), "stillo-sim");
  RunOptions options;
  options.working_directory = dir.path();
  switch (c.broken_by) {
    case BrokenBy::full_device:
      options.stdout_file = "/dev/full";
      break;
    case BrokenBy::closed:
      options.stdout_closed = true;
      break;
    case BrokenBy::pipe_without_reader:
      options.prepare_child = [] {
        int ends[2];
        if (::pipe(ends) != 0) return false;
        ::close(ends[0]);
        const bool moved = ::dup2(ends[1], STDOUT_FILENO) == STDOUT_FILENO;
        ::close(ends[1]);
        return moved;
      };
      break;
  }
  const ProgramResult run = run_program(STILLO_SIM_PATH, args, options);
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.err, "");
  if (c.writes_the_picture) {
    EXPECT_EQ(read_file(dir.file("shot.gif")), picture);
  } else {
    EXPECT_FALSE(file_exists(dir.file("shot.gif")));
  }
}

const std::vector<std::string> small_shot = {"-x", "80", "-y", "60", "-f", "shot.gif"};

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenOutput,
    ::testing::Values(BrokenOutputCase{"full_capture", small_shot, BrokenBy::full_device, true},
                      BrokenOutputCase{"closed_capture", small_shot, BrokenBy::closed, true},
                      BrokenOutputCase{"readerless_pipe_capture", small_shot,
                                       BrokenBy::pipe_without_reader, true},
                      BrokenOutputCase{"full_help", {"-h"}, BrokenBy::full_device, false},
                      BrokenOutputCase{"closed_help", {"-h"}, BrokenBy::closed, false},
                      BrokenOutputCase{
                          "readerless_pipe_help", {"-h"}, BrokenBy::pipe_without_reader, false},
                      BrokenOutputCase{"full_option_error", {"-z"}, BrokenBy::full_device, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct SameFileCase {
  const char* name;
  std::string stdout_file;  // in the run's directory unless absolute; empty: a pipe
  std::string target;       // the -f value
  bool refused;
};

void PrintTo(const SameFileCase& c, std::ostream* os) { *os << c.name; }

class OutputIsStandardOutput : public ::testing::TestWithParam<SameFileCase> {};

// Refused before the opening lines and before the camera, with nothing but
// the message on standard output; only the null device may be both.
TEST_P(OutputIsStandardOutput, IsRefusedUnlessNothingMixes) {
  const SameFileCase& c = GetParam();
  TempDir dir;
  { std::ofstream(dir.file("log")) << "old"; }
  ASSERT_EQ(::link(dir.file("log").c_str(), dir.file("hard-link").c_str()), 0);
  ASSERT_EQ(::symlink("log", dir.file("soft-link").c_str()), 0);
  RunOptions options;
  options.working_directory = dir.path();
  if (!c.stdout_file.empty()) {
    options.stdout_file = c.stdout_file.starts_with("/") ? c.stdout_file : dir.file(c.stdout_file);
  }
  const ProgramResult run =
      run_program(STILLO_SIM_PATH, {"stillo-sim", "-x", "80", "-y", "60", "-f", c.target}, options);
  const std::string out = c.stdout_file.empty() ? run.out : read_file(options.stdout_file);
  EXPECT_EQ(run.err, "");
  if (c.refused) {
    EXPECT_EQ(out, "stillo-sim: Error: cannot write " + c.target + ": it is the standard output\n");
    EXPECT_EQ(run.exit_status, 1);
  } else {
    EXPECT_EQ(out, "");
    EXPECT_EQ(run.exit_status, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutputIsStandardOutput,
    ::testing::Values(SameFileCase{"pipe_as_dev_stdout", "", "/dev/stdout", true},
                      SameFileCase{"pipe_as_proc_fd", "", "/proc/self/fd/1", true},
                      SameFileCase{"file_by_its_name", "log", "log", true},
                      SameFileCase{"file_by_a_hard_link", "log", "hard-link", true},
                      SameFileCase{"file_by_a_symbolic_link", "log", "soft-link", true},
                      SameFileCase{"file_as_dev_stdout", "log", "/dev/stdout", true},
                      SameFileCase{"null_device_for_both", "/dev/null", "/dev/null", false},
                      SameFileCase{"null_device_as_dev_stdout", "/dev/null", "/dev/stdout", false}),
    [](const auto& info) { return std::string(info.param.name); });

bool loader_refused(const ProgramResult& run) { return run.exit_status == 127 && run.out.empty(); }

// stillo-sim with args under an address-space limit of kib KiB, in directory.
std::unique_ptr<RunningProgram> start_with_address_space(const std::string& directory,
                                                         std::vector<std::string> args,
                                                         unsigned long kib) {
  args.insert(args.begin(), "stillo-sim");
  RunOptions options;
  options.working_directory = directory;
  options.limits = {{RLIMIT_AS, kib * 1024}};
  return std::make_unique<RunningProgram>(STILLO_SIM_PATH, args, options);
}

class AddressSpaceLimit : public ::testing::TestWithParam<Mode> {};

// Below some limit the dynamic loader cannot even start the program (status
// 127, before any of its code runs). From there up to where runs succeed,
// every limit must give either the whole run or the out-of-memory line after
// some of the whole run's lines, never another end.
TEST_P(AddressSpaceLimit, EveryRunCompletesOrEndsWithTheOutOfMemoryLine) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves far more address space than these limits";
#endif
  const Mode mode = GetParam();
  TempDir whole_dir;
  const std::vector<std::string> args = {
      "-x", std::to_string(mode.width), "-y", std::to_string(mode.height), "-f", "shot.gif"};
  const ProgramResult whole = run_sim(whole_dir, args);
  ASSERT_EQ(whole.exit_status, 0) << whole.out;
  const std::string picture = read_file(whole_dir.file("shot.gif"));

  // The lowest limit at which the program starts, to 1 KiB.
  TempDir dir;
  unsigned long refused = 1024;
  unsigned long started = 32 * 1024;
  const auto refused_at = [&](unsigned long kib) {
    return loader_refused(start_with_address_space(dir.path(), args, kib)->finish());
  };
  ASSERT_TRUE(refused_at(refused));
  ASSERT_FALSE(refused_at(started));
  while (started - refused > 1) {
    const unsigned long middle = refused + (started - refused) / 2;
    (refused_at(middle) ? refused : started) = middle;
  }

  // A batch of runs at once, each in a directory of its own: a run that
  // runs out of memory in a pass still waits out the camera's pauses.
  const std::string out_of_memory = "stillo-sim: Error: out of memory\n";
  constexpr unsigned long step_kib = 4;
  constexpr int batch = 8;
  bool ran_out = false;
  bool completed = false;
  for (unsigned long first = started; !completed; first += step_kib * batch) {
    ASSERT_LT(first, started + 64 * 1024) << "no whole run within 64 MiB of the start";
    std::vector<std::unique_ptr<TempDir>> dirs;
    std::vector<std::unique_ptr<RunningProgram>> programs;
    for (int i = 0; i < batch; ++i) {
      dirs.push_back(std::make_unique<TempDir>());
      programs.push_back(start_with_address_space(dirs.back()->path(), args, first + step_kib * i));
    }
    // The sweep ends with a batch whose every run is whole.
    completed = true;
    for (int i = 0; i < batch; ++i) {
      SCOPED_TRACE(std::to_string(first + step_kib * i) + " KiB");
      const ProgramResult run = programs[i]->finish();
      ASSERT_EQ(run.err, "");
      if (run.exit_status == 0) {
        ASSERT_EQ(run.out, whole.out);
        ASSERT_EQ(read_file(dirs[i]->file("shot.gif")), picture);
        continue;
      }
      completed = false;
      ASSERT_EQ(run.exit_status, 1) << run.out;
      ASSERT_TRUE(run.out.ends_with(out_of_memory)) << run.out;
      const std::string before = run.out.substr(0, run.out.size() - out_of_memory.size());
      ASSERT_TRUE(whole.out.starts_with(before) && (before.empty() || before.ends_with("\n")))
          << run.out;
      ran_out = true;
    }
  }
  EXPECT_TRUE(ran_out) << "the sweep should meet refused allocations";
}

INSTANTIATE_TEST_SUITE_P(Sizes, AddressSpaceLimit,
                         ::testing::Values(Mode{80, 60, 6}, Mode{320, 240, 6}),
                         [](const auto& info) {
                           return std::to_string(info.param.width) + "x" +
                                  std::to_string(info.param.height);
                         });

}  // namespace
}  // namespace stillo::test
