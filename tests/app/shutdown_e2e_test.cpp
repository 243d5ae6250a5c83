// Shut-down of the real executable while background work is in flight: a
// sync pass stuck on a slow backend, a folder picker that never closes, and
// WebSocket commands still arriving.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <sys/stat.h>

#include "common/files.hpp"
#include "common/http_client.hpp"
#include "common/json.hpp"
#include "fake_backend.hpp"
#include "test_util.hpp"
#include "ws_client.hpp"

using namespace ravik;
using namespace ravik::test;
using namespace std::chrono_literals;

namespace {

// A private home with fake desktop programs; the fake picker notes its
// process ID and then stays open for a minute.
struct Env {
  TempDir root;
  std::string home = root / "home";
  std::string data = root / "data";
  std::string pickerPid = root / "picker.pid";
  Env() {
    makeDirs(home);
    makeDirs(root / "run", 0700);
    makeDirs(root / "bin");
    for (std::string prog : {"xdg-open", "notify-send"}) writeScript(prog, "#!/bin/sh\nexit 0\n");
    writeScript("zenity", "#!/bin/sh\necho $$ > '" + pickerPid + "'\nexec sleep 60\n");
  }
  ~Env() {
    // The picker is ours: end it if the daemon left it behind.
    if (pathExists(pickerPid)) {
      int pid = std::atoi(readTextFile(pickerPid).c_str());
      if (pid > 0) ::kill(pid, SIGKILL);
    }
  }
  void writeScript(const std::string& name, const std::string& text) {
    writeTextFile(root / ("bin/" + name), text);
    ::chmod((root / ("bin/" + name)).c_str(), 0755);
  }
  std::map<std::string, std::string> env() const {
    return {{"HOME", home},
            {"XDG_RUNTIME_DIR", root / "run"},
            {"XDG_CONFIG_HOME", home + "/.config"},
            {"DISPLAY", ":99"},
            {"PATH", root / "bin" + ":" + std::string(std::getenv("PATH"))}};
  }
};

bool healthy(int port) {
  HttpClient c;
  auto r = c.send(Context::background(), {.url = "http://127.0.0.1:" + std::to_string(port) + "/health", .timeout = 400ms});
  return r && r->status == 200;
}

}  // namespace

TEST(DaemonShutdown, EndsWithStatusZeroWhilePassPickerAndCommandsRun) {
  Env e;
  FakeBackend backend;
  makeDirs(e.root / "src");
  for (int i = 0; i < 5; ++i) writeTextFile(e.root / ("src/f" + std::to_string(i) + ".txt"), "content " + std::to_string(i));
  int port = freePort();
  DaemonProcess d({"-port", std::to_string(port), "-data", e.data, "-open-login=false"}, e.env());
  ASSERT_TRUE(waitFor([&] { return healthy(port); }, 10s)) << d.stderrText();

  auto ws = TestWsClient::connect(port);
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->send(json{{"id", "c1"},
                            {"type", "createSession"},
                            {"payload",
                             {{"sourcePath", e.root / "src"},
                              {"targetFolderId", 5},
                              {"apiBase", backend.url()},
                              {"jwt", "J"},
                              {"intervalMinutes", 30}}}}
                          .dump()));
  auto created = ws->reply("c1");
  ASSERT_TRUE(created);
  ASSERT_EQ((*created)["ok"], true) << *created;
  std::string id = (*created)["payload"]["id"];

  // From now on every backend call hangs for a minute: the next pass is stuck
  // inside a request when the daemon is told to stop.
  std::size_t before = backend.calls().size();
  backend.failNext(1000, BackendFault::delayed(60s));
  ASSERT_TRUE(ws->send(json{{"id", "s1"}, {"type", "syncNow"}, {"payload", {{"id", id}}}}.dump()));
  ASSERT_TRUE(waitFor([&] { return backend.calls().size() > before; }, 10s)) << "the manual pass reached the backend";

  // A folder picker that stays open.
  ASSERT_TRUE(ws->send(json{{"id", "p1"}, {"type", "pickDir"}, {"payload", {{"title", "t"}}}}.dump()));
  ASSERT_TRUE(waitFor([&] { return pathExists(e.pickerPid); }, 10s)) << "the picker started";

  // More commands in flight as the signal arrives.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(ws->send(json{{"id", "n" + std::to_string(i)}, {"type", "syncNow"}, {"payload", {{"id", id}}}}.dump()));
    ASSERT_TRUE(ws->send(json{{"id", "l" + std::to_string(i)}, {"type", "listSessions"}}.dump()));
  }

  d.signal(SIGTERM);
  // The server gets 5 s, the sessions' requests are cancelled at once: well
  // inside this bound, which only guards against a hang.
  auto code = d.wait(30s);
  ASSERT_TRUE(code) << "the daemon did not end\n" << d.stderrText();
  EXPECT_EQ(*code, 0) << d.stderrText();
  std::string log = readTextFile(e.data + "/ravik-daemon.log");
  EXPECT_NE(log.find("[ravik-daemon] 收到退出信号"), std::string::npos) << log;
  EXPECT_NE(log.find("[ravik-daemon] 正在关闭…"), std::string::npos) << log;

  // The state file is whole after the stop.
  auto state = parseJSON(readTextFile(e.data + "/sessions.json"));
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["sessions"][0]["id"], id);
}
