// The real daemon against the fake platform: every Netdisk download route,
// a paused download that outlives a dropped connection, a daemon killed in
// the middle of a folder download, and cancels.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "common/files.hpp"
#include "common/hash.hpp"
#include "common/http_client.hpp"
#include "common/json.hpp"
#include "fake_netdisk.hpp"
#include "test_util.hpp"
#include "ws_client.hpp"

namespace ravik::transfers {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::FakeNetdisk;
using test::TempDir;

// The daemon bound to the fake platform, with a stand-in for the desktop's
// opener that only writes down what it was asked to open.
struct Daemon {
  // Held by reference, so the FakeNetdisk has to outlive the Daemon; each test declares it first.
  // Members initialise in the order written here: root must precede the paths built from it, and
  // port must precede url.
  FakeNetdisk& fake;
  TempDir root;
  std::string home = root / "home";
  std::string bin = root / "bin";
  std::string data = root / "data";
  std::string target = root / "target";
  std::string opened = root / "opened.txt";
  // Picked once per Daemon and not per start(), so a daemon started again after kill() comes back
  // on the same port, with the same url and data directory.
  int port = test::freePort();
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  HttpClient http;
  std::unique_ptr<test::DaemonProcess> proc;
  std::unique_ptr<test::TestWsClient> ws;

  explicit Daemon(FakeNetdisk& f) : fake(f) {
    for (const auto& d : {home, bin, data, target}) makeDirs(d);
    makeDirs(root / "run", 0700);
    // Appends its first argument as one line, so the file shows both what was opened and how many
    // times.
    test::writeTextFile(bin + "/xdg-open", "#!/bin/sh\necho \"$1\" >> '" + opened + "'\n");
    test::writeTextFile(bin + "/notify-send", "#!/bin/sh\nexit 0\n");
    // Without the execute bit the two scripts could not be run as commands through PATH.
    for (const char* p : {"/xdg-open", "/notify-send"}) fs::permissions(bin + p, fs::perms(0755));
  }
  void start() {
    proc = std::make_unique<test::DaemonProcess>(
        std::vector<std::string>{"-port", std::to_string(port), "-data", data, "-open-login=false"},
        std::map<std::string, std::string>{{"HOME", home},
                                           {"XDG_RUNTIME_DIR", root / "run"},
                                           {"XDG_CONFIG_HOME", home + "/.config"},
                                           {"PATH", bin + ":/usr/bin:/bin"},
                                           {"RAVIK_DAEMON_PORT", ""},
                                           {"RAVIK_DAEMON_ADDR", ""},
                                           {"RAVIK_DAEMON_DATA", ""},
                                           {"VELMORA_BAIDU_API_BASE", fake.url()},
                                           {"VELMORA_BAIDU_PCS_BASE", fake.url()},
                                           {"VELMORA_BAIDU_OAUTH_BASE", fake.url()},
                                           {"VELMORA_DISABLE_OAUTH_BROKER", "1"},
                                           {"VELMORA_BAIDU_ACCESS_TOKEN", "e2e-token"},
                                           {"VELMORA_BAIDU_REFRESH_TOKEN", ""}});
    // The daemon needs a moment before it accepts connections, so connecting is retried for up to
    // 15 s. The assignment inside the condition keeps the client that finally succeeded in ws for
    // event() and send().
    ASSERT_TRUE(test::waitFor([&] { return (ws = test::TestWsClient::connect(port)) != nullptr; }, 15s))
        << proc->stderrText();
  }
  // SIGKILL can't be caught, so the daemon gets no chance to tidy up. Waiting for the process to
  // be gone means that it writes nothing more by the time a test looks at its files.
  void kill() {
    proc->signal(SIGKILL);
    proc->wait();
    ws.reset();
  }
  Result<HttpReply> get(const std::string& pathAndQuery) {
    return http.send(Context::background(), {.url = url + pathAndQuery, .timeout = 60s}, 512u << 20);
  }
  // Gives back JSON whatever happens: a failed request becomes {"transport": message} and a body
  // that doesn't parse becomes {"raw": body}. Neither equals an expected reply, so the check in
  // the test fails and can print the cause. The HTTP status is not looked at.
  json post(const std::string& path, const json& body) {
    auto r = http.send(Context::background(), {.method = "POST",
                                               .url = url + path,
                                               .headers = {{"Content-Type", "application/json"}},
                                               .body = body.dump(),
                                               .timeout = 30s});
    if (!r) return json{{"transport", r.error().message()}};
    return parseJSON(r->body).value_or(json{{"raw", r->body}});
  }
  // Sends a command without waiting for its reply (waiting would skip the
  // events sent before it).
  bool send(const std::string& type, const json& payload) {
    // Static, so the ids c1, c2 and so on keep counting across all Daemons in this test process.
    static int n = 0;
    return ws->send(json{{"id", "c" + std::to_string(++n)}, {"type", type}, {"payload", payload}}.dump());
  }
  // The next event of a transfer or task that satisfies pred.
  std::optional<json> event(const std::string& type, const std::string& id,
                            const std::function<bool(const json&)>& pred, std::chrono::milliseconds timeout = 30s) {
    // Messages that don't match are read past, so a test has to wait for events in the order in
    // which they happen. Transfers and tasks both carry their id in taskId, which is why one
    // function serves both.
    return ws->readUntil([&](const json& m) {
      return m.value("type", "") == type && m.value("taskId", "") == id && pred(m);
    }, timeout);
  }
  std::optional<json> ended(const std::string& type, const std::string& id, std::chrono::milliseconds timeout = 30s) {
    // Everything except running and paused counts as an end, failures included. Callers therefore
    // still have to check which status they got.
    return event(type, id, [](const json& m) {
      auto s = m.value("status", "");
      return s != "running" && s != "paused";
    }, timeout);
  }
};

std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> out;
  // Lists one level only: a subdirectory shows up as its own name, without its contents.
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// A download that sends `bytes` of the file, waits `wait`, then closes the connection.
FakeNetdisk::Fault cutAfter(std::int64_t bytes, std::chrono::milliseconds wait, int skip = 0) {
  FakeNetdisk::Fault f;
  f.api = "download";
  f.dropAfter = bytes;
  f.delay = wait;
  // The number of downloads let through before the fault applies: 0 hits the first one, 2 hits the
  // third.
  f.skip = skip;
  return f;
}

std::string pattern(std::size_t n, int seed) {
  std::string s(n, '\0');
  // The i / 4093 term shifts the sequence by one every 4093 bytes, because i * 31 alone repeats
  // every 256. With seed 1, bytes 0 and 256 are both 7 but byte 4096 is 8, so data written a whole
  // block off still differs. The seed tells files of the same size apart.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed * 7 + i / 4093) & 0xff);
  return s;
}

TEST(NetdiskDownloadsDaemon, EveryDownloadRoute) {
  // All steps below share this fake and one daemon, and later counts build on earlier steps, so
  // moving or adding a step changes the expected numbers.
  FakeNetdisk fake;
  const std::string content = pattern(300000, 1);
  auto id = fake.addFile("/docs/报告 1.pdf", content);
  fake.addFile("/docs/sub/b.txt", "bee");
  Daemon d(fake);
  d.start();
  const std::string fsId = std::to_string(id);

  // To the browser, tracked as a transfer.
  auto r = d.get("/api/baidu/download?fsId=" + fsId + "&transferId=s1&path=%2Fdocs%2Fx");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Content-Type"), "application/pdf");
  // The request names only an id, so this name comes from the platform's entry. It is
  // percent-encoded UTF-8, with the space as %20.
  EXPECT_EQ(r->header("Content-Disposition"), "attachment; filename*=UTF-8''%E6%8A%A5%E5%91%8A%201.pdf");
  EXPECT_EQ(r->body, content);
  auto s1 = d.ended("transferUpdate", "s1");
  ASSERT_TRUE(s1);
  EXPECT_EQ((*s1)["status"], "success");
  EXPECT_EQ((*s1)["bytesDone"], 300000);
  // The path given in the query is reported back, not the file's real place on the platform.
  EXPECT_EQ((*s1)["path"], "/docs/x");

  // Opened through the preview cache: downloaded once, then reused.
  json open = {{"fsId", fsId}, {"name", "报告 1.pdf"}, {"transferId", "o1"}};
  EXPECT_EQ(d.post("/api/baidu/open-local", open), (json{{"ok", true}, {"cached", false}}));
  EXPECT_EQ(d.post("/api/baidu/open-local", open), (json{{"ok", true}, {"cached", true}}));
  // The id in front of the name keeps two files with the same name apart in the cache.
  std::string cache = d.data + "/preview-cache/" + fsId + "_报告 1.pdf";
  EXPECT_EQ(test::readTextFile(cache), content);
  // The opener is a separate process and may write after the reply has come, hence the wait. Two
  // lines are expected because the cached call opens the file too.
  ASSERT_TRUE(test::waitFor([&] { return fs::exists(d.opened) && test::readTextFile(d.opened) == cache + "\n" + cache + "\n"; }));
  // One download for the browser and one for the first open; the cached open added none.
  EXPECT_EQ(fake.count("download"), 2u);
  // A type that runs when opened is saved but not opened.
  auto script = fake.addFile("/docs/setup.sh", "#!/bin/sh\n");
  auto refused = d.post("/api/baidu/open-local", {{"fsId", std::to_string(script)}, {"name", "setup.sh"}});
  EXPECT_EQ(refused["ok"], false);
  // The message says that this type would run a program when opened, so it was saved but not
  // opened.
  EXPECT_EQ(refused["error"], "该文件类型打开时会运行程序，已保存但未打开");

  // Saved in the background, twice: the second gets a free name.
  for (const char* tid : {"l1", "l2"}) {
    auto rep = d.post("/api/baidu/download-local",
                      {{"fsId", fsId}, {"name", "报告 1.pdf"}, {"transferId", tid}, {"targetDir", d.target}});
    // This reply only confirms the start; the outcome arrives as an event. Waiting for l1 to end
    // before l2 is posted ensures the plain name is already taken.
    EXPECT_EQ(rep, (json{{"ok", true}, {"transferId", tid}}));
    auto fin = d.ended("transferUpdate", tid);
    ASSERT_TRUE(fin);
    EXPECT_EQ((*fin)["status"], "success") << fin->dump();
  }
  EXPECT_EQ(test::readTextFile(d.target + "/报告 1.pdf"), content);
  EXPECT_EQ(test::readTextFile(d.target + "/报告 1 (1).pdf"), content);

  // A whole folder as a download task.
  auto task = d.post("/api/baidu/download-folder", {{"path", "/docs"}, {"targetDir", d.target}});
  ASSERT_EQ(task["ok"], true) << task;
  auto fin = d.ended("downloadTaskUpdate", task["taskId"]);
  ASSERT_TRUE(fin);
  EXPECT_EQ((*fin)["status"], "success") << fin->dump();
  // The PDF, sub/b.txt and the setup.sh added further up.
  EXPECT_EQ((*fin)["written"], 3);
  // The folder itself is recreated below the target, so its PDF doesn't clash with the two saved
  // there before.
  EXPECT_EQ(test::readTextFile(d.target + "/docs/sub/b.txt"), "bee");
  EXPECT_EQ(test::readTextFile(d.target + "/docs/报告 1.pdf"), content);
}

TEST(NetdiskDownloadsDaemon, PausedDownloadOutlivesADroppedConnection) {
  FakeNetdisk fake;
  const std::string content = pattern(200u << 20, 2);
  const std::string digest = sha256Hex(content);
  auto id = fake.addFile("/big/film.mkv", content);
  // The platform would send 100 MiB, but the download is paused long before;
  // two seconds after the body began it closes the connection, with as much
  // as the paused reader's socket had taken by then.
  fake.addFault(cutAfter(100 << 20, 2s));
  Daemon d(fake);
  d.start();
  auto rep = d.post("/api/baidu/download-local", {{"fsId", std::to_string(id)},
                                                  {"name", "film.mkv"},
                                                  {"transferId", "big"},
                                                  {"targetDir", d.target}});
  ASSERT_EQ(rep["ok"], true) << rep;
  ASSERT_TRUE(d.event("transferUpdate", "big", [](const json& m) { return m.value("bytesDone", 0) > 0; }));
  ASSERT_TRUE(d.send("pauseTransfer", {{"id", "big"}}));
  ASSERT_TRUE(d.event("transferUpdate", "big", [](const json& m) { return m.value("status", "") == "paused"; }));
  // Resuming before the cut could simply carry on over the first connection, and the reconnect
  // would go untested.
  ASSERT_TRUE(test::waitFor([&] { return fake.cutShort() == 1; }));
  ASSERT_TRUE(d.send("resumeTransfer", {{"id", "big"}}));
  auto fin = d.ended("transferUpdate", "big", 180s);
  ASSERT_TRUE(fin);
  EXPECT_EQ((*fin)["status"], "success") << fin->dump();
  EXPECT_EQ((*fin)["bytesDone"], 200 << 20);
  // An exact set, so a leftover partial file would fail here as well.
  EXPECT_EQ(namesIn(d.target), std::set<std::string>{"film.mkv"});
  auto got = fileDigestHex(Context::background(), d.target + "/film.mkv", Digest::Algo::sha256);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, digest);
  auto dl = fake.requests("download");
  ASSERT_EQ(dl.size(), 2u);
  auto sent = fake.cutShortSent();
  ASSERT_EQ(sent.size(), 1u);
  // Rules out a restart from byte 0, which would make the range check below prove little.
  EXPECT_GT(sent[0], 0);
  // Offsets count from 0, so after 5000 bytes the next request has to ask for bytes=5000-. Asking
  // for an earlier offset would mean that bytes already delivered were thrown away, a later one
  // would leave a hole.
  EXPECT_EQ(dl[1].header("Range"), "bytes=" + std::to_string(sent[0]) + "-");
}

TEST(NetdiskDownloadsDaemon, KilledFolderDownloadLeavesNoPartialFileAndTheNextRunCompletes) {
  FakeNetdisk fake;
  for (int i = 1; i <= 4; ++i) fake.addFile("/album/" + std::to_string(i) + ".bin", pattern(2u << 20, i));
  Daemon d(fake);
  const std::string album = d.target + "/album";
  // The third file stops coming after 1 MiB.
  fake.addFault(cutAfter(1 << 20, 60s, 2));
  d.start();
  auto task = d.post("/api/baidu/download-folder", {{"path", "/album"}, {"targetDir", d.target}});
  ASSERT_EQ(task["ok"], true) << task;
  ASSERT_TRUE(test::waitFor([&] {
    std::error_code ec;
    // On an error file_size returns the largest possible value, which would pass the size test
    // while the file doesn't exist yet; !ec excludes that.
    return fs::file_size(album + "/3.bin.part", ec) >= (1u << 20) && !ec;
  }, 30s));
  d.kill();
  for (const auto& name : namesIn(album)) {
    if (name.ends_with(".part")) continue;
    // The digit in the name is the seed the file was made with: 2.bin holds pattern(2 MiB, 2).
    EXPECT_EQ(test::readTextFile(album + "/" + name), pattern(2u << 20, name[0] - '0')) << name;
  }
  // A file gets its final name only once it is complete, and the fourth isn't reached while the
  // third hangs.
  EXPECT_FALSE(fs::exists(album + "/3.bin"));
  EXPECT_FALSE(fs::exists(album + "/4.bin"));

  fake.clearFaults();
  d.start();
  task = d.post("/api/baidu/download-folder", {{"path", "/album"}, {"targetDir", d.target}});
  auto fin = d.ended("downloadTaskUpdate", task["taskId"]);
  ASSERT_TRUE(fin);
  EXPECT_EQ((*fin)["status"], "success") << fin->dump();
  // Neither a .part file nor a numbered second copy may remain from the killed run.
  EXPECT_EQ(namesIn(album), (std::set<std::string>{"1.bin", "2.bin", "3.bin", "4.bin"}));
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(test::readTextFile(album + "/" + std::to_string(i) + ".bin"), pattern(2u << 20, i));
}

TEST(NetdiskDownloadsDaemon, CancelLeavesOnlyWhatWasWritten) {
  FakeNetdisk fake;
  for (int i = 1; i <= 3; ++i) fake.addFile("/set/" + std::to_string(i) + ".bin", pattern(1u << 20, i));
  auto single = fake.addFile("/one.bin", pattern(2u << 20, 9));
  Daemon d(fake);
  d.start();

  // A folder task: the file written before the cancel stays, the one in flight goes.
  fake.addFault(cutAfter(512 << 10, 60s, 1));
  auto task = d.post("/api/baidu/download-folder", {{"path", "/set"}, {"targetDir", d.target}});
  ASSERT_EQ(task["ok"], true) << task;
  // The fault skips one download, so the partial second file shows that 1.bin is done and 2.bin is
  // in flight.
  ASSERT_TRUE(test::waitFor([&] { return fs::exists(d.target + "/set/2.bin.part"); }, 30s));
  ASSERT_TRUE(d.send("cancelDownload", {{"taskId", task["taskId"]}}));
  // The stalled connection is held for 60 s and this waits at most 30 s, so the end has to come
  // from the cancel and not from the drop.
  auto fin = d.ended("downloadTaskUpdate", task["taskId"]);
  ASSERT_TRUE(fin);
  EXPECT_EQ((*fin)["status"], "cancelled");
  EXPECT_EQ(namesIn(d.target + "/set"), std::set<std::string>{"1.bin"});

  // A single background download: nothing at all.
  fake.clearFaults();
  fake.addFault(cutAfter(512 << 10, 60s));
  auto rep = d.post("/api/baidu/download-local", {{"fsId", std::to_string(single)},
                                                  {"name", "one.bin"},
                                                  {"transferId", "one"},
                                                  {"targetDir", d.target}});
  ASSERT_EQ(rep["ok"], true);
  // Cancelling only after bytes have arrived makes sure there is a started download to clean up.
  ASSERT_TRUE(d.event("transferUpdate", "one", [](const json& m) { return m.value("bytesDone", 0) > 0; }));
  ASSERT_TRUE(d.send("cancelTransfer", {{"id", "one"}}));
  auto one = d.ended("transferUpdate", "one");
  ASSERT_TRUE(one);
  EXPECT_EQ((*one)["status"], "cancelled");
  // Only the folder from the first half is left: no one.bin and no partial file beside it.
  EXPECT_EQ(namesIn(d.target), std::set<std::string>{"set"});
}

}  // namespace
}  // namespace ravik::transfers
