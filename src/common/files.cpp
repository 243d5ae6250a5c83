/*
 * Replaces files whole through a temporary and a rename, and adds small reading and path helpers.
 * A writer opens its temporary in the constructor, takes the writes, then one commit syncs,
 * closes, renames and syncs the folder; st_ carries the first error through these steps. Armed
 * faults sit in one process-wide list under a mutex, and the write, fsync and rename steps consult
 * it before doing their work.
 */
#include "common/files.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <vector>

namespace ravik {

Error errnoError(std::string_view op, std::string_view path, int err) {
  std::string msg(op);
  if (!path.empty()) {
    msg += ' ';
    msg += path;
  }
  msg += ": ";
  msg += std::strerror(err);
  // The errno is kept as the code in either case; only ENOENT changes the kind, so callers can
  // test for a missing file without comparing numbers.
  return Error(std::move(msg), err == ENOENT ? ErrorKind::notFound : ErrorKind::plain, err);
}

namespace {

struct ArmedFault {
  FileOp op;
  int err;
  std::string suffix;
};

std::mutex faultsMu;
std::vector<ArmedFault> faults;
std::atomic<bool> faultsArmed{false};

// The errno of an armed fault for op on target (and disarms it), or 0.
int takeFault(FileOp op, const std::string& target) {
  if (!faultsArmed.load(std::memory_order_acquire)) return 0;
  std::lock_guard g(faultsMu);
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (it->op == op && target.ends_with(it->suffix)) {
      int err = it->err;
      faults.erase(it);
      faultsArmed.store(!faults.empty(), std::memory_order_release);
      return err;
    }
  }
  return 0;
}

// path is the temporary and appears in errors; target is the real file and serves only to match
// faults.
Status writeAll(int fd, std::string_view data, const std::string& path, const std::string& target) {
  if (int err = takeFault(FileOp::write, target)) {
    std::string_view half = data.substr(0, data.size() / 2);
    while (!half.empty()) {
      ssize_t n = ::write(fd, half.data(), half.size());
      if (n <= 0) break;
      half.remove_prefix(static_cast<std::size_t>(n));
    }
    return fail(errnoError("write", path, err));
  }
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string parentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

void FileFaults::failNext(FileOp op, int err, std::string pathSuffix) {
  std::lock_guard g(faultsMu);
  faults.push_back({op, err, std::move(pathSuffix)});
  faultsArmed.store(true, std::memory_order_release);
}

void FileFaults::clear() {
  std::lock_guard g(faultsMu);
  faults.clear();
  faultsArmed.store(false, std::memory_order_release);
}

AtomicFileWriter::AtomicFileWriter(std::string path, mode_t mode) : path_(std::move(path)), tmp_(path_ + ".tmp") {
  fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd_ < 0) {
    st_ = fail(errnoError("open", tmp_, errno));
    return;
  }
  ::fchmod(fd_, mode);  // an old temporary may have had other bits
}

AtomicFileWriter::~AtomicFileWriter() {
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(tmp_.c_str());
  }
}

Status AtomicFileWriter::write(std::string_view data) {
  // A good status with no descriptor means that commit has already succeeded, since a failed open
  // or commit leaves its error in st_.
  if (st_ && fd_ < 0) st_ = fail(Error("write " + tmp_ + ": already committed"));
  if (st_) st_ = writeAll(fd_, data, tmp_, path_);
  return st_;
}

Status AtomicFileWriter::commit() {
  if (fd_ < 0) {
    if (st_) st_ = fail(Error("commit " + tmp_ + ": already committed"));
    return st_;
  }
  if (st_) {
    int err = takeFault(FileOp::fsync, path_);
    if (err == 0 && ::fsync(fd_) != 0) err = errno;
    if (err != 0) st_ = fail(errnoError("sync", tmp_, err));
  }
  // Runs even after an earlier failure so that the descriptor is released, but a close error is
  // recorded only if nothing failed before it. fd_ then becomes -1, which leaves the destructor
  // nothing to undo.
  if (::close(fd_) != 0 && st_) st_ = fail(errnoError("close", tmp_, errno));
  fd_ = -1;
  if (st_) {
    int err = takeFault(FileOp::rename, path_);
    if (err == 0 && ::rename(tmp_.c_str(), path_.c_str()) != 0) err = errno;
    if (err != 0) st_ = fail(errnoError("rename", tmp_, err));
  }
  if (!st_) {
    ::unlink(tmp_.c_str());
    return st_;
  }
  // The new file is already in place under its real name here, so a failure to open or sync the
  // folder is not reported.
  int dfd = ::open(parentOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  AtomicFileWriter w(path, mode);
  (void)w.write(data);
  // commit returns an error left by the constructor or by write, which is why the result of write
  // is dropped.
  return w.commit();
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errnoError("open", path, errno));
  std::string out;
  struct stat sb {};
  // The size is only a hint for the allocation; the loop reads to end of file whatever fstat says.
  if (::fstat(fd, &sb) == 0 && sb.st_size > 0) out.reserve(static_cast<std::size_t>(sb.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(errnoError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Status makeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return fail(errnoError("mkdir", path, ENOENT));
  std::string cur;
  std::size_t pos = 0;
  // Makes each prefix in turn: "/a/b" skips the empty one before the first slash, then makes "/a"
  // and "/a/b". Folders that exist are accepted, so a repeated call or a doubled slash still
  // succeeds.
  while (pos <= path.size()) {
    auto next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    cur = path.substr(0, next);
    pos = next + 1;
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), mode) != 0) {
      int e = errno;
      if (e == EEXIST) {
        if (!isDir(cur)) return fail(errnoError("mkdir", cur, ENOTDIR));
        continue;
      }
      return fail(errnoError("mkdir", cur, e));
    }
  }
  return {};
}

bool isDir(const std::string& path) {
  struct stat sb {};
  return ::stat(path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}
bool isRegularFile(const std::string& path) {
  struct stat sb {};
  return ::stat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode);
}
bool pathExists(const std::string& path) {
  struct stat sb {};
  // lstat does not follow links, so a dangling link counts as existing here, unlike in isDir and
  // isRegularFile.
  return ::lstat(path.c_str(), &sb) == 0;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  // A root "/" already ends in the separator: "/" and "b" give "/b", while "x//" and "/b" give
  // "x/b".
  if (out != "/") out += '/';
  out += b;
  return out;
}

}  // namespace ravik
