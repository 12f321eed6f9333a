#pragma once

#include <cstdint>
#include <string>

namespace stillo {

// The one settings record of a run. The camera link reads port and bpp from
// it; the capture run changes brightness in steps of 2.
struct CaptureSettings {
  std::int32_t port = 0x378;
  std::int32_t width = 320;
  std::int32_t height = 240;
  std::int32_t bpp = 6;
  std::int32_t contrast = 54;
  std::int32_t brightness = 200;
  std::int32_t white_balance = 210;
  std::int32_t transfer_mode = -1;  // derived by validation: 0, 2, 4, 6, 8 or 10
  std::int32_t target_delta = 0;    // 0: no brightness adjustment
  // --bidirectional: the frame comes 12 bits a half handshake over data
  // lines turned around, on a port that can turn them.
  bool bidirectional = false;
  // --calibrate: the camera finds its own white balance on the first pass;
  // once it has, white_balance holds that value and this is cleared.
  bool calibrate = false;
  std::string output_path = "output.gif";
};

// The run's settings (module state, defaults until parsed).
CaptureSettings& settings();

}  // namespace stillo
