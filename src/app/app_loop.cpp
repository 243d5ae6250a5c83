/*
 * Runs the tray loop on the calling thread until something asks it to quit, then shuts down and
 * ends the process. A quit can come from the tray menu, from the server task leaving its result,
 * or from SIGINT or SIGTERM; each route ends in requestQuit. Two watcher threads cover the last
 * two, one blocked on the result slot and the other polling a signalfd. The signals must already
 * be blocked in every thread, or their default action would end the process before the watcher
 * reads them.
 */
#include "app/app_loop.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/listen_url.hpp"
#include "common/log.hpp"
#include "common/settings.hpp"
#include "common/strings.hpp"
#include "config/config_store.hpp"
#include "platform/desktop.hpp"
#include "platform/open.hpp"

namespace ravik::app {

void ServerResult::put(Status st) {
  {
    std::lock_guard g(mu_);
    // The first result stays; a later one is dropped without waking anyone.
    if (value_) return;
    value_ = std::move(st);
  }
  cv_.notify_all();
}

std::optional<Status> ServerResult::wait(std::stop_token stop) {
  std::unique_lock lk(mu_);
  // False only when stop was requested while the slot is still empty; a result already there is
  // returned even after a stop.
  if (!cv_.wait(lk, stop, [&] { return value_.has_value(); })) return std::nullopt;
  return *value_;
}

namespace {

// Waits for SIGINT or SIGTERM, or until stop is requested (and wakeFd
// written); true for a signal. Without wakeFd the stop is seen within 200 ms.
bool waitForQuitSignal(int wakeFd, std::stop_token stop) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sfd = signalfd(-1, &set, SFD_CLOEXEC);
  if (sfd < 0) {
    logf("[ravik-daemon] 无法等待退出信号：{}", std::strerror(errno));
    return false;
  }
  bool got = false;
  // poll skips a negative descriptor and leaves its revents at 0, so a missing wakeFd needs no
  // separate case.
  pollfd fds[2] = {{sfd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
  while (!stop.stop_requested()) {
    if (poll(fds, 2, wakeFd >= 0 ? -1 : 200) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Looked at before the signal, so a stop wins when both are ready.
    if (fds[1].revents) break;
    signalfd_siginfo info;
    if (fds[0].revents && read(sfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      got = true;
      break;
    }
  }
  close(sfd);
  return got;
}

}  // namespace

QuitWatchers::QuitWatchers(ServerResult& serverResult, std::function<void()> onQuit)
    : wakeFd_(eventfd(0, EFD_CLOEXEC)) {
  // The result is held by reference and must outlive this thread; onQuit is copied into each
  // watcher.
  serverWatcher_ = std::jthread([&serverResult, onQuit](std::stop_token stop) {
    auto st = serverResult.wait(stop);
    if (!st) return;
    if (!*st) logf("[ravik-daemon] 服务退出：{}", st->error().message());
    onQuit();
  });
  signalWatcher_ = std::jthread([fd = wakeFd_, onQuit](std::stop_token stop) {
    if (waitForQuitSignal(fd, stop)) {
      logLine("[ravik-daemon] 收到退出信号");
      onQuit();
    }
  });
}

QuitWatchers::~QuitWatchers() {
  serverWatcher_.request_stop();
  signalWatcher_.request_stop();
  if (wakeFd_ >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = write(wakeFd_, &one, sizeof one);  // an eventfd far below its maximum takes it
  }
  // Assigning an empty jthread joins the old one. Both joins come before the close, so the signal
  // watcher never polls a closed descriptor.
  serverWatcher_ = {};
  signalWatcher_ = {};
  if (wakeFd_ >= 0) close(wakeFd_);
}

std::string localUIURL(const ConfigStore* config) {
  // Trimming first leaves exactly one slash at the end, whether or not the listen URL had one.
  std::string url = trimRightChars(ListenURL(), "/") + "/";
  if (config && !config->BaiduBound()) url += "?connect=1";
  return url;
}

void openSyncManage(const ConfigStore* config) {
  std::string url = localUIURL(config);
  if (config && !config->BaiduBound())
    logf("[tray] 打开本机界面（需先登录百度账号）：{}", url);
  else
    logf("[tray] 打开本机界面：{}", url);
  if (auto st = platform::openBrowser(url); !st) logf("[tray] 打开浏览器失败：{}", st.error().message());
}

void openClientConfig(const ConfigStore* config) {
  std::string url = config ? config->ClientConfigURL() : trimRightChars(ListenURL(), "/") + "/#/sync";
  logf("[tray] 打开客户端配置：{}", url);
  if (auto st = platform::openBrowser(url); !st) logf("[tray] 打开浏览器失败：{}", st.error().message());
}

void requestQuit() { (void)platform::quitTrayLoop(); }

platform::TraySpec traySpec(const ConfigStore* config) {
  platform::TraySpec spec;
  spec.title = currentEdition().displayName;
  std::string name = config ? config->EffectiveClientName() : spec.title;
  spec.tooltip = name + " v" + version();
  // The menu and click actions keep the bare pointer, so config must outlive the tray loop.
  spec.onClick = [config] { openSyncManage(config); };
  spec.menu = {
      {"打开本机界面", "先登录百度网盘账号，再浏览与同步", [config] { openSyncManage(config); }},
      {"客户端配置", "打开客户端配置", [config] { openClientConfig(config); }},
      {"", "", nullptr},
      {"退出", "退出客户端",
       [] {
         logLine("[tray] 用户退出");
         requestQuit();
       }},
  };
  return spec;
}

void runAppLoop(ConfigStore* config, std::function<void()> shutdown, ServerResult& serverResult) {
  {
    QuitWatchers watchers(serverResult, [] { requestQuit(); });
    // Returns once a quit was requested, at once if that happened already.
    platform::runTrayLoop(traySpec(config));
    // The watchers are still alive here: a server result that arrives during shutdown only repeats
    // the quit request.
    if (shutdown) shutdown();
  }  // the watchers are stopped and joined here
  // Skips static destructors, atexit handlers and the callers' locals, so whatever needs an
  // orderly end has to be done in shutdown.
  std::_Exit(0);
}

}  // namespace ravik::app
