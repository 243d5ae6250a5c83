#pragma once
// When a session's passes run and what happens after each: the runtime of a
// started session (a pass at start, on every interval tick, and 2 s after the
// last change the watcher reports) and the pass runner that wraps one pass
// with the session's pass lock, the record update, the save and the
// envelopes that tell every client.

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.hpp"
#include "common/task_group.hpp"
#include "netdisk/client_source.hpp"
#include "sync/store.hpp"
#include "sync/sync_pass.hpp"

namespace ravik {
class Hub;
class ConfigStore;
}  // namespace ravik

namespace ravik::sync {

// Pass reasons sent to clients with each outcome.
namespace reason {
inline constexpr std::string_view start = "启动";
inline constexpr std::string_view interval = "定时";
inline constexpr std::string_view live = "实时";
inline constexpr std::string_view manual = "手动";
inline constexpr std::string_view singleFile = "单文件";
}  // namespace reason

// The runtime's timers. Tests shorten them; the daemon keeps the defaults.
struct RuntimeTiming {
  std::chrono::steady_clock::duration quiet = std::chrono::seconds(2);
  std::chrono::steady_clock::duration rescan = std::chrono::seconds(30);
  // The interval tick; nothing means the record's IntervalMinutes (5 when unset).
  std::optional<std::chrono::steady_clock::duration> interval;
};

// The next tick of a ticker that started at `first` and ticks every `period`,
// after one was taken at `now`: ticks that fell due meanwhile collapse.
std::chrono::steady_clock::time_point nextTick(std::chrono::steady_clock::time_point due,
                                               std::chrono::steady_clock::duration period,
                                               std::chrono::steady_clock::time_point now);

class PassRunner {
 public:
  // The session's public state; sourceFiles, when given, is the count of
  // source files a pass's scan just made (otherwise the folder is walked).
  using SnapshotFn = std::function<ordered_json(const RecordPtr&, std::optional<std::int64_t> sourceFiles)>;
  // snapshot: the session's public state for "sessionUpdate"; netdisk: the
  // working clients of Netdisk sessions (none: no account can be used).
  PassRunner(Store& store, Hub& hub, Uploader& uploader, ConfigStore* cfg, SnapshotFn snapshot,
             netdisk::ClientSource netdisk = {});

  // One folder pass to its end: record update, save, envelopes.
  void runOnce(const Context& ctx, const RecordPtr& rec, std::string_view why);
  // One single-file pass ("单文件").
  void runOneFile(const Context& ctx, const RecordPtr& rec, std::string_view relPath);
  // The runtime of a started session; returns when ctx ends.
  void runLoop(const Context& ctx, const RecordPtr& rec);

  // The client of a Netdisk session's pass: refreshed first when the stored
  // token expires within two minutes (the old one is used if that fails),
  // never retried inside the pass. It sends through the uploader's HTTP
  // client and resumes through its resume store.
  Result<baidupan::Client> baiduClient(const Context& ctx);
  Result<baidupan::Client> refreshBaiduClient(const Context& ctx);
  // The configured number of copies to keep (1 to 5, 3 without configuration).
  int effectiveMaxVersions() const;

  PassEnv& env() { return env_; }
  RuntimeTiming& timing() { return timing_; }
  // Runtimes started from now on only hold their place until stopped and run
  // no passes; tests of the manager's bookkeeping use it to keep their
  // backend and clients quiet.
  void holdRuntimes(bool hold) { hold_ = hold; }

 private:
  // With syncMu held: fills in a missing target path from the backend (saving
  // the record while the store still holds it); true for a backend session.
  bool prepare(const Context& ctx, const RecordPtr& rec);
  // targetBefore: the record's target path when the pass began (the pass
  // may fill it in).
  void finish(const RecordPtr& rec, std::string_view why, PassOutcome& out, bool countFailures,
              const std::string& targetBefore);
  // The Netdisk side of a pass, or the error that ends it.
  Result<NetdiskTarget> netdiskFor(const Context& ctx, const RecordPtr& rec, baidupan::Client& holder);
  baidupan::Client adopt(baidupan::Client c) const;
  // Hands freed memory back to the system now and, when the pass sent
  // results to the clients (lateToo), once more a little later, when their
  // writers have sent (and freed) them.
  void trimMemory(bool lateToo);

  Store& store_;
  Hub& hub_;
  Uploader& uploader_;
  ConfigStore* cfg_;
  SnapshotFn snapshot_;
  netdisk::ClientSource netdisk_;
  PassEnv env_;
  RuntimeTiming timing_;
  std::atomic<bool> hold_{false};
  std::atomic<bool> trimPending_{false};
  TaskGroup trims_;  // last: stopped before the members above go
};

}  // namespace ravik::sync
