/*
 * Drives the daemon's WebSocket endpoint over loopback, with the server, its hub and the client
 * all in the test process. Each test builds its own WsFixture and connects; most first read the
 * five opening messages, so that the next frame belongs to the step under test. Commands go out as
 * JSON with an id and are answered under that id, while events are pushed into the hub directly
 * and read from the same socket. Desktop programs are replaced by shell scripts found first in
 * PATH, so a test decides what they answer or reads what they were given.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <thread>

#include "common/files.hpp"
#include "config/config_store.hpp"
#include "events/hub.hpp"
#include "server_fixture.hpp"
#include "ws_client.hpp"

using namespace ravik;
using namespace ravik::test;
using namespace std::chrono_literals;

namespace {

// A server with a hub, listening on loopback, and fake desktop programs.
struct WsFixture {
  // Declared first because the members below are built from it; being destroyed last, it also
  // outlives the server that uses its files.
  TempDir desk;
  // Each run of the fake xdg-open appends its arguments here as one line.
  std::string opened = desk / "opened.txt";
  // The fake folder comes first so its scripts win over installed programs, and the old PATH stays
  // behind it for everything else. It has to be set before the server exists, since the server
  // runs in this process.
  ScopedEnv path{"PATH", desk.path() + "/bin:" + std::string(std::getenv("PATH"))};
  // The server gets a plain pointer to this hub, so it must stay declared before f: members are
  // destroyed in reverse order and the server goes first.
  Hub hub;
  std::unique_ptr<ServerFixture> f;
  std::string base;
  int port = 0;

  WsFixture() {
    makeDirs(desk / "bin");
    fakeProgram("xdg-open", "echo \"$*\" >> '" + opened + "'");
    server::ServerDeps deps;
    deps.hub = &hub;
    f = std::make_unique<ServerFixture>(std::move(deps));
    // Registered before start(), so no client can connect while the command is still unknown.
    f->srv->dispatcher().add("slow", [](const json&) {
      std::this_thread::sleep_for(800ms);
      return server::CommandResult::success(ordered_json{{"slow", true}});
    });
    base = f->start();
    port = std::stoi(base.substr(base.rfind(':') + 1));
  }
  // Calling this again with the same name replaces the script, which lets a test change a
  // program's behaviour between two commands.
  void fakeProgram(const std::string& name, const std::string& body) {
    std::string p = desk / ("bin/" + name);
    writeTextFile(p, "#!/bin/sh\n" + body + "\n");
    ::chmod(p.c_str(), 0755);
  }
  std::unique_ptr<TestWsClient> connect(Headers h = {}, bool autoRead = true) {
    auto c = TestWsClient::connect(port, std::move(h), "/ws", autoRead);
    EXPECT_TRUE(c);
    return c;
  }
  // Connects and reads the greeting and the four snapshots.
  std::unique_ptr<TestWsClient> ready() {
    auto c = connect();
    // A message left unread here would be taken by the test's next read() in place of its reply or
    // event.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(c->read());
    return c;
  }
  // Sends one command and waits for the reply with the same id. A missing reply is recorded as a
  // failure and returned as a null value, so the caller's own checks then fail as well.
  json call(TestWsClient& c, const std::string& id, const std::string& type, json payload = nullptr) {
    json req = {{"id", id}, {"type", type}};
    // Without a payload the key is left out altogether, not sent as null.
    if (!payload.is_null()) req["payload"] = payload;
    EXPECT_TRUE(c.send(req.dump()));
    auto r = c.reply(id);
    EXPECT_TRUE(r) << type;
    return r ? *r : json();
  }
};

}  // namespace

TEST(WebSocket, GreetingThenFourSnapshotsInOrder) {
  WsFixture w;
  auto c = w.connect();
  // The second item names the list each snapshot must carry; hello has none. With a new hub the
  // lists must be present and empty, not missing or null.
  std::vector<std::pair<std::string, std::string>> want = {{"hello", ""},
                                                           {"sessionsSnapshot", "sessions"},
                                                           {"transferSnapshot", "transfers"},
                                                           {"folderBatchSnapshot", "batches"},
                                                           {"downloadTaskSnapshot", "tasks"}};
  for (const auto& [type, key] : want) {
    auto raw = c->read();
    ASSERT_TRUE(raw) << type;
    EXPECT_EQ(raw->back(), '\n');
    auto m = json::parse(*raw);
    EXPECT_EQ(m["type"], type);
    if (!key.empty()) {
      EXPECT_TRUE(m[key].is_array()) << type;
      EXPECT_TRUE(m[key].empty());
    }
  }
  EXPECT_EQ(w.hub.ClientCount(), 1u);
}

TEST(WebSocket, RepliesAndDispatcherFailures) {
  WsFixture w;
  auto c = w.ready();
  // The reply repeats the unknown type, so a client can still match the failure to its request.
  auto unknown = w.call(*c, "7", "frobnicate");
  EXPECT_EQ(unknown["type"], "frobnicate");
  EXPECT_EQ(unknown["ok"], false);
  EXPECT_EQ(unknown["error"], "未知命令：frobnicate");
  EXPECT_FALSE(unknown.contains("payload"));

  ASSERT_TRUE(c->send("this is not json"));
  // Text that cannot be parsed yields no id, so the answer has an empty one and is found by its
  // type instead of through call().
  auto bad = c->readUntil([](const json& j) { return j.value("type", "") == "error"; });
  ASSERT_TRUE(bad);
  EXPECT_EQ((*bad)["id"], "");
  EXPECT_EQ((*bad)["ok"], false);
  EXPECT_TRUE((*bad)["error"].get<std::string>().starts_with("无法解析请求：")) << *bad;

  auto hello = w.call(*c, "h", "hello");
  EXPECT_EQ(hello["ok"], true);
  EXPECT_EQ(hello["payload"]["version"], "0.8.0");
  EXPECT_EQ(hello["payload"]["edition"], "personal");
  // Key order of a reply.
  ASSERT_TRUE(c->send(R"({"id":"o","type":"hello"})"));
  // Compared as raw text because a parsed json object sorts its keys and would hide the order in
  // which they were sent.
  auto raw = c->read();
  ASSERT_TRUE(raw);
  EXPECT_TRUE(raw->starts_with("{\"id\":\"o\",\"type\":\"hello\",\"ok\":true,\"payload\":{\"arch\":")) << *raw;
}

TEST(WebSocket, SlowCommandsDoNotDelayOthers) {
  WsFixture w;
  auto c = w.ready();
  // The slow command goes first and sleeps 800 ms. If commands ran one after another, reply 1
  // would arrive before reply 2.
  ASSERT_TRUE(c->send(R"({"id":"1","type":"slow"})"));
  ASSERT_TRUE(c->send(R"({"id":"2","type":"hello"})"));
  auto first = c->readJson();
  auto second = c->readJson();
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)["id"], "2");
  EXPECT_EQ((*second)["id"], "1");
}

TEST(WebSocket, EventsArriveCoalescedPerEntity) {
  WsFixture w;
  auto c = w.ready();
  Envelope e;
  e.Type = "transferUpdate";
  e.TaskID = "t1";
  e.BytesDone = 5;
  w.hub.Broadcast(e);
  auto got = c->readJson();
  ASSERT_TRUE(got);
  // Comparing the whole object also shows that envelope fields nobody set are left out of the
  // message.
  EXPECT_EQ(*got, (json{{"type", "transferUpdate"}, {"taskId", "t1"}, {"bytesDone", 5}}));
  Envelope r;
  r.Type = "syncResult";
  r.SessionID = "s";
  // The angle brackets are the point of this text: the raw frame below must not contain a literal
  // one.
  r.Reason = "<手动>";
  w.hub.Broadcast(r);
  auto raw = c->read();
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->find('<'), std::string::npos) << "events are written with markup escaped";
}

TEST(WebSocket, UpgradeRefusals) {
  WsFixture w;
  std::string err;
  auto refused = TestWsClient::connect(w.port, {{"Origin", "https://example.com"}}, "/ws", true, &err);
  EXPECT_FALSE(refused);
  auto allowed = TestWsClient::connect(w.port, {{"Origin", "https://app.velmora.example"}});
  EXPECT_TRUE(allowed);
  // A full set of handshake headers. POST and PUT with them still get 405, so a valid upgrade does
  // not make up for the wrong method; GET without them gets 400.
  const Headers upgrade = {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"},
                           {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  struct Case {
    std::string method;
    Headers headers;
    int status;
    std::string body;
  };
  HttpClient http;
  for (const auto& tc : std::vector<Case>{
           {"GET", {}, 400, "Bad Request\n"},
           {"POST", {}, 405, "Method Not Allowed\n"},
           {"POST", upgrade, 405, "Method Not Allowed\n"},
           {"PUT", upgrade, 405, "Method Not Allowed\n"},
       }) {
    auto r = http.send(Context::background(), {.method = tc.method, .url = w.base + "/ws", .headers = tc.headers});
    ASSERT_TRUE(r) << tc.method;
    EXPECT_EQ(r->status, tc.status) << tc.method;
    EXPECT_EQ(r->body, tc.body) << tc.method;
  }
}

TEST(WebSocket, OversizedMessageClosesWith1009) {
  WsFixture w;
  auto c = w.ready();
  // 17 MiB, that is 17,825,792 bytes in a single message, which is over what the server accepts.
  std::string huge(17u << 20, 'x');
  c->send(huge);
  EXPECT_TRUE(waitFor([&] { return c->closed(); }, 15s));
  // 1009 is the WebSocket close code for a message that is too big.
  EXPECT_EQ(c->closeCode(), 1009);
  EXPECT_TRUE(waitFor([&] { return w.hub.ClientCount() == 0; }, 10s));
  // The refused message must cost only its own connection: a new client still gets its greeting
  // and replies.
  auto other = w.ready();
  EXPECT_EQ(w.call(*other, "x", "hello")["ok"], true);
}

TEST(WebSocket, VanishedAndStalledClientsAreCleanedUpWithoutStallingOthers) {
  WsFixture w;
  {
    auto gone = w.ready();
    EXPECT_EQ(w.hub.ClientCount(), 1u);
    gone->drop();
    // Waiting for zero here makes the later count of exactly two clients meaningful.
    EXPECT_TRUE(waitFor([&] { return w.hub.ClientCount() == 0; }, 10s));
  }
  // Uses connect() and not ready(), since this client must never read anything.
  auto stalled = w.connect({}, /*autoRead=*/false);
  auto healthy = w.ready();
  // The stalled client has read nothing that would prove it is subscribed, so the hub's count is
  // awaited before the flood starts.
  ASSERT_TRUE(waitFor([&] { return w.hub.ClientCount() == 2; }));
  // Long names make the flood heavy: 20,000 events of 2,000 bytes are 40 MB of names for each
  // client, far more than one that does not read can take in.
  std::string name(2000, 'n');
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20000; ++i) {
    Envelope e;
    e.Type = "transferUpdate";
    // Spreads the events over 100 tasks, each updated 200 times.
    e.TaskID = "t" + std::to_string(i % 100);
    e.Name = name;
    e.BytesDone = i;
    w.hub.Broadcast(e);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "producers never wait for a client";
  // The final event has i = 19999, and 19999 % 100 = 99, hence t99. Updates in between may be
  // missing, but the last state of a task must arrive.
  auto last = healthy->readUntil([](const json& j) { return j.value("taskId", "") == "t99" && j.value("bytesDone", 0) == 19999; });
  EXPECT_TRUE(last);
  EXPECT_EQ(w.call(*healthy, "q", "hello")["ok"], true);
}

TEST(WebSocket, SettingsCommandsNeverShowTheToken) {
  WsFixture w;
  ASSERT_TRUE(w.f->config->SetAuth("http://api.example", "SECRET-TOKEN"));
  auto c = w.ready();
  auto s = w.call(*c, "1", "getDaemonSettings");
  ASSERT_EQ(s["ok"], true);
  auto p = s["payload"];
  for (auto key : {"version", "edition", "name", "os", "arch", "installDir", "hostname", "autostart", "clientId",
                   "clientName", "cacheDir", "dataDir", "webUrl", "apiBase", "authBound"})
    EXPECT_TRUE(p.contains(key)) << key;
  EXPECT_EQ(p["authBound"], true);
  EXPECT_EQ(p["autostart"]["platform"], "linux");
  // Searches the whole reply as text, so the token would be found under any key.
  EXPECT_EQ(s.dump().find("SECRET-TOKEN"), std::string::npos);

  auto before = w.f->config->Snapshot();
  auto on = w.call(*c, "2", "setDaemonSettings", {{"autostart", true}});
  EXPECT_EQ(on["ok"], true) << on;
  EXPECT_EQ(on["payload"]["autostart"]["enabled"], true);
  // The request named only autostart, so the fields it left out must keep their stored values.
  auto after = w.f->config->Snapshot();
  EXPECT_EQ(after.ClientName, before.ClientName);
  EXPECT_EQ(after.APIBase, before.APIBase);
  auto off = w.call(*c, "3", "setAutostart", {{"enabled", false}});
  EXPECT_EQ(off["payload"], (json{{"autostart", {{"supported", true}, {"enabled", false}, {"platform", "linux"}, {"path", "VelmoraDaemonPersonal"}}}}));

  std::string cache = w.desk / "cache/deep";
  // Two folder levels are missing and have to be created, and the blanks around the client name
  // are to be removed before it is stored.
  auto set = w.call(*c, "4", "setDaemonSettings", {{"cacheDir", cache}, {"clientName", " pc "}, {"webUrl", ""}});
  EXPECT_EQ(set["ok"], true);
  EXPECT_TRUE(isDir(cache));
  EXPECT_EQ(set["payload"]["cacheDir"], cache);
  EXPECT_EQ(set["payload"]["clientName"], "pc");
  writeTextFile(w.desk / "afile", "x");
  // afile is a regular file, so no folder can be made below it.
  auto badCache = w.call(*c, "5", "setDaemonSettings", {{"cacheDir", w.desk / "afile/sub"}});
  EXPECT_EQ(badCache["ok"], false);
  EXPECT_TRUE(badCache["error"].get<std::string>().starts_with("无法创建缓存目录：")) << badCache;
  auto wrongType = w.call(*c, "6", "setDaemonSettings", {{"autostart", "yes"}});
  EXPECT_TRUE(wrongType["error"].get<std::string>().starts_with("参数无效：")) << wrongType;

  auto cleared = w.call(*c, "7", "clearAuth");
  EXPECT_EQ(cleared["payload"]["authBound"], false);
  EXPECT_EQ(w.f->config->Snapshot().JWT, "");
}

TEST(WebSocket, DesktopCommands) {
  WsFixture w;
  auto c = w.ready();
  // A blank path together with kind "install" stands for the installation folder.
  auto install = w.call(*c, "1", "openLocalPath", {{"path", "  "}, {"kind", "install"}});
  EXPECT_EQ(install["ok"], true) << install;
  EXPECT_EQ(install["payload"]["path"], installDir());
  std::string folder = w.desk / "to/open";
  // Without a kind, a folder that does not exist is created before it is opened.
  auto made = w.call(*c, "2", "openLocalPath", {{"path", folder}});
  EXPECT_EQ(made["ok"], true);
  EXPECT_TRUE(isDir(folder));
  // The reply may arrive before the script has written its line, so the log is polled.
  EXPECT_TRUE(waitFor([&] { return readTextFile(w.opened).find(folder) != std::string::npos; }));

  auto login = w.call(*c, "3", "openLoginPage");
  EXPECT_EQ(login["payload"]["url"], w.f->config->LoginURL());

  // Nothing needs to listen on this display, as the fake zenity opens no window.
  ScopedEnv display("DISPLAY", ":99");
  // Exit status 1 is how zenity reports a cancelled dialog.
  w.fakeProgram("zenity", "exit 1");
  auto cancelled = w.call(*c, "4", "pickDir", {{"title", "t"}});
  EXPECT_EQ(cancelled["ok"], false);
  EXPECT_EQ(cancelled["error"], "已取消");
  // echo adds a newline, which must not end up in the returned path.
  w.fakeProgram("zenity", "echo /chosen/dir");
  auto picked = w.call(*c, "5", "pickDir", {{"title", "t"}});
  EXPECT_EQ(picked["payload"]["path"], "/chosen/dir");
}
