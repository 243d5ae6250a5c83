#include "sync/paths.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "common/strings.hpp"

namespace ravik::sync {

std::string normalizeRelPath(std::string_view p) {
  std::string s = trim(p);
  std::replace(s.begin(), s.end(), '\\', '/');
  std::size_t b = s.find_first_not_of('/');
  if (b == std::string::npos) return {};
  std::size_t e = s.find_last_not_of('/');
  return s.substr(b, e - b + 1);
}

bool shouldExcludeRel(std::string_view rel, const std::vector<std::string>& excludes) {
  if (excludes.empty()) return false;
  std::string p = normalizeRelPath(rel);
  if (p.empty()) return false;
  for (const auto& raw : excludes) {
    std::string ex = normalizeRelPath(raw);
    if (ex.empty()) continue;
    if (p == ex) return true;
    if (p.size() > ex.size() && p[ex.size()] == '/' && p.compare(0, ex.size(), ex) == 0) return true;
  }
  return false;
}

std::vector<std::string> normalizeExcludes(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& raw : in) {
    std::string p = normalizeRelPath(raw);
    if (p.empty() || !seen.insert(p).second) continue;
    out.push_back(std::move(p));
  }
  return out;
}

std::string baseName(std::string_view p) {
  while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.remove_suffix(1);
  auto i = p.find_last_of("/\\");
  if (i == std::string_view::npos) return std::string(p);
  return std::string(p.substr(i + 1));
}

std::string parentRel(std::string_view rel) {
  std::string p = normalizeRelPath(rel);
  auto i = p.rfind('/');
  if (i == std::string::npos || i == 0) return {};
  return p.substr(0, i);
}

std::string reportRelativePath(std::string_view targetRel, std::string_view sourcePath, std::string_view rel) {
  std::string out;
  for (std::string part : {normalizeRelPath(targetRel), baseName(sourcePath), normalizeRelPath(rel)}) {
    if (part.empty()) continue;
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

std::pair<std::string, bool> sourceRelativePathFromReport(std::string_view targetRel, std::string_view sourcePath,
                                                          std::string_view reportPath) {
  std::string t = normalizeRelPath(targetRel);
  std::string p = normalizeRelPath(reportPath);
  if (p.empty()) return {"", false};
  auto stripPrefix = [](std::string& s, const std::string& prefix) {
    if (s.size() > prefix.size() && s[prefix.size()] == '/' && s.compare(0, prefix.size(), prefix) == 0) {
      s.erase(0, prefix.size() + 1);
      return true;
    }
    return false;
  };
  if (!t.empty()) {
    if (p == t)
      p.clear();
    else if (!stripPrefix(p, t))
      return {"", false};
  }
  std::string b = baseName(sourcePath);
  if (b.empty()) return {p, true};
  if (p == b) return {"", true};
  if (stripPrefix(p, b)) return {p, true};
  return {"", false};
}

std::string formatTargetPath(std::string_view label, long long folderID, std::string_view reportPath,
                             std::string_view targetAbs) {
  std::string rp(reportPath);
  std::replace(rp.begin(), rp.end(), '\\', '/');
  if (!targetAbs.empty()) {
    std::string base = trimRightChars(targetAbs, "/\\");
    bool backslash = targetAbs.find('\\') != std::string_view::npos && targetAbs.find('/') == std::string_view::npos;
    return base + (backslash ? "\\" : "/") + rp;
  }
  std::string l = trim(label);
  if (l.empty()) l = fmt::format("文件夹#{}", folderID);
  return l + "/" + rp;
}

}  // namespace ravik::sync
