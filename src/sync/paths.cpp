/*
 * Joins, splits and compares the relative paths that name a synced file in its source folder, in
 * reports and on the target. Relative paths are brought to one spelling by appendRel, directly or
 * through normalizeRelPath, so matching is plain byte comparison at "/" boundaries. A report path
 * is the target folder, the source folder's name and the file path joined in that order, and
 * sourceRelativePathFromReport takes the first two off again in the same order. The prefix inside
 * ReportPaths is the one piece of state kept between calls.
 */
#include "sync/paths.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "common/strings.hpp"

namespace ravik::sync {

namespace {

bool isSep(char c) { return c == '/' || c == '\\'; }

// Appends p as normalizeRelPath writes it, after a "/" when out is not empty;
// nothing when that is empty.
void appendRel(std::string& out, std::string_view p) {
  std::string_view s = trimView(p);
  while (!s.empty() && isSep(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSep(s.back())) s.remove_suffix(1);
  if (s.empty()) return;
  if (!out.empty()) out += '/';
  // Marks where the new piece begins, so the replacement below leaves the text already in out
  // untouched.
  const std::size_t start = out.size();
  out += s;
  std::replace(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(), '\\', '/');
}

}  // namespace

std::string normalizeRelPath(std::string_view p) {
  std::string out;
  appendRel(out, p);
  return out;
}

bool shouldExcludeRel(std::string_view rel, const std::vector<std::string>& excludes) {
  if (excludes.empty()) return false;
  std::string p = normalizeRelPath(rel);
  if (p.empty()) return false;
  for (const auto& raw : excludes) {
    std::string ex = normalizeRelPath(raw);
    if (ex.empty()) continue;
    if (p == ex) return true;
    // The "/" test stops a match in the middle of a name: "docs" covers "docs/a.txt" but not
    // "docs2/a.txt", where p[4] is "2".
    if (p.size() > ex.size() && p[ex.size()] == '/' && p.compare(0, ex.size(), ex) == 0) return true;
  }
  return false;
}

std::vector<std::string> normalizeExcludes(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& raw : in) {
    std::string p = normalizeRelPath(raw);
    // Inserting before the test keeps the first of equal entries in its place: "b/", "a", "b"
    // gives "b", "a".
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
  out.reserve(targetRel.size() + sourcePath.size() + rel.size() + 2);
  appendRel(out, targetRel);
  while (!sourcePath.empty() && isSep(sourcePath.back())) sourcePath.remove_suffix(1);
  if (auto i = sourcePath.find_last_of("/\\"); i != std::string_view::npos) sourcePath.remove_prefix(i + 1);
  if (!sourcePath.empty()) {
    if (!out.empty()) out += '/';
    out += sourcePath;
  }
  appendRel(out, rel);
  return out;
}

ReportPaths::ReportPaths(std::string_view targetRel, std::string_view sourcePath)
    : prefix_(reportRelativePath(targetRel, sourcePath, {})) {}

std::string ReportPaths::operator()(std::string_view rel) const {
  std::string out;
  // The extra byte is the joining "/"; normalising never lengthens rel, so one allocation is
  // enough.
  out.reserve(prefix_.size() + rel.size() + 1);
  out = prefix_;
  appendRel(out, rel);
  return out;
}

// With target "backup" and source "/data/docs", "backup/docs/a/b.txt" loses "backup/", then
// "docs/", and gives "a/b.txt". The path "backup/docs" gives an empty path with true: it names the
// source folder itself, so callers that need a file must also test for empty.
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
  // A source such as "/" has no last element, and reportRelativePath added none, so nothing more
  // is taken off.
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
    // Backslash joins only when targetAbs uses no "/" at all. The report part keeps "/" either
    // way: "D:\sync" and "docs/a.txt" give "D:\sync\docs/a.txt".
    bool backslash = targetAbs.find('\\') != std::string_view::npos && targetAbs.find('/') == std::string_view::npos;
    return base + (backslash ? "\\" : "/") + rp;
  }
  std::string l = trim(label);
  if (l.empty()) l = fmt::format("文件夹#{}", folderID);
  return l + "/" + rp;
}

}  // namespace ravik::sync
