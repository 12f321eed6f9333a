/*
 * Notes changes of user, group and process flags as lines of text while still carrying them out.
 * Each C entry point names its call from the arguments and hands recorded() a lambda that makes
 * it: a raw system call for prctl, the next definition in search order for the other two. The
 * lines gather in one string shared with note_step; start_recording empties it, and recording then
 * stays on.
 */
#include "recorded_steps.h"

#include <dlfcn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>

namespace stillo::test {
namespace {

bool recording = false;
std::string steps;

// Goes straight to the kernel, so dumpable() can read the flag without re-entering the prctl
// defined below.
long real_prctl(int option, unsigned long a2, unsigned long a3, unsigned long a4,
                unsigned long a5) {
  return ::syscall(SYS_prctl, option, a2, a3, a4, a5);
}

std::string dumpable() { return std::to_string(real_prctl(PR_GET_DUMPABLE, 0, 0, 0, 0)); }

// RTLD_NEXT looks past this program's own definition; finding that one would make the wrapper call
// itself without end.
template <typename Function>
Function* real(const char* name) {
  return reinterpret_cast<Function*>(::dlsym(RTLD_NEXT, name));
}

// "name, dumpable B -> A"
template <typename Call>
long recorded(const std::string& name, const Call& call) {
  if (!recording) return call();
  const std::string before = dumpable();
  const long result = call();
  steps += name + ", dumpable " + before + " -> " + dumpable() + "\n";
  return result;
}

std::string prctl_name(int option, unsigned long a2) {
  switch (option) {
    case PR_SET_KEEPCAPS:
      return "keep capabilities " + std::to_string(a2);
    case PR_SET_DUMPABLE:
      return "dumpable " + std::to_string(a2);
    case PR_CAP_AMBIENT:
      return "ambient " + std::to_string(a2);
    default:
      return "";  // asking, not changing: not noted
  }
}

}  // namespace

void start_recording() {
  steps.clear();
  recording = true;
}

std::string recorded_steps() { return steps; }

// Adds the line whether or not recording is on; a later start_recording drops it.
void note_step(const std::string& line) { steps += line + "\n"; }

}  // namespace stillo::test

using stillo::test::recorded;

extern "C" int prctl(int option, ...) {
  va_list arguments;
  va_start(arguments, option);
  unsigned long a[4];
  for (auto& value : a) value = va_arg(arguments, unsigned long);
  va_end(arguments);
  const auto call = [&] { return stillo::test::real_prctl(option, a[0], a[1], a[2], a[3]); };
  const std::string name = stillo::test::prctl_name(option, a[0]);
  return static_cast<int>(name.empty() ? call() : recorded("prctl " + name, call));
}

// An argument of -1, which leaves that id as it is, is noted as 4294967295 because uid_t is
// unsigned.
extern "C" int setresuid(uid_t r, uid_t e, uid_t s) {
  static auto* const next = stillo::test::real<int(uid_t, uid_t, uid_t)>("setresuid");
  return static_cast<int>(
      recorded("setresuid " + std::to_string(r) + " " + std::to_string(e) + " " + std::to_string(s),
               [&] { return next(r, e, s); }));
}

extern "C" int setresgid(gid_t r, gid_t e, gid_t s) {
  static auto* const next = stillo::test::real<int(gid_t, gid_t, gid_t)>("setresgid");
  return static_cast<int>(
      recorded("setresgid " + std::to_string(r) + " " + std::to_string(e) + " " + std::to_string(s),
               [&] { return next(r, e, s); }));
}
