#include "platform/open.hpp"

#include "common/files.hpp"
#include "common/strings.hpp"
#include "platform/shell.hpp"

namespace ravik::platform {
namespace {

// xdg-open takes a leading "-" for an option.
std::string asOperand(std::string path) {
  if (!path.empty() && path.front() == '-') path.insert(0, "./");
  return path;
}

}  // namespace

Status openBrowser(const std::string& url) {
  std::string u = trim(url);
  if (u.empty()) return {};
  return shellOpen(u);
}

Status openLocalFile(const std::string& path) {
  std::string p = trim(path);
  if (p.empty()) return fail("路径为空");
  return shellOpen(asOperand(p));
}

Status openLocalPath(const std::string& path) {
  std::string p = trim(path);
  if (p.empty()) return {};
  if (!isDir(p)) {
    // Fails with "not a directory" when a file is in the way.
    if (auto st = makeDirs(p, 0755); !st) return st;
  }
  return shellOpen(asOperand(p));
}

}  // namespace ravik::platform
