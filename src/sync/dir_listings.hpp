#pragma once
// The names a scan read from each folder of a tree, kept for the next scan
// of the same tree. Adding, removing or renaming an entry restamps its
// folder, so a folder that is still the same one with the same modification
// and change times holds the same names: the next scan takes them from here
// instead of reading the folder again. Reading a folder costs a wait for the
// disk whenever the system has dropped the folder's blocks from its caches,
// as an idle machine does between two passes five minutes apart.
//
// Only folders on the tree's own file system are kept, and only on file
// systems that restamp folders on every change of their entries. A folder
// changed less than a second before it was read is read again next time:
// a change right after the read could carry the same times.
//
// Not thread-safe: one scan at a time uses it (the session's pass lock).

#include <sys/stat.h>

#include <cstddef>
#include <ctime>
#include <string>
#include <unordered_map>
#include <vector>

namespace ravik::sync {

class DirListings {
 public:
  // Starts a scan of the tree at root, open as rootFd. Names kept for
  // another root are dropped.
  void begin(const std::string& root, int rootFd);
  // The names of the folder at rel (a key below the root, "" for the root)
  // when sb, its stat taken before this scan opened it, still matches the
  // stat taken when they were read: each name ends with a '\0', in the order
  // they were kept. Null when the folder has to be read.
  const std::string* take(const std::string& rel, const struct stat& sb);
  // Whether the names of the folder stat'ed as sb (before this scan opened
  // it), read after the wall time readAt, may be kept for the next scan.
  bool keeps(const struct stat& sb, const timespec& readAt) const;
  // Keeps the names of the folder at rel, joined as take() gives them;
  // returns them where they are now kept.
  const std::string& keep(const std::string& rel, const struct stat& sb, std::string names);
  // Ends the scan: folders it did not meet are forgotten.
  void finish();

  std::size_t size() const { return kept_.size(); }

 private:
  struct Entry {
    dev_t dev = 0;
    ino_t ino = 0;
    timespec mtime{};
    timespec ctime{};
    std::string names;
  };
  bool matches(const Entry& e, const struct stat& sb) const;

  std::string root_;
  bool trusted_ = false;
  dev_t rootDev_ = 0;
  std::unordered_map<std::string, Entry> kept_;  // the previous scan's
  std::unordered_map<std::string, Entry> next_;  // this scan's
};

}  // namespace ravik::sync
