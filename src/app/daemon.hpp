#pragma once
#include <string>
#include <vector>

namespace ravik::app {
// The whole program: parses the command line, runs the chosen mode and
// returns (or ends the process with) its exit status.
int runDaemon(const std::vector<std::string>& args);
}  // namespace ravik::app
