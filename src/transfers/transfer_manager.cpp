/*
 * Tracks transfers in two tables under one lock: the records clients see, and the controls through
 * which they steer a running worker. Start() fills both, while Finish() removes the control and
 * leaves the record to expire, so a control in the table means the transfer is unfinished. Pause,
 * resume and cancel signal the control, and the worker notices in ProgressReader::read() before
 * its next read. Changes that are broadcast are copied under the lock and sent after it is
 * released.
 */
#include "transfers/transfer_manager.hpp"

#include "events/hub.hpp"

namespace ravik::transfers {

namespace {
// Wall-clock time, for the updatedAt shown to clients; the expiry of finished records uses the
// separate now_ clock.
std::int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

const Error& transferCancelledError() {
  static const Error e("传输已取消", ErrorKind::cancelled);
  return e;
}

ordered_json toJson(const Transfer& t) {
  ordered_json j;
  j["id"] = t.ID;
  j["kind"] = t.Kind;
  j["name"] = t.Name;
  j["path"] = t.Path;
  j["status"] = t.Status;
  j["done"] = t.Done;
  j["total"] = t.Total;
  if (!t.Error.empty()) j["error"] = t.Error;
  j["updatedAt"] = t.UpdatedAt;
  if (t.Rapid) j["rapid"] = true;
  return j;
}

// ---- TransferControl ------------------------------------------------------

bool TransferControl::waitIfPaused(const Context& stop) {
  std::unique_lock lk(mu);
  stop.waitUntil(cond, lk, [&] { return !paused || cancelled; });
  // A transfer that is not paused goes on even when stop has ended; stop only matters if the pause
  // still holds. Cancellation wins over both.
  return !cancelled && (!paused || !stop.done());
}

bool TransferControl::isCancelled() const {
  std::lock_guard g(mu);
  return cancelled;
}

bool TransferControl::isPaused() const {
  std::lock_guard g(mu);
  return paused;
}

// Replaces the earlier action. An empty function clears it, and cancel() then skips the call.
void TransferControl::setCancelFunc(std::function<void()> fn) {
  std::lock_guard g(mu);
  cancelCurrent = std::move(fn);
}

void TransferControl::pause() {
  std::lock_guard g(mu);
  paused = true;
}

void TransferControl::resume() {
  std::lock_guard g(mu);
  paused = false;
  cond.notify_all();
}

// Cancelling is final: nothing resets cancelled, and a later pause() cannot block a reader because
// the wait also ends on cancelled. A second call runs the stored action again.
void TransferControl::cancel() {
  std::lock_guard g(mu);
  paused = false;
  cancelled = true;
  if (cancelCurrent) cancelCurrent();
  cond.notify_all();
}

// ---- TransferManager ------------------------------------------------------

TransferManager::TransferManager(Hub* hub, std::function<Clock::time_point()> now)
    : hub_(hub), now_(now ? std::move(now) : [] { return Clock::now(); }) {}

// The caller holds mu. Controls need no cleanup here, since Finish() has already erased them. A
// record finished at second 10 survives a look at 14.9 and goes at 15.
void TransferManager::purgeLocked() const {
  auto now = now_();
  for (auto it = items.begin(); it != items.end();) {
    if (it->second.finishedAt && now - *it->second.finishedAt >= kLinger)
      it = items.erase(it);
    else
      ++it;
  }
}

std::shared_ptr<TransferControl> TransferManager::Start(const std::string& id, const std::string& kind,
                                                        const std::string& name, const std::string& path,
                                                        std::int64_t total) {
  auto ctl = std::make_shared<TransferControl>();
  Transfer t{.ID = id, .Kind = kind, .Name = name, .Path = path, .Status = status::running, .Total = total,
             .UpdatedAt = nowMillis()};
  {
    std::lock_guard g(mu);
    purgeLocked();
    // Replaces whatever the ID held, including a finished record still lingering; the empty
    // finishedAt keeps the new run out of the purge.
    items[id] = Item{t, std::nullopt};
    controls[id] = ctl;
  }
  broadcast(t);
  return ctl;
}

std::shared_ptr<TransferControl> TransferManager::control(const std::string& id) const {
  std::lock_guard g(mu);
  auto it = controls.find(id);
  return it == controls.end() ? nullptr : it->second;
}

bool TransferManager::HasActive(const std::string& id) const {
  std::lock_guard g(mu);
  // Purging first keeps an expired record from counting as active.
  purgeLocked();
  return items.count(id) > 0;
}

// done is the absolute position, not an increment. A total of zero or less keeps the stored one,
// and a late call after Finish() is ignored.
void TransferManager::Progress(const std::string& id, std::int64_t done, std::int64_t total) {
  Transfer copy;
  {
    std::lock_guard g(mu);
    auto it = items.find(id);
    if (it == items.end() || it->second.finishedAt) return;
    auto& t = it->second.rec;
    t.Done = done;
    if (total > 0) t.Total = total;
    t.UpdatedAt = nowMillis();
    copy = t;
  }
  broadcast(copy);
}

void TransferManager::setStatus(const std::string& id, const std::string& st) {
  Transfer copy;
  {
    std::lock_guard g(mu);
    auto it = items.find(id);
    if (it == items.end() || it->second.finishedAt) return;
    it->second.rec.Status = st;
    it->second.rec.UpdatedAt = nowMillis();
    copy = it->second.rec;
  }
  broadcast(copy);
}

// Callers fetch the control, release mu and signal it before coming here, so the worker may finish
// or the ID may be started again in between. Comparing the control pointer keeps an old request
// from changing the new run's record. No finishedAt test is needed, because Finish() erases the
// control under the same lock.
void TransferManager::setStatusIfCurrent(const std::string& id, const std::shared_ptr<TransferControl>& ctl,
                                         const std::string& st) {
  Transfer copy;
  {
    std::lock_guard g(mu);
    auto c = controls.find(id);
    if (c == controls.end() || c->second != ctl) return;  // finished or started again meanwhile
    auto it = items.find(id);
    if (it == items.end()) return;
    it->second.rec.Status = st;
    it->second.rec.UpdatedAt = nowMillis();
    copy = it->second.rec;
  }
  broadcast(copy);
}

// Nothing is broadcast here; the flag goes out with the next progress, status change or finish.
void TransferManager::SetRapid(const std::string& id, bool rapid) {
  std::lock_guard g(mu);
  if (auto it = items.find(id); it != items.end() && !it->second.finishedAt) it->second.rec.Rapid = rapid;
}

void TransferManager::Finish(const std::string& id, const std::string& st, const std::optional<Error>& err) {
  Transfer copy;
  {
    std::lock_guard g(mu);
    auto it = items.find(id);
    // The first outcome stands; a second Finish() neither changes the record nor restarts its
    // linger time.
    if (it == items.end() || it->second.finishedAt) return;
    auto& t = it->second.rec;
    t.Status = st;
    if (err) t.Error = err->message();
    if (st == status::success) t.Done = t.Total;
    t.UpdatedAt = nowMillis();
    it->second.finishedAt = now_();
    copy = t;
    // From here on Pause(), Resume() and Cancel() return false for this ID. A worker still holding
    // the shared pointer can go on using the control.
    controls.erase(id);
  }
  broadcast(copy);
}

bool TransferManager::Pause(const std::string& id) {
  auto ctl = control(id);
  if (!ctl) return false;
  ctl->pause();
  setStatusIfCurrent(id, ctl, status::paused);
  return true;
}

bool TransferManager::Resume(const std::string& id) {
  auto ctl = control(id);
  if (!ctl) return false;
  ctl->resume();
  setStatusIfCurrent(id, ctl, status::running);
  return true;
}

// Signals the control and leaves the record's status alone; that changes when Finish() is called
// with the outcome.
bool TransferManager::Cancel(const std::string& id) {
  auto ctl = control(id);
  if (!ctl) return false;
  ctl->cancel();
  return true;
}

bool underPathPrefix(std::string_view path, std::string_view prefix) {
  if (prefix.empty()) return false;
  if (path == prefix) return true;
  // A prefix ending in a slash covers what lies below it but not the folder path itself: "/a/"
  // covers "/a/b", not "/a".
  if (prefix.back() == '/') return path.starts_with(prefix);  // "/" covers everything
  // The size test comes first so that the index stays in range. For prefix "/a/b", the path
  // "/a/bc" has 'c' at index 4 and is refused.
  return path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/';
}

// The two vectors run in parallel: entry i of the IDs belongs to control i. The shared pointers
// are gathered under mu and used after its release, so cancel actions do not run under the
// manager's lock.
std::pair<std::vector<std::shared_ptr<TransferControl>>, std::vector<std::string>>
TransferManager::controlsUnderPathPrefix(const std::string& prefix) const {
  std::pair<std::vector<std::shared_ptr<TransferControl>>, std::vector<std::string>> out;
  if (prefix.empty()) return out;
  std::lock_guard g(mu);
  for (const auto& [id, item] : items) {
    if (item.rec.Kind != "upload" || !underPathPrefix(item.rec.Path, prefix)) continue;
    auto c = controls.find(id);
    if (c == controls.end()) continue;
    out.first.push_back(c->second);
    out.second.push_back(id);
  }
  return out;
}

std::vector<std::string> TransferManager::CancelByPathPrefix(const std::string& prefix) {
  auto [ctls, ids] = controlsUnderPathPrefix(prefix);
  for (auto& c : ctls) c->cancel();
  return ids;
}

std::vector<std::string> TransferManager::PauseByPathPrefix(const std::string& prefix) {
  auto [ctls, ids] = controlsUnderPathPrefix(prefix);
  for (std::size_t i = 0; i < ctls.size(); ++i) {
    ctls[i]->pause();
    setStatusIfCurrent(ids[i], ctls[i], status::paused);
  }
  return ids;
}

std::vector<std::string> TransferManager::ResumeByPathPrefix(const std::string& prefix) {
  auto [ctls, ids] = controlsUnderPathPrefix(prefix);
  for (std::size_t i = 0; i < ctls.size(); ++i) {
    ctls[i]->resume();
    setStatusIfCurrent(ids[i], ctls[i], status::running);
  }
  return ids;
}

// The table is unordered, so the records come in no particular order.
std::vector<Transfer> TransferManager::Snapshot() const {
  std::lock_guard g(mu);
  purgeLocked();
  std::vector<Transfer> out;
  out.reserve(items.size());
  for (const auto& [id, item] : items) out.push_back(item.rec);
  return out;
}

ordered_json TransferManager::SnapshotJson() const {
  ordered_json arr = ordered_json::array();
  for (const auto& t : Snapshot()) arr.push_back(toJson(t));
  return arr;
}

// Called without mu held, on a copy of the record. The envelope does not carry UpdatedAt, which
// appears only in the snapshot form.
void TransferManager::broadcast(const Transfer& t) const {
  if (!hub_) return;
  Envelope e;
  e.Type = std::string(event::transferUpdate);
  e.TaskID = t.ID;
  e.Kind = t.Kind;
  e.Name = t.Name;
  e.Path = t.Path;
  e.Status = t.Status;
  e.BytesDone = t.Done;
  e.BytesTotal = t.Total;
  e.Error = t.Error;
  e.Rapid = t.Rapid;
  hub_->Broadcast(e);
}

// ---- ProgressReader --------------------------------------------------------

Result<std::size_t> ProgressReader::read(std::span<char> buf) {
  if (ctrl_ && !ctrl_->waitIfPaused(stop_)) {
    // The wait fails for two reasons, and cancellation is reported ahead of the end of stop.
    if (ctrl_->isCancelled()) return fail(transferCancelledError());
    return fail(stop_.err().value_or(transferCancelledError()));
  }
  auto n = r_(buf);
  if (n && *n > 0) {
    done_ += static_cast<std::int64_t>(*n);
    // Measured from the last report, not in fixed steps: with reads of 100 KiB, reports come at
    // 300 and then at 600 KiB.
    if (onProgress_ && done_ - lastEmit_ >= kStep) {
      lastEmit_ = done_;
      onProgress_(done_);
    }
  }
  return n;
}

}  // namespace ravik::transfers
