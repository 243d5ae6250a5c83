/*
 * Uploads files to the Baidu netdisk in two ways. Files named by local path are put in the disk
 * queue and uploaded by background tasks, while a browser's request body is staged in upload-tmp
 * and uploaded before the request is answered. A queued task must be claimed by its transfer ID
 * before it is dispatched; it leaves the queue on success, on cancel or when its local file cannot
 * be used, and a failed one waits for the sweeper. One writer task saves batch counts and then the
 * queue. setsMu_ guards the claims, folder marks, folder records and temporary names that requests
 * and background tasks share.
 */
#include "transfers/uploads.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "common/files.hpp"
#include "common/hash.hpp"
#include "common/log.hpp"
#include "common/strings.hpp"
#include "platform/picker.hpp"
#include "transfers/multipart.hpp"

namespace ravik::transfers {

namespace {

// The folder cancel endpoint stops uploads under this path but returns before its remote deletion
// step, so the remote content stays.
constexpr const char* kResidentFolder = "/同步文件";

// The "unbound" code lets a caller tell a missing Baidu connection from other failures without
// reading the message.
http::Reply unbound(const Error& e) {
  return http::jsonReply(401, json{{"ok", false}, {"error", e.message()}, {"code", "unbound"}});
}

// Folder keys are looked up as exact strings, so "/a/b/" and "/a/b" have to become one key. A bare
// "/" becomes empty, which the folder functions treat as nothing to do.
std::string trimmedTrailingSlashes(std::string_view p) { return trimRightChars(trim(p), "/"); }

// The cast matters where char is signed: a UTF-8 byte such as 0xE8 would be -24 there and count as
// a control character, refusing every Chinese name.
bool hasControlChars(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Size of a regular file, or the error that stops it from being uploaded.
struct LocalInfo {
  bool ok = false;
  // A directory is reported with ok true as well, so callers have to test both fields before
  // uploading. err is filled only when ok is false.
  bool dir = false;
  std::int64_t size = 0;
  std::string err;
};
LocalInfo statLocal(const std::string& path) {
  struct stat st{};
  // stat follows links, so a link to a file passes with the size of its target, and a broken link
  // fails.
  if (::stat(path.c_str(), &st) != 0) return {false, false, 0, errnoError("stat", path, errno).message()};
  return {true, S_ISDIR(st.st_mode), static_cast<std::int64_t>(st.st_size), {}};
}

// Whole seconds print as seconds and the rest as milliseconds: 2000 ms gives "2s", 1500 ms gives
// "1500ms".
std::string delayText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

}  // namespace

// Splits a relative path into elements that can be joined under a destination. "./a//b" gives
// {"a", "b"}, and a leading slash is dropped the same way, so "/a/b" stays below the destination
// too. A path with no element left is an error, so callers can rely on at least one.
Result<std::vector<std::string>> cleanRelativePath(std::string_view rel) {
  std::string s(rel);
  // Backslashes are turned first; otherwise "a\..\b" would pass as one harmless-looking element
  // instead of being split and refused.
  std::replace(s.begin(), s.end(), '\\', '/');
  std::vector<std::string> out;
  for (auto& e : split(s, '/')) {
    if (e.empty() || e == ".") continue;
    // ".." is refused rather than resolved, so no element can lead out of the destination.
    if (e == ".." || hasControlChars(e)) return fail(Error("路径无效", ErrorKind::invalid));
    out.push_back(e);
  }
  if (out.empty()) return fail(Error("路径无效", ErrorKind::invalid));
  return out;
}

// Only the writer task starts here. Tasks left in the stored queue wait until resumePendingUploads
// is called, and the periodic retry until startUploadQueueSweeper is.
UploadService::UploadService(UploadDeps deps)
    : deps_(std::move(deps)),
      queue_(deps_.dataDir.empty() ? "" : joinPath(deps_.dataDir, "upload-queue.json")),
      batches_(deps_.hub, deps_.dataDir.empty() ? "" : joinPath(deps_.dataDir, "folder-batches.json")),
      stop_(Context::background().withCancel()),
      group_(stop_, 4096) {
  // A folder paused before a restart stays paused.
  for (const auto& b : batches_.Snapshot())
    if (b.Paused) pausedFolders_.insert(b.Key);
  // Started from the body, when the members are built and the paused folders restored, because the
  // loop uses queue_ and batches_ at once.
  group_.Spawn([this](const Context& ctx) { writerLoop(ctx); });
}

UploadService::~UploadService() { Stop(); }

// Tasks are cancelled and given until the deadline to end before the last writes, so those writes
// include what the tasks changed while ending. The queue flush is forced because an ordinary one
// may hold back a few removals. Running twice, once by hand and once from the destructor, is fine:
// stopLogged_ keeps the log line single.
void UploadService::Stop(std::chrono::milliseconds deadline) {
  stop_.cancel();
  group_.Stop(deadline);
  batches_.flush();
  queue_.flush(true);
  // What the queue cost on disk this run (read by the benchmarks).
  if (auto n = queue_.bytesWritten(); n > 0 && !stopLogged_.exchange(true))
    logf("[upload] 本次运行共写入上传队列文件 {} 字节", n);
}

void UploadService::writerLoop(const Context& ctx) {
  for (;;) {
    // Asleep while nothing waits to be written, so an idle daemon is not
    // woken four times a second; a change posts flushWork_.
    if (!queue_.dirty() && batches_.settled() && !flushWork_.wait(ctx)) return;
    // The pause after a wake-up gathers the changes of one interval into a single round of writes.
    // A cancelled sleep leaves without writing, since Stop does the final flush.
    if (!ctx.sleepFor(deps_.flushInterval)) return;
    // Batch counts first: a file whose removal from the queue is on disk has
    // its count on disk too.
    batches_.flush();
    // This may decline while too few entries have gone. dirty() then stays true, so the loop comes
    // round again each interval without needing a new post.
    queue_.flush();
  }
}

// Remove only marks the file out of date; the post wakes the writer, which would otherwise sleep
// on and leave the finished task in the file.
void UploadService::dropQueued(const std::string& id) {
  queue_.Remove(id);
  flushWork_.post();
}

// Read at dispatch time, so a changed setting reaches later dispatches. A setting of 0 gives 1, 9
// gives 5, and without a callback the limit is 2.
int UploadService::limit() const {
  int n = deps_.concurrencyLimit ? deps_.concurrencyLimit() : 2;
  return std::clamp(n, 1, 5);
}

void UploadService::invalidate(const std::string& dir) const {
  if (deps_.invalidateDir && !dir.empty()) deps_.invalidateDir(dir);
}

// Returns the tasks whose ID this call managed to reserve. Test and insert are one step under the
// lock, so a request, the startup resume and the sweeper cannot start the same task twice, and an
// ID repeated within the list comes back once. Whoever gets a task must see that it is released,
// or the sweeper can no longer pick it up.
std::vector<UploadTask> UploadService::claim(const std::vector<UploadTask>& tasks) {
  std::vector<UploadTask> out;
  std::lock_guard g(setsMu_);
  for (const auto& t : tasks)
    if (dispatchingTasks_.insert(t.TransferID).second) out.push_back(t);
  return out;
}

// Only for the holder of the claim: the set does not record an owner, so a stray release would let
// a second upload of a running task begin.
void UploadService::release(const std::string& id) {
  std::lock_guard g(setsMu_);
  dispatchingTasks_.erase(id);
}

bool UploadService::isDispatching(const std::string& id) const {
  std::lock_guard g(setsMu_);
  return dispatchingTasks_.count(id) > 0;
}

// An empty key means the file belongs to no folder, so a folder pause does not concern it.
bool UploadService::isFolderPaused(const std::string& key) const {
  std::lock_guard g(setsMu_);
  return !key.empty() && pausedFolders_.count(key) > 0;
}

bool UploadService::isCancelledFolder(const std::string& key) const {
  std::lock_guard g(setsMu_);
  return !key.empty() && cancelledFolders_.count(key) > 0;
}

// The path goes into the record of every registered folder that contains it. With "/a" and "/a/b"
// registered, "/a/b/c.txt" lands in both, so cancelling either one finds it; the cancel endpoint
// removes the duplicates.
void UploadService::noteUploaded(const UploadTask& t) {
  std::lock_guard g(setsMu_);
  for (auto& [key, rec] : folders_)
    if (underPathPrefix(t.RemotePath, key)) rec.uploaded.push_back(t.RemotePath);
}

// ---- the runner -------------------------------------------------------------

void UploadService::runLocalUploadBlocking(baidupan::Client client, const UploadTask& task) {
  // Runs one claimed task to its end; the caller releases the claim afterwards. Success and cancel
  // take the task out of the queue. A shutdown returns without finishing the transfer and leaves
  // the entry for the next start, and a final failure is reported but also stays queued.
  auto& tm = *deps_.transfers;
  const std::string& id = task.TransferID;
  // Removal from the queue is how a cancel reaches a waiting task, since it has no transfer
  // control to cancel yet.
  if (isCancelledFolder(task.FolderKey) || !queue_.Contains(id)) {
    // Cancelled (or its folder deleted) while it waited for its turn.
    dropQueued(id);
    return;
  }
  auto ctl = tm.Start(id, "upload", baidupan::baseName(task.RemotePath), task.RemotePath, task.Size);
  // Derived from stop_, so the upload ends on shutdown as well as on a cancel of this one
  // transfer. The guard below cancels it on every way out.
  Context ctx = stop_.withCancel();
  ctl->setCancelFunc([ctx] { ctx.cancel(); });
  struct CancelOnExit {
    Context c;
    ~CancelOnExit() { c.cancel(); }
  } guard{ctx};
  // A cancel that removed the task just before Start could not reach the control.
  if (!queue_.Contains(id)) {
    tm.Finish(id, status::cancelled, std::nullopt);
    return;
  }
  // Pausing a folder reaches only transfers that already exist, so a task started later has to
  // take the pause over from the set itself.
  if (isFolderPaused(task.FolderKey)) {
    ctl->pause();
    tm.setStatus(id, status::paused);
  }
  if (!ctl->waitIfPaused(stop_)) {
    // The wait ends with false for a cancel and for a shutdown alike, so they are told apart here.
    // A cancel wins when both have happened, because the user's decision must not be undone by the
    // next start.
    if (stop_.done() && !ctl->isCancelled()) return;  // shutting down: stays queued
    tm.Finish(id, status::cancelled, std::nullopt);
    dropQueued(id);
    return;
  }

  std::optional<Error> lastErr;
  baidupan::UploadResult res;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    // Pausing works by blocking inside this progress callback, which holds the upload where it is.
    // The result of the wait can be dropped because a cancel or a shutdown also cancels ctx, which
    // UploadFile was given.
    auto r = client.UploadFile(ctx, task.LocalPath, task.RemotePath, [&](std::int64_t done, std::int64_t total) {
      tm.Progress(id, done, total);
      (void)ctl->waitIfPaused(stop_);
    });
    if (r) {
      res = *r;
      // An error from an earlier attempt would make this success look like a failure below.
      lastErr.reset();
      break;
    }
    lastErr = r.error();
    if (ctl->isCancelled() || stop_.done()) break;
    // A refused token is retried at once with a refreshed client, but it still uses up one
    // attempt, so a token that keeps being refused cannot loop forever. If the refresh fails, the
    // next attempt uses the old client.
    if (baidupan::IsTokenInvalid(r.error())) {
      if (deps_.clients.refreshBaidu)
        if (auto fresh = deps_.clients.refreshBaidu(ctx)) client = std::move(*fresh);
      continue;
    }
    if (attempt == kAttempts) break;
    // The wait grows with the attempt: a retryUnit of 2 s gives 2 s after the first failure and 4
    // s after the second.
    auto delay = deps_.retryUnit * attempt;
    logf("[upload] 「{}」第 {} 次尝试失败，{} 后重试：{}", task.RemotePath, attempt, delayText(delay),
         r.error().message());
    // A cancel or shutdown cuts the sleep short. lastErr is still set then, and the code after the
    // loop sorts out which of the two it was.
    if (!ctx.sleepFor(delay)) break;
  }

  if (lastErr) {
    if (ctl->isCancelled()) {
      tm.Finish(id, status::cancelled, lastErr);
      dropQueued(id);
      return;
    }
    if (stop_.done()) return;  // shutting down: stays queued for the next start
    // The entry is kept on purpose: once the caller releases the claim, the sweeper finds a queued
    // task without an active transfer and starts it again.
    tm.Finish(id, status::error, lastErr);
    logf("[upload] 「{}」重试 {} 次后仍然失败，暂时放弃但保留在队列里：{}", task.RemotePath, kAttempts,
         lastErr->message());
    return;
  }
  if (res.rapid) tm.SetRapid(id, true);
  // The count is raised before the task leaves the queue, matching the flush order in writerLoop.
  // The other way round, a flush between the two steps could save the removal without its count.
  batches_.MarkFileDone(task.FolderKey, task.Size);
  flushWork_.post();
  // Between this line and the next the task looks stalled to the sweeper, being queued without an
  // active transfer. The claim still held by the caller keeps it from being started again.
  tm.Finish(id, status::success, std::nullopt);
  dropQueued(id);
  noteUploaded(task);
  invalidate(task.UploadDir);
}

// ---- dispatching --------------------------------------------------------------

void UploadService::runTasksConcurrently(baidupan::Client client, const std::vector<UploadTask>& tasks, int lim) {
  // Blocks until the workers have ended, so it is called from a background task and not from a
  // request. The tasks must already be claimed.
  if (tasks.empty()) return;
  // `lim` workers take the tasks in list order; each task's claim is released
  // when its runner has returned.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    // Can end above tasks.size(), because each worker that runs out takes one more index; the
    // cleanup after the wait clamps it for that reason.
    std::size_t next = 0;
    int running = 0;
  };
  auto sh = std::make_shared<Shared>();
  // Never more workers than tasks: 3 tasks with a limit of 5 give 3 workers, and a limit of 0
  // still gives 1.
  int workers = std::min<int>(std::max(lim, 1), static_cast<int>(tasks.size()));
  // tasks may be captured by reference because this function does not return before the last
  // worker has counted itself out. The shared state is held by pointer, since a worker may still
  // be unlocking the mutex when the waiting side returns.
  auto work = [this, sh, &tasks, client](const Context&) {
    for (;;) {
      std::size_t i;
      {
        std::lock_guard g(sh->mu);
        i = sh->next++;
      }
      if (i >= tasks.size() || stop_.done()) break;
      runLocalUploadBlocking(client, tasks[i]);
      release(tasks[i].TransferID);
    }
    std::lock_guard g(sh->mu);
    --sh->running;
    sh->cv.notify_all();
  };
  for (int w = 0; w < workers; ++w) {
    {
      // Counted before the spawn: a worker that ended quickly would otherwise lower the count
      // first, and the wait below could see zero while others are still to start. A refused spawn
      // takes its count back.
      std::lock_guard g(sh->mu);
      ++sh->running;
    }
    if (!group_.Spawn(work)) {
      std::lock_guard g(sh->mu);
      --sh->running;
    }
  }
  {
    std::unique_lock lk(sh->mu);
    // If no worker could be started the count is already zero, and the wait returns at once.
    sh->cv.wait(lk, [&] { return sh->running == 0; });
  }
  // Tasks no worker reached (shutting down) give their claims back.
  for (std::size_t i = std::min(sh->next, tasks.size()); i < tasks.size(); ++i) release(tasks[i].TransferID);
}

// Takes tasks that are already claimed. Each one is either released here or handed on to
// runTasksConcurrently, which then answers for its claim.
void UploadService::dispatchQueuedTasks(const std::vector<UploadTask>& tasks, const std::string& reason) {
  auto client = deps_.clients.baiduClient ? deps_.clients.baiduClient(stop_)
                                          : Result<baidupan::Client>(std::unexpected(Error("尚未连接百度网盘")));
  if (!client) {
    logf("[upload] {}：暂时无法恢复上传（尚未连接百度网盘：{}），等重新连接后再试", reason, client.error().message());
    // Without a client the entries stay queued and only the claims go back, so a later sweep tries
    // them again.
    for (const auto& t : tasks) release(t.TransferID);
    return;
  }
  std::vector<UploadTask> selected;
  for (const auto& t : tasks) {
    auto info = statLocal(t.LocalPath);
    // Checked again because the file may have been deleted or replaced by a folder since it was
    // queued; retrying such an entry would fail on every sweep.
    if (!info.ok || info.dir) {
      logf("[upload] 本地文件已不存在，放弃恢复：{}", t.LocalPath);
      dropQueued(t.TransferID);
      release(t.TransferID);
    } else if (isFolderPaused(t.FolderKey)) {
      // Stays queued without a claim, so a sweep after the folder is resumed can start it. Running
      // it now would occupy a worker for as long as the pause lasts.
      release(t.TransferID);
    } else {
      selected.push_back(t);
    }
  }
  runTasksConcurrently(*client, selected, limit());
}

void UploadService::resumePendingUploads() {
  auto tasks = queue_.List();
  if (tasks.empty()) return;
  logf("[upload] 发现 {} 个上次未跑完的上传任务，尝试自动恢复", tasks.size());
  // Tasks that a request is already running are left out here. The claimed list is copied into the
  // spawned task, which outlives this call.
  auto claimed = claim(tasks);
  if (!group_.Spawn([this, claimed](const Context&) { dispatchQueuedTasks(claimed, "daemon 启动恢复"); }))
    for (const auto& t : claimed) release(t.TransferID);
}

void UploadService::startUploadQueueSweeper() {
  // A second call does nothing, so there is one sweeper at most.
  if (sweeperStarted_.exchange(true)) return;
  group_.Spawn([this](const Context& ctx) {
    for (;;) {
      // With an empty queue the sweeper sleeps until an upload endpoint posts queued_. It then
      // still waits one interval, which gives new uploads time to run normally before the first
      // sweep.
      if (queue_.empty() && !queued_.wait(ctx)) return;
      if (!ctx.sleepFor(deps_.sweepInterval)) return;
      sweepStalledUploads();
    }
  });
}

// Finds queued tasks that nobody is working on, such as those whose attempts ran out, whose folder
// was paused or which found no client.
void UploadService::sweepStalledUploads() {
  std::vector<UploadTask> stalled;
  for (const auto& t : queue_.List())
    if (!deps_.transfers->HasActive(t.TransferID)) stalled.push_back(t);
  // Tasks still claimed by a dispatcher (waiting for a place or running) are
  // not stalled.
  stalled = claim(stalled);
  if (stalled.empty()) return;
  logf("[upload] 定期巡检发现 {} 个搁置的上传任务（可能是网络中断/系统休眠期间重试用完），重新尝试", stalled.size());
  // The sweep does not wait for the uploads: a paused one would hold up
  // every later sweep.
  if (!group_.Spawn([this, stalled](const Context&) { dispatchQueuedTasks(stalled, "定期巡检恢复"); }))
    for (const auto& t : stalled) release(t.TransferID);
}

void UploadService::cancelUploadsUnderPath(const std::string& raw) {
  std::string path = trimmedTrailingSlashes(raw);
  if (path.empty()) return;
  {
    std::lock_guard g(setsMu_);
    // The mark outlives this call, so tasks of the folder still waiting for a worker are dropped
    // on their turn. The batch endpoint clears it when the folder is uploaded again.
    cancelledFolders_.insert(path);
  }
  // The queue has to be emptied before the transfers are cancelled. A runner checks the queue
  // again right after Start, so one that starts too late for CancelByPathPrefix finds its entry
  // gone. In the other order it could start between the two steps, still see its entry and carry
  // on.
  queue_.RemoveByPathPrefix(path);
  deps_.transfers->CancelByPathPrefix(path);
  // The batch of the folder and of every folder below it.
  for (const auto& b : batches_.Snapshot())
    if (underPathPrefix(b.Key, path)) batches_.Cancel(b.Key);
  flushWork_.post();
  std::lock_guard g(setsMu_);
  // Forgets the pauses too; otherwise the same folder uploaded again later would start out paused.
  std::erase_if(pausedFolders_, [&](const std::string& k) { return underPathPrefix(k, path); });
}

void UploadService::setFolderPaused(const std::string& raw, bool paused) {
  std::string path = trimmedTrailingSlashes(raw);
  if (path.empty()) return;
  {
    // The set is changed before the running transfers are paused. A runner registers its transfer
    // first and reads the set afterwards, so it is either reached by the prefix call or sees the
    // mark.
    std::lock_guard g(setsMu_);
    if (paused)
      pausedFolders_.insert(path);
    else
      pausedFolders_.erase(path);
  }
  if (paused)
    deps_.transfers->PauseByPathPrefix(path);
  else
    deps_.transfers->ResumeByPathPrefix(path);
  // Stored with the batch, from which the constructor rebuilds pausedFolders_ after a restart.
  batches_.SetPaused(path, paused);
  flushWork_.post();
}

// ---- remote folders ---------------------------------------------------------

void UploadService::ensureRemoteDir(const Context& ctx, const baidupan::Client& client, const std::string& dir) {
  {
    // Remembered folders need no request, so thousands of files in one folder cost one Mkdir
    // instead of one each. The lock is not held during the request, so two callers may both try to
    // create the same folder.
    std::lock_guard g(setsMu_);
    if (knownRemoteDirs_.count(dir)) return;
  }
  invalidate(baidupan::ParentPath(dir));
  // Only a success is remembered. A failure is not reported to the caller, and the next file for
  // this folder tries again.
  if (client.Mkdir(ctx, dir)) {
    std::lock_guard g(setsMu_);
    knownRemoteDirs_.insert(dir);
  }
}

// Returns the remote path of the file and the folder it lies in, creating the folders in between.
// With dest "/docs" and relative path "a/b/c.txt" it ensures "/docs/a" and "/docs/a/b" and returns
// "/docs/a/b/c.txt" with "/docs/a/b". Without a relative path the local file name goes directly
// under dest, and nothing is created.
Result<std::pair<std::string, std::string>> UploadService::resolveUploadTarget(const Context& ctx,
                                                                               const baidupan::Client& client,
                                                                               const std::string& dest,
                                                                               const std::string& relativePath,
                                                                               const std::string& localPath) {
  std::string rel = trim(relativePath);
  if (rel.empty()) {
    std::string name = std::filesystem::path(localPath).filename().string();
    if (name.empty() || name == "." || name == ".." || hasControlChars(name)) return fail(Error("路径无效"));
    return std::pair{baidupan::JoinPath(dest, name), dest};
  }
  auto elems = cleanRelativePath(rel);
  if (!elems) return fail(elems.error());
  std::string cur = dest;
  for (std::size_t i = 0; i + 1 < elems->size(); ++i) {
    cur = baidupan::JoinPath(cur, (*elems)[i]);
    ensureRemoteDir(ctx, client, cur);
  }
  std::string remote = dest;
  for (const auto& e : *elems) remote = baidupan::JoinPath(remote, e);
  return std::pair{remote, cur};
}

// Must run before resolveUploadTarget, which may create this very folder; the listing below would
// then find it and take it for one the user already had.
void UploadService::registerFolder(const Context& ctx, const baidupan::Client& client, const std::string& key,
                                   std::int64_t totalBytes, int totalFiles) {
  if (key.empty() || !batches_.Register(key, totalBytes, totalFiles)) return;
  // Whether the folder is new decides what a later cancel may delete.
  bool created = false;
  auto listed = client.List(ctx, key);
  if (!listed) {
    const Error* api = baidupan::asAPIError(listed.error());
    // Only an API error with code -9 marks the folder as new. Any other failure, such as a broken
    // connection, leaves created false, so a later cancel deletes single files and not the whole
    // folder.
    created = api != nullptr && api->code() == -9;
  }
  std::lock_guard g(setsMu_);
  // A repeated registration starts with an empty list of uploaded files and a new epoch. The late
  // deletions of an earlier cancel compare the epoch and stop when it has changed.
  folders_[key] = FolderRecord{created, {}, nextEpoch_++};
}

// ---- temporary files of the browser road ------------------------------------

Result<std::string> UploadService::uploadTmpDir() {
  // Returns the staging folder after clearing out old leftovers. Files kept from failed uploads
  // have a day, counted from their last change, in which a new upload to the same path can resume
  // them.
  if (deps_.dataDir.empty()) return fail("数据目录不可用");
  std::string dir = joinPath(deps_.dataDir, "upload-tmp");
  if (auto st = makeDirs(dir, 0755); !st) return fail(st.error());
  std::set<std::string> inUse;
  {
    std::lock_guard g(setsMu_);
    // Copied so that the folder can be scanned without holding setsMu_, which every upload needs.
    inUse = tmpInUse_;
  }
  if (DIR* d = ::opendir(dir.c_str())) {
    auto cutoff = ::time(nullptr) - 24 * 3600;
    while (auto* ent = ::readdir(d)) {
      std::string name = ent->d_name;
      if (name == "." || name == ".." || inUse.count(name)) continue;
      std::string full = joinPath(dir, name);
      struct stat st{};
      // lstat judges a link by its own age, and unlink below then removes the link and not its
      // target.
      if (::lstat(full.c_str(), &st) != 0) continue;
      if (st.st_mtime < cutoff) {
        // rmdir removes empty folders only, so a folder with content is left alone.
        if (S_ISDIR(st.st_mode))
          ::rmdir(full.c_str());
        else
          ::unlink(full.c_str());
      }
    }
    ::closedir(d);
  }
  return dir;
}

// ---- endpoints -------------------------------------------------------------

namespace {

Result<baidupan::Client> requireClient(const netdisk::ClientSource& src, const Context& ctx) {
  if (!src.baiduClient) return fail("尚未连接百度网盘");
  return src.baiduClient(ctx);
}

// A JSON object body, or nothing when it is not one.
std::optional<json> decodeBody(const http::Request& r) {
  auto v = parseJSON(r.body);
  if (!v || !v->is_object()) return std::nullopt;
  return v;
}

// Reads a request body kept in memory (routes fed without a stream).
struct StringSource {
  // Borrowed: the request that owns the body must outlive this source.
  const std::string* s;
  std::size_t off = 0;
  Result<std::size_t> operator()(std::span<char> buf) {
    // Once the whole string is handed out this is 0, and further calls keep returning 0.
    std::size_t n = std::min(buf.size(), s->size() - off);
    std::memcpy(buf.data(), s->data() + off, n);
    off += n;
    return n;
  }
};

Status writeAll(int fd, const char* p, std::size_t n, const std::string& path) {
  // write may take less than it was given: if 100000 of 262144 bytes are accepted, the loop goes
  // on with the remaining 162144. An interrupted call is simply repeated.
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError("write", path, errno));
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

// Deletes remote paths, once more with a refreshed client after a token refusal.
Status deleteRemote(const Context& ctx, const netdisk::ClientSource& src, baidupan::Client client,
                    const std::vector<std::string>& paths) {
  return netdisk::callWithRetry(ctx, src, client,
                                [&](const baidupan::Client& c) { return c.Delete(ctx, paths); });
}

}  // namespace

// Receives the body into a staging file, renames that file after its remote path, uploads it and
// answers only when the upload has ended. Without a transferId there is no transfer control, so
// the upload shows no progress and cannot be paused.
http::Reply UploadService::handleBaiduUpload(http::Request& r) {
  auto client = requireClient(deps_.clients, r.ctx);
  if (!client) return unbound(client.error());
  auto& tm = transfers();
  const std::string id = trim(r.query("transferId"));
  const std::string qRemote = trim(r.query("remotePath"));
  // The total shown while the body arrives is that of the whole form, including boundaries and
  // text fields, or 0 when the length is unknown. The file's real size replaces it before the
  // upload to the platform.
  std::int64_t declared = 0;
  if (r.bodyStream && r.bodyStream->length()) declared = static_cast<std::int64_t>(*r.bodyStream->length());
  else if (!r.bodyStream) declared = static_cast<std::int64_t>(r.body.size());

  // Derived from the request, so the upload ends with the request as well as on a cancel of the
  // transfer.
  Context uctx = r.ctx.withCancel();
  struct CancelOnExit {
    Context c;
    ~CancelOnExit() { c.cancel(); }
  } guard{uctx};
  std::shared_ptr<TransferControl> ctl;
  if (!id.empty()) {
    ctl = tm.Start(id, "upload", baidupan::baseName(qRemote), qRemote, declared);
    ctl->setCancelFunc([uctx] { uctx.cancel(); });
  }
  auto finish = [&](const char* st, const std::optional<Error>& e) {
    if (!id.empty()) tm.Finish(id, st, e);
  };
  // A transfer cancelled while its body was still arriving ends "cancelled"
  // like one cancelled during the upload to the platform, whatever the
  // failed read then made of it.
  auto failed = [&](int code, const Error& e, std::string_view msg) {
    if (ctl && ctl->isCancelled()) {
      finish(status::cancelled, transferCancelledError());
      return http::jsonError(502, transferCancelledError().message());
    }
    finish(status::error, e);
    return http::jsonError(code, msg);
  };

  // The body, counted for the transfer, obeying pause and cancel, at most 8 GiB.
  StringSource inMemory{&r.body};
  // Counted from the bytes that arrive, since a stream may come without a declared length.
  std::int64_t received = 0;
  ProgressReader::ReadFn raw = [&](std::span<char> buf) -> Result<std::size_t> {
    auto n = r.bodyStream ? r.bodyStream->read(buf) : inMemory(buf);
    if (n) {
      received += static_cast<std::int64_t>(*n);
      if (received > kMaxBrowserBody) return fail(Error("http: request body too large", ErrorKind::tooLarge));
    }
    return n;
  };
  ProgressReader body(
      std::move(raw), ctl, [&](std::int64_t done) { if (!id.empty()) tm.Progress(id, done, declared); }, r.ctx);

  auto boundary = multipartBoundary(r.header("Content-Type"));
  if (!boundary) return failed(400, Error("request Content-Type isn't multipart/form-data"), "无法读取上传文件");
  auto tmpDir = uploadTmpDir();
  if (!tmpDir) return failed(500, tmpDir.error(), tmpDir.error().message());

  // The file part goes straight into a staging file of its own in upload-tmp.
  std::string staging;
  int fd = -1;
  // Holds pointers because both variables change later: fd becomes -1 once closed and staging is
  // cleared after the rename. Whatever is still set at a return is closed or deleted.
  struct Cleanup {
    std::string* path;
    int* fd;
    ~Cleanup() {
      if (*fd >= 0) ::close(*fd);
      if (!path->empty()) ::unlink(path->c_str());
    }
  } cleanup{&staging, &fd};

  MultipartReader form(*boundary, [&](std::span<char> buf) { return body.read(buf); });
  std::string dest, rel, partName;
  bool haveFile = false;
  std::int64_t fileSize = 0;
  std::optional<Error> copyErr;
  std::vector<char> chunk(256 * 1024);
  // The parts may come in any order, so the destination may still be unknown while the file
  // arrives. That is why the file is first received under a random name and its target worked out
  // after the loop.
  for (;;) {
    auto part = form.nextPart();
    if (!part) return failed(400, part.error(), "无法读取上传文件");
    if (!*part) break;
    const auto& h = **part;
    if (h.name == "file" && h.isFile && !haveFile) {
      haveFile = true;
      partName = h.filename;
      auto rnd = randomBytes(8);
      staging = joinPath(*tmpDir, "recv-" + hexEncode(rnd ? *rnd : std::to_string(::getpid())) + ".part");
      // O_EXCL turns a name collision into an error instead of letting two requests write into one
      // file.
      fd = ::open(staging.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
      if (fd < 0) {
        // The error is built first, while errno and the name are intact. The name is then cleared
        // because this request did not create that file, and Cleanup must not delete it.
        Error e = errnoError("open", staging, errno);
        staging.clear();
        return failed(500, e, e.message());
      }
      // The body arrives in pieces of a few kilobytes; they are gathered
      // into whole chunks so the file sees one write per chunk.
      for (bool end = false; !end;) {
        std::size_t have = 0;
        while (have < chunk.size()) {
          auto n = form.read(std::span<char>(chunk.data() + have, chunk.size() - have));
          if (!n) return failed(400, n.error(), "无法读取上传文件");
          if (*n == 0) {
            end = true;
            break;
          }
          have += *n;
        }
        // After a write error the rest of the body is still read but no longer stored; the error
        // is answered once the form has ended.
        if (have > 0 && !copyErr) {
          if (auto st = writeAll(fd, chunk.data(), have, staging); !st) copyErr = st.error();
        }
        fileSize += static_cast<std::int64_t>(have);
      }
    } else if (!h.isFile && (h.name == "dest" || h.name == "relativePath")) {
      // The text fields are held in memory, so each is limited to 64 KiB.
      auto v = form.readAll(64 * 1024);
      if (!v) return failed(400, v.error(), "无法读取上传文件");
      (h.name == "dest" ? dest : rel) = *v;
    }
  }
  if (!haveFile) return failed(400, Error("http: no such file"), "缺少文件");
  if (copyErr) return failed(400, *copyErr, copyErr->message());
  // Checked because a delayed write error may show up only on close. fd is reset on failure as
  // well, or Cleanup would close the same number again, which another thread may have been given
  // by then.
  if (::close(fd) != 0) {
    fd = -1;
    Error e = errnoError("close", staging, errno);
    return failed(500, e, e.message());
  }
  fd = -1;

  // Where the file goes: dest plus the relative path (its folders are
  // created), or the part's own name. Nothing may climb out of dest.
  dest = trim(dest);
  if (dest.empty()) dest = "/";
  rel = trim(rel);
  std::string cur = dest, fileName;
  if (!rel.empty()) {
    auto elems = cleanRelativePath(rel);
    if (!elems) return failed(400, elems.error(), "路径无效");
    for (std::size_t i = 0; i + 1 < elems->size(); ++i) {
      invalidate(cur);
      cur = baidupan::JoinPath(cur, (*elems)[i]);
      (void)client->Mkdir(r.ctx, cur);
    }
    for (const auto& e : *elems) fileName = fileName.empty() ? e : fileName + "/" + e;
  } else {
    std::string n = partName;
    std::replace(n.begin(), n.end(), '\\', '/');
    // The sent name may contain a whole local path, so only the part after the last separator
    // counts: "C:\docs\a.txt" gives "a.txt".
    n = n.substr(n.find_last_of('/') == std::string::npos ? 0 : n.find_last_of('/') + 1);
    if (n.empty() || n == "." || n == ".." || hasControlChars(n)) return failed(400, Error("路径无效"), "路径无效");
    fileName = n;
  }
  std::string remote = baidupan::JoinPath(dest, fileName);

  // The temporary file is named after the remote path, so a later upload to
  // the same path resumes a failed one; an upload already using that name
  // gets a name of its own.
  std::string base = sha1Hex(remote), tmpName;
  {
    std::lock_guard g(setsMu_);
    // Inserting into the set is the reservation: the first upload gets "<sha1>.part", a second one
    // running at the same time "<sha1>-1.part". A name in the set is also spared by the clearing
    // in uploadTmpDir.
    for (int k = 0;; ++k) {
      tmpName = k == 0 ? base + ".part" : fmt::format("{}-{}.part", base, k);
      if (tmpInUse_.insert(tmpName).second) break;
    }
  }
  // Gives the name back on every return, even when the file itself is kept, so that the next
  // upload to this path gets the same name.
  struct ReleaseName {
    UploadService* s;
    std::string name;
    ~ReleaseName() {
      std::lock_guard g(s->setsMu_);
      s->tmpInUse_.erase(name);
    }
  } releaseName{this, tmpName};
  std::string tmpPath = joinPath(*tmpDir, tmpName);
  // Both names are in the same folder, so nothing is copied. A file kept from an earlier failed
  // upload is replaced by the one just received.
  if (::rename(staging.c_str(), tmpPath.c_str()) != 0) {
    Error e = errnoError("rename", tmpPath, errno);
    return failed(500, e, e.message());
  }
  staging.clear();  // now owned by tmpPath

  // The progress starts again from zero, now measured against the file alone.
  if (!id.empty()) tm.Progress(id, 0, fileSize);
  auto progress = [&](std::int64_t done, std::int64_t total) {
    if (id.empty()) return;
    tm.Progress(id, done, total);
    if (ctl) (void)ctl->waitIfPaused(r.ctx);
  };
  auto res = netdisk::callWithRetry(uctx, deps_.clients, *client, [&](const baidupan::Client& c) {
    return c.UploadFile(uctx, tmpPath, remote, progress);
  });
  if (!res) {
    if (ctl && ctl->isCancelled()) {
      finish(status::cancelled, res.error());
      ::unlink(tmpPath.c_str());
    } else {
      finish(status::error, res.error());  // kept: the next upload to this path resumes it
    }
    return http::jsonError(502, res.error().message());
  }
  ::unlink(tmpPath.c_str());
  finish(status::success, std::nullopt);
  invalidate(cur);
  // fsId is sent as text, which keeps all its digits in clients that read JSON numbers as doubles,
  // exact only up to 2^53.
  return http::jsonReply(200, json{{"ok", true}, {"path", remote}, {"fsId", std::to_string(res->fsID)},
                                   {"rapid", res->rapid}});
}

http::Reply UploadService::handlePickUploadFiles(http::Request& r) {
  auto picked = platform::pickFiles(r.ctx, "选择要上传的文件");
  if (!picked) {
    // Closing the dialog is a normal outcome and is answered with ok true, so the page need not
    // show an error.
    if (platform::isPickerCancelled(picked.error())) return http::jsonReply(200, json{{"ok", true}, {"canceled", true}});
    return http::jsonReply(200, json{{"ok", false}, {"error", picked.error().message()}});
  }
  ordered_json entries = ordered_json::array();
  for (const auto& p : *picked) {
    auto info = statLocal(p);
    // Folders and files that cannot be read by stat are left out silently, so the list may be
    // shorter than the selection.
    if (!info.ok || info.dir) continue;
    entries.push_back(ordered_json{{"path", p}, {"name", std::filesystem::path(p).filename().string()},
                                   {"size", info.size}});
  }
  return http::jsonReply(200, ordered_json{{"ok", true}, {"entries", std::move(entries)}});
}

namespace {
// Files under dir, depth first, each folder's entries in lexical order.
// Linked folders are not followed (a link back up would never end).
void walkFiles(const std::string& dir, const std::string& relPrefix, ordered_json& out) {
  // The names are collected and the folder closed before going deeper, so a deep tree does not
  // hold one open handle per level. A folder that cannot be opened adds nothing.
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* ent = ::readdir(d)) {
      std::string n = ent->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    std::string full = joinPath(dir, n);
    struct stat lst{};
    // lstat decides whether to go down, which is what keeps linked folders out. The stat further
    // below follows links, so a linked file is listed with its target's size, and broken links are
    // skipped.
    if (::lstat(full.c_str(), &lst) != 0) continue;
    if (S_ISDIR(lst.st_mode)) {
      walkFiles(full, relPrefix + "/" + n, out);
      continue;
    }
    struct stat st{};
    if (::stat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    out.push_back(ordered_json{{"path", full}, {"relativePath", relPrefix + "/" + n},
                               {"size", static_cast<std::int64_t>(st.st_size)}});
  }
}
}  // namespace

http::Reply UploadService::handlePickUploadFolder(http::Request& r) {
  auto picked = platform::pickDirectory(r.ctx, "选择要上传的文件夹");
  if (!picked) {
    if (platform::isPickerCancelled(picked.error())) return http::jsonReply(200, json{{"ok", true}, {"canceled", true}});
    return http::jsonReply(200, json{{"ok", false}, {"error", picked.error().message()}});
  }
  // filename() of a path ending in a slash is empty, so the slashes go first: "/home/docs/" gives
  // "docs".
  std::string root = trimRightChars(*picked, "/");
  if (root.empty()) root = "/";
  std::string name = std::filesystem::path(root).filename().string();
  ordered_json entries = ordered_json::array();
  // Relative paths begin with the name of the chosen folder, as in "docs/a.txt", so the upload
  // recreates that folder under the destination.
  walkFiles(root, name, entries);
  return http::jsonReply(200, ordered_json{{"ok", true}, {"dirName", name}, {"entries", std::move(entries)}});
}

// Queues one local file and answers without waiting for its upload; the outcome shows up on the
// transfer.
http::Reply UploadService::handleBaiduUploadLocal(http::Request& r) {
  auto client = requireClient(deps_.clients, r.ctx);
  if (!client) return unbound(client.error());
  auto body = decodeBody(r);
  if (!body) return http::jsonError(400, "无效请求");
  std::string err;
  std::string localPath = trim(getString(*body, "localPath", &err));
  std::string rel = trim(getString(*body, "relativePath", &err));
  std::string id = trim(getString(*body, "transferId", &err));
  std::string dest = trim(getString(*body, "dest", &err));
  std::string folderKey = trim(getString(*body, "folderKey", &err));
  std::int64_t totalBytes = getInt(*body, "folderTotalBytes", &err);
  int totalFiles = static_cast<int>(getInt(*body, "folderTotalFiles", &err));
  // The field reads share err, so one check here covers a wrong type in any of them before a value
  // is used.
  if (!err.empty()) return http::jsonError(400, "无效请求");
  if (localPath.empty()) return http::jsonError(400, "缺少本地文件路径");
  auto info = statLocal(localPath);
  if (!info.ok) return http::jsonError(400, "本地文件不存在：" + info.err);
  if (info.dir) return http::jsonError(400, "不能直接上传一个目录");
  if (id.empty()) return http::jsonError(400, "缺少 transferId");
  if (dest.empty()) dest = "/";
  registerFolder(r.ctx, *client, folderKey, totalBytes, totalFiles);
  auto target = resolveUploadTarget(r.ctx, *client, dest, rel, localPath);
  if (!target) return http::jsonError(400, "路径无效");
  UploadTask t{.TransferID = id, .Dest = dest, .LocalPath = localPath, .RelativePath = rel,
               .RemotePath = target->first, .UploadDir = target->second, .Size = info.size,
               .FolderKey = folderKey, .FolderTotalBytes = totalBytes, .FolderTotalFiles = totalFiles};
  // The task has to be queued before it is spawned, because the runner drops a task it does not
  // find in the queue.
  queue_.Add(t);
  queued_.post();
  // Empty when this ID is already being worked on. No second upload starts then, and the answer is
  // the same.
  auto claimed = claim({t});
  if (!claimed.empty()) {
    bool ok = group_.Spawn([this, c = *client, t](const Context&) {
      runLocalUploadBlocking(c, t);
      release(t.TransferID);
    });
    // A refused spawn leaves the task queued; the claim must go back so that it can be picked up
    // later.
    if (!ok) release(t.TransferID);
  }
  return http::jsonReply(200, ordered_json{{"ok", true}, {"started", true}, {"path", t.RemotePath}, {"transferId", id}});
}

http::Reply UploadService::handleBaiduUploadLocalBatch(http::Request& r) {
  auto client = requireClient(deps_.clients, r.ctx);
  if (!client) return unbound(client.error());
  auto body = decodeBody(r);
  if (!body) return http::jsonError(400, "无效请求");
  std::string err;
  std::string dest = trim(getString(*body, "dest", &err));
  const json* items = findKey(*body, "items");
  // A missing or null list counts as an empty batch; any other value that is not an array is
  // refused.
  if (!err.empty() || (items && !items->is_null() && !items->is_array())) return http::jsonError(400, "无效请求");
  if (dest.empty()) dest = "/";
  std::vector<UploadTask> tasks;
  int skipped = 0;
  std::set<std::string> seenKeys;
  if (items && items->is_array()) {
    for (const auto& item : *items) {
      if (!item.is_object()) {
        ++skipped;
        continue;
      }
      // Each item has its own error text, so a bad item is counted as skipped and the rest of the
      // batch goes on.
      std::string e;
      std::string localPath = trim(getString(item, "localPath", &e));
      std::string id = trim(getString(item, "transferId", &e));
      std::string rel = trim(getString(item, "relativePath", &e));
      std::string folderKey = trim(getString(item, "folderKey", &e));
      std::int64_t totalBytes = getInt(item, "folderTotalBytes", &e);
      int totalFiles = static_cast<int>(getInt(item, "folderTotalFiles", &e));
      if (!e.empty() || localPath.empty() || id.empty()) {
        ++skipped;
        continue;
      }
      auto info = statLocal(localPath);
      if (!info.ok || info.dir) {
        ++skipped;
        continue;
      }
      // Items repeat their folder's key and totals, but the folder is registered once per batch,
      // with the totals of the first usable item that names it.
      if (!folderKey.empty() && seenKeys.insert(folderKey).second) {
        registerFolder(r.ctx, *client, folderKey, totalBytes, totalFiles);
        std::lock_guard g(setsMu_);
        // Without this, a folder cancelled earlier would have its new tasks dropped by the runner
        // as soon as their turn came.
        cancelledFolders_.erase(folderKey);
      }
      auto target = resolveUploadTarget(r.ctx, *client, dest, rel, localPath);
      if (!target) {
        ++skipped;
        continue;
      }
      tasks.push_back(UploadTask{.TransferID = id, .Dest = dest, .LocalPath = localPath, .RelativePath = rel,
                                 .RemotePath = target->first, .UploadDir = target->second, .Size = info.size,
                                 .FolderKey = folderKey, .FolderTotalBytes = totalBytes,
                                 .FolderTotalFiles = totalFiles});
    }
  }
  // One write for the whole batch, before any upload starts.
  queue_.Add(tasks);
  queued_.post();
  auto claimed = claim(tasks);
  if (!claimed.empty()) {
    // Read once for the batch, so a setting changed meanwhile applies to later dispatches.
    int lim = limit();
    bool ok = group_.Spawn([this, c = *client, claimed, lim](const Context&) { runTasksConcurrently(c, claimed, lim); });
    if (!ok)
      for (const auto& t : claimed) release(t.TransferID);
  }
  // accepted counts the items that passed the checks, including those whose ID was already queued
  // and which therefore were not added again.
  return http::jsonReply(200, ordered_json{{"ok", true}, {"accepted", tasks.size()}, {"skipped", skipped}});
}

http::Reply UploadService::handleBaiduUploadLocalFolderPause(http::Request& r) {
  auto body = decodeBody(r);
  if (!body) return http::jsonError(400, "路径无效");
  std::string err;
  std::string path = trim(getString(*body, "path", &err));
  bool paused = getBool(*body, "paused", &err);
  if (!err.empty() || path.empty()) return http::jsonError(400, "路径无效");
  setFolderPaused(path, paused);
  return http::jsonReply(200, json{{"ok", true}});
}

http::Reply UploadService::handleBaiduUploadLocalFolderCancel(http::Request& r) {
  auto client = requireClient(deps_.clients, r.ctx);
  if (!client) return unbound(client.error());
  auto body = decodeBody(r);
  if (!body) return http::jsonError(400, "路径无效");
  std::string err;
  std::string path = trim(getString(*body, "path", &err));
  if (!err.empty() || path.empty()) return http::jsonError(400, "路径无效");
  std::string key = trimmedTrailingSlashes(path);
  // Local work is stopped before anything remote is deleted, so that waiting tasks do not put
  // files back behind the deletion.
  cancelUploadsUnderPath(path);
  if (key.empty() || key == kResidentFolder) return http::jsonReply(200, json{{"ok", true}});

  // Only what this upload brought: the folder itself when the batch created
  // it, otherwise the files it uploaded into a folder the user already had.
  std::uint64_t epoch = 0;
  bool created = false;
  {
    std::lock_guard g(setsMu_);
    if (auto it = folders_.find(key); it != folders_.end()) {
      created = it->second.created;
      epoch = it->second.epoch;
    }
  }
  // Works out what to delete now and is called again for each late deletion. For a folder the
  // batch created it is the folder itself each time. Otherwise recorded files are taken out of the
  // records as they are returned, so a later call yields only uploads that finished since.
  auto targets = [this, key, path, created]() {
    std::vector<std::string> out;
    std::lock_guard g(setsMu_);
    if (created) {
      out.push_back(path);
    } else {
      for (auto& [k, rec] : folders_) {
        // Records above and below the cancelled folder both matter, since a file is noted in each
        // registered folder that contains it. The check inside keeps files outside the cancelled
        // folder.
        if (!underPathPrefix(k, key) && !underPathPrefix(key, k)) continue;
        std::erase_if(rec.uploaded, [&](const std::string& p) {
          if (!underPathPrefix(p, key)) return false;
          out.push_back(p);
          return true;
        });
      }
      std::sort(out.begin(), out.end());
      // A file noted under both "/a" and "/a/b" was collected twice and must be sent once.
      out.erase(std::unique(out.begin(), out.end()), out.end());
    }
    return out;
  };
  auto first = targets();
  if (first.empty()) return http::jsonReply(200, json{{"ok", true}});
  if (auto st = deleteRemote(r.ctx, deps_.clients, *client, first); !st)
    return http::jsonReply(200, json{{"ok", false}, {"error", st.error().message()}});
  invalidate(baidupan::ParentPath(key));
  {
    std::lock_guard g(setsMu_);
    // The deleted folders must be forgotten, or ensureRemoteDir would skip creating them for the
    // next upload.
    std::erase_if(knownRemoteDirs_, [&](const std::string& d) { return underPathPrefix(d, key); });
  }
  // Uploads in flight may still complete after the first deletion; delete
  // twice more, unless the folder was registered again meanwhile.
  group_.Spawn([this, key, epoch, targets, c = *client](const Context& ctx) {
    for (auto wait : {deps_.lateDeleteFirst, deps_.lateDeleteSecond}) {
      if (!ctx.sleepFor(wait)) return;
      {
        std::lock_guard g(setsMu_);
        auto it = folders_.find(key);
        // A new registration brings a new epoch, and deleting now would hit the new upload's
        // files. A folder without a record compares as 0, the same value read above when there was
        // none.
        if ((it == folders_.end() ? 0 : it->second.epoch) != epoch) return;
      }
      auto again = targets();
      if (!again.empty()) (void)deleteRemote(ctx, deps_.clients, c, again);
    }
  });
  return http::jsonReply(200, json{{"ok", true}});
}

std::vector<http::Route> UploadService::routes() {
  using http::Methods;
  // The default limit 16u << 20 is 16 MiB, enough for small JSON bodies, while the batch route
  // raises it to 256 MiB. Only the browser upload asks for a stream, so its body need not fit in
  // memory.
  auto post = [](bool stream = false, std::uint64_t limit = 16u << 20) {
    http::RouteOptions o;
    o.methods = Methods::post;
    o.streamBody = stream;
    o.bodyLimit = limit;
    return o;
  };
  return {
      {"/api/baidu/upload", [this](http::Request& r) { return handleBaiduUpload(r); }, post(true)},
      {"/api/local/pick-files", [this](http::Request& r) { return handlePickUploadFiles(r); }, post()},
      {"/api/local/pick-folder", [this](http::Request& r) { return handlePickUploadFolder(r); }, post()},
      {"/api/baidu/upload-local", [this](http::Request& r) { return handleBaiduUploadLocal(r); }, post()},
      // A folder of many thousand files arrives as one list.
      {"/api/baidu/upload-local-batch", [this](http::Request& r) { return handleBaiduUploadLocalBatch(r); },
       post(false, 256u << 20)},
      {"/api/baidu/upload-local-folder-pause",
       [this](http::Request& r) { return handleBaiduUploadLocalFolderPause(r); }, post()},
      {"/api/baidu/upload-local-folder-cancel",
       [this](http::Request& r) { return handleBaiduUploadLocalFolderCancel(r); }, post()},
  };
}

}  // namespace ravik::transfers
