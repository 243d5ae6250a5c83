#include "app/daemon.hpp"

#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>

#include "app/app_loop.hpp"
#include "app/installer_hooks.hpp"
#include "app/options.hpp"
#include "common/files.hpp"
#include "common/listen_url.hpp"
#include "common/log.hpp"
#include "common/settings.hpp"
#include "config/config_store.hpp"
#include "events/hub.hpp"
#include "platform/desktop.hpp"
#include "platform/open.hpp"
#include "platform/single_instance.hpp"
#include "server/server.hpp"
#include "sync/session_manager.hpp"
#include "sync/store.hpp"
#include "transfers/downloads.hpp"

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

// Probes "/health" until it answers (at most 8 s), then opens the browser.
void openBrowserWhenReady(std::string addr, int port) {
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(8)) {
    if (pingLocalHealth(addr, port)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  std::string url = ListenURL();
  logf("[ravik-daemon] 打开文件浏览：{}", url);
  if (auto st = platform::openBrowser(url); !st) logf("[ravik-daemon] 打开浏览器失败：{}", st.error().message());
}

}  // namespace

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
  // 9. Client configuration.
  auto* config = new ConfigStore(opts.data);  // lives until the process ends
  // 10. Start-up notification.
  std::thread([port = opts.port, name = ed.displayName] {
    platform::showNotification(name, name + "已启动（端口 " + std::to_string(port) + "）。\n托盘图标已就绪，点击可打开同步管理。");
  }).detach();

  // 11. Session store.
  auto store = sync::Store::open(joinPath(opts.data, "sessions.json"));
  if (!store) fatal("打开状态文件失败：" + store.error().message());
  // 12. Event hub.
  auto* hub = new Hub();
  // 13. Session manager; every session that is not paused starts.
  auto* sessions = new sync::SessionManager(*store, *hub, config);
  (void)sessions->LoadAndStart();

  // 14. Server.
  server::ServerDeps deps;
  deps.config = config;
  deps.hub = hub;
  deps.sessions = sessions;
  auto srv = server::Server::New(opts.addr, opts.port, std::move(deps));
  if (!srv) fatal("[ravik-daemon] 无法加载内置网页：" + srv.error().message());
  server::Server* server = srv->release();
  // Download tasks: their WebSocket commands and the snapshot for new clients.
  auto* downloads = new transfers::DownloadManager([hub](const Envelope& e) { hub->Broadcast(e); }, config,
                                                   sessions->uploader().client());
  for (auto& [name, cmd] : downloads->commands())
    server->dispatcher().add(name, [cmd](const json& p) {
      auto r = cmd(p);
      return r ? server::CommandResult::success(*r) : server::CommandResult::failure(r.error().message());
    });
  server->wsSources().downloadTasks = [downloads] { return downloads->snapshotJson(); };

  // 16. Server task.
  auto* result = new ServerResult();
  std::thread([server, result] { result->put(server->Start()); }).detach();

  // 17. Open-browser task.
  if (opts.openLogin) std::thread(openBrowserWhenReady, opts.addr, opts.port).detach();

  // 18. Main loop; the shut-down sequence runs when it ends.
  runAppLoop(config, [server, sessions, downloads] {
    logLine("[ravik-daemon] 正在关闭…");
    server->Stop(std::chrono::seconds(5));
    delete downloads;  // cancels the tasks; their ".part" files go with them
    sessions->StopAll();
  }, *result);
}

}  // namespace ravik::app
