#pragma once

#include <array>
#include <ostream>
#include <string>

// What many tests expect of the programs, written once: a text changed in
// src is changed here alone.

namespace stillo::test {

// The first line of every run.
inline const std::string banner = "Stillo v1.4 - QuickCam greyscale still capture\r\n";

// The user and group "nobody", as whom the programs run where the invoker
// must not be root.
constexpr unsigned nobody = 65534;

// A picture size and depth the camera supports.
struct Mode {
  int width, height, bpp;
};

inline void PrintTo(const Mode& m, std::ostream* os) {
  *os << m.width << "x" << m.height << " at " << m.bpp << " bits";
}

// A test name for a mode: "320x240at6bpp".
inline std::string mode_name(const Mode& m) {
  return std::to_string(m.width) + "x" + std::to_string(m.height) + "at" + std::to_string(m.bpp) +
         "bpp";
}

// Every supported mode, the default first.
inline constexpr std::array<Mode, 6> every_mode = {
    {{320, 240, 6}, {320, 240, 4}, {160, 120, 6}, {160, 120, 4}, {80, 60, 6}, {80, 60, 4}}};

}  // namespace stillo::test
