// The standalone fake platform program, as end-to-end tests and demos use it:
// a fixed port, a root folder imported at start, uploads kept on disk,
// downloads with ranges, and a clean exit on SIGTERM.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "baidupan/baidupan.hpp"
#include "test_util.hpp"

using namespace ravik;
using namespace ravik::baidupan;
using namespace ravik::test;

// Runs the fake platform as a separate process and drives it with the real client and with raw
// HTTP requests. The first test covers a root folder: files are imported at start, changed through
// the client, and found again by a second process on the same root. The second steers a running
// fake through its /__fake/ routes, which add files, faults and refused tokens. Each process must
// print its listening line before the first request is sent.
TEST(FakeNetdiskProgram, ServesARootFolderOnAFixedPort) {
  TempDir root, local;
  writeTextFile(root / "photos/cat.png", "\x89PNG-cat");
  writeTextFile(root / "readme.txt", "hello from disk");
  const int port = freePort();
  // The root is imported at start, so the files above have to be written first.
  DaemonProcess proc({"--port", std::to_string(port), "--root", root.path(), "--token", "demo"}, {},
                     FAKE_NETDISK_BIN);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(waitFor([&] { return proc.stdoutText().find("listening on " + base) != std::string::npos; }))
      << proc.stderrText();

  auto c = New("demo");
  c.rateLimiter = nullptr;
  c.FileAPI = base + "/rest/2.0/xpan/file";
  c.PCSAPI = base + "/rest/2.0/pcs/superfile2";
  // Four-byte parts split the 16 bytes of "uploaded content" into four, so the later download also
  // proves that the parts are joined in the right order.
  c.PartSize = 4;
  auto ctx = Context::background();

  auto top = c.List(ctx, "/");
  ASSERT_TRUE(top) << top.error().message();
  ASSERT_EQ(top->size(), 2u);
  EXPECT_EQ((*top)[0].Path, "/photos");
  EXPECT_EQ((*top)[1].Name, "readme.txt");
  EXPECT_EQ((*top)[1].Size, 15);

  // Only the given token is accepted.
  auto stranger = c;
  stranger.AccessToken = "other";
  EXPECT_TRUE(IsTokenInvalid(stranger.List(ctx, "/").error()));

  // Ranged download of an imported file.
  auto meta = c.FileMeta(ctx, (*top)[1].FsID);
  ASSERT_TRUE(meta) << meta.error().message();
  HttpClient http;
  // Both ends of a range are inclusive: bytes 6 to 9 of "hello from disk" are the four letters
  // "from", out of 15 bytes in total.
  auto part = http.send(ctx, {.url = meta->Dlink + "&access_token=demo",
                              .headers = {{"User-Agent", "pan.baidu.com"}, {"Range", "bytes=6-9"}}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "from");
  EXPECT_EQ(part->header("Content-Range"), "bytes 6-9/15");
  // The token is right here, so the 403 comes from leaving out the expected User-Agent.
  auto noAgent = http.send(ctx, {.url = meta->Dlink + "&access_token=demo"});
  ASSERT_TRUE(noAgent);
  EXPECT_EQ(noAgent->status, 403);

  // An upload lands on disk under the root and downloads whole.
  writeTextFile(local / "up.txt", "uploaded content");
  auto up = c.UploadFile(ctx, local / "up.txt", "/new/up.txt");
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_TRUE(std::filesystem::exists(root.path() + "/.fake-netdisk/parts"));
  auto s = c.OpenDownload(ctx, up->fsID);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(*(*s)->readAll(1 << 20), "uploaded content");
  // Resets the stream held in the result, so the download is released before the process is told
  // to stop.
  s->reset();

  // Uploading what the root already holds completes at once.
  writeTextFile(local / "same.txt", "hello from disk");
  c.PartSize = 0;
  auto rapid = c.UploadFile(ctx, local / "same.txt", "/copy.txt");
  ASSERT_TRUE(rapid);
  // The bytes equal those of /readme.txt. The copy does not depend on that file afterwards: it is
  // still listed after the delete and the restart.
  EXPECT_TRUE(rapid->rapid);

  // Deleted items stay in the recycle bin.
  ASSERT_TRUE(c.Delete(ctx, {"/readme.txt"}));

  proc.signal(SIGTERM);
  // wait() yields an optional, so a process without an exit code fails this check as well as one
  // with a non-zero code.
  EXPECT_EQ(proc.wait(), std::optional<int>(0));

  // Started again on the same root, it holds what it held.
  DaemonProcess again({"--port", std::to_string(port), "--root", root.path(), "--token", "demo"}, {},
                      FAKE_NETDISK_BIN);
  ASSERT_TRUE(waitFor([&] { return again.stdoutText().find("listening on") != std::string::npos; }))
      << again.stderrText();
  auto after = c.List(ctx, "/");
  ASSERT_TRUE(after) << after.error().message();
  std::vector<std::string> names;
  for (const auto& f : *after) names.push_back(f.Name);
  // Folders come before files, each group by name. The deleted readme.txt is gone, and the fake's
  // own .fake-netdisk folder is not listed.
  EXPECT_EQ(names, (std::vector<std::string>{"new", "photos", "copy.txt"}));
  // Uses the id handed out by the first process, so ids must survive a restart.
  auto back = c.OpenDownload(ctx, up->fsID);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*(*back)->readAll(1 << 20), "uploaded content");
  back->reset();
  auto bin = c.ListRecycle(ctx, 0, 10);
  ASSERT_TRUE(bin);
  ASSERT_EQ(bin->size(), 1u);
  EXPECT_EQ(bin->front().Path, "/readme.txt");
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait(), std::optional<int>(0));
}

TEST(FakeNetdiskProgram, ControlCallsSteerARunningFake) {
  const int port = freePort();
  // Started without --token, so the made-up tokens used below are accepted until one is refused
  // explicitly.
  DaemonProcess proc({"--port", std::to_string(port)}, {}, FAKE_NETDISK_BIN);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(waitFor([&] { return proc.stdoutText().find("listening on") != std::string::npos; }));
  HttpClient http;
  auto ctx = Context::background();
  auto call = [&](std::string method, std::string target, std::string body = {}) {
    auto r = http.send(ctx, {.method = method, .url = base + target, .body = std::move(body)});
    // A transport failure becomes -1, which matches no HTTP status, so the comparison fails
    // cleanly.
    return r ? r->status : -1;
  };
  ASSERT_EQ(call("PUT", "/__fake/files?path=%2Fa%2Fb.txt&mtime=1700000000", "12345"), 200);
  // The fault is used up after two list calls, so the third one succeeds.
  ASSERT_EQ(call("POST", "/__fake/faults", R"([{"api":"list","errno":31034,"times":2}])"), 200);

  auto c = New("any");
  c.rateLimiter = nullptr;
  c.FileAPI = base + "/rest/2.0/xpan/file";
  EXPECT_EQ(asAPIError(c.List(ctx, "/a").error())->code(), 31034);
  EXPECT_EQ(asAPIError(c.List(ctx, "/a").error())->code(), 31034);
  auto list = c.List(ctx, "/a");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->at(0).Size, 5);
  // The control route takes seconds and the client reports milliseconds, hence 1700000000 times
  // 1000.
  EXPECT_EQ(list->at(0).MTime, 1700000000000LL);

  auto log = http.send(ctx, {.url = base + "/__fake/requests?api=list"});
  ASSERT_TRUE(log);
  // Failed calls are logged too: two faulted and one successful.
  EXPECT_EQ(json::parse(log->body).size(), 3u);
  ASSERT_EQ(call("POST", "/__fake/tokens?token=bad&refuse=-6"), 200);
  c.AccessToken = "bad";
  EXPECT_TRUE(IsTokenInvalid(c.List(ctx, "/").error()));
  ASSERT_EQ(call("POST", "/__fake/reset"), 200);
  c.AccessToken = "good";
  // The reset dropped the imported file, so its folder /a no longer shows in the root.
  EXPECT_TRUE(c.List(ctx, "/")->empty());
  EXPECT_EQ(call("GET", "/__fake/nothing"), 404);
}
