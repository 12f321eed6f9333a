#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gif/gif_writer.h"
#include "support/gif_decoder.h"
#include "support/temp_dir.h"

namespace stillo::test {

using Bytes = std::vector<std::uint8_t>;

Bytes read_bytes(const std::string& path);
Bytes hex_bytes(const std::string& hex);  // "04 00 91" -> {4, 0, 0x91}

// Opens a file in a fresh directory as the encoder's output; bytes() closes
// it and returns what reached the file.
class CapturedOutput {
 public:
  CapturedOutput();
  ~CapturedOutput();
  Bytes bytes();
  const std::string& path() const { return path_; }

 private:
  TempDir dir_;
  std::string path_;
  bool closed_ = false;
};

// Runs lzw_encode on these pixels into a fresh file.
struct Encoded {
  GifStatus status;
  Bytes bytes;         // what reached the file
  std::size_t pulled;  // pixels taken from the stream
};
Encoded lzw_encode_pixels(int min_size, const std::vector<int>& pixels);

// A picture the tests hand to the writer through frame_source.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<int> pixels;  // row by row
  int at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

Picture random_picture(int width, int height, int colours, unsigned seed);

// Serves the picture given to use_picture, at coordinates relative to the
// picture's origin; records every call.
void use_picture(const Picture& picture, int origin_x = 0, int origin_y = 0);
int picture_source(int x, int y);
struct SourceCall {
  int x;
  int y;
  bool operator==(const SourceCall&) const = default;
};
const std::vector<SourceCall>& source_calls();

// Writes the picture as a whole-screen image with a grey ramp palette.
Bytes write_gif_file(const std::string& path, const Picture& picture, int colour_count);

// Runs body in a forked child whose files cannot grow beyond limit bytes
// (writes past it fail with EFBIG) and returns the numbers body returned.
std::vector<int> run_with_file_size_limit(long limit,
                                          const std::function<std::vector<int>()>& body);

}  // namespace stillo::test
