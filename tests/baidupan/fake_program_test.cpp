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

TEST(FakeNetdiskProgram, ServesARootFolderOnAFixedPort) {
  TempDir root, local;
  writeTextFile(root / "photos/cat.png", "\x89PNG-cat");
  writeTextFile(root / "readme.txt", "hello from disk");
  const int port = freePort();
  DaemonProcess proc({"--port", std::to_string(port), "--root", root.path(), "--token", "demo"}, {},
                     FAKE_NETDISK_BIN);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(waitFor([&] { return proc.stdoutText().find("listening on " + base) != std::string::npos; }))
      << proc.stderrText();

  auto c = New("demo");
  c.rateLimiter = nullptr;
  c.FileAPI = base + "/rest/2.0/xpan/file";
  c.PCSAPI = base + "/rest/2.0/pcs/superfile2";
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
  auto part = http.send(ctx, {.url = meta->Dlink + "&access_token=demo",
                              .headers = {{"User-Agent", "pan.baidu.com"}, {"Range", "bytes=6-9"}}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "from");
  EXPECT_EQ(part->header("Content-Range"), "bytes 6-9/15");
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
  s->reset();

  // Uploading what the root already holds completes at once.
  writeTextFile(local / "same.txt", "hello from disk");
  c.PartSize = 0;
  auto rapid = c.UploadFile(ctx, local / "same.txt", "/copy.txt");
  ASSERT_TRUE(rapid);
  EXPECT_TRUE(rapid->rapid);

  proc.signal(SIGTERM);
  EXPECT_EQ(proc.wait(), std::optional<int>(0));
}
