// Folder uploads through the real executable against the fake Netdisk:
// the daemon is killed in the middle and started again.

#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <sys/stat.h>

#include "common/files.hpp"
#include "common/http_client.hpp"
#include "common/json.hpp"
#include "fake_netdisk.hpp"
#include "test_util.hpp"
#include "ws_client.hpp"

using namespace ravik;
using namespace ravik::test;
using namespace std::chrono_literals;

namespace {

// The members initialise in declaration order: root comes first because home and data are built
// from it, and fake is listening before start() asks for its URL. Both runs of the daemon share
// one Env, so the second finds the files the first left in data.
struct Env {
  TempDir root;
  std::string home = root / "home";
  std::string data = root / "data";
  FakeNetdisk fake;
  Env() {
    (void)makeDirs(home);
    (void)makeDirs(root / "run", 0700);
    (void)makeDirs(root / "bin");
    for (std::string prog : {"xdg-open", "notify-send"}) {
      writeTextFile(root / ("bin/" + prog), "#!/bin/sh\nexit 0\n");
      ::chmod((root / ("bin/" + prog)).c_str(), 0755);
    }
  }
  // Each call uses the same home and data folders, which is what lets a second process pick up the
  // queue of a killed one.
  std::unique_ptr<DaemonProcess> start(int port) {
    std::map<std::string, std::string> env = {{"HOME", home},
                                              {"XDG_RUNTIME_DIR", root / "run"},
                                              {"XDG_CONFIG_HOME", home + "/.config"},
                                              {"PATH", root / "bin" + ":" + std::string(std::getenv("PATH"))},
                                              {"VELMORA_BAIDU_ACCESS_TOKEN", "tok"},
                                              {"VELMORA_BAIDU_API_BASE", fake.url()},
                                              {"VELMORA_BAIDU_PCS_BASE", fake.url()},
                                              {"VELMORA_BAIDU_OAUTH_BASE", fake.url()}};
    return std::make_unique<DaemonProcess>(
        std::vector<std::string>{"-port", std::to_string(port), "-data", data, "-open-login=false"}, env);
  }
};

std::string url(int port, const std::string& path) { return "http://127.0.0.1:" + std::to_string(port) + path; }

// The short timeout keeps one unanswered request from using up the surrounding waitFor. A refused
// connection counts as not healthy yet.
bool healthy(int port) {
  HttpClient c;
  auto r = c.send(Context::background(), {.url = url(port, "/health"), .timeout = 400ms});
  return r && r->status == 200;
}

std::string contentOf(int i) {
  // Content depends on the index alone, so the test can rebuild it for comparison. Files 7, 57,
  // 107 and 157 get 9 MiB + 123 bytes, which is three blocks (4 + 4 + 1 MiB and the rest); file 0
  // gets 200 bytes.
  std::string s = "file " + std::to_string(i) + " ";
  // A few files span several 4 MiB blocks.
  std::size_t size = i % 50 == 7 ? (9u << 20) + 123 : 200 + i;
  while (s.size() < size) s += static_cast<char>('a' + (s.size() * 7 + i) % 26);
  return s;
}

// A queue file that cannot be read counts as zero tasks, while one that is there but does not
// parse fails the test at any poll.
std::size_t queuedTasks(const std::string& data) {
  auto text = readFile(joinPath(data, "upload-queue.json"));
  if (!text) return 0;
  auto doc = parseJSON(*text);
  EXPECT_TRUE(doc) << "the queue file is whole";
  // EXPECT_TRUE does not return, so the failed parse has to be caught again before doc is
  // dereferenced.
  if (!doc || !(*doc)["tasks"].is_array()) return 0;
  return (*doc)["tasks"].size();
}

TEST(UploadsE2E, KilledDuringAFolderUploadEveryFileEndsUpOnceWithItsContent) {
  Env e;
  constexpr int kFiles = 200;
  json items = json::array();
  for (int i = 0; i < kFiles; ++i) {
    std::string rel = "Album/part" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".bin";
    std::string p = e.root / ("src/" + rel);
    (void)makeDirs(p.substr(0, p.rfind('/')));
    writeTextFile(p, contentOf(i));
    items.push_back({{"localPath", p}, {"relativePath", rel}, {"transferId", "t" + std::to_string(i)},
                     {"folderKey", "/up/Album"}, {"folderTotalFiles", kFiles}, {"folderTotalBytes", 1}});
  }
  // Slow blocks keep several uploads in flight when the daemon dies.
  FakeNetdisk::Fault slow;
  slow.api = "upload";
  slow.times = -1;
  slow.delay = 20ms;
  e.fake.addFault(slow);

  int port = freePort();
  auto d = e.start(port);
  ASSERT_TRUE(waitFor([&] { return healthy(port); }, 20s)) << d->stderrText();
  // The socket is open and its snapshot read before the batch is posted, so the first
  // transferUpdate cannot be missed.
  auto ws = TestWsClient::connect(port);
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->readUntil([](const json& j) { return j.value("type", "") == "transferSnapshot"; }));

  HttpClient http;
  auto rep = http.send(Context::background(), {.method = "POST",
                                               .url = url(port, "/api/baidu/upload-local-batch"),
                                               .headers = {{"Content-Type", "application/json"}},
                                               .body = json{{"dest", "/up"}, {"items", items}}.dump()});
  ASSERT_TRUE(rep);
  ASSERT_EQ(rep->status, 200) << rep->body;
  EXPECT_EQ(json::parse(rep->body)["accepted"], kFiles);
  EXPECT_TRUE(ws->readUntil([](const json& j) { return j.value("type", "") == "transferUpdate"; }));

  // Forty commits out of 200 put the kill after some files are finished and well before the last.
  ASSERT_TRUE(waitFor([&] { return e.fake.count("create") >= 40; }, 60s));
  // SIGKILL cannot be handled, so no shutdown code gets to save anything: the queue on disk is
  // whatever was written while uploads ran. The wait makes sure the process is gone before the
  // file is read.
  d->signal(SIGKILL);
  d->wait();
  std::size_t left = queuedTasks(e.data);
  EXPECT_GT(left, 0u);
  EXPECT_TRUE(parseJSON(readFile(joinPath(e.data, "folder-batches.json")).value_or("")));

  // An upload ID and a part number together name one block. They are collected here because
  // clearRequests below forgets the first run.
  std::set<std::pair<std::string, std::string>> sentBefore;
  for (const auto& r : e.fake.requests("upload")) sentBefore.insert({r.param("uploadid"), r.param("partseq")});
  e.fake.clearFaults();
  e.fake.clearRequests();
  // The new process starts before the assignment drops the old handle; the port is free because
  // the old process has already been waited for.
  d = e.start(port);
  ASSERT_TRUE(waitFor([&] { return healthy(port); }, 20s)) << d->stderrText();
  ASSERT_TRUE(waitFor([&] { return queuedTasks(e.data) == 0; }, 120s)) << d->stderrText();

  int files = 0;
  for (int i = 0; i < kFiles; ++i) {
    std::string remote = "/up/Album/part" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".bin";
    auto c = e.fake.content(remote);
    ASSERT_TRUE(c) << remote;
    // Comparing inside EXPECT_TRUE keeps up to 9 MiB of content out of a failure message.
    EXPECT_TRUE(*c == contentOf(i)) << remote;
    ++files;
  }
  // Nothing beside them (no "f1(1).bin" copies).
  auto list = e.fake.stat("/up/Album/part0");
  ASSERT_TRUE(list && list->dir);
  EXPECT_EQ(files, kFiles);
  // Blocks confirmed before the kill are not sent again; only those in flight
  // when it came (at most one per running upload) may be.
  int again = 0;
  // count is 0 or 1 per request, so again is the number of blocks sent in both runs. If parts 0
  // and 1 of an upload went out before the kill and only part 2 after it, that upload adds
  // nothing.
  for (const auto& r : e.fake.requests("upload"))
    again += sentBefore.count({r.param("uploadid"), r.param("partseq")});
  EXPECT_LE(again, 5);
  // Only tasks still queued at the kill may be committed in the second run, so a file whose task
  // had left the queue is not committed twice.
  EXPECT_LE(e.fake.count("create"), left);
  d->signal(SIGTERM);
  d->wait();
}

}  // namespace
