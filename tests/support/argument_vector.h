#pragma once

#include <initializer_list>
#include <string>
#include <vector>

namespace stillo::test {

// argv-style vector over owned strings, for the in-process entry points.
class ArgumentVector {
 public:
  explicit ArgumentVector(std::initializer_list<std::string> words);
  explicit ArgumentVector(std::vector<std::string> words);
  int argc() const { return static_cast<int>(words_.size()); }
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> words_;
  std::vector<char*> pointers_;
};

}  // namespace stillo::test
