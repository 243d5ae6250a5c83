#pragma once
// Text helpers of the Netdisk download replies: the content type of a file
// name and the escaping of a name in a Content-Disposition header.

#include <string>
#include <string_view>

namespace ravik::netdisk {

// The type for the name's extension (from the last "." with no "/" or "\"
// after it, compared in small letters): the system's table of types when it
// knows the extension, else a small built-in table of media types, else
// "application/octet-stream".
std::string contentTypeForName(std::string_view name);

// ASCII letters, digits, "-", "." and "_" as they are; every other byte of
// the UTF-8 text as "%XX" (upper-case hex). Invalid UTF-8 counts as U+FFFD.
std::string urlQueryEscape(std::string_view s);
inline std::string urlQueryEscapePath(std::string_view s) { return urlQueryEscape(s); }

}  // namespace ravik::netdisk
