#pragma once
// The one-letter escapes of a JSON string, for the small readers that take a
// reply's plain strings without the general parser.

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

}  // namespace ravik
