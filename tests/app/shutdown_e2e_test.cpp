// Shut-down of the real executable while background work is in flight: a
// sync pass stuck on a slow backend, a folder picker that never closes, and
// WebSocket commands still arriving.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "common/files.hpp"
#include "common/json.hpp"
#include "daemon_home.hpp"
#include "fake_backend.hpp"
#include "ws_client.hpp"

using namespace ravik;
using namespace ravik::test;
using namespace std::chrono_literals;

namespace {

// A private home whose fake folder picker notes its process ID and then
// stays open for a minute.
struct PickerHome : DaemonHome {
  std::string pickerPid = root / "picker.pid";
  PickerHome() { addProgram("zenity", "#!/bin/sh\necho $$ > '" + pickerPid + "'\nexec sleep 60\n"); }
  ~PickerHome() {
    // The picker is ours: end it if the daemon left it behind.
    if (pathExists(pickerPid)) {
      int pid = std::atoi(readTextFile(pickerPid).c_str());
      if (pid > 0) ::kill(pid, SIGKILL);
    }
  }
};

}  // namespace

TEST(DaemonShutdown, EndsWithStatusZeroWhilePassPickerAndCommandsRun) {
  PickerHome e;
  FakeBackend backend;
  makeDirs(e.root / "src");
  for (int i = 0; i < 5; ++i) writeTextFile(e.root / ("src/f" + std::to_string(i) + ".txt"), "content " + std::to_string(i));
  TestDaemon d(e, {{"DISPLAY", ":99"}});
  ASSERT_TRUE(d.ready()) << d.log();

  auto ws = TestWsClient::connect(d.port());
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

  // The server gets 5 s, the sessions' requests are cancelled at once: well
  // inside this bound, which only guards against a hang.
  auto code = d.stop(30s);
  ASSERT_TRUE(code) << "the daemon did not end\n" << d.log();
  EXPECT_EQ(*code, 0) << d.log();
  std::string log = readTextFile(e.data + "/ravik-daemon.log");
  EXPECT_NE(log.find("[ravik-daemon] 收到退出信号"), std::string::npos) << log;
  EXPECT_NE(log.find("[ravik-daemon] 正在关闭…"), std::string::npos) << log;

  // The state file is whole after the stop.
  auto state = parseJSON(readTextFile(e.data + "/sessions.json"));
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["sessions"][0]["id"], id);
}
