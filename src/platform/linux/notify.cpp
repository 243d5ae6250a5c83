/*
 * Runs notify-send for a desktop notification, waits until it exits and ignores its result.
 */
#include "platform/desktop.hpp"
#include "platform/shell.hpp"

namespace ravik::platform {

void showNotification(const std::string& title, const std::string& body) {
  (void)runCommand(Context::background(), {"notify-send", "-a", title, "-t", "5000", title, body});
}

}  // namespace ravik::platform
