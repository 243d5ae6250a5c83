// Folders, delete, rename, copy, move and the recycle bin against the fake
// platform.

#include <gtest/gtest.h>

#include "netdisk_fixture.hpp"
#include "test_http_server.hpp"

using namespace ravik;
using namespace ravik::baidupan;
using namespace ravik::test;

// Exercises the calls that change the remote tree, checking both ends of each: the form the client
// sent, as recorded by the fake, and the tree the fake holds afterwards. Tests seed files, call
// the client, then look at the last request of that kind and at the stored content. Faults added
// to the fake produce replies that its normal behaviour would not give. The last test swaps in a
// small scripted server for restore replies with a chosen body.
class Manage : public NetdiskTest {};

TEST_F(Manage, ValidationFailsBeforeAnyRequest) {
  auto c = client();
  struct Case {
    std::string name;
    std::function<Status()> call;
    std::string want;
  };
  // Paths and names are trimmed before they are checked, so blanks count as empty. The root is
  // refused as a folder to create or rename and dropped from path lists, and a list with nothing
  // left is an error. A new name may hold neither kind of slash.
  const std::vector<Case> cases = {
      {"mkdir blank", [&] { return c.Mkdir(ctx, "  "); }, "无效的文件夹路径"},
      {"mkdir root", [&] { return c.Mkdir(ctx, " / "); }, "无效的文件夹路径"},
      {"delete nothing", [&] { return c.Delete(ctx, {" ", "/", ""}); }, "没有可删除的路径"},
      {"delete empty list", [&] { return c.Delete(ctx, {}); }, "没有可删除的路径"},
      {"rename to a path", [&] { return c.Rename(ctx, "/a", "a/b"); }, "无效的名称"},
      {"rename backslash", [&] { return c.Rename(ctx, "/a", "a\\b"); }, "无效的名称"},
      {"rename blank name", [&] { return c.Rename(ctx, "/a", "  "); }, "无效的名称"},
      {"rename root", [&] { return c.Rename(ctx, " / ", "b"); }, "无效的路径"},
      {"rename blank path", [&] { return c.Rename(ctx, "", "b"); }, "无效的路径"},
      {"copy nothing", [&] { return c.CopyTo(ctx, {"/", " "}, "/d"); }, "没有可复制的路径"},
      {"move nothing", [&] { return c.MoveTo(ctx, {}, "/d"); }, "没有可移动的路径"},
  };
  for (const auto& tc : cases) {
    auto st = tc.call();
    ASSERT_FALSE(st) << tc.name;
    EXPECT_EQ(st.error().message(), tc.want) << tc.name;
  }
  // One request from any row above would make this fail, so each check must come before the
  // network call.
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(Manage, MkdirCreatesAndAcceptsAnExistingFolder) {
  auto c = client();
  ASSERT_TRUE(c.Mkdir(ctx, " /新建文件夹/子 "));
  EXPECT_TRUE(fake.stat("/新建文件夹/子")->dir);
  auto req = fake.requests("mkdir").back();
  EXPECT_EQ(req.formValue("path"), "/新建文件夹/子");
  EXPECT_EQ(req.formValue("isdir"), "1");
  EXPECT_EQ(req.formValue("rtype"), "0");
  EXPECT_TRUE(c.Mkdir(ctx, "/新建文件夹/子"));  // errno -8
  // Unlike -8, which means the folder is already there, -7 has to surface as an error.
  fake.addFault({.api = "mkdir", .errnum = -7});
  EXPECT_EQ(c.Mkdir(ctx, "/x").error().message(), "新建文件夹 失败（errno=-7）");
}

TEST_F(Manage, DeleteMovesIntoTheRecycleBinAndRestoreBringsBack) {
  fake.addFile("/a/one.txt", "1");
  fake.addFile("/a/sub/two.txt", "22");
  auto c = client();
  // The blank entry and the root are dropped and the rest trimmed, so a stray "/" in a selection
  // cannot reach the platform as a delete of everything.
  ASSERT_TRUE(c.Delete(ctx, {" ", "/", " /a "}));
  auto req = fake.requests("delete").back();
  EXPECT_EQ(req.formValue("filelist"), R"(["/a"])");
  EXPECT_EQ(req.formValue("async"), "0");
  EXPECT_FALSE(fake.stat("/a"));

  // A negative start is sent as 0 and a limit of 0 as 200. The later call with 3 and 1000 shows
  // that usable values pass unchanged.
  auto bin = c.ListRecycle(ctx, -5, 0);
  ASSERT_TRUE(bin) << bin.error().message();
  // Deleting a folder makes one entry for the folder itself, not one for each file inside.
  ASSERT_EQ(bin->size(), 1u);
  EXPECT_EQ((*bin)[0].Path, "/a");
  EXPECT_TRUE((*bin)[0].Dir);
  // Times are in milliseconds but come from whole seconds, so they divide evenly by 1000.
  EXPECT_EQ((*bin)[0].MTime % 1000, 0);
  EXPECT_EQ(fake.requests("listrecycle").back().param("start"), "0");
  EXPECT_EQ(fake.requests("listrecycle").back().param("limit"), "200");
  ASSERT_TRUE(c.ListRecycle(ctx, 3, 1000));
  EXPECT_EQ(fake.requests("listrecycle").back().param("start"), "3");
  EXPECT_EQ(fake.requests("listrecycle").back().param("limit"), "1000");
  // Searching backwards from position 0 can only match at the start, so this tests that the JSON
  // begins with fsId as a plain number.
  EXPECT_EQ(encodeJSON((*bin)[0].toJson()).rfind(R"({"fsId":)" + std::to_string((*bin)[0].FsID) + ",", 0), 0u);

  ASSERT_TRUE(c.RestoreFromRecycle(ctx, (*bin)[0].FsID));
  // Restoring the folder's id brings back the files nested below it.
  EXPECT_EQ(fake.content("/a/sub/two.txt"), "22");
  EXPECT_TRUE(c.ListRecycle(ctx, 0, 10)->empty());
  // The entry has left the bin, so using the same id twice must fail with the platform's own
  // message.
  auto again = c.RestoreFromRecycle(ctx, (*bin)[0].FsID);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "还原失败：file does not exist");
  EXPECT_FALSE(IsTokenInvalid(again.error()));
}

TEST_F(Manage, PartialFailuresNameThePathsInReplyOrder) {
  fake.addFile("/keep.txt", "k");
  auto c = client();
  // The existing file sits between two missing ones, to show that a failed item does not stop
  // those after it and that only failures are named.
  auto st = c.Delete(ctx, {"/x", "/keep.txt", "/y"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "删除 部分文件失败：/x、/y");
  EXPECT_FALSE(fake.stat("/keep.txt"));  // the others still went

  // Here the reply has an errno but no failed items to name, so the text falls back to the number.
  fake.addFault({.api = "delete", .errnum = 12});
  EXPECT_EQ(c.Delete(ctx, {"/z"}).error().message(), "删除 失败（errno=12）");
}

TEST_F(Manage, RenameCopyMoveKeepNamesAndFailOnExistingTargets) {
  fake.addFile("/src/a.txt", "A");
  fake.addFile("/src/b.txt", "B");
  fake.addDir("/dst");
  fake.addFile("/dst/b.txt", "old");
  auto c = client();

  ASSERT_TRUE(c.Rename(ctx, " /src/a.txt ", " c.txt "));
  auto rn = fake.requests("rename").back();
  EXPECT_EQ(rn.formValue("filelist"), R"([{"newname":"c.txt","path":"/src/a.txt"}])");
  EXPECT_EQ(rn.formValue("ondup"), "fail");
  EXPECT_EQ(fake.content("/src/c.txt"), "A");

  // b.txt exists in /dst: with ondup fail that item fails, the other goes.
  auto st = c.CopyTo(ctx, {"/src/c.txt", " /src/b.txt ", "/"}, "/dst");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "copy 部分文件失败：/src/b.txt");
  auto cp = fake.requests("copy").back();
  EXPECT_EQ(cp.formValue("filelist"),
            R"([{"dest":"/dst","newname":"c.txt","path":"/src/c.txt"},{"dest":"/dst","newname":"b.txt","path":"/src/b.txt"}])");
  EXPECT_EQ(cp.param("opera"), "copy");
  EXPECT_EQ(fake.content("/dst/c.txt"), "A");
  EXPECT_EQ(fake.content("/src/c.txt"), "A");
  EXPECT_EQ(fake.content("/dst/b.txt"), "old");
  // A copy is a new file with its own id, so the source's id keeps pointing at the source.
  EXPECT_NE(fake.stat("/dst/c.txt")->fsID, fake.stat("/src/c.txt")->fsID);

  // A blank destination is the root.
  ASSERT_TRUE(c.MoveTo(ctx, {"/src/b.txt"}, "  "));
  EXPECT_EQ(fake.requests("move").back().formValue("filelist"), R"([{"dest":"/","newname":"b.txt","path":"/src/b.txt"}])");
  EXPECT_EQ(fake.content("/b.txt"), "B");
  EXPECT_FALSE(fake.stat("/src/b.txt"));

  ASSERT_TRUE(c.Rename(ctx, "/b.txt", "c.txt"));
  // The existing "dst" is a folder, yet it still blocks renaming a file to that name.
  auto clash = c.Rename(ctx, "/c.txt", "dst");
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().message(), "rename 部分文件失败：/c.txt");
  fake.addFault({.api = "move", .errnum = -6});
  EXPECT_TRUE(IsTokenInvalid(c.MoveTo(ctx, {"/c.txt"}, "/dst").error()));
}

TEST_F(Manage, RestoreReplyWithoutErrorCodeIsSuccess) {
  TestHttpServer srv([](const TestRequest& r) {
    if (r.param("fs_id") == "1") return TestResponse::text(200, R"({"request_id":5})");
    // Both an errno and an error_code are sent on purpose. Reading errno would report a bad token,
    // while error_code and error_msg give the real reason.
    return TestResponse::text(200, R"({"errno":-6,"error_code":31061,"error_msg":"file already exists"})");
  });
  auto c = client();
  c.FileAPI = srv.url() + "/rest/2.0/xpan/file";
  EXPECT_TRUE(c.RestoreFromRecycle(ctx, 1));
  auto st = c.RestoreFromRecycle(ctx, 2);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "还原失败：file already exists");
  EXPECT_FALSE(IsTokenInvalid(st.error()));  // errno is not read here
}
