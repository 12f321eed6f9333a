// What a register access through the kernel's parallel-port device adds to
// the port's own access time: one ioctl round trip. No parallel port is
// needed (nor touched): the ioctl here asks a pipe for its byte count, the
// same entry into a driver and copy of a result back that the device's
// status read makes before its one port read.

#include <benchmark/benchmark.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

void BM_IoctlRoundTrip(benchmark::State& state) {
  int ends[2];
  if (::pipe(ends) != 0) {
    state.SkipWithError("no pipe");
    return;
  }
  int waiting = 0;
  for (auto _ : state) {
    ::ioctl(ends[0], FIONREAD, &waiting);
    benchmark::DoNotOptimize(waiting);
  }
  ::close(ends[0]);
  ::close(ends[1]);
}
BENCHMARK(BM_IoctlRoundTrip);

}  // namespace

BENCHMARK_MAIN();
