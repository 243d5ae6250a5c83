#pragma once
// Desktop presence: the start-up notification and the tray loop.

#include <functional>
#include <string>
#include <vector>

namespace ravik::platform {

// Shows a short notification; errors are ignored. Blocks until the
// notification program returns.
void showNotification(const std::string& title, const std::string& body);

struct TrayMenuItem {
  std::string title;     // empty = separator
  std::string tooltip;
  std::function<void()> action;
};

struct TraySpec {
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  std::function<void()> onClick;  // left click
};

// Runs the tray loop on the calling thread until quitTrayLoop is called,
// then returns. Where the desktop offers no tray, there is no icon and the
// loop only waits for the quit request.
void runTrayLoop(const TraySpec& spec);
// Asks the tray loop to end; safe from any thread; later calls do nothing.
void quitTrayLoop();

}  // namespace ravik::platform
