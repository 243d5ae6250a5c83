/*
 * Gives tests a private home folder and runs the daemon in it as a child process. DaemonHome
 * prepares the folders, the fake desktop programs and the environment; TestDaemon starts the
 * process with them, polls its health address and ends it by signal.
 */
#include "daemon_home.hpp"

#include <csignal>
#include <cstdlib>
#include <sys/stat.h>

#include "common/files.hpp"
#include "common/http_client.hpp"

namespace ravik::test {

using namespace std::chrono_literals;

DaemonHome::DaemonHome() {
  makeDirs(home);
  makeDirs(root / "run", 0700);
  makeDirs(data);
  makeDirs(bin);
  for (const char* prog : {"xdg-open", "notify-send"}) addProgram(prog, "#!/bin/sh\nexit 0\n");
}

void DaemonHome::addProgram(const std::string& name, const std::string& script) const {
  const std::string path = bin + "/" + name;
  writeTextFile(path, script);
  ::chmod(path.c_str(), 0755);
}

std::map<std::string, std::string> DaemonHome::env(const std::map<std::string, std::string>& extra) const {
  const char* path = std::getenv("PATH");
  std::map<std::string, std::string> e = {{"HOME", home},
                                          {"XDG_RUNTIME_DIR", root / "run"},
                                          {"XDG_CONFIG_HOME", home + "/.config"},
                                          {"PATH", bin + ":" + (path ? path : "/usr/bin:/bin")},
                                          {"RAVIK_DAEMON_PORT", ""},
                                          {"RAVIK_DAEMON_ADDR", ""},
                                          {"RAVIK_DAEMON_DATA", ""},
                                          {"VELMORA_API_BASE", ""},
                                          {"VELMORA_WEB_URL", ""}};
  // Applied last, so a caller can override any default, even PATH.
  for (const auto& [k, v] : extra) e[k] = v;
  return e;
}

bool serves(int port) {
  HttpClient c;
  // The short timeout keeps one hanging attempt from using up the caller's wait.
  auto r = c.send(Context::background(), {.url = "http://127.0.0.1:" + std::to_string(port) + "/health", .timeout = 400ms});
  return r && r->status == 200;
}

// Port 0 asks for a free one. The arguments read port_, so it must be declared before process_.
TestDaemon::TestDaemon(const DaemonHome& home, const std::map<std::string, std::string>& env, int port)
    : port_(port ? port : freePort()),
      process_({"-port", std::to_string(port_), "-data", home.data, "-open-login=false"}, home.env(env)) {}

bool TestDaemon::ready(std::chrono::milliseconds timeout) {
  bool ended = false;
  bool up = waitFor(
      [&] {
        // A daemon that has exited ends the wait at once instead of using up the timeout, and then
        // counts as not ready.
        ended = !process_.running();
        return ended || serves(port_);
      },
      timeout);
  return up && !ended;
}

std::optional<int> TestDaemon::stop(std::chrono::milliseconds timeout) {
  process_.signal(SIGTERM);
  return process_.wait(timeout);
}

void TestDaemon::kill() {
  process_.signal(SIGKILL);
  // Waits so that the process is really gone when this returns.
  process_.wait();
}

}  // namespace ravik::test
