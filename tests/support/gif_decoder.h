#pragma once

#include <string>
#include <vector>

// The one independent reader of the pictures: what giflib makes of a file.

namespace stillo::test {

struct DecodedGif {
  bool ok = false;
  std::string error;  // giflib's reason when !ok
  int screen_width = 0;
  int screen_height = 0;
  int colour_count = 0;      // 0: no global colour table
  std::vector<int> palette;  // red, green, blue of each global entry
  int image_left = 0;
  int image_top = 0;
  int image_width = 0;
  int image_height = 0;
  std::vector<int> pixels;  // row by row
};

// A file of exactly one image, decoded; ok is false (with the error) for
// anything else.
DecodedGif decode_with_giflib(const std::string& path);

}  // namespace stillo::test
