/*
 * Drives the encoder and the GIF writer from test data and hands back the bytes they put in a
 * file. Both take pixels through plain function pointers with no context argument, so the pixel
 * list, the picture and the call log live in file-level variables that must be set before encoding
 * starts. Output goes to real files, which are read back once closed.
 */
#include "gif_test_support.h"

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>

#include "gif/lzw_encoder.h"
#include "gif/output_stream.h"
#include "support/forked_child.h"

namespace stillo::test {
namespace {

const Picture* served = nullptr;
int served_origin_x = 0;
int served_origin_y = 0;
std::vector<SourceCall> calls;

const std::vector<int>* pixel_stream = nullptr;
std::size_t pixels_pulled = 0;

// The -1 after the last pixel tells the encoder that the input has ended; it does not raise the
// count of pixels pulled.
int pull_from_stream() {
  return pixels_pulled < pixel_stream->size() ? (*pixel_stream)[pixels_pulled++] : -1;
}

}  // namespace

Encoded lzw_encode_pixels(int min_size, const std::vector<int>& pixels) {
  pixel_stream = &pixels;
  pixels_pulled = 0;
  CapturedOutput out;
  const GifStatus status = lzw_encode(min_size, pull_from_stream);
  return {status, out.bytes(), pixels_pulled};
}

Bytes read_bytes(const std::string& path) {
  const std::string data = read_file(path);
  return Bytes(data.begin(), data.end());
}

// Spaces may stand only between whole pairs: "02 D1" gives 2 and 209.
Bytes hex_bytes(const std::string& hex) {
  Bytes out;
  std::size_t i = 0;
  while (i < hex.size()) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

CapturedOutput::CapturedOutput() : path_(dir_.file("out.bin")) {
  if (open_output(path_.c_str()) != GifStatus::Ok) throw std::runtime_error("cannot open output");
}

CapturedOutput::~CapturedOutput() {
  if (!closed_) static_cast<void>(close_output());
}

// Closing comes first so that buffered bytes reach the file; closed_ keeps a second call or the
// destructor from closing again.
Bytes CapturedOutput::bytes() {
  if (!closed_) static_cast<void>(close_output());
  closed_ = true;
  return read_bytes(path_);
}

Picture random_picture(int width, int height, int colours, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_int_distribution<int> value(0, colours - 1);
  Picture picture{width, height, {}};
  picture.pixels.resize(static_cast<std::size_t>(width) * height);
  for (int& p : picture.pixels) p = value(generator);
  return picture;
}

// Only the address is kept, so the picture must outlive every picture_source call.
void use_picture(const Picture& picture, int origin_x, int origin_y) {
  served = &picture;
  served_origin_x = origin_x;
  served_origin_y = origin_y;
  calls.clear();
}

int picture_source(int x, int y) {
  calls.push_back({x, y});
  // With origin (10, 20), a request for (12, 21) reads picture pixel (2, 1).
  return served->at(x - served_origin_x, y - served_origin_y);
}

const std::vector<SourceCall>& source_calls() { return calls; }

Bytes write_gif_file(const std::string& path, const Picture& picture, int colour_count) {
  use_picture(picture);
  if (gif_begin(path.c_str(), picture.width, picture.height, colour_count, 8) != GifStatus::Ok) {
    throw std::runtime_error("gif_begin failed");
  }
  for (int i = 0; i < colour_count; ++i) gif_set_palette_entry(i, i, i, i);
  if (gif_write_image(0, 0, -1, -1, picture_source) != GifStatus::Ok ||
      gif_end() != GifStatus::Ok) {
    throw std::runtime_error("writing the image failed");
  }
  return read_bytes(path);
}

std::vector<int> run_with_file_size_limit(long limit,
                                          const std::function<std::vector<int>()>& body) {
  const std::string bytes = in_forked_child([&] {
    // Ignored, the signal no longer kills the child, and a write past the limit fails with an
    // error instead. The fork keeps both settings out of the test process.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit cap{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
    if (::setrlimit(RLIMIT_FSIZE, &cap) != 0) ::_exit(2);
    const std::vector<int> results = body();
    return std::string(reinterpret_cast<const char*>(results.data()), results.size() * sizeof(int));
  });
  std::vector<int> results(bytes.size() / sizeof(int));
  std::memcpy(results.data(), bytes.data(), results.size() * sizeof(int));
  return results;
}

}  // namespace stillo::test
