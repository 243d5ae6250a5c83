#pragma once
// Pieces of JSON text shared by the small readers and writers that work
// without the general parser: the one-letter escapes of a string, a code
// point as UTF-8, a whole number in decimal.

#include <charconv>
#include <cstdint>
#include <string>

namespace ravik {

// Appends the character that the escape "\<e>" stands for and returns true;
// false for any other letter ("\u" is left to the caller).
inline bool appendShortEscape(char e, std::string& out) {
  switch (e) {
    case '"':
    case '\\':
    case '/': out += e; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    default: return false;
  }
}

// Appends code point cp (at most 0x10FFFF) as UTF-8.
inline void appendUTF8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Appends v in decimal.
inline void appendInt(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace ravik
