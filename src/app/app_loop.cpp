#include "app/app_loop.hpp"

#include <csignal>
#include <cstdlib>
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
    if (value_) return;
    value_ = std::move(st);
  }
  cv_.notify_all();
}

Status ServerResult::wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return value_.has_value(); });
  return *value_;
}

std::string localUIURL(const ConfigStore* config) {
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
  // Both watchers block for the life of the process, which ends below with
  // _Exit; they are never joined.
  std::jthread serverWatcher([&serverResult] {
    Status st = serverResult.wait();
    if (!st) logf("[ravik-daemon] 服务退出：{}", st.error().message());
    requestQuit();
  });

  // The signals were blocked in every thread at start; this one takes them.
  std::jthread signalWatcher([] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    int sig = 0;
    if (sigwait(&set, &sig) == 0) {
      logLine("[ravik-daemon] 收到退出信号");
      requestQuit();
    }
  });

  // Returns once a quit was requested, at once if that happened already.
  platform::runTrayLoop(traySpec(config));
  if (shutdown) shutdown();
  std::_Exit(0);
}

}  // namespace ravik::app
