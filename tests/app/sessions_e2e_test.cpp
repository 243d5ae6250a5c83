// Sync sessions through the real executable: WebSocket commands, the session
// endpoints, the state file across a restart, and a broken state file.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "common/files.hpp"
#include "common/http_client.hpp"
#include "common/json.hpp"
#include "daemon_home.hpp"
#include "fake_backend.hpp"
#include "ws_client.hpp"

using namespace ravik;
using namespace ravik::test;
using namespace std::chrono_literals;

TEST(DaemonSessions, CreateListRestartAndDeleteAll) {
  DaemonHome e;
  FakeBackend backend;
  makeDirs(e.root / "src/docs");
  writeTextFile(e.root / "src/docs/a.txt", "hello");
  TestDaemon d(e);
  ASSERT_TRUE(d.ready()) << d.log();
  const int port = d.port();

  auto ws = TestWsClient::connect(port);
  ASSERT_TRUE(ws);
  // The snapshot comes unasked after connecting. Reading it before sending anything proves that
  // the daemon starts with no sessions.
  auto snap = ws->readUntil([](const json& j) { return j.value("type", "") == "sessionsSnapshot"; });
  ASSERT_TRUE(snap);
  EXPECT_EQ((*snap)["sessions"], json::array());

  ASSERT_TRUE(ws->send(json{{"id", "c1"},
                             {"type", "createSession"},
                             {"payload",
                              {{"name", "docs"},
                               {"sourcePath", e.root / "src"},
                               {"targetFolderId", 5},
                               {"targetFolderLabel", "Docs"},
                               {"apiBase", backend.url()},
                               {"jwt", "JWT-SECRET"},
                               {"intervalMinutes", 30},
                               {"maxVersions", 3}}}}
                            .dump()));
  // The reply and the "sessionUpdate" event may come in either order.
  json created, update;
  // Both variables start as JSON null, which here means "not seen yet". The predicate files each
  // message under what it matches and ends the read once both are filled, so neither order can
  // lose a message.
  ASSERT_TRUE(ws->readUntil([&](const json& j) {
    if (j.value("id", "") == "c1") created = j;
    if (j.value("type", "") == "sessionUpdate") update = j;
    return !created.is_null() && !update.is_null();
  }));
  ASSERT_EQ(created["ok"], true) << created;
  // The daemon chooses the ID. The rest of the test follows this one value through the event, the
  // state file, the HTTP list, the restart and the deletion.
  std::string id = created["payload"]["id"];
  EXPECT_EQ(created.dump().find("JWT-SECRET"), std::string::npos) << "no credential in replies";
  EXPECT_EQ(update["session"]["id"], id);

  // The file is read with no wait after the reply, so the session has to be on disk by the time
  // the client hears of it.
  std::string state = readTextFile(e.data + "/sessions.json");
  EXPECT_NE(state.find(id), std::string::npos);
  EXPECT_EQ(state.find("JWT-SECRET"), std::string::npos) << "the session token is protected at rest";
  struct stat sb {};
  ASSERT_EQ(::stat((e.data + "/sessions.json").c_str(), &sb), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  HttpClient http;
  auto list = http.send(Context::background(), {.url = "http://127.0.0.1:" + std::to_string(port) + "/api/sync/sessions"});
  ASSERT_TRUE(list);
  auto listed = json::parse(list->body);
  EXPECT_EQ(listed["ok"], true);
  ASSERT_EQ(listed["sessions"].size(), 1u);
  EXPECT_EQ(listed["sessions"][0]["id"], id);
  // The list endpoint refuses POST with 405 and an empty body, so no JSON error is to be parsed
  // here.
  auto wrong = http.send(Context::background(), {.method = "POST", .url = "http://127.0.0.1:" + std::to_string(port) + "/api/sync/sessions"});
  EXPECT_EQ(wrong->status, 405);
  EXPECT_EQ(wrong->body, "");

  ws.reset();
  // The first daemon has to be gone before the second starts, as both use the same home and the
  // same port.
  ASSERT_EQ(d.stop(), 0);

  // The session survives a restart and shows in the snapshot.
  TestDaemon again(e, {}, port);
  ASSERT_TRUE(again.ready()) << again.log();
  auto ws2 = TestWsClient::connect(port);
  auto snap2 = ws2->readUntil([](const json& j) { return j.value("type", "") == "sessionsSnapshot"; });
  ASSERT_TRUE(snap2);
  ASSERT_EQ((*snap2)["sessions"].size(), 1u);
  EXPECT_EQ((*snap2)["sessions"][0]["id"], id);

  auto del = http.send(Context::background(),
                       {.method = "POST", .url = "http://127.0.0.1:" + std::to_string(port) + "/api/sync/sessions/delete-all"});
  ASSERT_TRUE(del);
  // JSON objects compare by members, so the order of the keys in the reply doesn't matter.
  EXPECT_EQ(json::parse(del->body), (json{{"deleted", 1}, {"ok", true}}));
  // The deletion was asked for over HTTP, yet WebSocket clients must hear of it as well. The read
  // skips other messages until the event arrives.
  auto gone = ws2->readUntil([&](const json& j) { return j.value("type", "") == "sessionDeleted"; });
  ASSERT_TRUE(gone);
  EXPECT_EQ((*gone)["sessionId"], id);
  ws2.reset();
  EXPECT_EQ(again.stop(), 0);
}

TEST(DaemonSessions, BrokenStateFileStopsStartUpAndIsLeftAlone) {
  DaemonHome e;
  // The text is cut off in the middle of an entry, so it can't be parsed as JSON.
  const std::string broken = "{\"version\": 1, \"sessions\": [ {\"id\": ";
  writeTextFile(e.data + "/sessions.json", broken);
  TestDaemon d(e);
  // The test waits for the process to end instead of calling ready(), since start-up is meant to
  // fail with status 1.
  auto code = d.process().wait(15s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);
  EXPECT_NE(d.log().find("打开状态文件失败："), std::string::npos) << d.log();
  // The file must keep its exact bytes. Replacing it with an empty state would destroy what a user
  // might still recover by hand.
  EXPECT_EQ(readTextFile(e.data + "/sessions.json"), broken);
}

TEST(DaemonSessions, SyncNowWithWrongShapedPayloadReportsTheCallsError) {
  DaemonHome e;
  TestDaemon d(e);
  ASSERT_TRUE(d.ready()) << d.log();
  auto ws = TestWsClient::connect(d.port());
  ASSERT_TRUE(ws);
  // The payload is an array where the command normally gets an object with an ID. The reply must
  // still carry the request's ID and type, so that the client can match the failure to its call.
  ASSERT_TRUE(ws->send(R"({"id":"s","type":"syncNow","payload":[1,2]})"));
  auto r = ws->reply("s");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["type"], "syncNow");
  EXPECT_EQ((*r)["ok"], false);
  EXPECT_FALSE((*r)["error"].get<std::string>().empty());
  EXPECT_EQ((*r)["error"].get<std::string>().find("未知命令"), std::string::npos) << "syncNow is a known command";
  ws.reset();
  EXPECT_EQ(d.stop(), 0);
}
