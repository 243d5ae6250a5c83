#include "sync/dir_listings.hpp"

#include <algorithm>

#include <linux/magic.h>
#include <sys/vfs.h>

namespace ravik::sync {
namespace {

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

bool DirListings::restampsFolders(int fd) {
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

DirListings::DirListings(std::function<timespec()> wallClock)
    : wallClock_(wallClock ? std::move(wallClock) : std::function<timespec()>(realtimeNow)) {}

void DirListings::begin(const std::string& root, int rootFd) {
  if (root != root_) kept_.clear();
  root_ = root;
  taken_ = 0;
  cursor_ = 0;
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
  // About what the last scan kept, so the text is not grown step by step.
  next_.text.reserve(kept_.text.size() + kept_.text.size() / 16);
  next_.folders.reserve(kept_.folders.size() + kept_.folders.size() / 16);
}

bool DirListings::matches(const Folder& f, const struct stat& sb) const {
  return f.dev == sb.st_dev && f.ino == sb.st_ino && sameTime(f.mtime, sb.st_mtim) && sameTime(f.ctime, sb.st_ctim);
}

const DirListings::Folder* DirListings::find(std::string_view rel) {
  // The walk meets folders in the order the last one did, so the next kept
  // folder is tried before a search.
  const auto& fs = kept_.folders;
  if (cursor_ < fs.size() && kept_.key(fs[cursor_]) == rel) return &fs[cursor_++];
  auto it = std::lower_bound(kept_.byKey.begin(), kept_.byKey.end(), rel,
                             [&](std::uint32_t i, std::string_view k) { return kept_.key(fs[i]) < k; });
  if (it == kept_.byKey.end() || kept_.key(fs[*it]) != rel) return nullptr;
  cursor_ = *it + 1;
  return &fs[*it];
}

std::optional<std::string_view> DirListings::take(std::string_view rel, const struct stat& sb) {
  if (!trusted_ || sb.st_dev != rootDev_) return std::nullopt;
  const Folder* f = find(rel);
  if (!f || !matches(*f, sb)) return std::nullopt;
  ++taken_;
  const std::string_view names = kept_.names(*f);
  add(rel, f->dev, f->ino, f->mtime, f->ctime, names);
  // The last scan's text is left alone until finish().
  return names;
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

void DirListings::keep(std::string_view rel, const struct stat& sb, std::string_view names) {
  add(rel, sb.st_dev, sb.st_ino, sb.st_mtim, sb.st_ctim, names);
}

void DirListings::add(std::string_view rel, dev_t dev, ino_t ino, const timespec& mtime, const timespec& ctime,
                      std::string_view names) {
  Folder f{dev, ino, mtime, ctime, next_.text.size(), static_cast<std::uint32_t>(rel.size()),
           static_cast<std::uint32_t>(names.size())};
  next_.text.append(rel);
  next_.text.append(names);
  next_.folders.push_back(f);
}

void DirListings::clear() {
  kept_.clear();
  next_.clear();
}

void DirListings::finish() {
  // The folders this scan did not meet are not in next_. What is kept is
  // copied to blocks of its own size: the spare room of the grown ones
  // would otherwise stay until the next pass.
  Kept done;
  done.text.assign(next_.text);
  done.folders.assign(next_.folders.begin(), next_.folders.end());
  next_.clear();
  done.byKey.resize(done.folders.size());
  for (std::uint32_t i = 0; i < done.byKey.size(); ++i) done.byKey[i] = i;
  std::sort(done.byKey.begin(), done.byKey.end(),
            [&](std::uint32_t a, std::uint32_t b) { return done.key(done.folders[a]) < done.key(done.folders[b]); });
  kept_ = std::move(done);
}

}  // namespace ravik::sync
