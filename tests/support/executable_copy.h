#pragma once

#include <string>

namespace stillo::test {

// Copies the program `from` to `to`, which anyone may then run (the build
// tree may sit under a private home). Throws when it cannot.
void copy_executable(const std::string& from, const std::string& to);

}  // namespace stillo::test
