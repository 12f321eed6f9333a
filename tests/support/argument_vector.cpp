/*
 * Keeps its own copy of the words and builds a null-terminated pointer array into it.
 */
#include "support/argument_vector.h"

#include <utility>

namespace stillo::test {

ArgumentVector::ArgumentVector(std::initializer_list<std::string> words)
    : ArgumentVector(std::vector<std::string>(words)) {}

ArgumentVector::ArgumentVector(std::vector<std::string> words) : words_(std::move(words)) {
  // Taken only once words_ is filled, as growing it could invalidate these pointers.
  for (std::string& w : words_) pointers_.push_back(w.data());
  pointers_.push_back(nullptr);
}

}  // namespace stillo::test
