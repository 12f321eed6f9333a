#pragma once

#include <string>

namespace stillo::test {

// Makes this process's mounts its own from now on; "" or why it cannot, in
// the words every test that needs it skips with.
std::string enter_private_mount_namespace();

}  // namespace stillo::test
