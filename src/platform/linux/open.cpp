#include "platform/open.hpp"

#include <cerrno>

#include "common/files.hpp"
#include "common/strings.hpp"
#include "platform/shell.hpp"

namespace ravik::platform {
namespace {

// A program argument ends at a NUL, so a target holding one would open
// something else.
Status refuseNul(const std::string& target) {
  if (target.find('\0') != std::string::npos) return fail("exec: xdg-open: invalid argument");
  return {};
}

// xdg-open takes a leading "-" for an option.
std::string asOperand(std::string path) {
  if (!path.empty() && path.front() == '-') path.insert(0, "./");
  return path;
}

}  // namespace

Status openBrowser(const std::string& url) {
  std::string u = trim(url);
  if (u.empty()) return {};
  if (auto st = refuseNul(u); !st) return st;
  return shellOpen(u);
}

Status openLocalFile(const std::string& path) {
  std::string p = trim(path);
  if (p.empty()) return fail("路径为空");
  if (auto st = refuseNul(p); !st) return st;
  return shellOpen(asOperand(p));
}

Status openLocalPath(const std::string& path) {
  std::string p = trim(path);
  if (p.empty()) return {};
  if (p.find('\0') != std::string::npos) return fail(errnoError("mkdir", p, EINVAL));
  if (!isDir(p)) {
    // Fails with "not a directory" when a file is in the way.
    if (auto st = makeDirs(p, 0755); !st) return st;
  }
  return shellOpen(asOperand(p));
}

}  // namespace ravik::platform
