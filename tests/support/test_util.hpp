#pragma once
// Helpers shared by the tests: temporary folders, scoped environment
// variables, condition polling, and the real daemon started as a process.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ravik::test {

// A fresh folder under $TMPDIR, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Sets (or with nullopt unsets) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Polls pred every few milliseconds until it holds or the timeout passes.
bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));

void writeTextFile(const std::string& path, const std::string& data);
std::string readTextFile(const std::string& path);

// Path of the built daemon (set by the build for every test program).
std::string daemonBinary();

// A free TCP port on 127.0.0.1 (closed again before returning).
int freePort();

// Runs the real executable with the given arguments and extra environment;
// standard error and output are captured into files.
class DaemonProcess {
 public:
  DaemonProcess(std::vector<std::string> args, std::map<std::string, std::string> env, std::string binary = {});
  ~DaemonProcess();  // SIGKILL if still running
  int pid() const { return pid_; }
  // Sends a signal.
  void signal(int sig);
  // Waits for the process to end; its exit status, or nothing on time-out
  // (-1 when killed by a signal).
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  bool running();
  std::string stderrText() const;
  std::string stdoutText() const;

 private:
  int pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::string outPath_, errPath_;
  TempDir* logs_ = nullptr;
};

}  // namespace ravik::test
