#pragma once
// The names a scan read from each folder of a tree, kept for the next scan
// of the same tree. Adding, removing or renaming an entry restamps its
// folder, and its change time cannot be set back by any program, so a
// folder that is still the same one with the same modification and change
// times holds the same names: the next scan takes them from here instead of
// reading the folder again. Reading a folder costs a wait for the disk
// whenever the system has dropped the folder's blocks from its caches, as an
// idle machine does between two passes five minutes apart.
//
// Only folders on the tree's own file system are kept, and only on file
// systems that restamp folders on every change of their entries. A folder
// whose times are not at least one whole second older than the second the
// scan started in is read again next time: a change after it was read could
// carry the same times on a file system that keeps whole seconds. When the
// wall clock was set back since the last scan, everything kept is dropped,
// since a change could then carry old times again.
//
// Not thread-safe: one scan at a time uses it (the session's pass lock).

#include <sys/stat.h>

#include <cstddef>
#include <ctime>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace ravik::sync {

class DirListings {
 public:
  // wallClock gives the wall-clock time (CLOCK_REALTIME when empty).
  explicit DirListings(std::function<timespec()> wallClock = {});

  // Starts a scan of the tree at root, open as rootFd. Names kept for
  // another root are dropped, and all of them when the wall clock was set
  // back since the last scan.
  void begin(const std::string& root, int rootFd);
  // The names of the folder at rel (a key below the root, "" for the root)
  // when sb, the stat of the folder this scan opened, still matches the stat
  // taken when they were read: each name ends with a '\0', in the order they
  // were kept. Null when the folder has to be read.
  const std::string* take(const std::string& rel, const struct stat& sb);
  // Whether the names of the folder stat'ed as sb (once this scan opened it)
  // may be kept for the next scan.
  bool keeps(const struct stat& sb) const;
  // Keeps the names of the folder at rel, joined as take() gives them;
  // returns them where they are now kept.
  const std::string& keep(const std::string& rel, const struct stat& sb, std::string names);
  // Ends the scan: folders it did not meet are forgotten.
  void finish();
  // Forgets every kept name: the next scan reads every folder.
  void clear();

  std::size_t size() const { return kept_.size(); }
  // Folders the current (or last) scan took from the kept names.
  std::size_t taken() const { return taken_; }

 private:
  struct Entry {
    dev_t dev = 0;
    ino_t ino = 0;
    timespec mtime{};
    timespec ctime{};
    std::string names;
  };
  bool matches(const Entry& e, const struct stat& sb) const;

  std::function<timespec()> wallClock_;
  std::string root_;
  timespec started_{};       // the wall clock when the scan began
  long long clockOffset_ = 0;  // wall clock minus boot clock at that time, ns
  bool trusted_ = false;
  std::size_t taken_ = 0;
  dev_t rootDev_ = 0;
  std::unordered_map<std::string, Entry> kept_;  // the previous scan's
  std::unordered_map<std::string, Entry> next_;  // this scan's
};

}  // namespace ravik::sync
