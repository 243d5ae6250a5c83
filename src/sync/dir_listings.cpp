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

}  // namespace

void DirListings::begin(const std::string& root, int rootFd) {
  if (root != root_) kept_.clear();
  root_ = root;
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
  // The node moves as a whole, so the names stay where they are.
  return &next_.insert(std::move(node)).position->second.names;
}

bool DirListings::keeps(const struct stat& sb, const timespec& readAt) const {
  if (!trusted_ || sb.st_dev != rootDev_) return false;
  // Changed within the second before the read: a change just after it might
  // leave the same times behind.
  return sb.st_mtim.tv_sec < readAt.tv_sec - 1 ||
         (sb.st_mtim.tv_sec == readAt.tv_sec - 1 && sb.st_mtim.tv_nsec < readAt.tv_nsec);
}

const std::string& DirListings::keep(const std::string& rel, const struct stat& sb, std::string names) {
  // Elements of the map stay where they are while it grows.
  return next_.insert_or_assign(rel, Entry{sb.st_dev, sb.st_ino, sb.st_mtim, sb.st_ctim, std::move(names)})
      .first->second.names;
}

void DirListings::finish() {
  kept_.swap(next_);
  // The folders this scan did not meet.
  std::unordered_map<std::string, Entry>().swap(next_);
}

}  // namespace ravik::sync
