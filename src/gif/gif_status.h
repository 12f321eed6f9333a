#pragma once

namespace stillo {

// Result of the GIF encoder's public operations.
enum class GifStatus : int {
  Ok = 0,
  CreateFailed = 1,
  WriteFailed = 2,
  OutOfMemory = 3,
};

}  // namespace stillo
