#pragma once
// Download tasks: files of the backend service (newest version of each)
// fetched one after the other into a local folder, with pause, resume,
// cancel and progress events ("downloadTaskUpdate"). Netdisk folder downloads
// run as tasks of the same kind (they set a cloud path, which makes them
// appear in the snapshot for new WebSocket clients).
//
// A file counts as stalled, and fails, after kStallLimit without receiving a
// byte; a large file on a slow line is never cut off while data keeps coming.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/task_group.hpp"

namespace ravik {
struct Envelope;
class ConfigStore;
class HttpClient;
}  // namespace ravik

namespace ravik::transfers {

// Error texts.
inline constexpr const char* kErrNoFiles = "没有要下载的文件";
inline constexpr const char* kErrNoTask = "下载任务不存在或已结束";
inline constexpr const char* kErrNoAPIBase = "未配置后端地址";
inline constexpr const char* kErrNotLoggedIn = "客户端未登录，无法下载";
inline constexpr const char* kErrMkdir = "无法创建目录：";
inline constexpr const char* kErrNoneWritten = "没有成功下载任何文件";
inline constexpr const char* kErrNoVersion = "无可下载版本";
inline constexpr const char* kPickTitle = "选择下载保存位置";

// Tells the stall watch of the file in flight on this thread that bytes arrived.
void noteDownloadProgress();

// Cuts off downloads that stop receiving: a watched download whose bytes stop
// arriving for the limit gets its context cancelled and is marked stalled.
// Time spent on hold (a paused transfer) does not count. One thread serves
// every watch of its owner, and runs only while something is watched.
class StallWatchdog {
 public:
  explicit StallWatchdog(std::chrono::milliseconds limit);
  ~StallWatchdog();
  StallWatchdog(const StallWatchdog&) = delete;
  StallWatchdog& operator=(const StallWatchdog&) = delete;

  struct Entry;
  // One watched download; unwatched when it goes.
  class Watch {
   public:
    Watch(StallWatchdog& dog, std::shared_ptr<Entry> e) : dog_(&dog), e_(std::move(e)) {}
    Watch(Watch&&) = delete;
    ~Watch();
    void progress();
    // While held the clock stands still; releasing restarts it.
    void hold(bool on);
    bool stalled() const;

   private:
    StallWatchdog* dog_;
    std::shared_ptr<Entry> e_;
  };
  // Watches the download that ends with ctx.
  std::unique_ptr<Watch> watch(const Context& ctx);

 private:
  void loop(std::stop_token st);

  std::chrono::milliseconds limit_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::shared_ptr<Entry>> entries_;
  // The loop sleeps until a watch begins (only then does a new watch wake it;
  // a loop between two checks sees a new watch at the next one).
  bool idle_ = false;
  std::jthread thread_;  // started with the first watch
};

struct DownloadFileEntry {
  std::int64_t FileID = 0;    // "fileId"
  std::string RelativePath;   // "relativePath"
};

struct DownloadFilesArgs {
  std::string TargetDir;  // "targetDir": empty = ask with the folder picker
  std::string RootName;   // "rootName"
  bool CompanyView = false;  // "companyView"
  std::vector<DownloadFileEntry> Files;  // "files"
};
// Lenient decoding of the "downloadFiles" payload; the decoder's message on a wrong type.
Result<DownloadFilesArgs> decodeDownloadFilesArgs(const json& payload);

struct DownloadFilesResult {
  std::string Path;
  int Written = 0;
  int Failed = 0;
  int Total = 0;
};

// A task as listed in the snapshot.
struct DownloadTaskInfo {
  std::string id, cloudPath, name, status;
  int progress = 0, done = 0, total = 0, written = 0, failed = 0;
  std::string path;
};
ordered_json toJson(const DownloadTaskInfo& i);

// One running download task. Every member takes the task's lock; the stored
// cancel action runs while it is held and must not block.
class DownloadTask {
 public:
  // Blocks while paused and not cancelled; false once cancelled.
  bool waitUntilRunnable();
  // Runs the action at once and returns false when paused or cancelled;
  // otherwise keeps it (for pause and cancel to abort the file in flight).
  bool setCurrentCancel(std::function<void()> action);
  void clearCurrentCancel();
  void pause();
  void resume();
  void cancel();
  std::pair<bool, bool> state();  // (paused, cancelled)
  // True (once) when a pause aborted the file in flight since the last
  // setCurrentCancel: that file starts over even if a resume came first.
  bool takePauseAbort();
  void setInfo(const std::string& cloudPath, const std::string& name);
  // totalFinal false: more files may still be found (a listing goes on), so
  // the progress stays below 100 even when every file found so far is done.
  void setProgress(const std::string& status, int done, int total, int written, int failed, const std::string& localPath,
                   bool totalFinal = true);
  void setStatus(const std::string& status);
  DownloadTaskInfo snapshot(const std::string& id);

 private:
  std::mutex mu;
  std::condition_variable cond;
  bool paused = false;
  bool cancelled = false;
  bool pauseAborted = false;
  std::function<void()> cancelCurrent;
  std::string cloudPath, name, status;
  int done = 0, total = 0, written = 0, failed = 0;
  bool totalFinal = true;
  std::string localPath;
};
using DownloadTaskPtr = std::shared_ptr<DownloadTask>;

// The last "downloadTaskUpdate" of a task: success with its counts, or the
// error (cancelled when the task was cancelled or its picker was).
// failedTotal: the "total" reported with an error (0 leaves it out).
Envelope finalTaskEnvelope(const std::string& id, const Result<DownloadFilesResult>& res, DownloadTask& task,
                           int failedTotal = 0);

struct DownloadManagerOptions {
  // A file fails when no byte arrives for this long.
  std::chrono::milliseconds stallLimit = std::chrono::minutes(5);
  // The folder picker (the platform's when empty); tests replace it.
  std::function<Result<std::string>(const Context&, const std::string& title)> pickDirectory;
};

class DownloadManager {
 public:
  // Sends an event to every client (the hub's Broadcast in the daemon).
  using Publish = std::function<void(const Envelope&)>;
  // config may be null (then every task fails with "未配置后端地址").
  DownloadManager(Publish publish, ConfigStore* config, HttpClient& http, DownloadManagerOptions opts = {});
  ~DownloadManager();  // cancels and joins every task
  DownloadManager(const DownloadManager&) = delete;
  DownloadManager& operator=(const DownloadManager&) = delete;

  // Starts a task and returns its ID at once.
  Result<std::string> StartDownloadFiles(const std::string& targetDir, const std::string& rootName, bool companyView,
                                         std::vector<DownloadFileEntry> files);
  Result<DownloadTaskPtr> downloadTaskByID(const std::string& id);
  Status PauseDownloadTask(const std::string& id);
  Status ResumeDownloadTask(const std::string& id);
  Status CancelDownloadTask(const std::string& id);
  // Tasks with a cloud path (Netdisk folder downloads), in no particular order.
  std::vector<DownloadTaskInfo> DownloadTaskSnapshot();
  // The snapshot as sent to a new WebSocket client (the list of "tasks").
  ordered_json snapshotJson();

  // Adds a task to the table and runs work(ctx, id, task) in a task of its
  // own; the table entry goes when work returns. For Netdisk folder downloads.
  // setup (when given) runs on the new task before it enters the table.
  std::string startTask(std::function<void(const Context&, const std::string&, const DownloadTaskPtr&)> work,
                        const std::function<void(const DownloadTaskPtr&)>& setup = {});
  void broadcastDownloadTaskInfo(const std::string& id, const DownloadTaskPtr& task);
  void publish(const Envelope& e) { publish_(e); }
  // One file of a task under its pause, cancel and stall rules: fetch runs
  // with a context that a pause, a cancel or a stall aborts (it calls
  // noteDownloadProgress as bytes arrive); a file aborted by a pause starts
  // over after the resume. The outcome, or nothing once the task is cancelled.
  std::optional<Status> runFile(const Context& ctx, const DownloadTaskPtr& task,
                                const std::function<Status(const Context&)>& fetch);

  // The WebSocket commands "downloadFiles", "pauseDownload", "resumeDownload"
  // and "cancelDownload": each maps a payload to the reply payload or an error text.
  using Command = std::function<Result<ordered_json>(const json& payload)>;
  std::vector<std::pair<std::string, Command>> commands();

  // Exposed for tests: one backend file's newest version into dest.
  Result<std::int64_t> latestVersionID(const Context& ctx, const std::string& apiBase, const std::string& token,
                                       std::int64_t fileID, bool companyView);
  // Writes through a ".part" file renamed over dest when complete.
  Status downloadLatestVersion(const Context& ctx, const std::string& apiBase, const std::string& token,
                               std::int64_t fileID, bool companyView, const std::string& dest);

 private:
  Result<DownloadFilesResult> downloadFiles(const Context& ctx, const std::string& targetDir,
                                            const std::string& rootName, bool companyView,
                                            const std::vector<DownloadFileEntry>& files, const std::string& taskID,
                                            const DownloadTaskPtr& task);

  Publish publish_;
  ConfigStore* config_;
  HttpClient& http_;
  DownloadManagerOptions opts_;
  std::mutex mu;
  std::map<std::string, DownloadTaskPtr> downloads;
  StallWatchdog watchdog_;
  TaskGroup tasks_;  // last: joined before the members above go
};

}  // namespace ravik::transfers
