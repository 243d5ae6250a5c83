#pragma once
// The main thread's loop: the tray presence, and the watchers that end it
// (the server task's result, the interrupt and termination signals).

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "common/error.hpp"
#include "platform/desktop.hpp"

namespace ravik {
class ConfigStore;
}

namespace ravik::app {

// One-slot result of the server task; the task never waits for a reader.
class ServerResult {
 public:
  void put(Status st);
  // Blocks until the server task has ended, or nothing once stop is requested.
  std::optional<Status> wait(std::stop_token stop);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<Status> value_;
};

// The two threads that turn the server task's end and the interrupt and
// termination signals (blocked in every thread at start) into onQuit. The
// destructor stops and joins them.
class QuitWatchers {
 public:
  QuitWatchers(ServerResult& serverResult, std::function<void()> onQuit);
  ~QuitWatchers();
  QuitWatchers(const QuitWatchers&) = delete;
  QuitWatchers& operator=(const QuitWatchers&) = delete;

 private:
  int wakeFd_ = -1;  // eventfd that ends the signal watcher's wait
  std::jthread serverWatcher_;
  std::jthread signalWatcher_;
};

// The local interface's URL; "?connect=1" while no Netdisk account is bound.
std::string localUIURL(const ConfigStore* config);
void openSyncManage(const ConfigStore* config);
void openClientConfig(const ConfigStore* config);

// The tray's tooltip, menu and left-click action.
platform::TraySpec traySpec(const ConfigStore* config);

// Runs on the main thread until a quit request, then runs shutdown and ends
// the process with status 0. Never returns.
[[noreturn]] void runAppLoop(ConfigStore* config, std::function<void()> shutdown, ServerResult& serverResult);

// Asks the loop to quit; only the first request counts, and a request made
// before the loop runs is kept.
void requestQuit();

}  // namespace ravik::app
