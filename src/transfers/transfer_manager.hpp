#pragma once
// Transfers: every upload to and download from the Netdisk that the daemon
// performs for the web interface, with progress, pause, resume and cancel.
//
// The TransferManager keeps the records, pushes each change to the WebSocket
// clients as a "transferUpdate" envelope and hands every running transfer a
// TransferControl through which clients pause, resume and cancel it. The
// worker that owns a transfer is the only caller of Progress and Finish for it.
//
// A finished record stays listed for five seconds (so a client that connects
// meanwhile sees the outcome, and a sweep does not restart it at once). The
// removal is done lazily by the next call that looks at the table, so no task
// is started per finished transfer; a record started again under the same ID
// is never removed by the earlier run's expiry.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

namespace ravik {
class Hub;
}

namespace ravik::transfers {

namespace status {
inline constexpr const char* running = "running";
inline constexpr const char* paused = "paused";
inline constexpr const char* cancelled = "cancelled";
inline constexpr const char* success = "success";
inline constexpr const char* error = "error";
}  // namespace status

// The error of a read through a cancelled transfer: "传输已取消".
const Error& transferCancelledError();

struct Transfer {
  std::string ID;
  std::string Kind;  // "upload" or "download"
  std::string Name;
  std::string Path;
  std::string Status;
  std::int64_t Done = 0;
  std::int64_t Total = 0;
  std::string Error;
  std::int64_t UpdatedAt = 0;  // ms since the epoch
  bool Rapid = false;
};
// The snapshot form: "id", "kind", "name", "path", "status", "done", "total",
// "error" (omitted when empty), "updatedAt", "rapid" (omitted when false).
ordered_json toJson(const Transfer& t);

// The switch between a worker and the clients of one unfinished transfer.
class TransferControl {
 public:
  // Blocks while paused and not cancelled; false once cancelled, and when
  // `stop` ends while paused. `stop` must not be the context whose cancel
  // action this control runs.
  bool waitIfPaused(const Context& stop);
  bool isCancelled() const;
  bool isPaused() const;
  // The action that aborts the worker's request in flight. It runs under the
  // control's lock, so it must not block or call back into the control.
  void setCancelFunc(std::function<void()> fn);

  void pause();
  void resume();
  void cancel();

 private:
  mutable std::mutex mu;
  std::condition_variable_any cond;
  bool paused = false;
  bool cancelled = false;
  std::function<void()> cancelCurrent;
};

class TransferManager {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kLinger{5};

  // hub may be null (nothing is broadcast). now: the clock of the lingering
  // of finished records (tests move it).
  explicit TransferManager(Hub* hub, std::function<Clock::time_point()> now = nullptr);

  std::shared_ptr<TransferControl> Start(const std::string& id, const std::string& kind, const std::string& name,
                                         const std::string& path, std::int64_t total);
  std::shared_ptr<TransferControl> control(const std::string& id) const;
  // Running, paused, or finished less than five seconds ago.
  bool HasActive(const std::string& id) const;
  void Progress(const std::string& id, std::int64_t done, std::int64_t total);
  void setStatus(const std::string& id, const std::string& status);
  void SetRapid(const std::string& id, bool rapid);
  // Ends the transfer. err (when given) becomes its error text; "success"
  // sets Done to Total.
  void Finish(const std::string& id, const std::string& status, const std::optional<Error>& err);

  // False when the ID has no unfinished transfer; a finished one stays as it
  // ended and nothing is broadcast.
  bool Pause(const std::string& id);
  bool Resume(const std::string& id);
  bool Cancel(const std::string& id);

  // Unfinished uploads whose path is prefix or lies under it.
  std::pair<std::vector<std::shared_ptr<TransferControl>>, std::vector<std::string>> controlsUnderPathPrefix(
      const std::string& prefix) const;
  std::vector<std::string> CancelByPathPrefix(const std::string& prefix);
  std::vector<std::string> PauseByPathPrefix(const std::string& prefix);
  std::vector<std::string> ResumeByPathPrefix(const std::string& prefix);

  std::vector<Transfer> Snapshot() const;
  // The snapshot as the list sent to a new WebSocket client.
  ordered_json SnapshotJson() const;

 private:
  struct Item {
    Transfer rec;
    std::optional<Clock::time_point> finishedAt;
  };
  void purgeLocked() const;
  // Sets the status of an unfinished transfer whose control is still ctl.
  void setStatusIfCurrent(const std::string& id, const std::shared_ptr<TransferControl>& ctl,
                          const std::string& status);
  void broadcast(const Transfer& t) const;

  Hub* hub_;
  std::function<Clock::time_point()> now_;
  mutable std::mutex mu;
  mutable std::unordered_map<std::string, Item> items;
  std::unordered_map<std::string, std::shared_ptr<TransferControl>> controls;
};

// True when path is prefix or lies under it ("/a/b" covers "/a/b" and
// "/a/b/c", not "/a/bc"). An empty prefix covers nothing.
bool underPathPrefix(std::string_view path, std::string_view prefix);

// Counts the bytes of a stream for a transfer: consults the control before
// every read (blocks while paused, fails with "传输已取消" once cancelled)
// and reports progress every 256 KiB and on the read that ends the stream
// with an error. A wait while paused also ends when `stop` ends, and the read
// fails with stop's reason; `stop` must not be the context the control's
// cancel action ends.
class ProgressReader {
 public:
  using ReadFn = std::function<Result<std::size_t>(std::span<char>)>;
  static constexpr std::int64_t kStep = 256 * 1024;

  ProgressReader(ReadFn r, std::shared_ptr<TransferControl> ctrl, std::function<void(std::int64_t)> onProgress,
                 Context stop = Context::background())
      : r_(std::move(r)), ctrl_(std::move(ctrl)), onProgress_(std::move(onProgress)), stop_(std::move(stop)) {}
  Result<std::size_t> read(std::span<char> buf);
  std::int64_t done() const { return done_; }

 private:
  ReadFn r_;
  std::shared_ptr<TransferControl> ctrl_;
  std::function<void(std::int64_t)> onProgress_;
  Context stop_;
  std::int64_t done_ = 0;
  std::int64_t lastEmit_ = 0;
};

}  // namespace ravik::transfers
