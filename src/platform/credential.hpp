#pragma once
// Protection of stored credentials with a per-user secret. Protected values
// carry a prefix; values without it are taken as plain text written by
// earlier versions.

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace ravik::platform {

bool isProtected(std::string_view stored);
// Plain text to the stored form. An empty value stays empty.
Result<std::string> protect(std::string_view plain);
// Stored form to plain text; a value without the prefix is returned as is.
Result<std::string> unprotect(std::string_view stored);

}  // namespace ravik::platform
