#include "platform/desktop.hpp"

#include <condition_variable>
#include <mutex>

#include "platform/shell.hpp"

namespace ravik::platform {
namespace {
std::mutex trayMu;
std::condition_variable trayCv;
bool quitRequested = false;
}  // namespace

void showNotification(const std::string& title, const std::string& body) {
  (void)runCommand(Context::background(), {"notify-send", "-a", title, "-t", "5000", title, body});
}

// No tray icon on Linux yet: the loop waits for a quit request, which the
// signal watcher, the server watcher and the installer hook still send.
void runTrayLoop(const TraySpec&) {
  std::unique_lock lk(trayMu);
  trayCv.wait(lk, [] { return quitRequested; });
}

void quitTrayLoop() {
  {
    std::lock_guard g(trayMu);
    quitRequested = true;
  }
  trayCv.notify_all();
}

}  // namespace ravik::platform
