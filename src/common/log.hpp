#pragma once
// The daemon's one log: every line starts with the local date and time
// ("2006/01/02 15:04:05 ") and carries its area tag in the message.

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace ravik {

// Writes one line (the prefix is added here).
void logLine(std::string_view message);

template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  logLine(fmt::format(f, std::forward<Args>(args)...));
}

namespace log {

// Sends later lines to dir/name (appended, created 0644) and to stderr.
// Returns false (after logging why) when the file cannot be opened.
bool setupFileLogging(const std::string& dir, const std::string& name);

// Sends later lines to stderr only (used by tests to reset).
void resetToStderr();

}  // namespace log
}  // namespace ravik
