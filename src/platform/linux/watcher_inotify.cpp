// The recursive watcher on inotify: one inotify descriptor per watcher, one
// watch per directory, a loop thread reading events, and short retry threads
// for paths that were not yet there when their create event came.

#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <set>
#include <unordered_map>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <algorithm>

#include "common/log.hpp"
#include "platform/watcher.hpp"

namespace ravik::platform {

bool SignalQueue::trySend() {
  {
    std::lock_guard g(mu_);
    if (count_ >= cap_) return false;
    ++count_;
  }
  cv_.notify_one();
  return true;
}

std::size_t SignalQueue::pending() const {
  std::lock_guard g(mu_);
  return count_;
}

void SignalQueue::wake() {
  {
    std::lock_guard g(mu_);
    woken_ = true;
  }
  cv_.notify_one();
}

bool SignalQueue::tryReceive() {
  std::lock_guard g(mu_);
  if (count_ == 0) return false;
  --count_;
  return true;
}

SignalQueue::Wait SignalQueue::receive(const Context& ctx, std::chrono::steady_clock::time_point deadline) {
  auto reg = ctx.onDone([this] {
    std::lock_guard g(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  for (;;) {
    if (count_ > 0) {
      --count_;
      return Wait::signal;
    }
    if (ctx.done()) return Wait::cancelled;
    if (woken_) {
      woken_ = false;
      return Wait::woken;
    }
    if (cv_.wait_until(lk, deadline) == std::cv_status::timeout && count_ == 0 && !woken_)
      return ctx.done() ? Wait::cancelled : Wait::timeout;
  }
}

bool isHiddenPath(const std::string& path, const std::string& root) {
  namespace fs = std::filesystem;
  fs::path rel = fs::path(path).lexically_normal().lexically_relative(fs::path(root).lexically_normal());
  if (rel.empty()) return false;
  for (const auto& el : rel) {
    std::string s = el.string();
    if (s.empty() || s == "." || s == "..") continue;
    if (s[0] == '.') return true;
  }
  return false;
}

namespace {

std::string absolutePath(const std::string& p) {
  std::error_code ec;
  auto a = std::filesystem::absolute(p, ec);
  if (ec) return {};
  std::string s = a.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool isDirectory(const std::string& p) {
  struct stat sb {};
  return ::lstat(p.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

constexpr std::size_t kNoLimit = static_cast<std::size_t>(-1);
std::atomic<std::size_t> gWatchLimit{kNoLimit};

constexpr std::uint32_t kMask = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF | IN_MODIFY |
                                IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

class InotifyWatcher final : public RecursiveWatcher {
 public:
  InotifyWatcher(std::string root, int fd, int wake) : root_(std::move(root)), fd_(fd), wake_(wake) {}
  ~InotifyWatcher() override {
    Close();
    ::close(fd_);
    ::close(wake_);
  }

  Status start() {
    struct stat sb {};
    if (::stat(root_.c_str(), &sb) != 0) return fail(errnoError("lstat", root_, errno));
    if (!S_ISDIR(sb.st_mode)) return fail(Error("不是目录：" + root_));
    if (auto st = addTree(root_); !st) return st;
    loop_ = std::thread([this] { loop(); });
    return {};
  }

  SignalQueue& Events() override { return events_; }

  void Close() override {
    if (closed_.exchange(true)) return;
    close_.set();
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    if (loop_.joinable()) loop_.join();
    std::vector<std::thread> retries;
    {
      std::lock_guard g(retryMu_);
      retries.swap(retries_);
    }
    for (auto& t : retries)
      if (t.joinable()) t.join();
  }

  int Reconcile() override {
    // While the notifier delivers every event, each new folder is watched
    // as it appears (with whatever was created inside it meanwhile), so the
    // tree is walked only when something may have been missed: a lost
    // event, a watch that could not be added, or a closed notifier.
    if (!suspect_.exchange(false) && !closed_.load()) return 0;
    int added = 0;
    walk(root_, [&](const std::string& dir) {
      if (watches(dir)) return;
      addDir(dir);
      if (watches(dir)) ++added;
    }, false);
    return added;
  }

  bool mayHaveMissed() const override { return suspect_.load() || closed_.load(); }

  bool watches(const std::string& absPath) const override {
    std::lock_guard g(mu_);
    return known_.count(absPath) > 0;
  }
  std::size_t watchCount() const override {
    std::lock_guard g(mu_);
    return known_.size();
  }

 private:
  // Calls fn for every directory below (and including) start in name order,
  // skipping hidden ones with everything below them. startAlways: the start
  // directory counts even when its own name starts with ".".
  template <class Fn>
  void walk(const std::string& start, Fn&& fn, bool startIsTree) {
    if (start != root_ && isHiddenPath(start, root_)) return;
    if (!isDirectory(start) && start != root_) return;
    fn(start);
    DIR* d = ::opendir(start.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN) continue;
      names.emplace_back(e->d_name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      std::string child = start == "/" ? "/" + n : start + "/" + n;
      if (isDirectory(child)) walk(child, fn, startIsTree);
    }
  }

  Status addTree(const std::string& start) {
    walk(start, [&](const std::string& dir) { addDir(dir); }, true);
    return {};
  }

  void addDir(const std::string& dir) {
    std::string abs = absolutePath(dir);
    if (abs.empty() || watches(abs)) return;
    int wd = -1;
    if (std::size_t lim = gWatchLimit.load(); lim != kNoLimit && watchCount() >= lim)
      errno = ENOSPC;
    else
      wd = ::inotify_add_watch(fd_, abs.c_str(), kMask);
    if (wd < 0) {
      int e = errno;
      missed();
      if (e == ENOSPC) {
        if (!limitLogged_.exchange(true))
          logf("[watcher] 目录监听数已达系统上限（fs.inotify.max_user_watches），{} 等目录改由定时同步兜底", abs);
      } else {
        logf("[watcher] add {}: {}", abs, std::strerror(e));
      }
      return;
    }
    std::lock_guard g(mu_);
    known_[abs] = wd;
    wdPath_[wd] = abs;
  }

  // Drops the directory and everything known below it (a folder moved out
  // of the tree keeps its inotify watches otherwise, under stale names).
  void removeDir(const std::string& path) {
    std::string abs = absolutePath(path);
    if (abs.empty()) abs = path;
    std::vector<int> wds;
    {
      std::lock_guard g(mu_);
      auto take = [&](std::map<std::string, int>::iterator it) {
        wds.push_back(it->second);
        wdPath_.erase(it->second);
        return known_.erase(it);
      };
      if (auto it = known_.find(abs); it != known_.end()) take(it);
      const std::string prefix = abs + "/";
      for (auto it = known_.lower_bound(prefix); it != known_.end() && it->first.compare(0, prefix.size(), prefix) == 0;)
        it = take(it);
    }
    for (int wd : wds) (void)::inotify_rm_watch(fd_, wd);
  }

  bool tryWatchDir(const std::string& path) {
    if (isHiddenPath(path, root_) || !isDirectory(path)) return false;
    std::size_t before = watchCount();
    (void)addTree(path);
    return watchCount() > before;
  }

  void retryWatchDir(std::string path) {
    using namespace std::chrono_literals;
    for (auto wait : {50ms, 200ms, 1000ms}) {
      if (close_.waitFor(wait)) return;
      if (tryWatchDir(path)) {
        notify();
        return;
      }
      struct stat sb {};
      if (::lstat(path.c_str(), &sb) == 0 && !S_ISDIR(sb.st_mode)) return;
    }
    missed();
  }

  void notify() {
    if (!closed_.load()) events_.trySend();
  }

  // A directory may have been missed: the next Reconcile walks the tree, and
  // a receiver that sleeps until its next re-check only while one is due
  // is woken to take it.
  void missed() {
    if (!suspect_.exchange(true)) events_.wake();
  }

  void handle(const inotify_event* ev) {
    if (ev->mask & IN_Q_OVERFLOW) {  // events were lost: the next rescan catches up
      missed();
      return;
    }
    std::string dir;
    {
      std::lock_guard g(mu_);
      auto it = wdPath_.find(ev->wd);
      if (it == wdPath_.end()) return;
      dir = it->second;
      if (ev->mask & IN_IGNORED) {
        // The watch is gone (its directory was removed or moved away).
        if (auto k = known_.find(dir); k != known_.end() && k->second == ev->wd) known_.erase(k);
        wdPath_.erase(it);
        return;
      }
    }
    std::string path = ev->len > 0 && ev->name[0] ? dir + "/" + ev->name : dir;
    if (isHiddenPath(path, root_)) return;
    if (ev->mask & (IN_CREATE | IN_MOVED_TO)) {
      if (!tryWatchDir(path)) {
        struct stat sb {};
        if (::lstat(path.c_str(), &sb) != 0) {
          std::lock_guard g(retryMu_);
          if (!closed_.load()) retries_.emplace_back([this, path] { retryWatchDir(path); });
        }
      }
    }
    if (ev->mask & (IN_DELETE | IN_MOVED_FROM)) removeDir(path);
    notify();
  }

  void loop() {
    // Room for about 50 events with short names.
    alignas(inotify_event) char buf[50 * (sizeof(inotify_event) + 64)];
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    while (!close_.isSet()) {
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno != EAGAIN && errno != EINTR) missed();
      if (n <= 0) continue;  // EAGAIN; an error is dropped like any notifier error
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        handle(ev);
        p += sizeof(inotify_event) + ev->len;
      }
    }
  }

  const std::string root_;
  const int fd_;
  const int wake_;
  SignalQueue events_{16};
  Latch close_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> limitLogged_{false};
  // Set when a folder may have been missed; the next Reconcile walks.
  std::atomic<bool> suspect_{false};
  mutable std::mutex mu_;  // known_ and wdPath_
  std::map<std::string, int> known_;  // watched directory -> its watch
  std::unordered_map<int, std::string> wdPath_;
  std::thread loop_;
  std::mutex retryMu_;
  std::vector<std::thread> retries_;
};

}  // namespace

void limitWatchesForTesting(std::optional<std::size_t> limit) { gWatchLimit = limit.value_or(kNoLimit); }

Result<std::unique_ptr<RecursiveWatcher>> RecursiveWatcher::New(const std::string& folder) {
  std::string root = absolutePath(folder);
  if (root.empty()) return fail(Error("无法解析目录路径：" + folder));
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return fail(errnoError("inotify_init1", "", errno));
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    ::close(fd);
    return fail(errnoError("eventfd", "", e));
  }
  auto w = std::make_unique<InotifyWatcher>(root, fd, wake);
  if (auto st = w->start(); !st) return fail(st.error());
  return std::unique_ptr<RecursiveWatcher>(std::move(w));
}

}  // namespace ravik::platform
