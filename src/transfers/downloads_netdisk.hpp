#pragma once
// Netdisk files brought to the user: streamed to the browser
// ("/api/baidu/download"), saved in the background into a local folder
// ("/api/baidu/download-local"), opened with the desktop's program through the
// preview cache ("/api/baidu/open-local"), whole folders saved as download
// tasks ("/api/baidu/download-folder"), and the folder picker for download
// targets ("/api/baidu/pick-download-dir").
//
// Single files are tracked as transfers of kind "download" when the client
// names a transfer ID. Background single-file downloads wait for a place of
// one counting gate (the concurrency setting, read at every wait) and hold it
// until they end, paused ones included. They never overwrite a file: the
// final name ("name.ext", else "name (1).ext", ...) is reserved by creating
// its ".part" file exclusively, and the finished file is renamed to a name
// that is still free. A download that receives no byte for the stall limit
// fails; one whose connection breaks off carries on from where it stopped.
//
// The preview cache (data folder/"preview-cache", one file "<fsId>_<name>"
// per file) only ever holds complete files: a download goes to a temporary
// name and is renamed when complete, and a second open of the same file
// while it downloads waits for that download. A file whose name marks a type
// that runs when opened (desktop entries, scripts, executables, installers)
// is saved but never handed to the desktop.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/http_types.hpp"
#include "common/task_group.hpp"
#include "netdisk/client_source.hpp"
#include "transfers/downloads.hpp"
#include "transfers/upload_queue.hpp"

namespace ravik::transfers {

class TransferManager;

inline constexpr const char* kErrRunnable = "该文件类型打开时会运行程序，已保存但未打开";

// True when opening a file of this name would run something.
bool opensAsProgram(std::string_view name);

struct NetdiskDownloadDeps {
  netdisk::ClientSource source;
  // The daemon's data folder (the preview cache lives in it); empty = none.
  std::string dataDir;
  // Opens a file with the desktop's program (the platform's when empty).
  std::function<Status(const std::string&)> openFile;
  // The folder picker (the platform's when empty).
  std::function<Result<std::string>(const Context&, const std::string& title)> pickDirectory;
  // Runs folder downloads as download tasks; without it the folder endpoint is not offered.
  DownloadManager* tasks = nullptr;
  // Tracks single files as transfers; without it background downloads to
  // the local disk are not offered and nothing is tracked.
  TransferManager* transfers = nullptr;
  // How many background downloads to the local disk run at once (2 when empty).
  std::function<int()> concurrencyLimit;
  // A background download fails when no byte arrives for this long.
  std::chrono::milliseconds stallLimit = std::chrono::minutes(5);
};

class NetdiskDownloads {
 public:
  explicit NetdiskDownloads(NetdiskDownloadDeps deps);
  ~NetdiskDownloads();  // Stop()
  std::vector<http::Route> routes();

  http::Reply handleDownload(http::Request& r);
  http::Reply handleDownloadLocal(http::Request& r);
  http::Reply handleOpenLocal(http::Request& r);
  http::Reply handlePickDownloadDir(http::Request& r);
  http::Reply handleDownloadFolder(http::Request& r);

  // Starts a download task for every file below the remote folder.
  Result<std::string> StartBaiduFolderDownload(baidupan::Client c, const std::string& remote, const std::string& target);

  // The background download of one file into target (the picker asks when it
  // is empty); its outcome goes to its transfer.
  void downloadBaiduFileToLocal(const Context& ctx, baidupan::Client c, std::int64_t fileID, const std::string& name,
                                const std::string& path, const std::string& transferID, const std::string& target);

  // Cancels the background downloads and waits for them.
  void Stop(std::chrono::milliseconds deadline = std::chrono::seconds(5));

 private:
  // One preview download in flight; later opens of the same file wait for it.
  struct Fetch {
    std::mutex mu;
    std::condition_variable_any cv;
    bool done = false;
    std::optional<Error> err;
    int status = 0;
  };
  // The working client, or the 401 reply.
  Result<baidupan::Client> client(const Context& ctx, http::Reply* unbound);
  // Downloads fsID into cachePath through a temporary name; the status of a failure.
  std::pair<int, Status> fetchToCache(const Context& ctx, baidupan::Client& c, std::int64_t fsID,
                                      const std::string& cachePath, const std::string& name, const std::string& path,
                                      const std::string& transferID, std::string* platformName);

  Result<DownloadFilesResult> downloadBaiduFolder(const Context& ctx, baidupan::Client& c, const std::string& remote,
                                                  const std::string& target, const std::string& taskID,
                                                  const DownloadTaskPtr& task);

  NetdiskDownloadDeps deps_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Fetch>> inFlight_;
  ConcurrencyGate downloadGate_;
  StallWatchdog watchdog_;
  TaskGroup background_;  // last: joined before the members above go
};

}  // namespace ravik::transfers
