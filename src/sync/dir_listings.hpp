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
// What is kept lives in two blocks (the names and folder keys, and one
// record per folder), not in a block per folder: the kept names stay between
// passes while the pass that read them allocates and frees far more, and a
// small block left behind in each page of that would keep the pages.
//
// Not thread-safe: one scan at a time uses it (the session's pass lock).

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravik::sync {

class DirListings {
 public:
  // wallClock gives the wall-clock time (CLOCK_REALTIME when empty).
  explicit DirListings(std::function<timespec()> wallClock = {});

  // Whether the file system of the open file fd stamps a folder with new
  // modification and change times whenever an entry is added, removed or
  // renamed in it. Network and user space file systems do not promise it
  // (or not to this machine); their folders are read every time.
  static bool restampsFolders(int fd);

  // Starts a scan of the tree at root, open as rootFd. Names kept for
  // another root are dropped, and all of them when the wall clock was set
  // back since the last scan.
  void begin(const std::string& root, int rootFd);
  // The names of the folder at rel (a key below the root, "" for the root)
  // when sb, the stat of the folder this scan opened, still matches the stat
  // taken when they were read: each name ends with a '\0', in the order they
  // were kept. They stay where they are until finish(). Nothing when the
  // folder has to be read.
  std::optional<std::string_view> take(std::string_view rel, const struct stat& sb);
  // Whether the names of the folder stat'ed as sb (once this scan opened it)
  // may be kept for the next scan.
  bool keeps(const struct stat& sb) const;
  // Keeps a copy of the names of the folder at rel, joined as take() gives
  // them.
  void keep(std::string_view rel, const struct stat& sb, std::string_view names);
  // Ends the scan: folders it did not meet are forgotten.
  void finish();
  // Forgets every kept name: the next scan reads every folder.
  void clear();

  std::size_t size() const { return kept_.folders.size(); }
  // Folders the current (or last) scan took from the kept names.
  std::size_t taken() const { return taken_; }

 private:
  struct Folder {
    dev_t dev = 0;
    ino_t ino = 0;
    timespec mtime{};
    timespec ctime{};
    std::uint64_t key = 0;  // offset of its key in text; the names follow it
    std::uint32_t keyLen = 0;
    std::uint32_t namesLen = 0;
  };
  struct Kept {
    std::string text;             // each folder's key, then its names
    std::vector<Folder> folders;  // in the order the scan met them
    std::vector<std::uint32_t> byKey;  // folders sorted by key
    std::string_view key(const Folder& f) const { return {text.data() + f.key, f.keyLen}; }
    std::string_view names(const Folder& f) const { return {text.data() + f.key + f.keyLen, f.namesLen}; }
    void clear() { *this = Kept{}; }
  };
  bool matches(const Folder& f, const struct stat& sb) const;
  const Folder* find(std::string_view rel);
  void add(std::string_view rel, dev_t dev, ino_t ino, const timespec& mtime, const timespec& ctime,
           std::string_view names);

  std::function<timespec()> wallClock_;
  std::string root_;
  timespec started_{};         // the wall clock when the scan began
  long long clockOffset_ = 0;  // wall clock minus boot clock at that time, ns
  bool trusted_ = false;
  std::size_t taken_ = 0;
  std::size_t cursor_ = 0;  // the kept folder the walk is expected to meet next
  dev_t rootDev_ = 0;
  Kept kept_;  // the previous scan's
  Kept next_;  // this scan's
};

}  // namespace ravik::sync
