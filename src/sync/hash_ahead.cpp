/*
 * One worker thread walks the list and queues one result per file; take() pops them in the same
 * order. Both sides share the queue, counters and flags under mu_ and sleep on one condition
 * variable, while the hashing runs unlocked. Before a queued hash is handed over, the path is
 * stat'ed again and compared with the identity recorded at open; a mismatch means hashing on the
 * caller's thread.
 */
#include "sync/hash_ahead.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "common/hash.hpp"
#include "sync/sync_pass.hpp"

namespace ravik::sync {
namespace {

constexpr std::size_t kBlock = 1 << 20;

long long nanos(const struct timespec& t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec; }

}  // namespace

HashAhead::Identity HashAhead::identityOf(const struct stat& sb) {
  return {static_cast<unsigned long>(sb.st_dev), static_cast<unsigned long>(sb.st_ino),
          static_cast<long long>(sb.st_size), nanos(sb.st_mtim), nanos(sb.st_ctim)};
}

bool HashAhead::needsHash(const ChangedFile& f) { return !f.Virtual && hexOf(f.Checksum).empty(); }

// A window of 0 would make run() spin with the mutex held, since an empty queue would count as
// both full and drained.
HashAhead::HashAhead(const Context& ctx, const std::vector<ChangedFile>& files, std::size_t window)
    : ctx_(ctx.withCancel()), files_(files), window_(window < 2 ? 2 : window) {
  worker_ = std::thread([this] { run(); });
}

HashAhead::~HashAhead() {
  {
    // Set under the lock, so the worker cannot miss the wake-up between testing stop_ and going to
    // sleep.
    std::lock_guard g(mu_);
    stop_ = true;
  }
  ctx_.cancel();
  cv_.notify_all();
  worker_.join();
}

HashAhead::Done HashAhead::hashOne(const std::string& path, char* buf, std::size_t bufSize) {
  Done d{fail(Error("")), {}, false};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    d.hex = fail(errnoError("open", path, errno));
    return d;
  }
  struct stat sb {};
  if (::fstat(fd, &sb) == 0) {
    // Recorded before the first read, so a write during hashing shows up as a different identity
    // in take().
    d.id = identityOf(sb);
    d.checked = true;
  }
  d.hex = digestOpenFile(ctx_, fd, path, Digest::Algo::sha256, buf, bufSize);
  ::close(fd);
  return d;
}

void HashAhead::run() {
  std::unique_ptr<char[]> buf(new char[kBlock]);
  std::unique_lock lk(mu_);
  while (!stop_ && next_ < files_.size()) {
    if (ready_.size() >= window_) {
      workerWaits_ = true;
      // Refilling starts at half: with a window of 16 the worker sleeps at 16 results and resumes
      // at 8, not after every take.
      cv_.wait(lk, [&] { return stop_ || ready_.size() <= window_ / 2; });
      workerWaits_ = false;
      continue;
    }
    const std::size_t i = next_;
    lk.unlock();
    // Files that need no hash still queue an empty entry, which keeps queue positions matched to
    // file indexes.
    Done d{std::string(), {}, false};
    if (needsHash(files_[i])) d = hashOne(files_[i].Abs, buf.get(), kBlock);
    lk.lock();
    if (stop_) break;
    ready_.push_back(std::move(d));
    ++next_;
    if (takerWaits_) cv_.notify_all();
  }
}

Result<std::string> HashAhead::take(std::size_t i) {
  Done d{std::string(), {}, false};
  {
    std::unique_lock lk(mu_);
    if (i != taken_ || i >= files_.size()) return fail(Error("hash ahead: files taken out of order"));
    takerWaits_ = true;
    cv_.wait(lk, [&] { return !ready_.empty() || stop_; });
    takerWaits_ = false;
    if (ready_.empty()) return fail(ctx_.err().value_or(Error::cancelled()));
    d = std::move(ready_.front());
    ready_.pop_front();
    ++taken_;
    if (workerWaits_ && ready_.size() <= window_ / 2) cv_.notify_all();
  }
  if (!needsHash(files_[i])) return std::string();
  if (d.hex && d.checked) {
    struct stat sb {};
    if (::stat(files_[i].Abs.c_str(), &sb) == 0 && identityOf(sb) == d.id) return d.hex;
  }
  // Changed since, or not hashed: an error is made again now too, so that it
  // is the file's state at its turn that counts.
  return sha256OfFile(ctx_, files_[i].Abs);
}

}  // namespace ravik::sync
