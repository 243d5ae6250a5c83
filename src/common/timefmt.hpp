#pragma once
// Time helpers: Unix seconds and milliseconds, RFC 3339 with nanoseconds and
// the local offset (as record times are written).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ravik {

using SystemTime = std::chrono::system_clock::time_point;

std::int64_t unixSeconds(SystemTime t = std::chrono::system_clock::now());
std::int64_t unixMillis(SystemTime t = std::chrono::system_clock::now());

// "2006-01-02T15:04:05.999999999-07:00" in local time; trailing zeros of the
// fraction are dropped (no fraction when it is zero); "Z" for UTC.
std::string formatRFC3339Nano(SystemTime t);
std::optional<SystemTime> parseRFC3339(std::string_view s);

}  // namespace ravik
