#pragma once

#include <stdexcept>
#include <string>

namespace stillo {

// A failure of the camera link that ends the run: refused port access, or a
// camera that stops answering. what() is the text after "<argv[0]>: Error: ".
class CameraLinkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace stillo
