/*
 * Replaces the target's contents, then sets mode 0755 explicitly, so neither the source's mode nor
 * the umask decides who may run it.
 */
#include "support/executable_copy.h"

#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

namespace stillo::test {

void copy_executable(const std::string& from, const std::string& to) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  if (::chmod(to.c_str(), 0755) != 0) throw std::runtime_error("cannot chmod " + to);
}

}  // namespace stillo::test
