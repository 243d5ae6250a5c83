/*
 * Turns names given by a remote side into local paths and manages the temporary files that
 * downloads are written to. A relative path is split and each element cleaned by itself, then the
 * joined result is checked against its base; entries that clean to one path are told apart by
 * numbering. A PartFile comes from create or reserveFree, takes its bytes through write, and ends
 * in commit or discard. An empty part_ marks an object that owns no file, and the moves, the
 * destructor and commit all rely on it.
 */
#include "transfers/downloads_paths.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/strings.hpp"

namespace ravik::transfers {

namespace {

namespace fs = std::filesystem;

// Takes an unsigned byte because a signed char above 0x7F would be negative and count as a control
// character; as it is, UTF-8 sequences pass unchanged.
bool replacedChar(unsigned char c) {
  switch (c) {
    case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
      return true;
    default:
      return c < 0x20 || c == 0x7f;
  }
}

// Case is folded for ASCII letters only: "com1" matches, while "COM0" and "COM10" do not.
bool isReservedDevice(std::string_view stem) {
  std::string u;
  for (char c : stem) u += (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
  static constexpr std::array<std::string_view, 4> plain = {"CON", "PRN", "AUX", "NUL"};
  for (auto p : plain)
    if (u == p) return true;
  return u.size() == 4 && (u.starts_with("COM") || u.starts_with("LPT")) && u[3] >= '1' && u[3] <= '9';
}

// The longest prefix of s of at most n bytes that ends on a character boundary.
std::string_view utf8Prefix(std::string_view s, std::size_t n) {
  // Past this return s[n] exists and is the first byte cut off. If it is a continuation byte the
  // cut would split a character, so n moves back to that character's lead byte.
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// A 300-byte name ending in ".mkv" keeps those 4 bytes and has its stem cut to at most 251. An
// ending longer than 16 bytes, dot included, is cut like the rest of the name.
std::string fitLength(std::string s) {
  if (s.size() <= kMaxSegmentBytes) return s;
  auto dot = s.rfind('.');
  std::string ext;
  // Keep a short extension so the type of the file survives the cut.
  if (dot != std::string::npos && dot > 0 && s.size() - dot <= 16) ext = s.substr(dot);
  std::string stem = std::string(utf8Prefix(std::string_view(s).substr(0, s.size() - ext.size()),
                                            kMaxSegmentBytes - ext.size()));
  return stem + ext;
}

Error sysError(const std::string& what, int err) { return Error(what + ": " + std::strerror(err)); }

// Splits "dir/name.ext" into ("dir/name", ".ext").
std::pair<std::string, std::string> splitExt(const std::string& path) {
  auto slash = path.rfind('/');
  std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  auto dot = path.rfind('.');
  // Covers a dot in a folder name ("a.b/file") as well as a leading one ("dir/.bashrc"); neither
  // starts an extension.
  if (dot == std::string::npos || dot <= nameStart) return {path, ""};
  return {path.substr(0, dot), path.substr(dot)};
}

// Opens (creating) path and takes its exclusive lock without waiting. -1 with
// errno EWOULDBLOCK when a live download holds it.
int openLocked(const std::string& path, int extraFlags) {
  // flock belongs to the open file description, so two downloads inside this process exclude each
  // other just as two processes do.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | extraFlags, 0644);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Callers choose their next step by errno, which close may overwrite.
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// The kernel checks and renames in one step, failing with EEXIST when the target exists, so no
// other writer can slip in between.
bool renameNoReplace(const std::string& from, const std::string& to) {
  return ::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

}  // namespace

std::string sanitizePathSegment(std::string_view s) {
  std::string r;
  r.reserve(s.size());
  for (char c : s) r += replacedChar(static_cast<unsigned char>(c)) ? '_' : c;
  r = trim(r);
  if (r.empty() || r == "." || r == "..") return "_";
  r = fitLength(std::move(r));
  auto dot = r.find('.');
  // "con.txt" becomes "_con.txt". The added byte can push a name of full length over the limit,
  // hence the second cut.
  if (isReservedDevice(std::string_view(r).substr(0, dot))) return fitLength("_" + r);
  return r;
}

Result<std::string> safeJoinRelative(const std::string& base, std::string_view rel) {
  std::string norm(rel);
  for (char& c : norm)
    if (c == '\\') c = '/';
  std::string joined = base;
  bool any = false;
  for (const auto& part : split(norm, '/')) {
    std::string p = trim(part);
    // ".." is dropped, not followed: "../a//b" under "/d" gives "/d/a/b".
    if (p.empty() || p == "." || p == "..") continue;
    if (!joined.empty() && joined.back() != '/') joined += '/';
    joined += sanitizePathSegment(p);
    any = true;
  }
  if (!any) return std::unexpected(Error(kErrEmptyPath, ErrorKind::invalid));
  std::error_code ec;
  auto absJoined = fs::absolute(joined, ec).lexically_normal();
  if (ec) return std::unexpected(Error(ec.message()));
  auto absBase = fs::absolute(base, ec).lexically_normal();
  if (ec) return std::unexpected(Error(ec.message()));
  auto relPath = absJoined.lexically_relative(absBase);
  if (relPath.empty() || *relPath.begin() == "..") return std::unexpected(Error(kErrOutside, ErrorKind::invalid));
  return joined;
}

// Only the last extension moves behind the number: "a.tar.gz" with 2 gives "a.tar (2).gz".
std::string numberedName(const std::string& path, int n) {
  auto [stem, ext] = splitExt(path);
  return stem + " (" + std::to_string(n) + ")" + ext;
}

std::string NameClaims::claim(const std::string& path) {
  // The first claim skips the disk check; only later claims of the same path look for existing
  // files. Each result is recorded, so a third entry cannot get the second one's name.
  if (taken_.insert(path).second) return path;
  for (int n = 1;; ++n) {
    std::string cand = numberedName(path, n);
    if (taken_.count(cand)) continue;
    std::error_code ec;
    if (fs::exists(cand, ec)) continue;
    taken_.insert(cand);
    return cand;
  }
}

Result<PartFile> PartFile::create(const std::string& dest) {
  for (int n = 0; n < 1000; ++n) {
    std::string part = n == 0 ? dest + ".part" : dest + "." + std::to_string(n) + ".part";
    int fd = openLocked(part, 0);
    if (fd >= 0) {
      // Truncated only once the lock is held, as O_TRUNC at opening would empty a file another
      // download is still writing. The mode is set explicitly because a leftover file keeps its
      // old one and the umask may narrow a new one.
      if (::ftruncate(fd, 0) != 0 || ::fchmod(fd, 0644) != 0) {
        int e = errno;
        ::close(fd);
        return std::unexpected(sysError("open " + part, e));
      }
      return PartFile(fd, part, dest);
    }
    // Only a held lock leads to the next number; other errors, such as a missing folder, would
    // repeat for every candidate.
    if (errno != EWOULDBLOCK) return std::unexpected(sysError("open " + part, errno));
  }
  return std::unexpected(Error("open " + dest + ".part: too many downloads of one name"));
}

Result<PartFile> PartFile::reserveFree(const std::string& dest) {
  for (int n = 0; n < 10000; ++n) {
    std::string cand = n == 0 ? dest : numberedName(dest, n);
    std::error_code ec;
    // symlink_status does not follow links, so a dangling symlink also counts as a taken name.
    if (fs::exists(fs::symlink_status(cand, ec))) continue;
    std::string part = cand + ".part";
    // With O_EXCL even a leftover ".part" makes the name count as taken, unlike in create, which
    // reuses it.
    int fd = openLocked(part, O_EXCL);
    if (fd >= 0) {
      // The name may have been taken between the check and the reservation.
      if (fs::exists(fs::symlink_status(cand, ec))) {
        ::unlink(part.c_str());
        ::close(fd);
        continue;
      }
      return PartFile(fd, part, cand);
    }
    if (errno != EEXIST) return std::unexpected(sysError("open " + part, errno));
  }
  return std::unexpected(Error("open " + dest + ": no free name"));
}

PartFile::PartFile(PartFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), part_(std::move(o.part_)), dest_(std::move(o.dest_)), written_(o.written_) {
  // A moved-from string has no guaranteed content; without the clear, the source's destructor
  // could unlink the file now owned here.
  o.part_.clear();
}

PartFile& PartFile::operator=(PartFile&& o) noexcept {
  if (this != &o) {
    // The file held so far is removed before the other one is taken over.
    discard();
    fd_ = std::exchange(o.fd_, -1);
    part_ = std::move(o.part_);
    o.part_.clear();
    dest_ = std::move(o.dest_);
    written_ = o.written_;
  }
  return *this;
}

PartFile::~PartFile() { discard(); }

Status PartFile::write(std::string_view data) {
  while (!data.empty()) {
    // write may accept fewer bytes than offered, so the loop goes on with the rest; written_ also
    // counts what was stored before a later error.
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sysError("write " + part_, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
    written_ += n;
  }
  return {};
}

void PartFile::discard() {
  if (part_.empty()) return;
  // Unlinked while still locked, so no other download takes over a half-removed file.
  ::unlink(part_.c_str());
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  part_.clear();
}

Result<std::string> PartFile::commit(CommitMode mode) {
  // No fsync: a killed process leaves at worst a ".part" file, never a
  // partial file under the final name.
  if (mode == CommitMode::replace) {
    if (::rename(part_.c_str(), dest_.c_str()) != 0) {
      // The error is built before discard, whose system calls may change errno.
      Error e = sysError("rename " + part_, errno);
      discard();
      return std::unexpected(e);
    }
  } else {
    std::string target = dest_;
    for (int n = 1; !renameNoReplace(part_, target); ++n) {
      if (errno != EEXIST || n > 10000) {
        Error e = sysError("rename " + part_, errno);
        discard();
        return std::unexpected(e);
      }
      // Numbers are added to dest_, not to the last candidate, so "a.txt" tries "a (1).txt" and
      // then "a (2).txt".
      target = numberedName(dest_, n);
    }
    dest_ = target;
  }
  ::close(fd_);
  fd_ = -1;
  // From here the destructor and discard do nothing, which keeps the finished file in place.
  part_.clear();
  return dest_;
}

}  // namespace ravik::transfers
