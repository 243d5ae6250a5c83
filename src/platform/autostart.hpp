#pragma once
// Start at log-on. On Linux this is an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/<task name>.desktop, that runs the daemon's
// executable without arguments, so the default options apply at log-on.
// The task name depends on the edition ("VelmoraDaemonPersonal",
// "VelmoraDaemonTeam", "VelmoraDaemon"), so editions keep separate entries.

#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "common/json.hpp"

namespace ravik::platform {

struct AutostartInfo {
  bool Supported = false;  // "supported"
  bool Enabled = false;    // "enabled": the entry exists
  std::string Platform;    // "platform": "linux"
  std::string Path;        // "path": the task name; left out when empty
  std::string Reason;      // "reason": why not supported; left out when empty
};

// Keys in the order above; "path" and "reason" left out when empty.
ordered_json toJson(const AutostartInfo& info);

// The state of the running edition's entry.
AutostartInfo CurrentAutostart();

// Switches the entry on (written whole, replacing an existing one) or off
// (a missing entry counts as off). Returns the state read afterwards, also
// when the change failed, together with the change's error.
std::pair<AutostartInfo, Status> SetAutostart(bool enabled);

// The same for an explicit task name (the edition's is used above).
AutostartInfo currentAutostartFor(const std::string& taskName);
std::pair<AutostartInfo, Status> setAutostartFor(const std::string& taskName, bool enabled);

// $XDG_CONFIG_HOME/autostart/<taskName>.desktop
std::string autostartEntryPath(const std::string& taskName);

// One argument of a desktop entry's Exec key: quoted when it holds a
// reserved character, with the escapes of the Exec rules ("%" doubled) and
// of string values (backslash, newline, tab, carriage return).
std::string desktopExecArg(std::string_view arg);

// The Exec value that starts exe without arguments.
std::string autostartExec(const std::string& exe);

}  // namespace ravik::platform
