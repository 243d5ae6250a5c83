#include "app/daemon.hpp"

#include <csignal>
#include <cstdio>
#include <memory>

#include "app/app_loop.hpp"
#include "app/installer_hooks.hpp"
#include "app/options.hpp"
#include "common/files.hpp"
#include "common/listen_url.hpp"
#include "common/log.hpp"
#include "common/settings.hpp"
#include "config/config_store.hpp"
#include "events/hub.hpp"
#include "netdisk/routes.hpp"
#include "platform/desktop.hpp"
#include "platform/open.hpp"
#include "platform/single_instance.hpp"
#include "server/server.hpp"
#include "sync/session_manager.hpp"
#include "sync/store.hpp"
#include "transfers/commands.hpp"
#include "transfers/uploads.hpp"
#include "transfers/downloads.hpp"
#include "transfers/downloads_netdisk.hpp"

namespace ravik::app {

namespace {

[[noreturn]] void fatal(const std::string& message) {
  logLine(message);
  std::_Exit(1);
}

std::string mutexBaseName(const std::string& mutex) {
  constexpr std::string_view prefix = "Local\\";
  return mutex.starts_with(prefix) ? mutex.substr(prefix.size()) : mutex;
}

}  // namespace

Daemon::Daemon(Options opts) : opts_(std::move(opts)) {}

Daemon::~Daemon() { Shutdown(); }

Status Daemon::Start() {
  const EditionInfo ed = currentEdition();
  // Client configuration.
  config_ = std::make_unique<ConfigStore>(opts_.data);
  // Start-up notification, beside the rest of the start-up.
  tasks_.Spawn([port = opts_.port, name = ed.displayName](const Context&) {
    platform::showNotification(name, name + "已启动（端口 " + std::to_string(port) + "）。\n托盘图标已就绪，点击可打开同步管理。");
  });
  // Session store.
  auto store = sync::Store::open(joinPath(opts_.data, "sessions.json"));
  if (!store) return fail(Error::wrap("打开状态文件失败：", store.error()));
  store_ = *store;
  // Event hub.
  hub_ = std::make_unique<Hub>();
  // Netdisk account: working clients with the coordinated refresh, the
  // directory cache and the pending authorisations.
  // Uploads resume block by block through one resume store; a deleted
  // folder ends the uploads under it.
  auto resume = baidupan::NewJSONStore(joinPath(opts_.data, "baidu-uploads.json"));
  netdisk_ = std::make_unique<netdisk::NetdiskService>(netdisk::ServiceDeps{
      .config = config_.get(),
      // Every client shares the uploader's HTTP client (connections to the
      // platform are reused from one request to the next) and its resume
      // store, the one store of "baidu-uploads.json" in the process.
      .newClient =
          [this, resume](const std::string& token) {
            auto c = baidupan::New(token);
            c.Resume = resume;
            if (sessions_) {
              c.HTTPClient = sessions_->uploader().clientPtr();
              if (auto r = sessions_->uploader().resume()) c.Resume = r;
            }
            return c;
          },
      .onFolderDeleted =
          [this](const std::string& folder) {
            if (uploads_) uploads_->cancelUploadsUnderPath(folder);
          }});
  // Session manager; every session that is not paused starts.
  sessions_ = std::make_unique<sync::SessionManager>(store_, *hub_, config_.get(), netdisk_->clientSource(), life_);
  (void)sessions_->LoadAndStart();
  // Server.
  server::ServerDeps deps;
  deps.config = config_.get();
  deps.hub = hub_.get();
  deps.sessions = sessions_.get();
  auto srv = server::Server::New(opts_.addr, opts_.port, std::move(deps));
  if (!srv) return fail(Error::wrap("[ravik-daemon] 无法加载内置网页：", srv.error()));
  server_ = std::move(*srv);
  server_->addRoutes(netdisk::Routes(*netdisk_));
  // Transfers and uploads: routes, commands, snapshots; then the queue left
  // by the last run is resumed and swept every 30 seconds.
  transfers_ = std::make_unique<transfers::TransferManager>(hub_.get());
  uploads_ = std::make_unique<transfers::UploadService>(transfers::UploadDeps{
      .dataDir = opts_.data,
      .hub = hub_.get(),
      .transfers = transfers_.get(),
      .clients = netdisk_->clientSource(),
      .concurrencyLimit = [c = config_.get()] { return c->EffectiveLimits().first; },
      .invalidateDir = [n = netdisk_.get()](const std::string& dir) { n->cache().invalidate(dir); }});
  server_->addRoutes(uploads_->routes());
  for (auto name : transfers::kTransferCommands)
    server_->dispatcher().add(std::string(name), [tm = transfers_.get(), n = std::string(name)](const json& p) {
      auto o = transfers::runTransferCommand(*tm, n, p);
      return o.ok ? server::CommandResult::success(o.payload) : server::CommandResult::failure(o.error);
    });
  server_->wsSources().transfers = [tm = transfers_.get()] { return tm->SnapshotJson(); };
  server_->wsSources().folderBatches = [u = uploads_.get()] { return u->folderBatches().SnapshotJson(); };
  uploads_->resumePendingUploads();
  uploads_->startUploadQueueSweeper();
  // Download tasks (their WebSocket commands and the snapshot for new
  // clients) and the Netdisk download endpoints.
  downloads_ = std::make_unique<transfers::DownloadManager>([hub = hub_.get()](const Envelope& e) { hub->Broadcast(e); },
                                                            config_.get(), sessions_->uploader().client());
  for (auto& [name, cmd] : downloads_->commands())
    server_->dispatcher().add(name, [cmd](const json& p) {
      auto r = cmd(p);
      return r ? server::CommandResult::success(*r) : server::CommandResult::failure(r.error().message());
    });
  server_->wsSources().downloadTasks = [d = downloads_.get()] { return d->snapshotJson(); };
  netdiskDownloads_ = std::make_unique<transfers::NetdiskDownloads>(transfers::NetdiskDownloadDeps{
      .source = netdisk_->clientSource(),
      .dataDir = opts_.data,
      .tasks = downloads_.get(),
      .transfers = transfers_.get(),
      .concurrencyLimit = [c = config_.get()] { return c->EffectiveLimits().first; }});
  server_->addRoutes(netdiskDownloads_->routes());
  // Server task: serves until Stop, then leaves its result for the watcher.
  if (!tasks_.Spawn([this](const Context&) { serverResult_.put(server_->Start()); }))
    serverResult_.put(fail("server task not started"));
  // Open-browser task.
  if (opts_.openLogin) tasks_.Spawn([this](const Context& ctx) { openBrowserWhenReady(ctx); });
  return {};
}

// Probes "/health" until it answers (at most 8 s), then opens the browser.
// Shut-down ends the probing and opens nothing.
void Daemon::openBrowserWhenReady(const Context& ctx) const {
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(8)) {
    if (pingLocalHealth(opts_.addr, opts_.port)) break;
    if (!ctx.sleepFor(std::chrono::milliseconds(150))) return;
  }
  if (ctx.done()) return;
  std::string url = ListenURL();
  logf("[ravik-daemon] 打开文件浏览：{}", url);
  if (auto st = platform::openBrowser(url); !st) logf("[ravik-daemon] 打开浏览器失败：{}", st.error().message());
}

void Daemon::Shutdown(std::string_view reason) {
  std::call_once(shutdownOnce_, [&] {
    if (!reason.empty()) logLine(std::string(reason));
    // Reverse start-up order: the server first (requests in progress may
    // still use the sessions), then the sessions, then our own tasks.
    if (server_) server_->Stop(kServerStopDeadline);
    if (uploads_) uploads_->Stop(kTaskStopDeadline);
    // Cancels the background and task downloads; their ".part" files go with them.
    if (netdiskDownloads_) netdiskDownloads_->Stop(kTaskStopDeadline);
    downloads_.reset();
    life_.cancel();
    if (sessions_) sessions_->StopAll();
    // The server task has returned once Stop did; this joins it and the
    // notification and browser tasks.
    tasks_.Stop(kTaskStopDeadline);
  });
}

int runDaemon(const std::vector<std::string>& args) {
  // 1. Command line.
  auto parsed = parseOptions(args);
  if (!parsed.options) {
    std::fputs(parsed.errText.c_str(), stderr);
    return parsed.exitCode;
  }
  const Options opts = *parsed.options;
  const EditionInfo ed = currentEdition();

  // 2. Listen URL.
  SetListenURL(formatListenURL(opts.addr, opts.port));

  // 3. Uninstall notice.
  if (opts.notifyUninstall) {
    ConfigStore config(opts.data);
    notifyServerClientRemoved(config);
    return 0;
  }
  // 4. Prepare-upgrade.
  if (opts.prepareUpgrade) return requestPrepareUpgrade(opts.addr, opts.port) ? 0 : 1;

  // Signals go to the signal watcher only; writes to closed sockets are errors.
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // 5. Single instance.
  auto lock = platform::acquireInstanceLock(mutexBaseName(ed.mutexName));
  if (!lock.error.empty()) logf("[ravik-daemon] CreateMutex 失败: {}", lock.error);
  if (!lock.isInstance) {
    std::string url = ListenURL();
    logf("[{}] 已有实例在运行，打开文件管理：{}", ed.displayName, url);
    if (auto st = platform::openBrowser(url); !st) logf("[ravik-daemon] 打开浏览器失败：{}", st.error().message());
    return 0;
  }

  // 6. Data folder.
  if (auto st = makeDirs(opts.data, 0755); !st)
    fatal("无法创建数据目录 " + opts.data + ": " + st.error().message());
  // 7. Log file.
  log::setupFileLogging(opts.data, "ravik-daemon.log");
  // 8.
  logf("[{}] version={} edition={} data={}", ed.displayName, version(), edition(), opts.data);

  // 9 to 17: the services and their tasks.
  Daemon daemon(opts);
  if (auto st = daemon.Start(); !st) fatal(st.error().message());

  // 18. Main loop; the shut-down sequence runs when it ends, and the loop
  // ends the process.
  runAppLoop(daemon.config(), [&daemon] { daemon.Shutdown("[ravik-daemon] 正在关闭…"); }, daemon.serverResult());
}

}  // namespace ravik::app
