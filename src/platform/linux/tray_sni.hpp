#pragma once
// The tray icon of Linux desktops: a StatusNotifierItem with a dbusmenu menu
// on the session bus. The D-Bus library is loaded only once a session bus
// exists, so a daemon without a desktop never maps it.

#include <functional>

#include "platform/desktop.hpp"

namespace ravik::platform::sni {

// Shows the icon and serves its clicks and menu on the calling thread until
// quitFd becomes readable, then removes the icon and returns true. Returns
// false at once when this desktop has no tray (no session bus; or no
// StatusNotifierWatcher and no display that could start one later).
bool runTray(const TraySpec& spec, int quitFd);

}  // namespace ravik::platform::sni
