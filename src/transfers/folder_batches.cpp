/*
 * Counts the progress of folder batches by key, keeps them in a JSON file and announces changes
 * through the hub. Changes are made to the map under mu, and the broadcast follows from a copy
 * once the lock is released. Registering, pausing and cancelling save at once, while a finished
 * file only marks the state dirty until flush writes it. Finished batches stay visible for
 * kFinishedLinger, after which flush removes them.
 */
#include "transfers/folder_batches.hpp"

#include "common/files.hpp"
#include "events/hub.hpp"

namespace ravik::transfers {

// Serves both the snapshot and the saved file, so a renamed field must be renamed in load too.
ordered_json toJson(const FolderBatch& b) {
  return ordered_json{{"key", b.Key},           {"totalBytes", b.TotalBytes}, {"totalFiles", b.TotalFiles},
                      {"doneBytes", b.DoneBytes}, {"doneFiles", b.DoneFiles},   {"paused", b.Paused}};
}

FolderBatchManager::FolderBatchManager(Hub* hub, std::string path, std::function<Clock::time_point()> now)
    : hub_(hub), path_(std::move(path)), now_(now ? std::move(now) : [] { return Clock::now(); }) {
  // Runs without the lock, since no other thread can know the object yet.
  load();
}

// A missing or unreadable file leaves the map empty, and entries that are not objects are skipped
// one by one.
void FolderBatchManager::load() {
  if (path_.empty()) return;
  auto text = readFile(path_);
  if (!text) return;
  auto doc = parseJSON(*text);
  if (!doc || !doc->is_object()) return;
  auto it = doc->find("batches");
  if (it == doc->end() || !it->is_object()) return;
  for (const auto& [key, v] : it->items()) {
    if (!v.is_object() || key.empty()) continue;
    FolderBatch b;
    b.Key = key;
    b.TotalBytes = getInt(v, "totalBytes");
    b.TotalFiles = static_cast<int>(getInt(v, "totalFiles"));
    b.DoneBytes = getInt(v, "doneBytes");
    b.DoneFiles = static_cast<int>(getInt(v, "doneFiles"));
    b.Paused = getBool(v, "paused");
    items[key] = Item{b, nextGen_++, std::nullopt};
  }
}

// The caller holds mu. dirty_ is cleared even without a path, otherwise settled could never become
// true for a manager that keeps no file.
void FolderBatchManager::persistLocked() {
  dirty_ = false;
  if (path_.empty()) return;
  ordered_json batches = ordered_json::object();
  for (const auto& [key, item] : items) batches[key] = toJson(item.b);  // std::map: keys ascending
  ordered_json doc;
  doc["batches"] = std::move(batches);
  std::string text = encodeJSONIndented(doc);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (auto dir = path_.substr(0, path_.find_last_of('/')); !dir.empty()) (void)makeDirs(dir, 0755);
  (void)writeFileAtomic(path_, text, 0600);
}

// The caller holds mu; the result tells it whether the saved file is now out of date.
bool FolderBatchManager::purgeLocked() {
  bool removed = false;
  auto now = now_();
  for (auto it = items.begin(); it != items.end();) {
    if (it->second.finishedAt && now - *it->second.finishedAt >= kFinishedLinger) {
      it = items.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  return removed;
}

bool FolderBatchManager::Register(const std::string& key, std::int64_t totalBytes, int totalFiles) {
  if (key.empty()) return false;
  FolderBatch b;
  {
    std::lock_guard g(mu);
    // A batch at 3 of 5 files refuses a second registration; one at 5 of 5 is replaced even while
    // it still lingers.
    if (auto it = items.find(key); it != items.end() && it->second.b.DoneFiles < it->second.b.TotalFiles)
      return false;
    b = FolderBatch{.Key = key, .TotalBytes = totalBytes, .TotalFiles = totalFiles};
    // The new generation tells this run from an earlier one under the same key, and the empty
    // finish time keeps the old run's expiry from removing it.
    items[key] = Item{b, nextGen_++, std::nullopt};
    persistLocked();
  }
  broadcast(b);
  return true;
}

void FolderBatchManager::MarkFileDone(const std::string& key, std::int64_t bytes) {
  if (key.empty()) return;
  FolderBatch b;
  {
    std::lock_guard g(mu);
    auto it = items.find(key);
    // Files may still complete after their batch was cancelled; they must not bring it back.
    if (it == items.end()) return;
    it->second.b.DoneBytes += bytes;
    it->second.b.DoneFiles += 1;
    // Set once, so further calls do not prolong the linger time.
    if (it->second.b.DoneFiles >= it->second.b.TotalFiles && !it->second.finishedAt)
      it->second.finishedAt = now_();
    // Not saved here, so a folder of 1000 files does not cost 1000 writes.
    dirty_ = true;
    b = it->second.b;
  }
  broadcast(b);
}

void FolderBatchManager::Cancel(const std::string& key) {
  if (key.empty()) return;
  {
    std::lock_guard g(mu);
    // An unknown key causes neither a write nor a removal message.
    if (!items.erase(key)) return;
    persistLocked();
  }
  if (!hub_) return;
  Envelope e;
  e.Type = std::string(event::folderBatchRemoved);
  e.FolderBatchKey = key;
  hub_->Broadcast(e);
}

void FolderBatchManager::SetPaused(const std::string& key, bool paused) {
  if (key.empty()) return;
  FolderBatch b;
  {
    std::lock_guard g(mu);
    auto it = items.find(key);
    if (it == items.end()) return;
    it->second.b.Paused = paused;
    persistLocked();
    b = it->second.b;
  }
  broadcast(b);
}

std::vector<FolderBatch> FolderBatchManager::Snapshot() const {
  std::lock_guard g(mu);
  std::vector<FolderBatch> out;
  auto now = now_();
  // Leaves out expired batches that flush has not erased yet, as a const method cannot purge them
  // itself.
  for (const auto& [key, item] : items)
    if (!item.finishedAt || now - *item.finishedAt < kFinishedLinger) out.push_back(item.b);
  return out;
}

ordered_json FolderBatchManager::SnapshotJson() const {
  ordered_json arr = ordered_json::array();
  for (const auto& b : Snapshot()) arr.push_back(toJson(b));
  return arr;
}

// Unlike Snapshot, this also returns an expired batch until flush removes it.
std::optional<FolderBatch> FolderBatchManager::get(const std::string& key) const {
  std::lock_guard g(mu);
  auto it = items.find(key);
  if (it == items.end()) return std::nullopt;
  return it->second.b;
}

std::uint64_t FolderBatchManager::generation(const std::string& key) const {
  std::lock_guard g(mu);
  auto it = items.find(key);
  return it == items.end() ? 0 : it->second.gen;
}

void FolderBatchManager::flush() {
  std::lock_guard g(mu);
  // purgeLocked has to stand first: after a true dirty_ the short circuit would skip the purge.
  if (purgeLocked() || dirty_) persistLocked();
}

// True when flush has nothing left to do, now or after the linger time; unfinished batches do not
// prevent it.
bool FolderBatchManager::settled() const {
  std::lock_guard g(mu);
  if (dirty_) return false;
  for (const auto& [key, item] : items)
    if (item.finishedAt) return false;
  return true;
}

// Called without mu held, so the hub's work never blocks the map.
void FolderBatchManager::broadcast(const FolderBatch& b) const {
  if (!hub_) return;
  Envelope e;
  e.Type = std::string(event::folderBatchUpdate);
  e.FolderBatchKey = b.Key;
  e.FolderTotalBytes = b.TotalBytes;
  e.FolderTotalFiles = b.TotalFiles;
  e.FolderDoneBytes = b.DoneBytes;
  e.FolderDoneFiles = b.DoneFiles;
  e.FolderPaused = b.Paused;
  hub_->Broadcast(e);
}

}  // namespace ravik::transfers
