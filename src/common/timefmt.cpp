/*
 * Converts clock times to Unix seconds and milliseconds, and to and from RFC 3339 text. The
 * formatter writes local time, so its output depends on the time zone of the process, while the
 * parser applies the offset found in the text. Text that the parser rejects gives an empty
 * optional.
 */
#include "common/timefmt.hpp"

#include <ctime>

#include <fmt/format.h>

namespace ravik {

std::int64_t unixSeconds(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
std::int64_t unixMillis(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string formatRFC3339Nano(SystemTime t) {
  using namespace std::chrono;
  // floor rounds down before 1970 too, so the fraction is never negative: -0.25 s becomes second
  // -1 plus 750000000 ns.
  auto whole = floor<seconds>(t);
  std::time_t secs = system_clock::to_time_t(whole);
  long frac = static_cast<long>(duration_cast<nanoseconds>(t - whole).count());
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac) {
    // Padding to nine digits keeps the leading zeros: 5 ms is 5000000 ns, printed as "005000000"
    // and cut to "005".
    std::string f = fmt::format("{:09}", frac);
    while (f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    // The sign is set apart so that the divisions see a positive number: -12600 gives "-03:30".
    if (off < 0) off = -off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off / 60) % 60);
  }
  return out;
}

std::optional<SystemTime> parseRFC3339(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)
  auto num = [&](std::size_t pos, std::size_t len) -> int {
    if (pos + len > s.size()) return -1;
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  // The length test comes first because the fixed positions are read without further checks; 20 is
  // the 19 characters up to the seconds plus a zone.
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  int Y = num(0, 4), M = num(5, 2), D = num(8, 2), h = num(11, 2), m = num(14, 2), sec = num(17, 2);
  // Second 60 is let through for leap seconds and carries into the next minute.
  if (Y < 0 || M < 1 || M > 12 || D < 1 || D > 31 || h < 0 || h > 23 || m < 0 || m > 59 || sec < 0 || sec > 60)
    return std::nullopt;
  std::size_t i = 19;
  long long nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (digits < 9) {
        nanos = nanos * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction to nanoseconds: ".5" reads as 5 and becomes 500000000. Digits after
    // the ninth were skipped, not rounded.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  long offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh = num(i + 1, 2), om = num(i + 4, 2);
    if (oh < 0 || om < 0 || i + 3 >= s.size() || s[i + 3] != ':') return std::nullopt;
    // Subtracted below to reach UTC: 12:00+02:00 has offset 7200 and means 10:00 UTC.
    offset = (oh * 3600L + om * 60L) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // A day past the end of its month rolls over into the next, as the
  // calendar types define it.
  using namespace std::chrono;
  sys_days date = year_month_day{year{Y}, month{static_cast<unsigned>(M)}, day{static_cast<unsigned>(D)}};
  sys_time<nanoseconds> at = date + hours{h} + minutes{m} + seconds{sec} - seconds{offset} + nanoseconds{nanos};
  return time_point_cast<SystemTime::duration>(at);
}

}  // namespace ravik
