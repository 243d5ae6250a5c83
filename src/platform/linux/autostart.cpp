#include "platform/autostart.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <unistd.h>

#include "common/files.hpp"
#include "common/settings.hpp"
#include "platform/sysinfo.hpp"

namespace ravik::platform {
namespace {

Result<std::string> executableForEntry() {
  std::string exe = executablePath();
  if (exe.empty()) {
    int err = errno != 0 ? errno : ENOENT;
    return fail(Error::wrap("无法定位可执行文件：", errnoError("readlink", "/proc/self/exe", err)));
  }
  return exe;
}

std::string entryText(const std::string& exe) {
  const EditionInfo ed = currentEdition();
  std::string name = ed.displayName;
  // Name is a plain string value: keep it on one line.
  for (char& c : name)
    if (c == '\n' || c == '\r') c = ' ';
  std::string out;
  out += "[Desktop Entry]\n";
  out += "Type=Application\n";
  out += "Name=" + name + "\n";
  out += "Exec=" + autostartExec(exe) + "\n";
  out += "Terminal=false\n";
  out += "X-GNOME-Autostart-enabled=true\n";
  return out;
}

Status enable(const std::string& taskName) {
  auto exe = executableForEntry();
  if (!exe) return fail(exe.error());
  const std::string path = autostartEntryPath(taskName);
  const std::string dir = path.substr(0, path.find_last_of('/'));
  if (auto st = makeDirs(dir, 0755); !st) return fail(Error::wrap("创建自启动项失败：", st.error()));
  if (auto st = writeFileAtomic(path, entryText(*exe), 0644); !st)
    return fail(Error::wrap("创建自启动项失败：", st.error()));
  return {};
}

Status disable(const std::string& taskName) {
  const std::string path = autostartEntryPath(taskName);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return fail(Error::wrap("删除自启动项失败：", errnoError("remove", path, errno)));
  return {};
}

}  // namespace

ordered_json toJson(const AutostartInfo& info) {
  ordered_json j = ordered_json::object();
  j["supported"] = info.Supported;
  j["enabled"] = info.Enabled;
  j["platform"] = info.Platform;
  if (!info.Path.empty()) j["path"] = info.Path;
  if (!info.Reason.empty()) j["reason"] = info.Reason;
  return j;
}

std::string autostartEntryPath(const std::string& taskName) {
  return configHome() + "/autostart/" + taskName + ".desktop";
}

std::string desktopExecArg(std::string_view arg) {
  // Exec rules: an argument holding a reserved character is enclosed in
  // double quotes, and inside the quotes `"`, "`", "$" and "\" take a
  // backslash. "%" starts a field code anywhere, so a literal one is "%%".
  static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  const bool quoteIt = arg.empty() || arg.find_first_of(reserved) != std::string_view::npos;
  std::string quoted;
  if (quoteIt) quoted += '"';
  for (char c : arg) {
    if (quoteIt && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
    quoted += c;
  }
  if (quoteIt) quoted += '"';
  // The whole value is then a string value, whose own escapes come last.
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '%': out += "%%"; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string autostartExec(const std::string& exe) {
  // GLib checks that the program of an Exec line exists before it expands
  // "%%", so it would drop an entry whose program path holds a "%". Started
  // through env, the checked program is env, and the path reaches env with
  // its "%" restored.
  if (exe.find('%') != std::string::npos) return "env " + desktopExecArg(exe);
  return desktopExecArg(exe);
}

AutostartInfo currentAutostartFor(const std::string& taskName) {
  AutostartInfo info;
  info.Supported = true;
  info.Enabled = isRegularFile(autostartEntryPath(taskName));
  info.Platform = osName();
  info.Path = taskName;
  return info;
}

std::pair<AutostartInfo, Status> setAutostartFor(const std::string& taskName, bool enabled) {
  Status st = enabled ? enable(taskName) : disable(taskName);
  return {currentAutostartFor(taskName), std::move(st)};
}

AutostartInfo CurrentAutostart() { return currentAutostartFor(currentEdition().taskName); }

std::pair<AutostartInfo, Status> SetAutostart(bool enabled) {
  return setAutostartFor(currentEdition().taskName, enabled);
}

}  // namespace ravik::platform
