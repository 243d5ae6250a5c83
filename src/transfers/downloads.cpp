/*
 * Runs downloads as background tasks: a start request becomes an entry in the task table and a
 * worker that fetches its files in turn, streams each to disk and publishes progress events.
 * Pause, resume and cancel requests reach the worker through the shared DownloadTask, whose flags
 * it checks between files and whose stored action aborts the file in flight. Each attempt at a
 * file has its own cancellable context, so ending one leaves the task able to go on. A watchdog
 * thread cancels that same context when no progress is noted for too long, and runFile tells these
 * causes apart.
 */
#include "transfers/downloads.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "common/files.hpp"
#include "common/http_client.hpp"
#include "common/log.hpp"
#include "common/strings.hpp"
#include "config/config_store.hpp"
#include "events/hub.hpp"
#include "platform/picker.hpp"
#include "transfers/downloads_paths.hpp"

namespace ravik::transfers {

Envelope finalTaskEnvelope(const std::string& id, const Result<DownloadFilesResult>& res, DownloadTask& task,
                           int failedTotal) {
  Envelope e;
  e.Type = std::string(event::downloadTaskUpdate);
  e.TaskID = id;
  if (res) {
    e.Status = "success";
    e.Progress = 100;
    e.Done = e.Total = res->Total;
    e.Path = res->Path;
    e.Written = res->Written;
    e.Failed = res->Failed;
  } else {
    // Three signs turn an error into a cancel: the task's own flag, a cancelled error, and a
    // dismissed folder picker. The error text is filled in either way.
    bool cancelled =
        task.state().second || res.error().is(ErrorKind::cancelled) || platform::isPickerCancelled(res.error());
    e.Status = cancelled ? "cancelled" : "error";
    if (failedTotal > 0) e.Total = failedTotal;
    e.Error = res.error().message();
  }
  return e;
}

namespace {

std::string newTaskID() {
  thread_local boost::uuids::random_generator gen;
  return boost::uuids::to_string(gen());
}

// The request URLs add "/api/files" to the base, so "host//" has to become "host"; a base of
// slashes alone becomes empty and counts as not configured.
std::string stripSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string viewSuffix(bool companyView) { return companyView ? "?companyView=true" : ""; }

Error statusError(int status, const std::string& body) {
  std::string head = trim(std::string_view(body).substr(0, std::min<std::size_t>(body.size(), 2048)));
  return Error(fmt::format("HTTP {}: {}", status, head), ErrorKind::httpStatus, status, body);
}

constexpr const char* kStalled = "下载停滞：长时间未收到数据";

// Belongs to the thread inside runFile: a fetch that reads its data on another thread would find
// null here, note no progress and be cut off as stalled.
thread_local StallWatchdog::Watch* currentWatch = nullptr;

}  // namespace

// ---- decoding and JSON ------------------------------------------------------------------

Result<DownloadFilesArgs> decodeDownloadFilesArgs(const json& p) {
  DownloadFilesArgs a;
  if (p.is_null()) return a;
  if (!p.is_object()) return std::unexpected(Error(std::string("payload: expected object, got ") + jsonTypeName(p), ErrorKind::invalid));
  std::string err;
  a.TargetDir = getString(p, "targetDir", &err);
  a.RootName = getString(p, "rootName", &err);
  a.CompanyView = getBool(p, "companyView", &err);
  if (const json* f = findKey(p, "files"); f && !f->is_null()) {
    if (!f->is_array()) {
      err = std::string("files: expected array, got ") + jsonTypeName(*f);
    } else {
      for (const auto& e : *f) {
        if (!e.is_object()) {
          err = std::string("files: expected object, got ") + jsonTypeName(e);
          break;
        }
        a.Files.push_back({getInt(e, "fileId", &err), getString(e, "relativePath", &err)});
      }
    }
  }
  // One wrong type rejects the whole request, including the entries already collected, so no task
  // starts with part of its list.
  if (!err.empty()) return std::unexpected(Error(err, ErrorKind::invalid));
  return a;
}

ordered_json toJson(const DownloadTaskInfo& i) {
  return ordered_json{{"id", i.id},         {"cloudPath", i.cloudPath}, {"name", i.name},
                      {"status", i.status}, {"progress", i.progress},   {"done", i.done},
                      {"total", i.total},   {"written", i.written},     {"failed", i.failed},
                      {"path", i.path}};
}

// ---- DownloadTask -----------------------------------------------------------------------

bool DownloadTask::waitUntilRunnable() {
  std::unique_lock lk(mu);
  // The condition is tested before sleeping as well, so a resume that came earlier is not missed,
  // and a cancel ends the wait even while paused.
  cond.wait(lk, [&] { return !paused || cancelled; });
  return !cancelled;
}

// The check and the store share one lock, so a pause or cancel from another thread is either seen
// here or finds the action in place. The action must not call back into this task: the mutex is
// held and not recursive.
bool DownloadTask::setCurrentCancel(std::function<void()> action) {
  std::lock_guard g(mu);
  if (paused || cancelled) {
    if (action) action();
    return false;
  }
  cancelCurrent = std::move(action);
  // Forgets the abort of an earlier attempt, so that it cannot make this one start over.
  pauseAborted = false;
  return true;
}

void DownloadTask::clearCurrentCancel() {
  std::lock_guard g(mu);
  cancelCurrent = nullptr;
}

void DownloadTask::pause() {
  std::lock_guard g(mu);
  paused = true;
  // Taking the action out keeps a second pause from running it again. pauseAborted is set only if
  // an action was stored; between files the paused flag alone is enough.
  if (auto a = std::exchange(cancelCurrent, nullptr)) {
    pauseAborted = true;
    a();
  }
}

void DownloadTask::resume() {
  std::lock_guard g(mu);
  // pauseAborted must stay set here: the worker may still be returning from the aborted fetch and
  // would otherwise count the file as failed.
  paused = false;
  cond.notify_all();
}

void DownloadTask::cancel() {
  std::lock_guard g(mu);
  paused = false;
  // Nothing sets this back to false, so a later pause or resume cannot revive the task.
  cancelled = true;
  if (auto a = std::exchange(cancelCurrent, nullptr)) a();
  cond.notify_all();
}

bool DownloadTask::takePauseAbort() {
  std::lock_guard g(mu);
  return std::exchange(pauseAborted, false);
}

std::pair<bool, bool> DownloadTask::state() {
  std::lock_guard g(mu);
  return {paused, cancelled};
}

void DownloadTask::setInfo(const std::string& cp, const std::string& n) {
  std::lock_guard g(mu);
  cloudPath = cp;
  name = n;
  status = "running";
}

void DownloadTask::setProgress(const std::string& st, int d, int t, int w, int f, const std::string& lp, bool final) {
  std::lock_guard g(mu);
  status = st;
  totalFinal = final;
  done = d;
  total = t;
  written = w;
  failed = f;
  if (!lp.empty()) localPath = lp;
}

void DownloadTask::setStatus(const std::string& st) {
  std::lock_guard g(mu);
  status = st;
}

DownloadTaskInfo DownloadTask::snapshot(const std::string& id) {
  std::lock_guard g(mu);
  DownloadTaskInfo i{id, cloudPath, name, status};
  // The product is taken in 64 bits because done times 100 leaves the range of a 32-bit int above
  // 21,474,836. A total of 0 gives 0 instead of a division by zero; 2 of 3 gives 66.
  i.progress = total < 1 ? 0 : static_cast<int>(static_cast<long long>(done) * 100 / total);
  if (!totalFinal) i.progress = std::min(i.progress, 99);
  i.done = done;
  i.total = total;
  i.written = written;
  i.failed = failed;
  i.path = localPath;
  return i;
}

// ---- DownloadManager --------------------------------------------------------------------

DownloadManager::DownloadManager(Publish publish, ConfigStore* config, HttpClient& http, DownloadManagerOptions opts)
    : publish_(std::move(publish)), config_(config), http_(http), opts_(std::move(opts)), watchdog_(opts_.stallLimit) {
  if (!opts_.pickDirectory) opts_.pickDirectory = platform::pickDirectory;
}

DownloadManager::~DownloadManager() {
  {
    std::lock_guard g(mu);
    for (auto& [id, t] : downloads) t->cancel();
  }
  // Runs after the table lock is released, because each worker takes that lock to erase its entry
  // and would otherwise never finish. The cancels above have already woken paused workers and
  // aborted files in flight.
  tasks_.Stop();
}

std::string DownloadManager::startTask(
    std::function<void(const Context&, const std::string&, const DownloadTaskPtr&)> work,
    const std::function<void(const DownloadTaskPtr&)>& setup) {
  std::string id = newTaskID();
  auto task = std::make_shared<DownloadTask>();
  if (setup) setup(task);
  {
    // The entry goes in before the worker starts: a worker that finished first would erase nothing
    // and leave a dead entry behind.
    std::lock_guard g(mu);
    downloads[id] = task;
  }
  bool started = tasks_.Spawn([this, id, task, work = std::move(work)](const Context& ctx) {
    // A daemon shutting down ends the task like a cancel does.
    auto onStop = ctx.onDone([task] { task->cancel(); });
    work(ctx, id, task);
    std::lock_guard g(mu);
    downloads.erase(id);
  });
  if (!started) {
    // Spawn refused the work, so the entry is taken back, and the empty ID tells the caller that
    // nothing runs.
    std::lock_guard g(mu);
    downloads.erase(id);
    return {};
  }
  return id;
}

Result<std::string> DownloadManager::StartDownloadFiles(const std::string& targetDir, const std::string& rootName,
                                                        bool companyView, std::vector<DownloadFileEntry> files) {
  if (files.empty()) return std::unexpected(Error(kErrNoFiles, ErrorKind::invalid));
  std::string id = startTask([this, targetDir, rootName, companyView, files = std::move(files)](
                                 const Context& ctx, const std::string& id, const DownloadTaskPtr& task) {
    auto res = downloadFiles(ctx, targetDir, rootName, companyView, files, id, task);
    publish_(finalTaskEnvelope(id, res, *task, static_cast<int>(files.size())));
  });
  if (id.empty()) return std::unexpected(Error("下载任务过多，请稍后再试"));
  return id;
}

Result<DownloadTaskPtr> DownloadManager::downloadTaskByID(const std::string& id) {
  std::lock_guard g(mu);
  auto it = downloads.find(id);
  if (it == downloads.end()) return std::unexpected(Error(kErrNoTask, ErrorKind::notFound));
  // The shared pointer keeps the task alive if its worker erases the entry meanwhile; a pause or
  // cancel then only changes its flags.
  return it->second;
}

Status DownloadManager::PauseDownloadTask(const std::string& id) {
  auto t = downloadTaskByID(id);
  if (!t) return std::unexpected(t.error());
  (*t)->pause();
  (*t)->setStatus("paused");
  broadcastDownloadTaskInfo(id, *t);
  return {};
}

Status DownloadManager::ResumeDownloadTask(const std::string& id) {
  auto t = downloadTaskByID(id);
  if (!t) return std::unexpected(t.error());
  (*t)->resume();
  (*t)->setStatus("running");
  broadcastDownloadTaskInfo(id, *t);
  return {};
}

// Sends no event itself: for backend downloads the worker publishes the final "cancelled" envelope
// once it has stopped.
Status DownloadManager::CancelDownloadTask(const std::string& id) {
  auto t = downloadTaskByID(id);
  if (!t) return std::unexpected(t.error());
  (*t)->cancel();
  return {};
}

void DownloadManager::broadcastDownloadTaskInfo(const std::string& id, const DownloadTaskPtr& task) {
  auto s = task->snapshot(id);
  Envelope e;
  e.Type = std::string(event::downloadTaskUpdate);
  e.TaskID = id;
  e.Status = s.status;
  e.Progress = s.progress;
  e.Done = s.done;
  e.Total = s.total;
  e.Path = s.path;
  e.CloudPath = s.cloudPath;
  e.Written = s.written;
  e.Failed = s.failed;
  publish_(e);
}

std::vector<DownloadTaskInfo> DownloadManager::DownloadTaskSnapshot() {
  std::vector<std::pair<std::string, DownloadTaskPtr>> all;
  {
    std::lock_guard g(mu);
    all.assign(downloads.begin(), downloads.end());
  }
  std::vector<DownloadTaskInfo> out;
  for (auto& [id, t] : all) {
    auto s = t->snapshot(id);
    if (!s.cloudPath.empty()) out.push_back(std::move(s));
  }
  return out;
}

ordered_json DownloadManager::snapshotJson() {
  ordered_json list = ordered_json::array();
  for (const auto& i : DownloadTaskSnapshot()) list.push_back(toJson(i));
  return list;
}

std::vector<std::pair<std::string, DownloadManager::Command>> DownloadManager::commands() {
  // A payload that is no object gives an empty ID, which then fails the table lookup with
  // kErrNoTask. The reply carries the trimmed ID.
  auto taskIdOf = [](const json& p) -> Result<std::string> {
    std::string err;
    std::string id = p.is_object() ? getString(p, "taskId", &err) : std::string();
    if (!err.empty()) return std::unexpected(Error(err, ErrorKind::invalid));
    return trim(id);
  };
  // Binds one member function to the shared steps of decoding, calling and replying. The commands
  // capture this, so they must not be called after the manager is gone.
  auto control = [this, taskIdOf](Status (DownloadManager::*op)(const std::string&)) -> Command {
    return [this, taskIdOf, op](const json& p) -> Result<ordered_json> {
      auto id = taskIdOf(p);
      if (!id) return std::unexpected(id.error());
      if (auto st = (this->*op)(*id); !st) return std::unexpected(st.error());
      return ordered_json{{"taskId", *id}};
    };
  };
  return {
      {"downloadFiles",
       [this](const json& p) -> Result<ordered_json> {
         auto a = decodeDownloadFilesArgs(p);
         if (!a) return std::unexpected(a.error());
         auto id = StartDownloadFiles(a->TargetDir, a->RootName, a->CompanyView, std::move(a->Files));
         if (!id) return std::unexpected(id.error());
         return ordered_json{{"taskId", *id}};
       }},
      {"pauseDownload", control(&DownloadManager::PauseDownloadTask)},
      {"resumeDownload", control(&DownloadManager::ResumeDownloadTask)},
      {"cancelDownload", control(&DownloadManager::CancelDownloadTask)},
  };
}

void noteDownloadProgress() {
  if (currentWatch) currentWatch->progress();
}

// ---- StallWatchdog ----------------------------------------------------------------------

struct StallWatchdog::Entry {
  Context ctx;
  std::atomic<std::chrono::steady_clock::rep> last;
  std::atomic<bool> held{false};
  std::atomic<bool> stalled{false};
  // The clock starts with the watch, so a server that never answers counts as stalled after the
  // limit, just like one that stops midway.
  explicit Entry(Context c) : ctx(std::move(c)), last(std::chrono::steady_clock::now().time_since_epoch().count()) {}
};

StallWatchdog::StallWatchdog(std::chrono::milliseconds limit) : limit_(limit) {}

StallWatchdog::~StallWatchdog() {
  if (thread_.joinable()) {
    thread_.request_stop();
    {
      // Taking the lock once makes sure the loop is either already waiting or will see the stop
      // request. thread_ is the last member, so it is joined before the mutex and the list go.
      std::lock_guard g(mu_);
    }
    cv_.notify_all();
  }
}

std::unique_ptr<StallWatchdog::Watch> StallWatchdog::watch(const Context& ctx) {
  auto e = std::make_shared<Entry>(ctx);
  bool wake = false;
  {
    std::lock_guard g(mu_);
    wake = idle_;  // a loop already counting down needs no wake-up
    entries_.push_back(e);
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { loop(st); });
  }
  if (wake) cv_.notify_all();
  return std::make_unique<Watch>(*this, std::move(e));
}

StallWatchdog::Watch::~Watch() {
  std::lock_guard g(dog_->mu_);
  std::erase(dog_->entries_, e_);
}

void StallWatchdog::Watch::progress() {
  e_->last.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

void StallWatchdog::Watch::hold(bool on) {
  if (!on) progress();
  e_->held.store(on, std::memory_order_relaxed);
}

bool StallWatchdog::Watch::stalled() const { return e_->stalled.load(); }

void StallWatchdog::loop(std::stop_token st) {
  using Clock = std::chrono::steady_clock;
  // Checks come every quarter of the limit, kept between 10 ms and 1 s: a limit of 5 minutes gives
  // 75 s, cut to 1 s; 20 ms gives 5 ms, raised to 10. A stall is noticed up to about one step
  // late.
  const auto step = std::clamp<std::chrono::milliseconds>(limit_ / 4, std::chrono::milliseconds(10),
                                                          std::chrono::milliseconds(1000));
  std::unique_lock lk(mu_);
  while (!st.stop_requested()) {
    if (entries_.empty()) {
      // Nothing to watch: sleep until a watch begins.
      idle_ = true;
      cv_.wait(lk, st, [&] { return !entries_.empty(); });
      idle_ = false;
      continue;
    }
    // The predicate is constantly false, so a notification does not shorten the pause; only the
    // timeout or a stop request ends it. The lock is free meanwhile, which lets watches come and
    // go.
    cv_.wait_for(lk, st, step, [] { return false; });
    const auto now = Clock::now();
    for (const auto& e : entries_) {
      if (e->held.load(std::memory_order_relaxed) || e->stalled.load()) continue;
      auto last = Clock::time_point(Clock::duration(e->last.load(std::memory_order_relaxed)));
      if (now - last >= limit_) {
        // Marked before the cancel, so a fetch that returns because of the cancel already finds
        // stalled() true.
        e->stalled.store(true);
        e->ctx.cancel();
      }
    }
  }
}

std::optional<Status> DownloadManager::runFile(const Context& ctx, const DownloadTaskPtr& task,
                                               const std::function<Status(const Context&)>& fetch) {
  // Clears the thread's pointer also when fetch throws, since the Watch it points to goes with
  // this call.
  struct Reset {
    ~Reset() { currentWatch = nullptr; }
  } reset;
  for (;;) {
    // Each attempt needs a fresh context, because a pause or a stall leaves the old one cancelled.
    Context fileCtx = ctx.withCancel();
    if (!task->setCurrentCancel([fileCtx] { fileCtx.cancel(); })) {
      if (!task->waitUntilRunnable()) return std::nullopt;
      continue;
    }
    auto watch = watchdog_.watch(fileCtx);
    currentWatch = watch.get();
    Status outcome = fetch(fileCtx);
    currentWatch = nullptr;
    bool stalled = watch->stalled();
    watch.reset();
    fileCtx.cancel();
    // The action goes before the flag is taken: pause sets pauseAborted only while an action is
    // stored, so from here on no new abort can be recorded.
    task->clearCurrentCancel();
    bool abortedByPause = task->takePauseAbort();
    if (task->state().second || ctx.done()) return std::nullopt;
    // A pause aborted this file (a resume may already have come): wait, then start it over.
    if (abortedByPause && !outcome && outcome.error().is(ErrorKind::cancelled)) {
      // Reached only when the fetch failed as cancelled; a file that completed despite the pause
      // keeps its success, and the task waits before the next file instead.
      if (!task->waitUntilRunnable()) return std::nullopt;
      continue;
    }
    // Replaces the error left by the watchdog's cancel with one that names the stall. Only this
    // file fails; downloadFiles goes on with the next.
    if (stalled && !outcome) outcome = std::unexpected(Error(kStalled, ErrorKind::deadline));
    return outcome;
  }
}

// ---- the worker -------------------------------------------------------------------------

Result<std::int64_t> DownloadManager::latestVersionID(const Context& ctx, const std::string& apiBase,
                                                      const std::string& token, std::int64_t fileID,
                                                      bool companyView) {
  HttpRequest req;
  req.url = fmt::format("{}/api/files/{}/versions{}", apiBase, fileID, viewSuffix(companyView));
  req.headers.emplace_back("Authorization", "Bearer " + token);
  auto r = http_.send(ctx, std::move(req), 8u << 20);
  if (!r) return std::unexpected(r.error());
  if (!r->ok()) return std::unexpected(statusError(r->status, r->body));
  auto v = parseJSON(r->body);
  if (!v || !v->is_array()) return std::unexpected(Error("版本列表无法解析：不是 JSON 列表"));
  for (const auto& e : *v)
    if (!e.is_object()) return std::unexpected(Error("版本列表无法解析：元素不是对象"));
  if (v->empty()) return std::unexpected(Error(kErrNoVersion));
  std::string err;
  // Takes the first element without comparing versions, so the result is the newest only if the
  // backend lists it first.
  auto id = getInt((*v)[0], "id", &err);
  if (!err.empty()) return std::unexpected(Error("版本列表无法解析：" + err));
  return static_cast<std::int64_t>(id);
}

Status DownloadManager::downloadLatestVersion(const Context& ctx, const std::string& apiBase,
                                              const std::string& token, std::int64_t fileID, bool companyView,
                                              const std::string& dest) {
  // The version is looked up again on each attempt, so a file restarted after a pause fetches what
  // is listed first by then, from its first byte.
  auto vid = latestVersionID(ctx, apiBase, token, fileID, companyView);
  if (!vid) return std::unexpected(vid.error());
  // The answered lookup counts as progress and gives the transfer the full stall limit.
  noteDownloadProgress();
  auto parent = std::filesystem::path(dest).parent_path().string();
  if (!parent.empty())
    if (auto st = makeDirs(parent, 0755); !st) return st;

  HttpRequest req;
  req.url = fmt::format("{}/api/files/versions/{}/download{}", apiBase, *vid, viewSuffix(companyView));
  req.headers.emplace_back("Authorization", "Bearer " + token);
  auto s = http_.open(ctx, std::move(req));
  if (!s) return std::unexpected(s.error());
  auto& stream = **s;
  if (stream.status() < 200 || stream.status() >= 300) {
    auto body = stream.readUpTo(2048);
    return std::unexpected(statusError(stream.status(), body ? *body : std::string()));
  }
  // Created only after a good status, so the body of an error reply is not written to disk and
  // dest stays as it was.
  auto part = PartFile::create(dest);
  if (!part) return std::unexpected(part.error());
  std::vector<char> buf(256 * 1024);
  for (;;) {
    auto n = stream.read(buf.data(), buf.size());
    if (!n) return std::unexpected(n.error());  // the ".part" file goes with `part`
    if (*n == 0) break;
    noteDownloadProgress();
    if (auto st = part->write(std::string_view(buf.data(), *n)); !st) return st;
  }
  auto done = part->commit(CommitMode::replace);
  if (!done) return std::unexpected(done.error());
  return {};
}

Result<DownloadFilesResult> DownloadManager::downloadFiles(const Context& ctx, const std::string& targetDir,
                                                          const std::string& rootName, bool companyView,
                                                          const std::vector<DownloadFileEntry>& files,
                                                          const std::string& taskID, const DownloadTaskPtr& task) {
  if (files.empty()) return std::unexpected(Error(kErrNoFiles));
  std::string apiBase, token;
  if (config_) {
    // Read once per task: a later change of address or login affects only tasks that reach this
    // point afterwards.
    auto c = config_->Snapshot();
    apiBase = stripSlash(trim(c.APIBase));
    token = trim(c.JWT);
  }
  if (apiBase.empty()) return std::unexpected(Error(kErrNoAPIBase));
  if (token.empty()) return std::unexpected(Error(kErrNotLoggedIn));

  std::string target = trim(targetDir);
  if (target.empty()) {
    auto picked = opts_.pickDirectory(ctx, kPickTitle);
    if (!picked) return std::unexpected(picked.error());
    target = trim(*picked);
    if (target.empty()) return std::unexpected(platform::pickerCancelled());
  }
  std::string destDir = target;
  if (!rootName.empty()) {
    std::string root = sanitizePathSegment(rootName);
    // A name reduced to "_" adds no folder level, and the files go straight into the target.
    if (root != "_") destDir = joinPath(target, root);
  }
  if (auto st = makeDirs(destDir, 0755); !st) return std::unexpected(Error::wrap(kErrMkdir, st.error()));

  NameClaims claims;
  const int total = static_cast<int>(files.size());
  int written = 0, failed = 0;
  for (int i = 0; i < total; ++i) {
    const auto& f = files[static_cast<std::size_t>(i)];
    if (!task->waitUntilRunnable()) return std::unexpected(Error::cancelled());
    if (f.FileID <= 0) {
      // Skipped files send no event of their own but are in the next counts: if file 2 of 3 is
      // skipped, done goes from 1 to 3.
      ++failed;
      continue;
    }
    auto joined = safeJoinRelative(destDir, f.RelativePath);
    if (!joined) {
      logf("[download] skip file {} ({}): {}", f.FileID, f.RelativePath, joined.error().message());
      ++failed;
      continue;
    }
    // Claimed once, outside runFile, so a file that starts over keeps its destination.
    std::string dest = claims.claim(*joined);
    auto ran = runFile(ctx, task, [&](const Context& fileCtx) {
      return downloadLatestVersion(fileCtx, apiBase, token, f.FileID, companyView, dest);
    });
    // No outcome means the task was cancelled; files already written stay on disk.
    if (!ran) return std::unexpected(Error::cancelled());
    Status outcome = *ran;
    if (!outcome) {
      logf("[download] file {} -> {} failed: {}", f.FileID, dest, outcome.error().message());
      ++failed;
    } else {
      ++written;
    }
    if (!taskID.empty()) {
      Envelope e;
      e.Type = std::string(event::downloadTaskUpdate);
      e.TaskID = taskID;
      e.Status = "running";
      e.Progress = (i + 1) * 100 / total;
      e.Done = i + 1;
      e.Total = total;
      e.Path = destDir;
      e.Written = written;
      e.Failed = failed;
      publish_(e);
    }
  }
  // One written file is enough for success, with the others counted in Failed.
  if (written == 0) return std::unexpected(Error(kErrNoneWritten));
  return DownloadFilesResult{destDir, written, failed, total};
}

}  // namespace ravik::transfers
