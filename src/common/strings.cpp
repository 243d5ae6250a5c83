/*
 * Byte-level text helpers that keep no state between calls. Trimming recognises multi-byte spaces
 * by their UTF-8 bytes, scanning forwards from the start and then backwards from the end. Two
 * separate UTF-8 checks exist: validUTF8 only answers yes or no, while sanitizeUTF8 rebuilds the
 * text, and quote relies on the latter before it escapes.
 */
#include "common/strings.hpp"

#include <cctype>
#include <charconv>

namespace ravik {
namespace {

// Length of a white-space code point at s[i], 0 if none.
std::size_t spaceAt(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // Reads past the end give 0, which matches no continuation byte, so a sequence cut short at the
  // end is never taken for a space.
  auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
  // E2 80 followed by 80..8A is U+2000..U+200A; A8, A9 and AF are U+2028, U+2029 and U+202F.
  if (c == 0xE2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF))
    return 3;
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of a white-space code point ending at s[end-1], 0 if none.
std::size_t spaceBefore(std::string_view s, std::size_t end) {
  // Tries starts 1, 2 and 3 bytes back and accepts only a space that ends exactly at `end`. For
  // U+3000 (E3 80 80) the first two tries land on continuation bytes and the third returns 3.
  for (std::size_t len = 1; len <= 3 && len <= end; ++len)
    if (spaceAt(s, end - len) == len) return len;
  return 0;
}

}  // namespace

std::string_view trimView(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    auto n = spaceAt(s, b);
    if (!n) break;
    b += n;
  }
  std::size_t e = s.size();
  while (e > b) {
    auto n = spaceBefore(s, e);
    if (!n) break;
    e -= n;
  }
  // The result points into the caller's text and must not outlive it; text of spaces alone gives
  // an empty view.
  return s.substr(b, e - b);
}

std::string trim(std::string_view s) { return std::string(trimView(s)); }

std::string trimRightChars(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return std::string(s);
}

std::string toLowerASCII(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (;;) {
    auto next = s.find(sep, pos);
    // The tail is always added, so the result has one more item than there are separators: "a,,b"
    // gives "a", "" and "b", and empty text gives one empty item.
    if (next == std::string_view::npos) {
      out.emplace_back(s.substr(pos));
      return out;
    }
    out.emplace_back(s.substr(pos, next - pos));
    pos = next + 1;
  }
}

bool containsFold(std::string_view haystack, std::string_view needle) {
  // An empty needle is found in any text.
  return toLowerASCII(haystack).find(toLowerASCII(needle)) != std::string::npos;
}

std::string hexEncode(const void* data, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  const auto* p = static_cast<const unsigned char*>(data);
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[p[i] >> 4];
    out[2 * i + 1] = digits[p[i] & 15];
  }
  return out;
}

std::optional<long long> parseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view body = s;
  // std::from_chars takes a leading '-' but not '+', so the plus is removed by hand.
  if (body.front() == '+') body.remove_prefix(1);
  if (body.empty() || body.front() == '+' || (body.front() == '-' && body.size() == 1)) return std::nullopt;
  long long v = 0;
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  // "12x" stops at the x and leaves p short of the end; a value too big for long long sets ec.
  // Both give nothing.
  if (ec != std::errc() || p != body.data() + body.size()) return std::nullopt;
  return v;
}

std::string sanitizeUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the sequence length; 0 marks a stray continuation byte or an
    // impossible lead.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k)
      ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && len > 1) {
      // Reject overlong forms, surrogates and code points past U+10FFFF.
      unsigned cp = c & (0xFF >> (len + 1));
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      static const unsigned minCp[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= minCp[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (!ok) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a valid character right after a broken lead survives. C0 80
      // gives two replacement characters.
      ++i;
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

bool validUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int n;
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms of ASCII.
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      // Narrowing the second byte is enough to exclude bad code points without decoding: E0 and F0
      // raise the lower bound against overlong forms, ED stops before the surrogates, and F4 stops
      // at U+10FFFF.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // n counts the bytes after the lead, so n + 1 must remain.
    if (end - p <= n) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (int i = 2; i <= n; ++i)
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    p += n + 1;
  }
  return true;
}

std::string quote(std::string_view raw) {
  std::string s = sanitizeUTF8(raw);
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        // Control bytes without a letter become two hex digits, 0x01 as \x01. Bytes from 0x80 up
        // are copied, which keeps multi-byte characters whole.
        if (c < 0x20 || c == 0x7F) {
          static const char d[] = "0123456789abcdef";
          out += "\\x";
          out += d[c >> 4];
          out += d[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace ravik
