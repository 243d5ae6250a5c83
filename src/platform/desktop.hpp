#pragma once
// Desktop presence: the start-up notification and the tray loop.

#include <functional>
#include <string>
#include <vector>

namespace ravik::platform {

// Shows a short notification (5 seconds) through the desktop's notification
// service; errors are ignored. Blocks until the notification program returns.
void showNotification(const std::string& title, const std::string& body);

struct TrayMenuItem {
  std::string title;     // empty = separator
  std::string tooltip;
  std::function<void()> action;
};

struct TraySpec {
  std::string title;    // the application's name
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  std::function<void()> onClick;  // left click
};

// Runs the tray loop on the calling thread until quitTrayLoop is called,
// then removes the icon and returns; the menu and click actions run on this
// thread. Where the desktop offers no tray there is no icon and the loop only
// waits for the quit request. Returns at once when a quit was requested
// before the loop started.
void runTrayLoop(const TraySpec& spec);
// Asks the tray loop to end; safe from any thread, also before the loop runs;
// later calls do nothing. Returns true for the first request.
bool quitTrayLoop();

}  // namespace ravik::platform
