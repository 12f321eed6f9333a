// stillo-sim under every address-space limit from the lowest at which it
// starts up to where its runs are whole: each run either completes or ends
// with the out-of-memory line after some of a whole run's lines.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <memory>
#include <string>
#include <vector>

#include "support/program_texts.h"
#include "support/run_program.h"
#include "support/sim_run.h"
#include "support/temp_dir.h"

namespace stillo::test {
namespace {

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
  const ProgramResult whole = run_sim_in(whole_dir.path(), args);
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
      // Nor a new file, hidden or not, made before the memory ran out.
      ASSERT_EQ(directory_entries(dirs[i]->path()), std::vector<std::string>{});
      ran_out = true;
    }
  }
  EXPECT_TRUE(ran_out) << "the sweep should meet refused allocations";
}

// The smallest frames and the largest.
INSTANTIATE_TEST_SUITE_P(Sizes, AddressSpaceLimit,
                         ::testing::Values(Mode{80, 60, 6}, Mode{320, 240, 6}),
                         [](const auto& info) {
                           return std::to_string(info.param.width) + "x" +
                                  std::to_string(info.param.height);
                         });

}  // namespace
}  // namespace stillo::test
