#include "sync/runtime.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "common/log.hpp"
#include "common/strings.hpp"
#include "config/config_store.hpp"
#include "events/hub.hpp"
#include "platform/watcher.hpp"
#include "sync/results.hpp"

namespace ravik::sync {
namespace {

using Clock = std::chrono::steady_clock;

// Long enough for the clients to be sent a large list of results.
constexpr auto kLateTrim = std::chrono::seconds(15);

std::string targetOf(const RecordPtr& rec) {
  std::lock_guard g(rec->mapMu);
  return rec->TargetRelativePath;
}

bool fullPass(std::string_view why) { return why == reason::start || why == reason::interval || why == reason::manual; }

}  // namespace

Clock::time_point nextTick(Clock::time_point due, Clock::duration period, Clock::time_point now) {
  if (period <= Clock::duration::zero()) return Clock::time_point::max();
  due += period;
  if (due <= now) due += period * ((now - due) / period + 1);
  return due;
}

PassRunner::PassRunner(Store& store, Hub& hub, Uploader& uploader, ConfigStore* cfg, SnapshotFn snapshot,
                       netdisk::ClientSource netdisk)
    : store_(store), hub_(hub), uploader_(uploader), cfg_(cfg), snapshot_(std::move(snapshot)),
      netdisk_(std::move(netdisk)), env_(PassEnv::forUploader(uploader)) {}

baidupan::Client PassRunner::adopt(baidupan::Client c) const {
  c.HTTPClient = uploader_.clientPtr();
  c.Resume = uploader_.resume();
  return c;
}

Result<baidupan::Client> PassRunner::refreshBaiduClient(const Context& ctx) {
  if (!cfg_ || !netdisk_.refreshBaidu) return fail(Error("无法刷新百度授权"));
  auto c = netdisk_.refreshBaidu(ctx);
  if (!c) return fail(c.error());
  return adopt(std::move(*c));
}

Result<baidupan::Client> PassRunner::baiduClient(const Context& ctx) {
  if (!cfg_) return fail(Error("配置不可用"));
  if (!netdisk_.baiduClient) return fail(Error(kErrNoNetdisk));
  ClientConfig c = cfg_->Snapshot();
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  if (c.BaiduExpiresAt > 0 && c.BaiduExpiresAt - 120 < now && !trim(c.BaiduRefreshToken).empty() &&
      !trim(c.BaiduAccessToken).empty()) {
    if (auto fresh = refreshBaiduClient(ctx)) return fresh;
    // A failed refresh leaves the pass on the current token.
  }
  auto cur = netdisk_.baiduClient(ctx);
  if (!cur) return fail(cur.error());
  return adopt(std::move(*cur));
}

int PassRunner::effectiveMaxVersions() const { return cfg_ ? cfg_->EffectiveLimits().second : 3; }

Result<NetdiskTarget> PassRunner::netdiskFor(const Context& ctx, const RecordPtr& rec, baidupan::Client& holder) {
  auto c = baiduClient(ctx);
  if (!c) return fail(c.error());
  holder = std::move(*c);
  NetdiskTarget nd{&holder, effectiveMaxVersions(), {}};
  nd.stored = [this, rec](std::string_view rel, const FileSnap& snap) {
    {
      std::lock_guard g(rec->mapMu);
      rec->Snapshot.set(rel, snap);
    }
    if (store_.Get(rec->ID) == rec) (void)store_.Upsert(rec);
  };
  return nd;
}

bool PassRunner::prepare(const Context& ctx, const RecordPtr& rec) {
  bool hydrate;
  bool backend;
  {
    std::lock_guard g(rec->mapMu);
    hydrate = rec->TargetRelativePath.empty() && !rec->Token.empty();
    backend = rec->isBackend();
  }
  if (hydrate && uploader_.HydrateSessionTargetPath(ctx, rec) && store_.Get(rec->ID) == rec)
    (void)store_.Upsert(rec);
  return backend;
}

void PassRunner::runOnce(const Context& ctx, const RecordPtr& rec, std::string_view why) {
  std::lock_guard pass(rec->syncMu);
  bool backend = prepare(ctx, rec);
  const std::string target = targetOf(rec);
  PassOutcome out;
  baidupan::Client client;
  if (backend) {
    out = SyncOnce(ctx, env_, rec, fullPass(why));
  } else if (auto nd = netdiskFor(ctx, rec, client); !nd) {
    out.error = nd.error();
  } else {
    out = SyncOnce(ctx, env_, rec, fullPass(why), *nd);
  }
  finish(rec, why, out, true, target);
}

void PassRunner::runOneFile(const Context& ctx, const RecordPtr& rec, std::string_view relPath) {
  std::lock_guard pass(rec->syncMu);
  bool backend = prepare(ctx, rec);
  const std::string target = targetOf(rec);
  PassOutcome out;
  baidupan::Client client;
  if (backend) {
    out = SyncOne(ctx, env_, rec, relPath);
  } else if (auto nd = netdiskFor(ctx, rec, client); !nd) {
    out.error = nd.error();
  } else {
    out = SyncOne(ctx, env_, rec, relPath, *nd);
  }
  finish(rec, reason::singleFile, out, false, target);
}

void PassRunner::finish(const RecordPtr& rec, std::string_view why, PassOutcome& out, bool countFailures,
                        const std::string& targetBefore) {
  // A pass that found nothing to do changes only the record's time and
  // counts; those wait for a later write of the store (see SaveLater).
  bool onlyTimes;
  {
    std::lock_guard g(rec->mapMu);
    const bool ok = !out.error.has_value();
    std::string error = out.error ? out.error->message() : std::string();
    onlyTimes = rec->LastSyncAt && rec->LastSyncOK == ok && rec->LastSyncError == error &&
                rec->TargetRelativePath == targetBefore;
    rec->LastSyncAt = std::chrono::system_clock::now();
    rec->LastSyncOK = ok;
    rec->LastSyncError = std::move(error);
    if (out.result) {
      if (out.result->Snapshot) {
        if (onlyTimes && !(*out.result->Snapshot == rec->Snapshot)) onlyTimes = false;
        rec->Snapshot = std::move(*out.result->Snapshot);
        // The moved-from table may hold the storage of the replaced one:
        // freed here, before the trim below.
        out.result->Snapshot.reset();
      }
      if (countFailures) {
        int failed = 0;
        for (const auto& f : out.result->Files) failed += f.OK ? 0 : 1;
        rec->LastFailedCount = failed;
      }
    }
  }
  // A session deleted while its pass ran stays deleted: only a record the
  // store still holds is saved.
  if (onlyTimes)
    store_.SaveLater(rec);
  else if (store_.Get(rec->ID) == rec)
    (void)store_.Upsert(rec);

  Envelope upd;
  upd.Type = std::string(event::sessionUpdate);
  upd.Session = std::make_shared<const ordered_json>(
      snapshot_(rec, out.result ? out.result->SourceFiles : std::nullopt));
  hub_.Broadcast(upd);

  Envelope e;
  e.SessionID = rec->ID;
  e.Reason = std::string(why);
  const bool results = out.result && !out.result->Files.empty();
  if (results) {
    e.Type = std::string(event::syncResult);
    e.Results = std::make_shared<const std::string>(resultsText(out.result->Files));
    // A first pass has one result per file; they are not needed any more.
    std::vector<FileResult>().swap(out.result->Files);
  } else if (out.error) {
    e.Type = std::string(event::syncError);
    e.Error = out.error->message();
  } else {
    e.Type = std::string(event::syncResult);
  }
  hub_.Broadcast(e);
  trimMemory(results);
}

void PassRunner::trimMemory(bool lateToo) {
#if defined(__GLIBC__)
  // A pass over a large folder frees a whole snapshot table and its list of
  // changes; hand those pages back instead of keeping them for the idle
  // hours until the next pass.
  ::malloc_trim(0);
  // Its results are freed only once every client's writer has sent them, in
  // the writers' own arenas. A pass without results has nothing left to free
  // later, and an idle daemon is not woken for it.
  if (!lateToo || trimPending_.exchange(true)) return;
  if (!trims_.Spawn([this](const Context& ctx) {
        bool slept = ctx.sleepFor(kLateTrim);
        trimPending_ = false;
        if (slept) ::malloc_trim(0);
      }))
    trimPending_ = false;
#endif
}

void PassRunner::runLoop(const Context& ctx, const RecordPtr& rec) {
  if (hold_) {
    ctx.wait();
    return;
  }
  std::string id, source;
  int intervalMinutes;
  {
    std::lock_guard g(rec->mapMu);
    id = rec->ID;
    source = rec->SourcePath;
    intervalMinutes = rec->IntervalMinutes;
  }
  std::unique_ptr<platform::RecursiveWatcher> watcher;
  if (auto w = platform::RecursiveWatcher::New(source); w)
    watcher = std::move(*w);
  else
    logf("[session {}] 启动监听失败：{}", id, w.error().message());
  platform::SignalQueue idle;  // stands in for the watcher's queue without one
  platform::SignalQueue& signals = watcher ? watcher->Events() : idle;

  auto pass = [&](std::string_view why) {
    if (watcher) {
      if (int n = watcher->Reconcile(); n > 0) logf("[session {}] 补监听 {} 个新目录", id, n);
    }
    runOnce(ctx, rec, why);
  };

  pass(reason::start);

  const Clock::duration interval =
      timing_.interval ? *timing_.interval
                       : std::chrono::duration_cast<Clock::duration>(std::chrono::minutes(intervalMinutes > 0 ? intervalMinutes : 5));
  const Clock::duration rescan = timing_.rescan;
  const Clock::duration quiet = timing_.quiet;
  const Clock::time_point started = Clock::now();
  Clock::time_point nextInterval = started + interval;
  Clock::time_point nextRescan = watcher ? started + rescan : Clock::time_point::max();
  Clock::time_point quietAt = Clock::time_point::max();  // max: no quiet timer running
  bool pending = false;

  while (!ctx.done()) {
    Clock::time_point now = Clock::now();
    if (now >= quietAt) {
      quietAt = Clock::time_point::max();
      if (pending) pass(reason::live);
      pending = false;
      continue;
    }
    if (now >= nextInterval) {
      nextInterval = nextTick(nextInterval, interval, now);
      pass(reason::interval);
      continue;
    }
    if (now >= nextRescan) {
      nextRescan = nextTick(nextRescan, rescan, now);
      if (watcher && watcher->Reconcile() > 0) {
        quietAt = Clock::now() + quiet;
        pending = true;
      }
      continue;
    }
    // A re-check finds nothing while the watcher has missed nothing, so
    // its tick wakes the loop only when one is due; the watcher wakes the
    // loop when it misses a folder, and the re-check then comes at the tick
    // it would have come at anyway.
    Clock::time_point deadline = nextInterval;
    if (watcher && watcher->mayHaveMissed()) deadline = std::min(deadline, nextRescan);
    deadline = std::min(deadline, quietAt);
    switch (signals.receive(ctx, deadline)) {
      case platform::SignalQueue::Wait::signal:
        quietAt = Clock::now() + quiet;
        pending = true;
        break;
      case platform::SignalQueue::Wait::woken:
        if (Clock::time_point t = Clock::now(); t >= nextRescan) nextRescan = nextTick(nextRescan, rescan, t);
        break;
      case platform::SignalQueue::Wait::cancelled:
      case platform::SignalQueue::Wait::timeout:
        break;
    }
  }
  if (watcher) watcher->Close();
}

}  // namespace ravik::sync
