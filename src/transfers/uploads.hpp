#pragma once
// Uploads of local files and browser files to the Netdisk.
//
// The UploadService owns what outlives one request: the persistent upload
// queue, the folder batches, the remote folders known to exist, the claimed,
// cancelled and paused sets, the runners, the dispatchers and the sweeper.
// Its HTTP endpoints are handed to the server as routes.
//
// Every run of a queued task is claimed first: its transfer ID goes into
// `dispatchingTasks` before it is handed to a dispatcher or a runner and
// leaves only when the runner has returned, so no task ever runs twice at
// once (the sweeper, start-up recovery and the endpoints all claim).

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "baidupan/client.hpp"
#include "common/context.hpp"
#include "common/http_types.hpp"
#include "common/task_group.hpp"
#include "events/hub.hpp"
#include "netdisk/client_source.hpp"
#include "transfers/folder_batches.hpp"
#include "transfers/transfer_manager.hpp"
#include "transfers/upload_queue.hpp"

namespace ravik {
class Hub;
}

namespace ravik::transfers {

struct UploadDeps {
  // Data folder; empty keeps the queue and the batches in memory only.
  std::string dataDir;
  Hub* hub = nullptr;
  TransferManager* transfers = nullptr;  // required
  netdisk::ClientSource clients;
  // The "maxConcurrentTasks" limit, read at every dispatch (default 2).
  std::function<int()> concurrencyLimit;
  // Drops the directory cache entry of one remote folder.
  std::function<void(const std::string& dir)> invalidateDir;
  // Attempt n of a failed upload waits n times this before the next one.
  std::chrono::milliseconds retryUnit{3000};
  std::chrono::milliseconds sweepInterval{30000};
  // The two late deletions after a folder cancel.
  std::chrono::milliseconds lateDeleteFirst{2000};
  std::chrono::milliseconds lateDeleteSecond{4000};
  // How often pending removals and batch counts are written out.
  std::chrono::milliseconds flushInterval{250};
};

class UploadService {
 public:
  static constexpr int kAttempts = 5;
  static constexpr std::int64_t kMaxBrowserBody = 8LL << 30;

  explicit UploadService(UploadDeps deps);
  ~UploadService();
  UploadService(const UploadService&) = delete;
  UploadService& operator=(const UploadService&) = delete;

  // Cancels every runner and the sweeper, joins them and writes what is
  // pending. Running uploads stay queued for the next start.
  void Stop(std::chrono::milliseconds deadline = std::chrono::seconds(5));

  // Start-up: re-runs what the queue still holds (without waiting), then
  // sweeps every `sweepInterval` while the queue holds a task (an empty
  // queue has nothing to sweep, so the sweeper sleeps until a task comes).
  void resumePendingUploads();
  void startUploadQueueSweeper();
  // One sweep: dispatches the stalled tasks and returns without waiting for them.
  void sweepStalledUploads();

  // Cancels every upload at or under a remote path: queued tasks are
  // dropped, running ones cancelled, folder batches at or under it removed.
  void cancelUploadsUnderPath(const std::string& path);
  void setFolderPaused(const std::string& path, bool paused);

  // The upload endpoints.
  std::vector<http::Route> routes();
  http::Reply handleBaiduUpload(http::Request& r);
  http::Reply handlePickUploadFiles(http::Request& r);
  http::Reply handlePickUploadFolder(http::Request& r);
  http::Reply handleBaiduUploadLocal(http::Request& r);
  http::Reply handleBaiduUploadLocalBatch(http::Request& r);
  http::Reply handleBaiduUploadLocalFolderPause(http::Request& r);
  http::Reply handleBaiduUploadLocalFolderCancel(http::Request& r);

  UploadQueueStore& queue() { return queue_; }
  FolderBatchManager& folderBatches() { return batches_; }
  TransferManager& transfers() { return *deps_.transfers; }
  bool isDispatching(const std::string& id) const;
  bool isFolderPaused(const std::string& key) const;
  // The temporary folder of browser uploads ("upload-tmp"), swept of entries
  // older than a day.
  Result<std::string> uploadTmpDir();

  // Runs one claimed task to its end (the claim is released by the caller).
  void runLocalUploadBlocking(baidupan::Client client, const UploadTask& task);
  // Runs claimed tasks, at most `limit` at a time; returns when all have
  // ended, releasing each claim as its runner returns.
  void runTasksConcurrently(baidupan::Client client, const std::vector<UploadTask>& tasks, int limit);
  // Re-runs claimed queued tasks (start-up recovery and sweeps).
  void dispatchQueuedTasks(const std::vector<UploadTask>& tasks, const std::string& reason);

 private:
  struct FolderRecord {
    bool created = false;                // this batch created the remote folder
    std::vector<std::string> uploaded;   // remote paths this run uploaded into it
    std::uint64_t epoch = 0;             // bumps at every new registration
  };

  int limit() const;
  // Claims the IDs that are not claimed yet; returns those it claimed.
  std::vector<UploadTask> claim(const std::vector<UploadTask>& tasks);
  void release(const std::string& id);
  bool isCancelledFolder(const std::string& key) const;
  void noteUploaded(const UploadTask& t);
  // Registers a folder batch; on a new registration records whether the
  // remote folder existed before.
  void registerFolder(const Context& ctx, const baidupan::Client& client, const std::string& key,
                      std::int64_t totalBytes, int totalFiles);
  // The remote path of one local file, creating its remote parents.
  Result<std::pair<std::string, std::string>> resolveUploadTarget(const Context& ctx, const baidupan::Client& client,
                                                                  const std::string& dest,
                                                                  const std::string& relativePath,
                                                                  const std::string& localPath);
  void ensureRemoteDir(const Context& ctx, const baidupan::Client& client, const std::string& dir);
  void writerLoop(const Context& ctx);
  // Takes a task off the queue; the writer writes the removal later.
  void dropQueued(const std::string& id);
  void invalidate(const std::string& dir) const;

  UploadDeps deps_;
  UploadQueueStore queue_;
  FolderBatchManager batches_;
  // Posted when the queue or a batch changed without being written.
  WakeSignal flushWork_;
  // Posted when tasks were queued: wakes a sweeper asleep on an empty queue.
  WakeSignal queued_;
  Context stop_;
  TaskGroup group_;

  mutable std::mutex setsMu_;
  std::set<std::string> knownRemoteDirs_;
  std::set<std::string> dispatchingTasks_;
  std::set<std::string> cancelledFolders_;
  std::set<std::string> pausedFolders_;
  std::map<std::string, FolderRecord> folders_;
  std::uint64_t nextEpoch_ = 1;
  std::set<std::string> tmpInUse_;
  std::atomic<bool> sweeperStarted_{false};
  std::atomic<bool> stopLogged_{false};
};

// Splits a relative path ("\" or "/" separators) into its elements, dropping
// empty and "." ones. Fails on "..", control characters, or nothing left.
Result<std::vector<std::string>> cleanRelativePath(std::string_view rel);

}  // namespace ravik::transfers
