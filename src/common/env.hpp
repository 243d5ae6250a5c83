#pragma once
// Reading settings from the environment.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ravik {

// The variable's value when set (possibly empty), nothing when unset.
std::optional<std::string> envGet(const char* name);
// The variable's value when set and non-empty, else the default.
std::string envOr(const char* name, std::string_view def);
// The variable parsed as a decimal integer when set, non-empty, parsable and > 0.
int envIntOr(const char* name, int def);
long long envInt64Or(const char* name, long long def);
// A duration such as "90s", "1m30s" or "250ms", when set, parsable and > 0.
std::chrono::nanoseconds envDurationOr(const char* name, std::chrono::nanoseconds def);

// Durations: sequences of decimal numbers with units
// ns, us (or µs), ms, s, m, h; an optional sign; "0" alone is zero.
std::optional<std::chrono::nanoseconds> parseGoDuration(std::string_view s);

}  // namespace ravik
