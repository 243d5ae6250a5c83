#include "sync/dir_listings.hpp"

#include <linux/magic.h>
#include <sys/vfs.h>

namespace ravik::sync {
namespace {

// File systems that stamp a folder with new modification and change times
// whenever an entry is added, removed or renamed in it. Network and user
// space file systems do not promise it (or not to this machine) and are read
// every time.
bool restampsFolders(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

long long nanos(const timespec& t) { return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec; }

timespec realtimeNow() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

// How far the wall clock may have gone back between two scans without
// dropping what was kept: slewing moves it by far less, and a folder is kept
// only when its times are a whole second older than the scan's start.
constexpr long long kClockSetBack = 500'000'000;  // ns

}  // namespace

DirListings::DirListings(std::function<timespec()> wallClock)
    : wallClock_(wallClock ? std::move(wallClock) : std::function<timespec()>(realtimeNow)) {}

void DirListings::begin(const std::string& root, int rootFd) {
  if (root != root_) kept_.clear();
  root_ = root;
  taken_ = 0;
  started_ = wallClock_();
  timespec boot{};
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  const long long offset = nanos(started_) - nanos(boot);
  if (offset < clockOffset_ - kClockSetBack) kept_.clear();
  clockOffset_ = offset;
  next_.clear();
  struct stat sb {};
  trusted_ = restampsFolders(rootFd) && ::fstat(rootFd, &sb) == 0;
  rootDev_ = trusted_ ? sb.st_dev : 0;
  if (!trusted_) kept_.clear();
}

bool DirListings::matches(const Entry& e, const struct stat& sb) const {
  return e.dev == sb.st_dev && e.ino == sb.st_ino && sameTime(e.mtime, sb.st_mtim) && sameTime(e.ctime, sb.st_ctim);
}

const std::string* DirListings::take(const std::string& rel, const struct stat& sb) {
  if (!trusted_ || sb.st_dev != rootDev_) return nullptr;
  auto node = kept_.extract(rel);
  if (node.empty() || !matches(node.mapped(), sb)) return nullptr;
  ++taken_;
  // The node moves as a whole, so the names stay where they are.
  return &next_.insert(std::move(node)).position->second.names;
}

bool DirListings::keeps(const struct stat& sb) const {
  if (!trusted_ || sb.st_dev != rootDev_) return false;
  // Every stat of this scan came after started_, so a change after the stat
  // gets a change time of started_'s second or later: a whole second below
  // that, even times kept in whole seconds cannot come back. Modification
  // times can be put anywhere; one in the future is simply not kept.
  const time_t before = started_.tv_sec - 1;
  return sb.st_ctim.tv_sec < before && sb.st_mtim.tv_sec < before;
}

const std::string& DirListings::keep(const std::string& rel, const struct stat& sb, std::string names) {
  // Elements of the map stay where they are while it grows.
  return next_.insert_or_assign(rel, Entry{sb.st_dev, sb.st_ino, sb.st_mtim, sb.st_ctim, std::move(names)})
      .first->second.names;
}

void DirListings::clear() {
  kept_.clear();
  next_.clear();
}

void DirListings::finish() {
  kept_.swap(next_);
  // The folders this scan did not meet.
  std::unordered_map<std::string, Entry>().swap(next_);
}

}  // namespace ravik::sync
