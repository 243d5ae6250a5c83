#pragma once
// How the sync engine spells and compares relative paths of synced files.
// Relative paths use "/" and are compared exactly, case-sensitively.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ravik::sync {

// Trims white space, turns backslashes into "/", strips leading and trailing "/".
std::string normalizeRelPath(std::string_view p);

// True when a normalised, non-empty exclusion equals the normalised path or
// is a prefix of it followed by "/".
bool shouldExcludeRel(std::string_view rel, const std::vector<std::string>& excludes);

// Normalises every entry, drops empty ones and later duplicates.
std::vector<std::string> normalizeExcludes(const std::vector<std::string>& in);

// Last element of a path with "/" or backslash separators, trailing ones ignored.
std::string baseName(std::string_view p);

// The normalised path up to its last "/"; empty when there is none.
std::string parentRel(std::string_view rel);

// target relative path / base name of the source folder / file path, empty
// pieces left out.
std::string reportRelativePath(std::string_view targetRel, std::string_view sourcePath, std::string_view rel);

// reportRelativePath for the many files of one session: the pieces before
// the file path are joined once.
class ReportPaths {
 public:
  ReportPaths(std::string_view targetRel, std::string_view sourcePath);
  std::string operator()(std::string_view rel) const;

 private:
  std::string prefix_;
};

// The inverse of reportRelativePath: (relative path, found).
std::pair<std::string, bool> sourceRelativePathFromReport(std::string_view targetRel, std::string_view sourcePath,
                                                          std::string_view reportPath);

// The target path of a file as shown in results (and the Netdisk path of a
// Netdisk session's file).
std::string formatTargetPath(std::string_view label, long long folderID, std::string_view reportPath,
                             std::string_view targetAbs);

// Marker entry of an empty directory in a snapshot table.
inline constexpr std::string_view kEmptyDirMarker = ".tolvo-empty-dir";
inline constexpr std::string_view kEmptySHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

}  // namespace ravik::sync
