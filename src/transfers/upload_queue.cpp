/*
 * Keeps the pending uploads in the order they were added and mirrors them to a JSON file read once
 * at construction. A task's slot is found through a map from its ID, and a parallel list of flags
 * tells live slots from removed ones. Add() and RemoveByPathPrefix() write the file before
 * returning, while Remove() only marks it out of date for flush(). The Locked helpers expect mu to
 * be held. The separate ConcurrencyGate limits how many callers hold a place at once.
 */
#include "transfers/upload_queue.hpp"

#include <cstdio>

#include <chrono>

#include "common/files.hpp"
#include "common/log.hpp"
#include "common/strings.hpp"

namespace ravik::transfers {

ordered_json toJson(const UploadTask& t) {
  ordered_json j;
  j["transferId"] = t.TransferID;
  j["dest"] = t.Dest;
  j["localPath"] = t.LocalPath;
  j["relativePath"] = t.RelativePath;
  j["remotePath"] = t.RemotePath;
  j["uploadDir"] = t.UploadDir;
  j["size"] = t.Size;
  if (!t.FolderKey.empty()) j["folderKey"] = t.FolderKey;
  if (t.FolderTotalBytes != 0) j["folderTotalBytes"] = t.FolderTotalBytes;
  if (t.FolderTotalFiles != 0) j["folderTotalFiles"] = t.FolderTotalFiles;
  return j;
}

// Anything but an object yields a default task, whose empty TransferID makes load() skip it.
UploadTask uploadTaskFromJson(const json& j) {
  UploadTask t;
  if (!j.is_object()) return t;
  t.TransferID = getString(j, "transferId");
  t.Dest = getString(j, "dest");
  t.LocalPath = getString(j, "localPath");
  t.RelativePath = getString(j, "relativePath");
  t.RemotePath = getString(j, "remotePath");
  t.UploadDir = getString(j, "uploadDir");
  t.Size = getInt(j, "size");
  t.FolderKey = getString(j, "folderKey");
  t.FolderTotalBytes = getInt(j, "folderTotalBytes");
  t.FolderTotalFiles = static_cast<int>(getInt(j, "folderTotalFiles"));
  return t;
}

UploadQueueStore::UploadQueueStore(std::string path) : path_(std::move(path)) { load(); }

// Runs only from the constructor, before another thread can reach the store, so it takes no lock.
// A missing or blank file leaves the queue empty.
void UploadQueueStore::load() {
  if (path_.empty()) return;
  auto text = readFile(path_);
  if (!text || trim(*text).empty()) return;
  auto doc = parseJSON(*text);
  if (doc && doc->is_null()) return;
  if (!doc || !doc->is_object()) {
    // The unreadable file is moved aside so that the next write does not replace it; the
    // milliseconds in the name keep earlier copies apart.
    auto aside = path_ + ".broken-" +
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count());
    if (std::rename(path_.c_str(), aside.c_str()) == 0)
      logf("[upload] 上传队列文件无法解析，已另存为 {}，队列从空开始", aside);
    else
      logf("[upload] 上传队列文件无法解析，队列从空开始");
    return;
  }
  auto it = doc->find("tasks");
  if (it == doc->end() || !it->is_array()) return;
  hadList_ = true;
  for (const auto& e : *it) {
    auto t = uploadTaskFromJson(e);
    // Of several entries with the same ID, the first is kept.
    if (t.TransferID.empty() || ids_.count(t.TransferID)) continue;
    appendLocked(std::move(t));
  }
}

void UploadQueueStore::appendLocked(UploadTask t) {
  // The index is the size before the push, and the ID has to be read before the task is moved
  // away. The caller has checked that the ID is new.
  ids_.emplace(t.TransferID, tasks_.size());
  tasks_.push_back(std::move(t));
  live_.push_back(true);
}

// The ID is erased from the map before the slot that holds it is cleared. The slot itself stays,
// so the indexes of the other tasks remain right.
void UploadQueueStore::dropLocked(std::size_t i) {
  ids_.erase(tasks_[i].TransferID);
  tasks_[i] = UploadTask{};
  live_[i] = false;
  ++dead_;
}

void UploadQueueStore::compactLocked() {
  if (dead_ == 0) return;
  std::vector<UploadTask> kept;
  kept.reserve(ids_.size());
  for (std::size_t i = 0; i < tasks_.size(); ++i) {
    if (!live_[i]) continue;
    // Each kept task gets its new index: with slots A, removed, C, the index of C changes from 2
    // to 1. This comes before the move, which takes the ID along.
    ids_[tasks_[i].TransferID] = kept.size();
    kept.push_back(std::move(tasks_[i]));
  }
  tasks_ = std::move(kept);
  live_.assign(tasks_.size(), true);
  dead_ = 0;
}

void UploadQueueStore::writeLocked() {
  dirty_ = false;
  removedSinceWrite_ = 0;
  lastWrite_ = std::chrono::steady_clock::now();
  // Compacting first lets the loop below write tasks_ without looking at live_. It also happens
  // for a store without a path.
  compactLocked();
  if (path_.empty()) return;
  ordered_json doc;
  // An empty queue is written as null until a list has been read or written once; after that it is
  // written as [].
  if (tasks_.empty() && !hadList_) {
    doc["tasks"] = nullptr;
  } else {
    ordered_json arr = ordered_json::array();
    for (const auto& t : tasks_) arr.push_back(toJson(t));
    doc["tasks"] = std::move(arr);
    hadList_ = true;
  }
  std::string text = encodeJSONIndented(doc);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (auto dir = path_.substr(0, path_.find_last_of('/')); !dir.empty()) (void)makeDirs(dir, 0755);
  if (writeFileAtomic(path_, text, 0600)) written_ += text.size();
}

// Returns only the tasks taken in. A duplicate within the same call is left out too, because each
// ID is registered as soon as its task is appended.
std::vector<UploadTask> UploadQueueStore::Add(const std::vector<UploadTask>& tasks) {
  std::vector<UploadTask> added;
  std::lock_guard g(mu);
  for (const auto& t : tasks) {
    if (ids_.count(t.TransferID)) continue;
    appendLocked(t);
    added.push_back(t);
  }
  // Written even when nothing was new: a pending removal goes out with it.
  if (!added.empty() || dirty_) writeLocked();
  return added;
}

// A removal only marks its slot; the list is compacted when written, or
// once half of it is gone, so removing every task of a long queue one by
// one costs time in proportion to the queue, not to its square.
void UploadQueueStore::Remove(const std::string& transferID) {
  std::lock_guard g(mu);
  auto it = ids_.find(transferID);
  if (it == ids_.end()) return;
  dropLocked(it->second);
  // With 10 slots the fifth removal leaves the list alone (10 is not above 10) and the sixth
  // compacts it (12 is).
  if (dead_ * 2 > tasks_.size()) compactLocked();
  dirty_ = true;
  // Counted apart from dead_, which compaction resets although the file still lists the removed
  // tasks.
  ++removedSinceWrite_;
}

std::vector<UploadTask> UploadQueueStore::RemoveByPathPrefix(const std::string& prefix) {
  std::vector<UploadTask> removed;
  if (prefix.empty()) return removed;
  std::lock_guard g(mu);
  for (std::size_t i = 0; i < tasks_.size(); ++i) {
    if (!live_[i]) continue;
    const auto& t = tasks_[i];
    bool under = t.RemotePath == prefix ||
                 (t.RemotePath.size() > prefix.size() && t.RemotePath.starts_with(prefix) &&
                  (prefix.back() == '/' || t.RemotePath[prefix.size()] == '/'));
    if (under) {
      // Copied before the drop, since t refers to the slot that is about to be cleared. Dropping
      // moves no slot, so the loop index stays valid.
      removed.push_back(t);
      dropLocked(i);
    }
  }
  // Written at once: a cancelled folder must not come back after a crash.
  if (!removed.empty()) writeLocked();
  return removed;
}

std::vector<UploadTask> UploadQueueStore::List() const {
  std::lock_guard g(mu);
  std::vector<UploadTask> out;
  out.reserve(ids_.size());
  for (std::size_t i = 0; i < tasks_.size(); ++i)
    if (live_[i]) out.push_back(tasks_[i]);
  return out;
}

bool UploadQueueStore::Contains(const std::string& transferID) const {
  std::lock_guard g(mu);
  return ids_.count(transferID) > 0;
}

bool UploadQueueStore::empty() const {
  std::lock_guard g(mu);
  return ids_.empty();
}

void UploadQueueStore::flush(bool force) {
  std::lock_guard g(mu);
  if (!dirty_) return;
  // True once a tenth of the tasks held at the last write is gone. From 100 tasks, 9 removals give
  // 90 against 100 and wait, while 10 give 100 against 100 and write. Short of that, the change
  // waits for force or for 30 seconds since the last write.
  bool enough = removedSinceWrite_ * 10 >= ids_.size() + removedSinceWrite_;
  if (force || enough || std::chrono::steady_clock::now() - lastWrite_ >= std::chrono::seconds(30)) writeLocked();
}

bool UploadQueueStore::dirty() const {
  std::lock_guard g(mu);
  return dirty_;
}

std::uint64_t UploadQueueStore::bytesWritten() const {
  std::lock_guard g(mu);
  return written_;
}

// The limit comes with each call, so it can differ between calls. Lowering it takes no place away
// from current holders; a new caller waits until their number falls below its own limit. Without
// the minimum of 1, a limit of 0 would wait forever on an idle gate.
void ConcurrencyGate::acquire(int limit) {
  if (limit < 1) limit = 1;
  std::unique_lock lk(mu);
  cond.wait(lk, [&] { return cur < limit; });
  ++cur;
}

// Must be paired with exactly one earlier acquire(), or cur no longer matches the number of
// holders.
void ConcurrencyGate::release() {
  std::lock_guard g(mu);
  --cur;
  cond.notify_one();
}

}  // namespace ravik::transfers
