#pragma once

#include <string>
#include <vector>

namespace stillo::test {

// A fresh empty directory under the system's temporary directory, removed
// by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// What a test reads back from such a directory.
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);
// The names in a directory, sorted.
std::vector<std::string> directory_entries(const std::string& directory);

}  // namespace stillo::test
