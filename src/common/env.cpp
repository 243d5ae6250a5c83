/*
 * Turns environment variables into typed settings, falling back to the caller's default instead of
 * reporting a problem. The numeric and duration readers treat an empty value like an unset one and
 * accept only results above zero. The duration parser also stands alone and allows signs and zero,
 * which the environment reader then refuses.
 */
#include "common/env.hpp"

#include <cstdlib>

#include "common/strings.hpp"

namespace ravik {

std::optional<std::string> envGet(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string envOr(const char* name, std::string_view def) {
  auto v = envGet(name);
  if (v && !v->empty()) return *v;
  return std::string(def);
}

long long envInt64Or(const char* name, long long def) {
  auto v = envGet(name);
  if (!v || v->empty()) return def;
  auto n = parseInt(*v);
  if (!n || *n <= 0) return def;
  return *n;
}

int envIntOr(const char* name, int def) {
  long long v = envInt64Or(name, def);
  // A value such as 2147483648 gives def instead of being changed by the cast.
  if (v > 0x7fffffff) return def;
  return static_cast<int>(v);
}

std::chrono::nanoseconds envDurationOr(const char* name, std::chrono::nanoseconds def) {
  auto v = envGet(name);
  if (!v || v->empty()) return def;
  auto d = parseGoDuration(*v);
  if (!d || d->count() <= 0) return def;
  return *d;
}

std::optional<std::chrono::nanoseconds> parseGoDuration(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  long double total = 0;
  while (!s.empty()) {
    std::size_t i = 0;
    long double whole = 0, frac = 0, scale = 1;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      whole = whole * 10 + (s[i] - '0');
      ++i;
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        frac = frac * 10 + (s[i] - '0');
        scale *= 10;
        ++i;
        digits = true;
      }
    }
    if (!digits) return std::nullopt;
    // The unit runs to the next digit or dot, so "1m30s" splits into "1m" and "30s", and a bare
    // "5" has an empty unit and is refused.
    std::size_t u = i;
    while (u < s.size() && !(s[u] >= '0' && s[u] <= '9') && s[u] != '.') ++u;
    std::string_view unit = s.substr(i, u - i);
    long double mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1e3;
    else if (unit == "ms") mult = 1e6;
    else if (unit == "s") mult = 1e9;
    else if (unit == "m") mult = 60e9;
    else if (unit == "h") mult = 3600e9;
    else return std::nullopt;
    // For "1.5h", whole is 1, frac 5 and scale 10, giving 1.5 * 3600e9 = 5.4e12 ns.
    total += (whole + frac / scale) * mult;
    // Tested after each piece so that the final cast stays within long long, whose maximum is
    // about 9.22e18.
    if (total > 9.2e18L) return std::nullopt;
    s.remove_prefix(u);
  }
  auto ns = static_cast<long long>(total);
  return std::chrono::nanoseconds(neg ? -ns : ns);
}

}  // namespace ravik
