/*
 * Answers questions about the machine and the user's folders from system calls and environment
 * variables, with a fallback for most failures.
 */
#include "platform/sysinfo.hpp"

#include <climits>
#include <cstdlib>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "common/strings.hpp"

namespace ravik::platform {

std::string osName() { return "linux"; }

std::string archName() {
  utsname u{};
  if (uname(&u) != 0) return "amd64";
  std::string m = u.machine;
  if (m == "x86_64") return "amd64";
  if (m == "aarch64" || m == "arm64") return "arm64";
  if (m == "i386" || m == "i486" || m == "i586" || m == "i686") return "386";
  // Covers the remaining names, such as "armv7l". "arm64" has the same prefix and must be matched
  // before.
  if (m.starts_with("arm")) return "arm";
  return m;
}

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The last byte stays zero, so a cut-off name is still terminated.
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return trim(buf);
}

std::string executablePath() {
  char buf[PATH_MAX];
  if (char* p = realpath("/proc/self/exe", buf)) return p;
  // readlink adds no terminating NUL, so the string is built from the length.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string homeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

std::string configHome() {
  // A relative value is ignored.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') return x;
  std::string home = homeDir();
  return home.empty() ? std::string(".config") : home + "/.config";
}

}  // namespace ravik::platform
