#pragma once
// Facts about the running system and user.

#include <string>

namespace ravik::platform {

// Short names of the running platform ("linux", "windows"; "amd64", "arm64").
std::string osName();
std::string archName();
// The computer's host name, trimmed (may be empty).
std::string hostName();
// Absolute path of the running executable, links resolved; empty if unknown.
std::string executablePath();
// The user's home folder; empty if unknown.
std::string homeDir();
// $XDG_CONFIG_HOME or ~/.config.
std::string configHome();

}  // namespace ravik::platform
