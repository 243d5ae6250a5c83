#pragma once
// The command line: six single-dash options whose defaults come partly from
// the environment.

#include <optional>
#include <string>
#include <vector>

namespace ravik::app {

struct Options {
  int port = 0;
  std::string addr;
  std::string data;
  bool openLogin = true;
  bool notifyUninstall = false;
  bool prepareUpgrade = false;
};

struct ParseOutcome {
  std::optional<Options> options;  // set when the daemon should go on
  int exitCode = 0;                // otherwise: 0 for -h/-help, 2 for a bad command line
  std::string errText;             // what to print on the error stream
};

// The default data folder: home folder joined with the edition's folder
// name, or the bare name when there is no home folder.
std::string defaultDataDir();

// Parses the arguments after the program name. Defaults: RAVIK_DAEMON_PORT
// (a decimal integer > 0), RAVIK_DAEMON_ADDR and RAVIK_DAEMON_DATA (non-empty).
ParseOutcome parseOptions(const std::vector<std::string>& args);

}  // namespace ravik::app
