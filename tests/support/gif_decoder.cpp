/*
 * Reads a whole GIF through giflib and copies its sizes, colours and pixels into a plain struct,
 * which stays valid after the giflib handle is closed.
 */
#include "support/gif_decoder.h"

#include <gif_lib.h>

#include <cstddef>

namespace stillo::test {

DecodedGif decode_with_giflib(const std::string& path) {
  DecodedGif decoded;
  int error = 0;
  GifFileType* file = DGifOpenFileName(path.c_str(), &error);
  if (file == nullptr) {
    decoded.error = GifErrorString(error);
    return decoded;
  }
  if (DGifSlurp(file) != GIF_OK || file->ImageCount != 1) {
    // Taken before the close, which frees the handle. An error of 0 means the file was read but
    // held, say, two images.
    decoded.error = file->Error != 0 ? GifErrorString(file->Error) : "not one image";
    DGifCloseFile(file, &error);
    return decoded;
  }
  decoded.ok = true;
  decoded.screen_width = file->SWidth;
  decoded.screen_height = file->SHeight;
  if (file->SColorMap != nullptr) {
    decoded.colour_count = file->SColorMap->ColorCount;
    for (int i = 0; i < decoded.colour_count; ++i) {
      const GifColorType& c = file->SColorMap->Colors[i];
      // Three ints per entry, so colour i starts at 3 * i: four colours give 12 values.
      decoded.palette.insert(decoded.palette.end(), {c.Red, c.Green, c.Blue});
    }
  }
  const SavedImage& image = file->SavedImages[0];
  decoded.image_left = image.ImageDesc.Left;
  decoded.image_top = image.ImageDesc.Top;
  decoded.image_width = image.ImageDesc.Width;
  decoded.image_height = image.ImageDesc.Height;
  const std::size_t count =
      static_cast<std::size_t>(image.ImageDesc.Width) * image.ImageDesc.Height;
  // One colour index per pixel: in an image 160 wide, column 5 of row 2 is at 2 * 160 + 5 = 325.
  decoded.pixels.assign(image.RasterBits, image.RasterBits + count);
  DGifCloseFile(file, &error);
  return decoded;
}

}  // namespace stillo::test
