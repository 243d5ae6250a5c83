/*
 * Owns the life of sync sessions: it creates their records, keeps them in the Store, runs one
 * thread for each session that is not paused and carries out client requests on them. active_ maps
 * a session ID to its running RuntimeSession and is guarded by mu_, while a record's changing
 * fields are guarded by its own mapMu. The passes are done by PassRunner, either in the session's
 * thread or, when a client asks for one, in tasks_. Most changes follow one path: edit the record
 * under mapMu, save it with Upsert, then broadcast a fresh snapshot.
 */
#include "sync/session_manager.hpp"

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "common/log.hpp"
#include "common/strings.hpp"
#include "config/config_store.hpp"
#include "events/hub.hpp"
#include "sync/paths.hpp"

namespace ravik::sync {
namespace {

// The Boost generator must not be shared between threads without a lock, so each thread has its
// own.
std::string newSessionID() {
  thread_local boost::uuids::random_generator gen;
  return boost::uuids::to_string(gen());
}

// ---- counting source files -----------------------------------------------

struct Counter {
  // Held by reference: the list must outlive the Counter, as norm does in countSourceFiles.
  const std::vector<std::string>& excludes;  // normalised, non-empty
  std::int64_t count = 0;

  // Same rule as shouldExcludeRel, but the exclusions are already normalised. With 10 of them, an
  // entry costs one normalisation instead of up to 11.
  bool excluded(const std::string& rel) const {
    if (excludes.empty()) return false;
    std::string p = normalizeRelPath(rel);
    if (p.empty()) return false;
    for (const auto& ex : excludes) {
      if (p == ex) return true;
      if (p.size() > ex.size() && p[ex.size()] == '/' && p.compare(0, ex.size(), ex) == 0) return true;
    }
    return false;
  }

  // Walks the directory open as fd (taken over and closed); rel is its path
  // below the root ("" for the root), with "/" separators.
  void walk(int fd, std::string& rel) {
    // On success the stream owns fd and closedir closes it; on failure fd is still ours and has to
    // be closed here.
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      return;
    }
    // Without exclusions nobody reads rel, so the walk saves itself building it.
    const bool track = !excludes.empty();
    while (dirent* e = ::readdir(d)) {
      const char* name = e->d_name;
      // Skips hidden files, and hidden directories with everything below them.
      if (name[0] == '.') continue;  // also "." and ".."
      bool isDir;
      if (e->d_type == DT_DIR) {
        isDir = true;
      } else if (e->d_type == DT_UNKNOWN) {
        // Some file systems do not report a type, so the entry itself is asked. Links are not
        // followed: a link to a directory counts as one file, as it does when the type is known.
        // An entry that has vanished meanwhile is skipped.
        struct stat sb {};
        if (::fstatat(::dirfd(d), name, &sb, AT_SYMLINK_NOFOLLOW) != 0) continue;
        isDir = S_ISDIR(sb.st_mode);
      } else {
        isDir = false;
      }
      // Length to return to after this entry: with rel "a" the mark is 1, entry "b" makes it
      // "a/b", and the resize below gives "a" again for the next name.
      std::size_t mark = rel.size();
      if (track) {
        if (!rel.empty()) rel += '/';
        rel += name;
        // A backslash in a name separates like "/" for the exclusion rules.
        std::replace(rel.begin() + static_cast<std::ptrdiff_t>(mark), rel.end(), '\\', '/');
      }
      if (isDir) {
        if (!track || !excluded(rel)) {
          // Opened relative to the parent's descriptor, so rel need not be a usable path.
          // O_NOFOLLOW makes the open fail if the directory has been replaced by a link since it
          // was listed. A directory that cannot be opened adds nothing to the count. Each level
          // keeps its descriptor open while its children are walked.
          int child = ::openat(::dirfd(d), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
          if (child >= 0) walk(child, rel);
        }
      } else if (!track || !excluded(rel)) {
        ++count;
      }
      rel.resize(mark);
    }
    ::closedir(d);
  }
};

}  // namespace

std::int64_t countSourceFiles(const std::string& folder, const std::vector<std::string>& excludes) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(folder, ec);
  if (ec) return 0;
  int fd = ::open(abs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    // The root itself may be a file: it counts like any other entry.
    struct stat sb {};
    // A directory that exists but cannot be opened falls through to 0. A single file has no path
    // below the root, so "." stands for it in the exclusion test.
    if (::lstat(abs.c_str(), &sb) == 0 && !S_ISDIR(sb.st_mode)) return shouldExcludeRel(".", excludes) ? 0 : 1;
    return 0;
  }
  std::vector<std::string> norm = normalizeExcludes(excludes);
  Counter c{norm};
  std::string rel;
  c.walk(fd, rel);
  return c.count;
}

// Only fills the struct; required values and fallbacks, such as an interval below 1 becoming 5,
// are settled in Create.
void decodeFields(JsonReader& r, CreateArgs& a) {
  r.field("name", a.Name);
  r.field("sourcePath", a.SourcePath);
  r.field("targetFolderId", a.TargetFolderID);
  r.field("targetFolderLabel", a.TargetFolderLabel);
  r.field("targetRelativePath", a.TargetRelativePath);
  r.field("targetAbsolutePath", a.TargetAbsolutePath);
  r.field("excludePaths", a.ExcludePaths);
  r.field("intervalMinutes", a.IntervalMinutes);
  r.field("maxVersions", a.MaxVersions);
  r.field("apiBase", a.APIBase);
  r.field("jwt", a.JWT);
}

// ---- manager ---------------------------------------------------------------

SessionManager::SessionManager(std::shared_ptr<Store> store, Hub& hub, ConfigStore* cfg,
                               netdisk::ClientSource netdisk, const Context& parent)
    : store_(std::move(store)), hub_(hub), cfg_(cfg),
      uploader_(NewUploaderForDataDir(cfg ? cfg->DataDir() : std::string())), life_(parent.withCancel()),
      tasks_(life_) {
  // The callback captures this, so no pass may outlive the manager; the destructor waits for them
  // before the members go.
  runner_ = std::make_unique<PassRunner>(
      *store_, hub_, *uploader_, cfg_,
      [this](const RecordPtr& rec, std::optional<std::int64_t> sourceFiles) { return snapshot(rec, sourceFiles).toJson(); },
      std::move(netdisk));
}

SessionManager::~SessionManager() {
  // Ends the session threads first. Cancelling life_ then reaches manual passes of sessions
  // without a runtime, which run directly under it, and Stop waits for what is left in the group.
  StopAll();
  life_.cancel();
  tasks_.Stop();
}

// A manual pass runs under the session's runtime context (pausing or
// deleting the session cancels it), in the manager's task group (the
// manager's end cancels and joins it).
void SessionManager::startPass(const Context& ctx, std::function<void(const Context&)> pass) {
  tasks_.Spawn([ctx, pass = std::move(pass)](const Context& group) {
    // Runtime contexts are children of life_, and life_ is the group's
    // parent, so ctx ends whenever group does: ctx alone decides.
    (void)group;
    pass(ctx);
  });
}

// Returns once the pass is handed over. The pass takes the record's syncMu, so it waits its turn
// behind one already running. Paused sessions can be synced this way too.
Status SessionManager::SyncNow(const std::string& id) {
  auto rec = store_->Get(id);
  if (!rec) return fail(kErrNoSession);
  Context ctx = runtimeCtx(id);
  startPass(ctx, [this, rec](const Context& c) { runner_->runOnce(c, rec, reason::manual); });
  return {};
}

Status SessionManager::SyncFile(const std::string& id, const std::string& reportPath) {
  auto rec = store_->Get(id);
  if (!rec) return fail(kErrNoSession);
  std::string targetRel, source;
  {
    std::lock_guard g(rec->mapMu);
    targetRel = rec->TargetRelativePath;
    source = rec->SourcePath;
  }
  auto [rel, found] = sourceRelativePathFromReport(targetRel, source, reportPath);
  // An empty rel means the report path named the source folder itself, which is no single file.
  if (!found || rel.empty()) return fail(kErrNotInSession);
  Context ctx = runtimeCtx(id);
  // The init-capture is needed because rel is a structured binding, which a lambda cannot capture
  // by name before C++20.
  startPass(ctx, [this, rec, rel = rel](const Context& c) { runner_->runOneFile(c, rec, rel); });
  return {};
}

Status SessionManager::LoadAndStart() {
  for (const auto& rec : store_->All()) {
    // Copied out so that mapMu is free again before the session's thread starts and locks it.
    bool paused;
    {
      std::lock_guard g(rec->mapMu);
      paused = rec->Paused;
    }
    if (!paused) startRuntime(rec);
  }
  return {};
}

void SessionManager::startRuntime(const RecordPtr& rec) {
  RuntimePtr rt;
  {
    std::lock_guard g(mu_);
    // Keeps one runtime per session; a second call for the same ID does nothing.
    if (active_.count(rec->ID)) return;
    rt = std::make_shared<RuntimeSession>();
    rt->rec = rec;
    rt->ctx = life_.withCancel();
    active_[rec->ID] = rt;
    // Started under mu so that a stopper that takes the entry always finds
    // a task to reap.
    rt->task = std::thread([this, rt] {
      runLoop(rt->ctx, rt->rec);
      // Set as the thread's last step, since awaitRuntime waits for it before joining.
      rt->done.set();
    });
  }
}

// The session's background task: passes at start, on the interval and after
// watched changes, until the session is stopped.
void SessionManager::runLoop(const Context& ctx, const RecordPtr& rec) { runner_->runLoop(ctx, rec); }

// Call without mu_ held. The pass being waited for ends in snapshot, whose isRunning locks mu_, so
// holding it here would leave both threads waiting for ever.
void SessionManager::stopRuntime(const RuntimePtr& rt) {
  rt->ctx.cancel();
  awaitRuntime(rt);
}

void SessionManager::awaitRuntime(const RuntimePtr& rt) {
  rt->done.wait();
  if (rt->task.joinable()) rt->task.join();
}

Context SessionManager::runtimeCtx(const std::string& id) const {
  std::lock_guard g(mu_);
  auto it = active_.find(id);
  // A session without a runtime, such as a paused one, falls back to life_: its manual pass then
  // ends early only when the whole manager stops.
  return it == active_.end() ? life_ : it->second->ctx;
}

bool SessionManager::isRunning(const std::string& id) const {
  std::lock_guard g(mu_);
  return active_.count(id) > 0;
}

SessionState SessionManager::snapshot(const RecordPtr& rec, std::optional<std::int64_t> sourceFiles) const {
  SessionState st;
  // Asked before mapMu is taken, so that mu_ and mapMu are not held together here.
  st.Running = isRunning(rec->ID);
  {
    std::lock_guard g(rec->mapMu);
    // Copies just the SessionView part of the record; the counts below are worked out from the
    // rest.
    static_cast<SessionView&>(st) = *rec;
    st.FailedFileCount = rec->LastFailedCount;
    st.FileCount = static_cast<std::int64_t>(rec->Snapshot.size());
    for (const auto& [rel, fs] : rec->Snapshot) st.SyncedBytes += fs.Size;
  }
  // Done outside mapMu, on the copies in st, because walking a large folder can take long and
  // would block every user of the record. A pass that has just scanned the folder hands in its
  // count and spares the walk.
  st.SourceFileCount = sourceFiles ? *sourceFiles : countSourceFiles(st.SourcePath, st.ExcludePaths);
  return st;
}

void SessionManager::broadcastUpdate(const SessionState& st) {
  Envelope e;
  e.Type = std::string(event::sessionUpdate);
  e.Session = std::make_shared<const ordered_json>(st.toJson());
  hub_.Broadcast(e);
}

void SessionManager::broadcastDeleted(const std::string& id) {
  Envelope e;
  e.Type = std::string(event::sessionDeleted);
  e.SessionID = id;
  hub_.Broadcast(e);
}

Result<SessionState> SessionManager::Create(const CreateArgs& args) {
  if (trim(args.SourcePath).empty()) return fail(kErrSourceEmpty);
  // A non-blank API base makes this a backend session, which needs a folder ID; without one the
  // session needs an absolute target path instead.
  const bool backend = !trim(args.APIBase).empty();
  std::string jwt = args.JWT;
  if (backend) {
    if (args.TargetFolderID < 1) return fail(kErrFolderID);
    // A request without a token uses the configured one, which may be empty as well.
    if (jwt.empty() && cfg_) jwt = cfg_->Snapshot().JWT;
  } else if (trim(args.TargetAbsolutePath).empty()) {
    return fail(kErrTargetEmpty);
  }

  SessionData d;
  d.ID = newSessionID();
  d.Name = trim(args.Name);
  // A blank name becomes the folder's: "/data/docs/" gives "docs".
  if (d.Name.empty()) d.Name = baseName(args.SourcePath);
  d.SourcePath = args.SourcePath;
  d.TargetAbsolutePath = args.TargetAbsolutePath;
  d.TargetFolderID = args.TargetFolderID;
  d.TargetFolderLabel = args.TargetFolderLabel;
  d.TargetRelativePath = normalizeRelPath(args.TargetRelativePath);
  d.ExcludePaths = normalizeExcludes(args.ExcludePaths);
  d.IntervalMinutes = args.IntervalMinutes < 1 ? 5 : args.IntervalMinutes;
  d.MaxVersions = args.MaxVersions < 1 ? 3 : args.MaxVersions;
  d.Paused = false;
  d.CreatedAt = std::chrono::system_clock::now();
  auto rec = std::make_shared<SessionRecord>(std::move(d));

  if (backend) {
    rec->APIBase = trimRightChars(args.APIBase, "/");
    rec->JWT = jwt;
    std::string clientID = cfg_ ? cfg_->EffectiveClientID() : std::string();
    std::string clientName = cfg_ ? cfg_->EffectiveClientName() : std::string();
    // No one else holds rec yet, so its fields are used without mapMu; that ends once Upsert has
    // shared it. If the backend refuses, nothing has been stored or started.
    auto resp = uploader_->CreateBackendSession(life_, rec->APIBase, rec->TargetFolderID,
                                                rec->IntervalMinutes, rec->MaxVersions, rec->SourcePath,
                                                rec->TargetRelativePath, rec->JWT, clientID, clientName);
    if (!resp) return fail(Error::wrap(kErrBackendCreate, resp.error()));
    rec->Token = resp->Token;
    // The result can be ignored because PassRunner::prepare tries again before a pass while the
    // path is still empty.
    if (rec->TargetRelativePath.empty()) (void)uploader_->HydrateSessionTargetPath(life_, rec);
  }

  if (auto st = store_->Upsert(rec); !st) return fail(st.error());
  // Started before the snapshot, so the state sent to clients already shows the session as
  // running.
  startRuntime(rec);
  SessionState state = snapshot(rec);
  broadcastUpdate(state);
  return state;
}

Status SessionManager::Delete(const std::string& id) {
  RuntimePtr rt;
  {
    std::lock_guard g(mu_);
    if (auto it = active_.find(id); it != active_.end()) {
      rt = it->second;
      // Taken out of the map under the lock, so a second caller no longer finds this runtime and
      // the waiting happens without mu_.
      active_.erase(it);
    }
  }
  if (rt) stopRuntime(rt);

  if (auto rec = store_->Get(id)) {
    // Copied so that the request to the backend does not run with mapMu held.
    std::string apiBase, token, jwt;
    {
      std::lock_guard g(rec->mapMu);
      apiBase = rec->APIBase;
      token = rec->Token;
      jwt = rec->JWT;
    }
    // Best effort: the backend forgets sessions it no longer hears from.
    if (!token.empty()) (void)uploader_->DeleteBackendSession(life_, apiBase, token, jwt);
  }
  if (auto st = store_->Delete(id); !st) return st;
  broadcastDeleted(id);
  return {};
}

std::pair<int, std::optional<Error>> SessionManager::DeleteAll() {
  // The IDs in List order (oldest first), without building each state.
  auto recs = store_->All();
  std::stable_sort(recs.begin(), recs.end(), [](const RecordPtr& a, const RecordPtr& b) {
    return a->CreatedAt < b->CreatedAt;
  });
  int deleted = 0;
  std::optional<Error> first;
  for (const auto& rec : recs) {
    // A failure does not stop the rest: if the second of three fails, the result is 2 and that
    // error. Later errors are dropped in favour of the first.
    if (auto st = Delete(rec->ID); st)
      ++deleted;
    else if (!first)
      first = st.error();
  }
  return {deleted, first};
}

Status SessionManager::SetPaused(const std::string& id, bool paused) {
  auto rec = store_->Get(id);
  if (!rec) return fail(kErrNoSession);
  {
    std::lock_guard g(rec->mapMu);
    rec->Paused = paused;
  }
  // Saved before the thread is touched, so when the write fails no thread is stopped or started.
  if (auto st = store_->Upsert(rec); !st) return st;

  RuntimePtr rt;
  {
    std::lock_guard g(mu_);
    if (auto it = active_.find(id); it != active_.end()) rt = it->second;
  }
  if (paused && rt) {
    // The entry stays in active_ until the thread has ended, so startRuntime cannot launch a
    // second one beside it.
    stopRuntime(rt);
    std::lock_guard g(mu_);
    // mu_ was free during the wait, so the entry may have been removed or replaced; only the
    // runtime stopped here is erased.
    if (auto it = active_.find(id); it != active_.end() && it->second == rt) active_.erase(it);
  } else if (!paused && !rt) {
    startRuntime(rec);
  }
  broadcastUpdate(snapshot(rec));
  return {};
}

Status SessionManager::AddExcludePath(const std::string& id, const std::string& relPath) {
  auto rec = store_->Get(id);
  if (!rec) return fail(kErrNoSession);
  std::string p = normalizeRelPath(relPath);
  if (p.empty()) return fail(kErrExcludeEmpty);
  {
    std::lock_guard g(rec->mapMu);
    auto list = rec->ExcludePaths;
    list.push_back(p);
    // Going through normalizeExcludes again means that adding a path twice leaves one entry.
    rec->ExcludePaths = normalizeExcludes(list);
    // Drops the files that are now excluded from the table, so FileCount and SyncedBytes in the
    // next snapshot no longer include them.
    rec->Snapshot.eraseIf([&](std::string_view key, const FileSnap&) { return shouldExcludeRel(key, rec->ExcludePaths); });
  }
  if (auto st = store_->Upsert(rec); !st) return st;
  broadcastUpdate(snapshot(rec));
  return {};
}

Status SessionManager::UpdateJWT(const std::string& id, const std::string& token) {
  auto rec = store_->Get(id);
  if (!rec) return fail(kErrNoSession);
  {
    std::lock_guard g(rec->mapMu);
    rec->JWT = token;
  }
  return store_->Upsert(rec);
}

Status SessionManager::BindAuth(const std::string& apiBase, const std::string& token) {
  if (trim(token).empty()) return fail(kErrJWTEmpty);
  std::string base = trimRightChars(trim(apiBase), "/");
  if (cfg_) {
    // The configuration goes first: if it cannot be saved, no session is changed.
    if (auto st = cfg_->SetAuth(base, token); !st) return st;
  }
  auto recs = store_->All();
  for (const auto& rec : recs) {
    {
      std::lock_guard g(rec->mapMu);
      // Sessions without an API base are not backend sessions and keep what they have.
      if (rec->APIBase.empty()) continue;
      rec->JWT = token;
      // An empty base changes just the token and leaves each session on its own address.
      if (!base.empty()) rec->APIBase = base;
    }
    // Stops at the first failed save; sessions handled before it keep the new token.
    if (auto st = store_->Upsert(rec); !st) return st;
    broadcastUpdate(snapshot(rec));
  }
  logf("[session] bindAuth ok, sessions={}", recs.size());
  return {};
}

std::vector<SessionState> SessionManager::List() {
  std::vector<SessionState> out;
  // Each snapshot walks that session's source folder, so the cost grows with the number of files,
  // not just of sessions.
  for (const auto& rec : store_->All()) out.push_back(snapshot(rec));
  std::stable_sort(out.begin(), out.end(),
                   [](const SessionState& a, const SessionState& b) { return a.CreatedAt < b.CreatedAt; });
  return out;
}

void SessionManager::StopAll() {
  std::map<std::string, RuntimePtr> all;
  {
    std::lock_guard g(mu_);
    // Emptying the map in one step leaves mu_ free for the passes still finishing; their last
    // snapshots report the session as not running.
    all.swap(active_);
  }
  // All are cancelled before any is awaited, so they wind down side by side and the wait is about
  // that of the slowest, not the sum.
  for (auto& [id, rt] : all) rt->ctx.cancel();
  for (auto& [id, rt] : all) awaitRuntime(rt);
  // The last passes' times that were waiting for a write.
  if (auto st = store_->Flush(); !st) logf("[session] 写入状态文件失败：{}", st.error().message());
}

}  // namespace ravik::sync
