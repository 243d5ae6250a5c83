#pragma once
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_loop.hpp"
#include "app/options.hpp"
#include "common/context.hpp"
#include "common/task_group.hpp"

namespace ravik {
class ConfigStore;
class Hub;
namespace sync {
class SessionManager;
class Store;
}  // namespace sync
namespace server {
class Server;
}
namespace netdisk {
class NetdiskService;
}
namespace transfers {
class TransferManager;
class UploadService;
class DownloadManager;
class NetdiskDownloads;
}  // namespace transfers
}  // namespace ravik

namespace ravik::app {

// The whole program: parses the command line, runs the chosen mode and
// returns (or ends the process with) its exit status.
int runDaemon(const std::vector<std::string>& args);

// The running daemon: owns its services, creates them in start-up order
// (configuration, session store, hub, session manager, server) and stops
// them in reverse order. Its own background work (the server task, the
// start-up notification, the open-browser task) runs in one task group with
// the daemon's context, so Shutdown ends and joins all of it.
class Daemon {
 public:
  // How long shut-down waits for the HTTP server and for the daemon's own
  // tasks once they are cancelled.
  static constexpr std::chrono::seconds kServerStopDeadline{5};
  static constexpr std::chrono::seconds kTaskStopDeadline{2};

  explicit Daemon(Options opts);
  ~Daemon();  // Shutdown
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Start-up from the configuration store on (the data folder and the log
  // already exist). Fails on the fatal errors of start-up, with their message.
  Status Start();

  // Shut-down sequence: the server within its deadline, then every session,
  // then the daemon's own tasks. Runs once; later calls return at once.
  void Shutdown(std::string_view reason = {});

  ConfigStore* config() const { return config_.get(); }
  // Holds the server task's result once it ends.
  ServerResult& serverResult() { return serverResult_; }

 private:
  void openBrowserWhenReady(const Context& ctx) const;

  Options opts_;
  Context life_ = Context::background().withCancel();
  std::unique_ptr<ConfigStore> config_;
  std::shared_ptr<sync::Store> store_;
  std::unique_ptr<Hub> hub_;
  std::unique_ptr<netdisk::NetdiskService> netdisk_;
  std::unique_ptr<sync::SessionManager> sessions_;
  std::unique_ptr<transfers::TransferManager> transfers_;
  std::unique_ptr<transfers::UploadService> uploads_;
  std::unique_ptr<transfers::DownloadManager> downloads_;
  std::unique_ptr<transfers::NetdiskDownloads> netdiskDownloads_;
  std::unique_ptr<server::Server> server_;
  ServerResult serverResult_;
  TaskGroup tasks_{life_};
  std::once_flag shutdownOnce_;
};

}  // namespace ravik::app
