#pragma once
// Local names for things named by a remote side, and the files that receive
// downloads.
//
// Every name that comes from outside (a backend relative path, a Netdisk file
// name) passes sanitizePathSegment / safeJoinRelative before it touches the
// disk, so nothing lands outside the folder the user chose.
//
// A download is written to a ".part" file next to its final name and renamed
// only once it is complete, so a partial file never carries a final name. The
// ".part" file is held under an exclusive lock while it is written: two
// downloads to the same name never share one, and a ".part" left behind by a
// killed process is taken over by the next download of that name.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace ravik::transfers {

// Error texts.
inline constexpr const char* kErrEmptyPath = "空路径";
inline constexpr const char* kErrOutside = "路径越界";

// Longest name of one folder entry, in bytes (the common file-system limit).
inline constexpr std::size_t kMaxSegmentBytes = 255;

// One safe name for a folder entry: the characters / \ : * ? " < > | and
// control characters become "_", blanks are trimmed, "", "." and ".." become
// "_", reserved device names (CON, PRN, AUX, NUL, COM1-9, LPT1-9, checked on
// the part before the first ".") get a leading "_", and over-long names are
// cut to kMaxSegmentBytes keeping their extension and whole UTF-8 characters.
std::string sanitizePathSegment(std::string_view s);

// base joined with the cleaned elements of rel ("/" or "\" separated; empty,
// "." and ".." elements dropped). Fails with "空路径" when nothing is left and
// with "路径越界" when the result would not lie inside base.
Result<std::string> safeJoinRelative(const std::string& base, std::string_view rel);

// "name (n).ext" for n >= 1 (the extension is what follows the last "." of
// the final element, unless the name starts with it).
std::string numberedName(const std::string& path, int n);

// Within one download task: the local names already given to its entries.
// A second entry that cleans to the same name as an earlier one gets the
// first "name (n).ext" that no entry took and that does not exist on disk;
// files that were there before the task keep their name, so a re-download
// replaces them.
class NameClaims {
 public:
  std::string claim(const std::string& path);

 private:
  std::set<std::string> taken_;
};

// How a finished ".part" file takes its final name.
enum class CommitMode {
  replace,    // replaces a file of that name (re-download of a backend file)
  noReplace,  // never replaces: a name taken meanwhile moves on to "name (n).ext"
};

// The ".part" file of one download. Created 0644 (never executable).
class PartFile {
 public:
  // Opens dest + ".part" (or dest + ".<n>.part" while another live download
  // holds that one) under an exclusive lock, truncated.
  static Result<PartFile> create(const std::string& dest);
  // For downloads that never replace a file: picks the first of dest,
  // "dest (1)", ... whose name and ".part" are both free, and reserves it by
  // creating its ".part" exclusively.
  static Result<PartFile> reserveFree(const std::string& dest);

  PartFile(PartFile&&) noexcept;
  PartFile& operator=(PartFile&&) noexcept;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile();  // removes the ".part" file unless committed

  Status write(std::string_view data);
  // Closes and renames to the final name; returns the name used.
  // On failure the ".part" file is removed.
  Result<std::string> commit(CommitMode mode);
  // Closes and removes the ".part" file.
  void discard();

  const std::string& partPath() const { return part_; }
  const std::string& dest() const { return dest_; }
  std::int64_t written() const { return written_; }

 private:
  PartFile(int fd, std::string part, std::string dest) : fd_(fd), part_(std::move(part)), dest_(std::move(dest)) {}
  int fd_ = -1;
  std::string part_;
  std::string dest_;
  std::int64_t written_ = 0;
};

}  // namespace ravik::transfers
