#pragma once
// Small text helpers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravik {

// Removes leading and trailing white space (ASCII blanks and the Unicode
// spaces a user may paste: U+00A0, U+3000, U+FEFF and friends).
std::string trim(std::string_view s);
std::string_view trimView(std::string_view s);
// Removes every trailing occurrence of the characters in `chars`.
std::string trimRightChars(std::string_view s, std::string_view chars);
std::string toLowerASCII(std::string_view s);
std::vector<std::string> split(std::string_view s, char sep);
bool containsFold(std::string_view haystack, std::string_view needle);

std::string hexEncode(const void* data, std::size_t n);
inline std::string hexEncode(std::string_view s) { return hexEncode(s.data(), s.size()); }

// Decimal integer, whole text, optional sign; nothing otherwise.
std::optional<long long> parseInt(std::string_view s);

// A double-quoted text with escapes (the %q form).
std::string quote(std::string_view s);

// Whether s is well-formed UTF-8: no overlong forms, no surrogates, nothing
// above U+10FFFF.
bool validUTF8(std::string_view s);

// Replaces invalid UTF-8 sequences with U+FFFD.
std::string sanitizeUTF8(std::string_view s);

}  // namespace ravik
