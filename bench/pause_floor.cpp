// The floor of a one-pass run: a process that makes the 26 pauses of 4 ms
// of a capture pass with the same sleep as the virtual camera, and nothing
// else. Timed beside stillo-sim, it shows what a run costs beyond them.

#include "camera/precise_sleep.h"

int main() {
  constexpr int commands_per_pass = 26;
  for (int i = 0; i < commands_per_pass; ++i) stillo::sleep_precisely(4);
  return 0;
}
