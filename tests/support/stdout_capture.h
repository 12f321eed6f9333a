#pragma once

#include <functional>
#include <string>

namespace stillo::test {

// Runs body with standard output sent to a temporary file and returns what
// it printed, byte for byte.
std::string capture_stdout(const std::function<void()>& body);

}  // namespace stillo::test
