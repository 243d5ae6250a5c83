// Relative-path rules of the sync engine. The input is split at NUL bytes
// into a path, an exclusion, a target relative path and a source folder.
//
// Checked: a normalised path has no backslash and no leading or trailing
// "/"; a path is excluded by itself and its children by it, never a sibling
// whose name only starts the same; exclusion lists come out normalised and
// without duplicates; a report path leads back to the file it was made from.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "sync/paths.hpp"

namespace {

using namespace ravik::sync;

[[noreturn]] void broken(const char* what, std::string_view a, std::string_view b = {}) {
  std::fprintf(stderr, "%s: [%.*s] [%.*s]\n", what, static_cast<int>(a.size()), a.data(), static_cast<int>(b.size()),
               b.data());
  std::abort();
}

std::vector<std::string> splitAtNul(std::string_view in) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto i = in.find('\0', start);
    parts.emplace_back(in.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start));
    if (i == std::string_view::npos) break;
    start = i + 1;
  }
  parts.resize(std::max<std::size_t>(parts.size(), 4));
  return parts;
}

// Text that normalising leaves as it is (the rules trim blanks first and
// slashes after, so " /a" becomes "a" but "/ a" becomes " a").
bool settled(const std::string& s) { return !s.empty() && normalizeRelPath(s) == s; }

void checkNormalised(const std::string& raw) {
  std::string n = normalizeRelPath(raw);
  if (n.find('\\') != std::string::npos) broken("normalised path keeps a backslash", raw, n);
  if (!n.empty() && (n.front() == '/' || n.back() == '/')) broken("normalised path keeps an outer slash", raw, n);
}

void checkExclusion(const std::string& path, const std::string& ex) {
  std::string n = normalizeRelPath(path);
  if (!n.empty() && !shouldExcludeRel(path, {path})) broken("path not excluded by itself", path);
  if (shouldExcludeRel(path, {})) broken("excluded by an empty list", path);
  if (!settled(ex)) return;
  if (!shouldExcludeRel(ex + "/child.txt", {ex})) broken("child not excluded by its folder", ex);
  if (shouldExcludeRel(ex + "x", {ex})) broken("sibling with a longer name excluded", ex);
  // An exclusion never matches a path that does not start with it.
  if (shouldExcludeRel(path, {ex}) && normalizeRelPath(path).rfind(ex, 0) != 0) broken("foreign path excluded", path, ex);
}

void checkExcludeList(const std::vector<std::string>& raw) {
  auto list = normalizeExcludes(raw);
  std::unordered_set<std::string> seen;
  for (const auto& e : list) {
    if (e.empty()) broken("empty entry kept", e);
    if (!seen.insert(e).second) broken("duplicate entry kept", e);
  }
  for (const auto& r : raw) {
    std::string n = normalizeRelPath(r);
    if (!n.empty() && !seen.count(n)) broken("entry lost", r);
  }
}

void checkReportRoundTrip(const std::string& target, const std::string& source, const std::string& rel) {
  if (!settled(rel)) return;
  std::string t = normalizeRelPath(target);
  if (!t.empty() && !settled(t)) return;
  std::string b = baseName(source);
  if (!b.empty() && !settled(b)) return;
  std::string report = reportRelativePath(target, source, rel);
  if (!settled(report)) return;
  auto [back, found] = sourceRelativePathFromReport(target, source, report);
  if (!found || back != rel) broken("report path does not lead back", report, back);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto p = splitAtNul(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const auto& s : p) checkNormalised(s);
  checkExclusion(p[0], p[1]);
  checkExcludeList(p);
  checkReportRoundTrip(p[2], p[3], p[0]);
  (void)parentRel(p[0]);
  (void)formatTargetPath(p[1], static_cast<long long>(size), p[0], p[2]);
  return 0;
}
