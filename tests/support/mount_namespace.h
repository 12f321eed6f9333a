#pragma once

#include <string>
#include <vector>

namespace stillo::test {

// Makes this process's mounts its own from now on; "" or why it cannot, in
// the words every test that needs it skips with.
std::string enter_private_mount_namespace();

// The devices a program meets in /dev.
inline const std::vector<std::string> usual_devices = {"null",   "zero",    "full",
                                                       "random", "urandom", "tty"};

// In a private mount namespace: a tmpfs over /dev that holds device nodes
// of its own, made here (some of null, zero, full, random, urandom, tty),
// and the fd, stdin, stdout and stderr links, so that whatever a program
// does to a name in /dev leaves the machine's devices alone. "" or why not.
std::string mount_private_devices(const std::vector<std::string>& nodes = usual_devices);

}  // namespace stillo::test
