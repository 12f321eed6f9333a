#pragma once

#include <functional>
#include <string>

namespace stillo::test {

// Runs body in a forked child and returns the text it returned, which comes
// back through a pipe that stays open whatever descriptors the child closes.
// Throws when the child does not end normally.
std::string in_forked_child(const std::function<std::string()>& body);

// Runs body in a forked child, which exits with what body returns; the exit
// status, or -1 when the child did not end normally (a signal, say).
int status_in_forked_child(const std::function<int()>& body);

}  // namespace stillo::test
