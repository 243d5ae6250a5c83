#pragma once
// The persistent upload queue ("upload-queue.json"): every local file the
// web interface asked to upload, from before its upload starts until it
// succeeds, is cancelled, or its local file has gone.
//
// The queue lives in memory; the file is its copy on disk, always replaced
// whole through the atomic state-file writer. Additions are written before
// they return (a whole batch with one write), so a task is on disk before its
// upload can start. Removals only mark the file out of date; flush() writes
// it once enough has changed, and the owner calls it from one writer task, so
// a folder of many files costs a handful of writes instead of one per file. A task whose removal had
// not reached the disk when the process died is simply run again.
//
// File: {"tasks": [ ... ]} indented by two spaces, no trailing newline. A
// file that does not parse is moved aside to "<name>.broken-<ms>" (never
// overwritten) and the queue starts empty.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json.hpp"

namespace ravik::transfers {

struct UploadTask {
  std::string TransferID;
  std::string Dest;
  std::string LocalPath;
  std::string RelativePath;
  std::string RemotePath;
  std::string UploadDir;
  std::int64_t Size = 0;
  std::string FolderKey;
  std::int64_t FolderTotalBytes = 0;
  int FolderTotalFiles = 0;
};
ordered_json toJson(const UploadTask& t);
UploadTask uploadTaskFromJson(const json& j);

class UploadQueueStore {
 public:
  // An empty path keeps the queue in memory only.
  explicit UploadQueueStore(std::string path);

  // Appends the tasks whose transfer ID is not queued yet (a queued one is
  // kept unchanged) and writes the file before returning. Returns the tasks
  // that were added.
  std::vector<UploadTask> Add(const std::vector<UploadTask>& tasks);
  bool Add(const UploadTask& t) { return !Add(std::vector<UploadTask>{t}).empty(); }
  void Remove(const std::string& transferID);
  // Drops every task whose remote path is prefix or lies under it.
  std::vector<UploadTask> RemoveByPathPrefix(const std::string& prefix);
  std::vector<UploadTask> List() const;
  bool Contains(const std::string& transferID) const;
  bool empty() const;

  // Writes the file when removals left it out of date and either a tenth of
  // its entries have gone since the last write or that write is 30 seconds
  // old, so the bytes written stay in proportion to the queue. force writes
  // whatever is pending.
  void flush(bool force = false);
  bool dirty() const;
  // Bytes written to the file so far (for measurements).
  std::uint64_t bytesWritten() const;
  const std::string& path() const { return path_; }

 private:
  void load();
  void writeLocked();
  void appendLocked(UploadTask t);
  void dropLocked(std::size_t i);
  void compactLocked();

  std::string path_;
  mutable std::mutex mu;
  // In the order added; removed tasks leave a dead slot until the next
  // compaction. ids_ maps each queued ID to its slot.
  std::vector<UploadTask> tasks_;
  std::vector<bool> live_;
  std::size_t dead_ = 0;
  std::unordered_map<std::string, std::size_t> ids_;
  bool hadList_ = false;
  bool dirty_ = false;
  std::size_t removedSinceWrite_ = 0;
  std::chrono::steady_clock::time_point lastWrite_{};
  std::uint64_t written_ = 0;
};

// A counting gate: at most `limit` holders at a time (a limit below 1 counts
// as 1). The limit is passed at every acquire, so a changed setting applies
// to later acquires.
class ConcurrencyGate {
 public:
  void acquire(int limit);
  void release();

 private:
  std::mutex mu;
  std::condition_variable cond;
  int cur = 0;
};

}  // namespace ravik::transfers
