#pragma once
// The daemon's icon, drawn from a few shapes so that every size is sharp and
// nothing but code is built into the executable: a blue rounded square with
// two white arrows chasing each other round a circle.

#include <cstdint>
#include <vector>

namespace ravik::platform {

// size x size pixels, row by row, 4 bytes each: alpha, red, green, blue
// (straight, not premultiplied) - the layout tray hosts take.
std::vector<std::uint8_t> renderIconARGB(int size);

}  // namespace ravik::platform
