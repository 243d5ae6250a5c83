#pragma once
// Folder upload batches: the folder-level totals of a whole-folder upload
// (files and bytes, how many are done, whether the folder is paused), kept
// in "folder-batches.json" so they survive a restart, and pushed to the
// WebSocket clients as "folderBatchUpdate" / "folderBatchRemoved".
//
// A batch is addressed by its key: the remote path of the uploaded folder.
// Registering, cancelling and pausing write the file before they return; a
// counted file only marks it out of date and flush() writes it (the owner's
// writer task calls it), so a folder of many files does not cost one write
// per file.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace ravik {
class Hub;
}

namespace ravik::transfers {

struct FolderBatch {
  std::string Key;
  std::int64_t TotalBytes = 0;
  int TotalFiles = 0;
  std::int64_t DoneBytes = 0;
  int DoneFiles = 0;
  bool Paused = false;
};
ordered_json toJson(const FolderBatch& b);

class FolderBatchManager {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kFinishedLinger{10};

  // path empty: batches are kept in memory only.
  FolderBatchManager(Hub* hub, std::string path, std::function<Clock::time_point()> now = nullptr);

  // True when a new batch was put in place (an unfinished one is never reset).
  bool Register(const std::string& key, std::int64_t totalBytes, int totalFiles);
  void MarkFileDone(const std::string& key, std::int64_t bytes);
  void Cancel(const std::string& key);
  void SetPaused(const std::string& key, bool paused);
  std::vector<FolderBatch> Snapshot() const;
  ordered_json SnapshotJson() const;
  std::optional<FolderBatch> get(const std::string& key) const;
  // Registration generation of a key (changes at every new Register; 0 when
  // there is no batch), so callers can tell "the same batch" from "registered
  // again".
  std::uint64_t generation(const std::string& key) const;

  // Removes finished batches whose linger has passed and writes the file
  // when it is out of date. Called by the owner's writer task.
  void flush();
  // True when flush has nothing to do now or later: no unwritten change and
  // no finished batch waiting to be dropped.
  bool settled() const;

 private:
  struct Item {
    FolderBatch b;
    std::uint64_t gen = 0;
    std::optional<Clock::time_point> finishedAt;
  };
  void load();
  void persistLocked();
  bool purgeLocked();
  void broadcast(const FolderBatch& b) const;

  Hub* hub_;
  std::string path_;
  std::function<Clock::time_point()> now_;
  mutable std::mutex mu;
  std::map<std::string, Item> items;
  std::uint64_t nextGen_ = 1;
  bool dirty_ = false;
};

}  // namespace ravik::transfers
