/*
 * Draws the tray icon in code, at whatever pixel size is asked for: a rounded blue square with two
 * white arrows circling its centre. Shape tests work in a unit square, so they don't depend on the
 * size. The renderer samples each pixel on a grid, asks the background test first and the arrow
 * test only inside it, then averages the hits into smooth edges.
 */
#include "platform/tray_icon.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace ravik::platform {
namespace {

struct Pt {
  double x, y;
};

double cross(Pt a, Pt b, Pt p) { return (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x); }

// The point is inside unless it lies on different sides of two edges, so either winding works and
// edge points count as inside.
bool inTriangle(Pt a, Pt b, Pt c, Pt p) {
  double d1 = cross(a, b, p), d2 = cross(b, c, p), d3 = cross(c, a, p);
  bool neg = d1 < 0 || d2 < 0 || d3 < 0, pos = d1 > 0 || d2 > 0 || d3 > 0;
  return !(neg && pos);
}

// Shapes in a unit square (0..1, y down).
constexpr double kInset = 0.04, kCorner = 0.22;
constexpr double kRadius = 0.27, kStroke = 0.095;

bool inBackground(double x, double y) {
  double lo = kInset + kCorner, hi = 1 - kInset - kCorner;
  // Distance to the inner square 0.26..0.74, zero within it; allowing up to kCorner rounds the
  // corners.
  double dx = std::max({lo - x, 0.0, x - hi}), dy = std::max({lo - y, 0.0, y - hi});
  return dx * dx + dy * dy <= kCorner * kCorner && x >= kInset && x <= 1 - kInset && y >= kInset && y <= 1 - kInset;
}

Pt onCircle(double deg, double r) {
  double a = deg * std::numbers::pi / 180;
  // Angles run counterclockwise from the right; the sine is subtracted because y points down.
  return {0.5 + r * std::cos(a), 0.5 - r * std::sin(a)};
}

bool inArrows(double x, double y) {
  double dx = x - 0.5, dy = 0.5 - y;
  double r = std::hypot(dx, dy);
  double deg = std::atan2(dy, dx) * 180 / std::numbers::pi;
  if (deg < 0) deg += 360;
  // Two arcs, each ending in a head that points clockwise.
  for (double start : {35.0, 215.0}) {
    // The arcs span 35..160 and 215..340 degrees, so neither crosses the wrap at 360.
    if (std::abs(r - kRadius) <= kStroke / 2 && deg >= start && deg <= start + 125) return true;
    double half = kStroke * 1.25;
    Pt a = onCircle(start, kRadius - half), b = onCircle(start, kRadius + half), tip = onCircle(start - 32, kRadius);
    if (inTriangle(a, b, tip, {x, y})) return true;
  }
  return false;
}

}  // namespace

std::vector<std::uint8_t> renderIconARGB(int size) {
  std::vector<std::uint8_t> out;
  if (size <= 0) return out;
  out.reserve(static_cast<std::size_t>(size) * size * 4);
  constexpr int kSamples = 4;  // per axis
  for (int py = 0; py < size; ++py) {
    for (int px = 0; px < size; ++px) {
      double alpha = 0, red = 0, green = 0, blue = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          double x = (px + (sx + 0.5) / kSamples) / size, y = (py + (sy + 0.5) / kSamples) / size;
          if (!inBackground(x, y)) continue;
          alpha += 1;
          if (inArrows(x, y)) {
            red += 255, green += 255, blue += 255;
          } else {  // top-to-bottom blue gradient
            red += 47 - 20 * y, green += 128 - 33 * y, blue += 237 - 44 * y;
          }
        }
      }
      double n = kSamples * kSamples;
      auto byte = [](double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); };
      out.push_back(byte(alpha / n * 255));
      // Colour is divided by the covered samples, not all 16, so it is not premultiplied: with 8
      // covered, alpha is 128 but the colour keeps full strength. The check avoids dividing by
      // zero.
      out.push_back(alpha > 0 ? byte(red / alpha) : 0);
      out.push_back(alpha > 0 ? byte(green / alpha) : 0);
      out.push_back(alpha > 0 ? byte(blue / alpha) : 0);
    }
  }
  return out;
}

}  // namespace ravik::platform
