#pragma once
// Starting external programs and handing targets to the desktop shell.

#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"

namespace ravik::platform {

// Starts a program found on PATH without waiting for it; it is reaped when
// it ends. Fails when it cannot be started.
Status startDetached(const std::vector<std::string>& argv);

struct CommandResult {
  int exitCode = -1;    // -1 when ended by a signal
  std::string output;   // standard output (and standard error when combined)
};

// Runs a program found on PATH and waits for it. Standard output is captured,
// and standard error too when combineStderr is set (otherwise it is
// discarded). Cancelling ctx kills the program. Fails when it cannot start.
Result<CommandResult> runCommand(const Context& ctx, const std::vector<std::string>& argv,
                                 bool combineStderr = false);

// Opens a URL, file or folder with the desktop's default handler (xdg-open).
Status shellOpen(const std::string& target);

}  // namespace ravik::platform
