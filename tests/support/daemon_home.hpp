#pragma once
// The real executable in a private home: the folders and environment it runs
// in, and a started daemon that is waited for and stopped.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "test_util.hpp"

namespace ravik::test {

// A temporary home for daemons: home/, run/ (mode 0700), data/, and bin/ with
// silent stand-ins of xdg-open and notify-send in front of PATH. The
// environment points the daemon there and clears the daemon's own settings
// that the caller's environment may hold.
class DaemonHome {
 public:
  DaemonHome();
  DaemonHome(const DaemonHome&) = delete;
  DaemonHome& operator=(const DaemonHome&) = delete;

  TempDir root;
  const std::string home = root / "home";
  const std::string data = root / "data";
  const std::string bin = root / "bin";

  // Writes an executable script into bin/ (replacing a stand-in of that name).
  void addProgram(const std::string& name, const std::string& script) const;
  // The daemon's environment with extra entries on top.
  std::map<std::string, std::string> env(const std::map<std::string, std::string>& extra = {}) const;
};

// True when GET /health on 127.0.0.1:port answers 200.
bool serves(int port);

// The daemon started in a home with its data there and no login page opened;
// killed at the end of the scope if still running.
class TestDaemon {
 public:
  // port 0 takes a free one.
  explicit TestDaemon(const DaemonHome& home, const std::map<std::string, std::string>& env = {}, int port = 0);
  TestDaemon(const TestDaemon&) = delete;
  TestDaemon& operator=(const TestDaemon&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  DaemonProcess& process() { return process_; }
  std::string log() const { return process_.stderrText(); }

  // Waits until the daemon answers on its port; false as soon as it ended,
  // or when the time is up.
  bool ready(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // SIGTERM, then the exit status (nothing when it did not end in time).
  std::optional<int> stop(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // SIGKILL, and the process is reaped.
  void kill();

 private:
  int port_;
  DaemonProcess process_;
};

}  // namespace ravik::test
