#pragma once
// Comparing names whose case does not matter (HTTP header names, JSON keys
// matched as the backend's decoder matches them): ASCII letters only, with
// no copy and no locale.

#include <string_view>

namespace ravik {

inline bool equalsFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x | 0x20);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y | 0x20);
    if (x != y) return false;
  }
  return true;
}

}  // namespace ravik
