// Browsing and file-operation endpoints against the fake platform: replies,
// the directory cache and what invalidates it, the resident folder, partial
// failures, the retry after a refused token, and bad input.

#include <gtest/gtest.h>

#include "netdisk/dir_cache.hpp"
#include "service_fixture.hpp"

using namespace ravik;
using namespace ravik::test;
using namespace std::chrono_literals;

namespace {

// Returns the whole reply text whichever way it is carried: the plain body when there is no
// stream, otherwise chunks of up to 4096 bytes joined together. A failed read ends the loop just
// as a read of zero does, so callers notice a broken stream only by comparing the text.
std::string readStream(http::Reply& r) {
  if (!r.stream) return r.body;
  std::string out;
  std::vector<char> buf(4096);
  for (;;) {
    auto n = r.stream->read(buf);
    if (!n || *n == 0) break;
    out.append(buf.data(), *n);
  }
  return out;
}

// Keeps the reply's order, so comparing the result also checks the sorting. A missing "entries"
// key gives an empty vector.
std::vector<std::string> names(const json& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e["name"]);
  return out;
}

}  // namespace

// Every test here starts with a stored binding, so requests get past the 401 check; the first test
// clears it again to see that check.
class Browse : public ServiceTest {
 protected:
  void SetUp() override { bindStored(); }
};

TEST_F(Browse, EveryEndpointChecksTheMethodFirstThenTheBinding) {
  ASSERT_TRUE(config.ClearBaidu());
  struct Case {
    const char* path;
    const char* method;
  };
  for (const auto& [path, method] : std::vector<Case>{{"/api/baidu/list", "GET"},
                                                      {"/api/baidu/mkdir", "POST"},
                                                      {"/api/baidu/delete", "POST"},
                                                      {"/api/baidu/trash", "GET"},
                                                      {"/api/baidu/trash/restore", "POST"},
                                                      {"/api/baidu/thumb", "GET"},
                                                      {"/api/baidu/search", "GET"},
                                                      {"/api/baidu/folder-stats", "GET"},
                                                      {"/api/baidu/rename", "POST"},
                                                      {"/api/baidu/copy", "POST"},
                                                      {"/api/baidu/move", "POST"}}) {
    SCOPED_TRACE(path);
    // "{}" would earn delete or copy a 400 for its missing list, so getting 401 shows that the
    // binding is checked before the body is read.
    auto c = call(method, path, "{}");
    EXPECT_EQ(c.reply.status, 401);
    // Comparing the raw text also fixes the key order and the closing newline, which a comparison
    // of parsed JSON would miss.
    EXPECT_EQ(c.text(), "{\"ok\":false,\"error\":\"尚未连接百度网盘\",\"code\":\"unbound\"}\n");
    bool get = std::string(method) == "GET";
    // The binding is still absent here, so 405 instead of 401 proves that the method check comes
    // first.
    auto wrong = call(get ? "POST" : "GET", path);
    EXPECT_EQ(wrong.reply.status, 405);
    EXPECT_EQ(wrong.body["ok"], false);
    EXPECT_EQ(wrong.body["error"], get ? "仅支持 GET" : "仅支持 POST");
  }
  EXPECT_EQ(fake.requests().size(), 0u);
}

TEST_F(Browse, ListRepliesWithPathParentAndEntries) {
  // With the resident folder already present, listing the root has no need to create it.
  fake.addDir("/同步文件");
  fake.addDir("/docs/sub");
  fake.addFile("/docs/a.txt", "hello", 1700000000);
  fake.addDir("/empty");

  // The path decodes to " /docs " and is trimmed, which is why the reply names "/docs".
  auto docs = call("GET", "/api/baidu/list?path=%20/docs%20");
  ASSERT_EQ(docs.reply.status, 200) << docs.text();
  EXPECT_EQ(docs.body["path"], "/docs");
  EXPECT_EQ(docs.body["parent"], "/");
  // By name alone "a.txt" would come before "sub"; folders go first.
  EXPECT_EQ(names(docs.body["entries"]), (std::vector<std::string>{"sub", "a.txt"}));
  // The platform's seconds become milliseconds: 1700000000 * 1000.
  EXPECT_EQ(docs.body["entries"][1]["mtime"], 1700000000000LL);
  // Listings carry the id as text, whereas trash items carry it as a number.
  EXPECT_TRUE(docs.body["entries"][1]["fsId"].is_string());

  auto root = call("GET", "/api/baidu/list");
  EXPECT_EQ(root.body["path"], "/");
  // The root has nothing above it, so the key is left out instead of being sent empty.
  EXPECT_FALSE(root.body.contains("parent"));

  auto empty = call("GET", "/api/baidu/list?path=/empty");
  // An empty folder has no "entries" key at all, so a client must read its absence as an empty
  // list. Trash and search differ: they send an empty array.
  EXPECT_EQ(empty.text(), "{\"ok\":true,\"path\":\"/empty\",\"parent\":\"/\"}\n");

  auto missing = call("GET", "/api/baidu/list?path=/nope");
  EXPECT_EQ(missing.reply.status, 502);
  EXPECT_EQ(missing.body["error"], "百度目录列表 失败（errno=-9）");
  // A failure is not cached, so the next request for this path asks the platform again.
  EXPECT_EQ(svc->cache().get("/nope"), nullptr);

  // Hostile paths go to the platform as text and come back as its failure.
  for (const char* p : {"/a/../../etc", "/%01%02", "/docs/%0Ax"}) {
    auto c = call("GET", std::string("/api/baidu/list?path=") + p);
    EXPECT_EQ(c.reply.status, 502) << p;
  }
}

TEST_F(Browse, ListingsAreCachedUntilExpiryOrAChange) {
  fake.addDir("/同步文件");
  fake.addFile("/docs/a.txt", "a");
  // Counts listings that reached the platform; a count that stays the same means the cache
  // answered.
  auto listings = [&] { return fake.count("list"); };

  call("GET", "/api/baidu/list?path=/docs");
  call("GET", "/api/baidu/list?path=/docs");
  EXPECT_EQ(listings(), 1u);
  // "/docs/" is a different key.
  call("GET", "/api/baidu/list?path=/docs/");
  EXPECT_EQ(listings(), 2u);

  // Each change drops the folders it touched, and only those.
  struct Change {
    const char* method;
    const char* path;
    std::string body;
    // The folders that must be gone from the cache afterwards. Any of the four probed folders not
    // named here must still be in it.
    std::vector<const char*> dropped;
  };
  fake.addDir("/other");
  fake.addDir("/docs/new");
  // The steps build on each other and must stay in this order: a.txt becomes b.txt, is copied to
  // /other, moved from there to /docs/new and deleted there. Each one needs the file its
  // predecessor left behind.
  const std::vector<Change> changes = {
      {"POST", "/api/baidu/rename", R"({"path":"/docs/a.txt","name":"b.txt"})", {"/docs"}},
      {"POST", "/api/baidu/mkdir", R"({"dir":"/docs","name":"made"})", {"/docs"}},
      {"POST", "/api/baidu/copy", R"({"paths":["/docs/b.txt"],"dest":"/other"})", {"/docs", "/other"}},
      {"POST", "/api/baidu/move", R"({"paths":["/other/b.txt"],"dest":"/docs/new"})", {"/other", "/docs/new"}},
      {"POST", "/api/baidu/delete", R"({"paths":["/docs/new/b.txt"]})", {"/docs/new"}},
  };
  for (const auto& ch : changes) {
    SCOPED_TRACE(ch.path);
    // Fills the cache for all four folders before each change, so an entry missing afterwards was
    // dropped by that change and not by an earlier one.
    for (const char* p : {"/", "/docs", "/other", "/docs/new"}) call("GET", std::string("/api/baidu/list?path=") + p);
    auto c = call(ch.method, ch.path, ch.body);
    ASSERT_EQ(c.reply.status, 200) << c.text();
    for (const char* p : {"/", "/docs", "/other", "/docs/new"}) {
      // The strings are compared as std::string because == on two const char pointers would
      // compare addresses.
      bool dropped = std::find_if(ch.dropped.begin(), ch.dropped.end(),
                                  [&](const char* d) { return std::string(d) == p; }) != ch.dropped.end();
      // Checks both directions at once: a touched folder left in the cache fails, and so does an
      // untouched one that was dropped.
      EXPECT_EQ(svc->cache().get(p) == nullptr, dropped) << p;
    }
  }
  // The move and the delete worked on the copy, so the renamed original is still in place.
  EXPECT_TRUE(fake.stat("/docs/b.txt"));

  // Entries expire 20 s after they were stored.
  call("GET", "/api/baidu/list?path=/docs");
  auto before = listings();
  // The limit is inclusive: at exactly 20 s the entry still answers, at 21 s it no longer does.
  // The hit at 20 s does not renew it, or the request one second later would be served from the
  // cache too.
  clock->advance(20s);
  call("GET", "/api/baidu/list?path=/docs");
  EXPECT_EQ(listings(), before);
  clock->advance(1s);
  call("GET", "/api/baidu/list?path=/docs");
  EXPECT_EQ(listings(), before + 1);
}

TEST_F(Browse, RootListingKeepsTheResidentFolder) {
  // The fake holds only this file, so the resident folder in the reply must have been created by
  // the listing itself.
  fake.addFile("/readme.txt", "x");
  auto root = call("GET", "/api/baidu/list?path=/");
  ASSERT_EQ(root.reply.status, 200);
  EXPECT_EQ(names(root.body["entries"]), (std::vector<std::string>{"同步文件", "readme.txt"}));
  ASSERT_TRUE(fake.stat("/同步文件"));
  EXPECT_TRUE(fake.stat("/同步文件")->dir);
  // The second listing comes from the cache, which holds the new folder.
  auto lists = fake.count("list");
  call("GET", "/api/baidu/list");
  EXPECT_EQ(fake.count("list"), lists);
  // Two root listings, one creation: the cached entries already include the folder.
  EXPECT_EQ(fake.count("mkdir"), 1u);

  // A file of that name: the creation is tried, its failure ignored.
  fake.reset();
  fake.addFile("/同步文件", "not a folder");
  // Without this the root cached above would answer and no creation would be tried.
  svc->cache().invalidateAll();
  auto withFile = call("GET", "/api/baidu/list");
  EXPECT_EQ(withFile.reply.status, 200);
  EXPECT_EQ(fake.count("mkdir"), 1u);

  // Listing again after the creation fails: the first entries are kept.
  fake.reset();
  svc->cache().invalidateAll();
  // Skipping one call lets the first listing through and fails the one that follows the creation.
  fake.addFault({.api = "list", .skip = 1, .errnum = 31066});
  auto relist = call("GET", "/api/baidu/list");
  EXPECT_EQ(relist.reply.status, 200);
  // The first listing ran on an empty tree, so the entries kept are none and the key is left out.
  // The failed second listing does not turn the reply into an error.
  EXPECT_FALSE(relist.body.contains("entries"));
}

TEST_F(Browse, RefusedTokenIsRefreshedOnceAndTheCallRepeated) {
  directMode();
  fake.setAcceptAnyToken(false);
  fake.refuseToken("token-1", 111);
  // With the folder in place a root listing needs a single "list" call, so the two counted below
  // are the refused one and its repeat.
  fake.addDir("/同步文件");
  auto c = call("GET", "/api/baidu/list?path=/");
  ASSERT_EQ(c.reply.status, 200) << c.text();
  EXPECT_EQ(fake.count("token"), 1u);
  auto lists = fake.requests("list");
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0].param("access_token"), "token-1");
  // The repeat uses the token now held in the config, so the refreshed token was saved and not
  // just used for this call.
  EXPECT_EQ(lists[1].param("access_token"), config.Snapshot().BaiduAccessToken);

  // Still refused after the refresh: a platform failure, binding kept.
  fake.addFault({.api = "mkdir", .times = 2, .errnum = -6});
  // The fault covers the first try and the one repeat. A third try would find it used up and
  // succeed, so the 502 also shows that the call is repeated only once.
  auto again = call("POST", "/api/baidu/mkdir", R"({"path":"/x"})");
  EXPECT_EQ(again.reply.status, 502);
  EXPECT_EQ(again.body["error"], "新建文件夹 失败（errno=-6）");
  EXPECT_TRUE(config.BaiduBound());
}

TEST_F(Browse, MalformedBodiesGetTheirMessages) {
  // Bodies that each endpoint must refuse: empty, not JSON, JSON that is not an object, and an
  // object whose every field has the wrong type.
  const std::vector<std::string> anyEndpoint = {
      "", "not json", "[]", "\"text\"", "null",
      R"({"path":5,"name":[],"dir":{},"paths":"/a","fsIds":"1","dest":7})"};
  // A wrong element type, an object in place of the array, an empty array and a missing one all
  // get the same message.
  const std::vector<std::string> pathLists = {R"({"paths":[1]})", R"({"paths":[null]})", R"({"paths":{"a":1}})",
                                              R"({"paths":[]})", R"({"dest":"/a"})"};
  // Ids must be integers that fit a signed 64-bit value. 18446744073709551615 is 2^64 - 1, so it
  // must be refused and not wrap round to -1.
  const std::vector<std::string> idLists = {R"({"fsIds":["1"]})", R"({"fsIds":[1.5]})",
                                            R"({"fsIds":[18446744073709551615]})", R"({"fsIds":[]})", "{}"};
  struct Case {
    const char* path;
    const char* error;
    std::vector<std::string> extra;
  };
  // mkdir and rename have no extra bodies: an object that merely lacks their fields decodes well
  // enough and fails later with 502, as the next test shows for "{}".
  const std::vector<Case> endpoints = {{"/api/baidu/mkdir", "无效请求", {}},
                                       {"/api/baidu/rename", "无效请求", {}},
                                       {"/api/baidu/delete", "请选择要删除的文件", pathLists},
                                       {"/api/baidu/trash/restore", "请选择要还原的文件", idLists},
                                       {"/api/baidu/copy", "请选择文件", pathLists},
                                       {"/api/baidu/move", "请选择文件", pathLists}};
  for (const auto& ep : endpoints) {
    // A fresh copy for each endpoint, so the extra bodies of one are not sent to the next.
    auto bodies = anyEndpoint;
    bodies.insert(bodies.end(), ep.extra.begin(), ep.extra.end());
    for (const auto& body : bodies) {
      SCOPED_TRACE(std::string(ep.path) + " " + body);
      auto c = call("POST", ep.path, body);
      EXPECT_EQ(c.reply.status, 400) << c.text();
      EXPECT_EQ(c.body["error"], ep.error);
    }
  }
  EXPECT_EQ(fake.requests().size(), 0u);
}

TEST_F(Browse, ClientValidationComesBackAsPlatformFailure) {
  struct Case {
    const char* path;
    const char* body;
    const char* error;
  };
  // These bodies have the right types but unusable values. Blank paths and "/" are dropped from
  // the lists, so [" ","/"] leaves nothing to delete.
  for (const auto& tc : std::vector<Case>{{"/api/baidu/mkdir", "{}", "无效的文件夹路径"},
                                          {"/api/baidu/mkdir", R"({"Path":" / "})", "无效的文件夹路径"},
                                          {"/api/baidu/rename", R"({"path":"/a","name":"x/y"})", "无效的名称"},
                                          {"/api/baidu/rename", R"({"path":"/","name":"y"})", "无效的路径"},
                                          {"/api/baidu/delete", R"({"paths":[" ","/"]})", "没有可删除的路径"},
                                          {"/api/baidu/copy", R"({"paths":["/"],"dest":"/a"})", "没有可复制的路径"},
                                          {"/api/baidu/move", R"({"paths":[""],"dest":"/a"})", "没有可移动的路径"}}) {
    SCOPED_TRACE(tc.body);
    auto c = call("POST", tc.path, tc.body);
    EXPECT_EQ(c.reply.status, 502);
    EXPECT_EQ(c.body["error"], tc.error);
  }
  // The status is 502 as for a platform failure, yet no request was sent.
  EXPECT_EQ(fake.requests().size(), 0u);
}

TEST_F(Browse, MkdirCreatesFromPathOrDirAndName) {
  // A given path wins over dir and name, and is trimmed.
  auto byPath = call("POST", "/api/baidu/mkdir", R"({"path":" /p/q ","dir":"/ignored","name":"x"})");
  EXPECT_EQ(byPath.body, json({{"ok", true}, {"path", "/p/q"}}));
  // The trailing slash of dir is not doubled: "/p/" and "r" give "/p/r".
  auto byName = call("POST", "/api/baidu/mkdir", R"({"dir":"/p/","name":"r"})");
  EXPECT_EQ(byName.body["path"], "/p/r");
  EXPECT_TRUE(fake.stat("/p/r"));
  // An existing folder counts as made.
  EXPECT_EQ(call("POST", "/api/baidu/mkdir", R"({"path":"/p/r"})").reply.status, 200);
}

TEST_F(Browse, DeleteRefusesTheResidentFolderInAnySpelling) {
  fake.addDir("/同步文件");
  fake.addFile("/a", "a");
  // Surrounding spaces and trailing slashes must not get the folder past the check, alone or
  // combined.
  for (const char* p : {"/同步文件", " /同步文件", "/同步文件/", "/同步文件 ", " /同步文件// "}) {
    SCOPED_TRACE(p);
    // "/a" could be deleted, but one forbidden path refuses the whole request. The checks after
    // the loop confirm that "/a" survived all five tries.
    auto c = call("POST", "/api/baidu/delete", json{{"paths", {"/a", p}}}.dump());
    EXPECT_EQ(c.reply.status, 403);
    EXPECT_EQ(c.body["error"], "「同步文件」为系统常驻目录，无法删除");
  }
  EXPECT_TRUE(fake.stat("/a"));
  EXPECT_TRUE(deletedFolders().empty());
  EXPECT_EQ(fake.count("delete"), 0u);

  // A folder inside it is not the folder itself.
  fake.addDir("/同步文件/old");
  // The check compares whole paths; a prefix match would wrongly refuse this one.
  EXPECT_EQ(call("POST", "/api/baidu/delete", R"({"paths":["/同步文件/old"]})").reply.status, 200);
}

TEST_F(Browse, DeleteEndsUploadsUnderEachPathAndReportsPartialFailure) {
  fake.addFile("/d/a", "a");
  fake.addFile("/d/b", "b");
  auto c = call("POST", "/api/baidu/delete", R"({"paths":["/d/a","/d/missing"]})");
  EXPECT_EQ(c.reply.status, 502);
  EXPECT_EQ(c.body["error"], "删除 部分文件失败：/d/missing");
  // Both paths are handed on in request order, including the one the platform then fails to
  // delete.
  EXPECT_EQ(deletedFolders(), (std::vector<std::string>{"/d/a", "/d/missing"}));
  EXPECT_FALSE(fake.stat("/d/a"));
  EXPECT_EQ(svc->cache().get("/d"), nullptr);
}

TEST_F(Browse, TrashListsAndRestoresWithPartialFailures) {
  auto empty = call("GET", "/api/baidu/trash");
  EXPECT_EQ(empty.text(), "{\"ok\":true,\"items\":[]}\n");

  fake.addFile("/t/one", "1");
  fake.addFile("/t/two", "22");
  fake.addFile("/t/three", "333");
  ASSERT_EQ(call("POST", "/api/baidu/delete", R"({"paths":["/t/one","/t/two","/t/three"]})").reply.status, 200);
  auto trash = call("GET", "/api/baidu/trash");
  ASSERT_EQ(trash.body["items"].size(), 3u);
  EXPECT_TRUE(trash.body["items"][0]["fsId"].is_number());
  EXPECT_EQ(fake.requests("listrecycle").back().param("limit"), "500");
  std::vector<std::int64_t> ids;
  for (const auto& it : trash.body["items"]) ids.push_back(it["fsId"]);

  // One of three fails: "ok" stays true, the cache is left alone.
  svc->cache().set("/t", {});
  // The entry set for "/t" is a marker that shows whether the restore cleared the cache. The fake
  // does not know id 999, so two files come back and only 999 is listed as failed.
  auto partial = call("POST", "/api/baidu/trash/restore", json{{"fsIds", {ids[0], 999, ids[1]}}}.dump());
  EXPECT_EQ(partial.reply.status, 200);
  EXPECT_EQ(partial.body, json({{"ok", true}, {"error", "部分文件还原失败"}, {"failed", {999}}}));
  EXPECT_NE(svc->cache().get("/t"), nullptr);

  auto none = call("POST", "/api/baidu/trash/restore", R"({"fsIds":[997,998]})");
  // "ok" turns false only when nothing at all was restored; the status is not checked here.
  EXPECT_EQ(none.body, json({{"ok", false}, {"error", "部分文件还原失败"}, {"failed", {997, 998}}}));

  // All restored: the whole cache goes.
  auto all = call("POST", "/api/baidu/trash/restore", json{{"fsIds", {ids[2]}}}.dump());
  // The third id belongs to /t/three only if the trash lists files in the order they were deleted;
  // the last check relies on that.
  EXPECT_EQ(all.body, json({{"ok", true}}));
  EXPECT_EQ(svc->cache().size(), 0u);
  EXPECT_TRUE(fake.stat("/t/three"));
}

TEST_F(Browse, ThumbnailPrefersTheThumbnailThenTheFile) {
  auto img = fake.addFile("/pics/a.png", "PNGDATA");
  auto doc = fake.addFile("/pics/notes.txt", "plain text");

  // The id arrives as text with a space on either side and is trimmed before it is parsed.
  auto t = call("GET", "/api/baidu/thumb?fsId=%20" + std::to_string(img) + "%20");
  ASSERT_EQ(t.reply.status, 200) << t.text();
  EXPECT_EQ(t.reply.header("Cache-Control"), "private, max-age=3600");
  EXPECT_EQ(t.reply.header("Content-Type"), "image/png");
  EXPECT_FALSE(readStream(t.reply).empty());

  // No thumbnail: the whole file stands in, as a JPEG.
  auto f = call("GET", "/api/baidu/thumb?fsId=" + std::to_string(doc));
  ASSERT_EQ(f.reply.status, 200) << f.text();
  EXPECT_EQ(f.reply.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(readStream(f.reply), "plain text");

  // The whole value must be a nonzero number within range, so "12abc" is not read as 12 and the
  // twenty nines, too big for 64 bits, are not cut down to fit.
  for (const char* bad : {"", "abc", "0", "%20", "12abc", "99999999999999999999"}) {
    auto c = call("GET", std::string("/api/baidu/thumb?fsId=") + bad);
    EXPECT_EQ(c.reply.status, 400) << bad;
    EXPECT_EQ(c.body["error"], "缺少 fsId");
  }
  auto gone = call("GET", "/api/baidu/thumb?fsId=424242");
  // A well-formed id that the platform does not know passes the check above and fails there, hence
  // 502 and not 400.
  EXPECT_EQ(gone.reply.status, 502);
}

TEST_F(Browse, SearchAppliesItsLimits) {
  fake.addFile("/s/report-1.txt", "x");
  fake.addFile("/s/report-2.txt", "x");
  auto blank = call("GET", "/api/baidu/search?key=%20%20");
  // A key of nothing but spaces gets an empty result without asking the platform.
  EXPECT_EQ(blank.text(), "{\"ok\":true,\"entries\":[]}\n");
  EXPECT_EQ(fake.count("search"), 0u);

  struct Case {
    const char* limit;
    const char* num;
  };
  // A limit that is out of range or not a number falls back to 20 and is not clamped: 101 gives
  // 20, not 100. " 100 " is trimmed and accepted.
  for (const auto& tc : {Case{"x", "20"}, Case{"", "20"}, Case{"0", "20"}, Case{"101", "20"}, Case{" 100 ", "100"},
                         Case{"99999999999", "20"}, Case{"-1", "20"}}) {
    auto c = call("GET", std::string("/api/baidu/search?key=report&limit=") + tc.limit);
    ASSERT_EQ(c.reply.status, 200) << c.text();
    EXPECT_EQ(fake.requests("search").back().param("num"), tc.num) << tc.limit;
  }
  auto c = call("GET", "/api/baidu/search?key=report");
  EXPECT_EQ(c.body["entries"].size(), 2u);
  EXPECT_EQ(call("GET", "/api/baidu/search?key=nothing-like-it").body["entries"], json::array());
}

TEST_F(Browse, FolderStatsRidesOutTheRateLimit) {
  fake.addFile("/big/a", "12345");
  fake.addFile("/big/sub/b", "123");
  // The first two calls fail with 31034 and the third succeeds, which makes the three requests
  // counted below.
  fake.addFault({.api = "listall", .times = 2, .errnum = 31034});
  auto c = call("GET", "/api/baidu/folder-stats?path=/big");
  ASSERT_EQ(c.reply.status, 200) << c.text();
  // Two files of 5 and 3 bytes; the folder "sub" is not counted.
  EXPECT_EQ(c.body, json({{"ok", true}, {"count", 2}, {"size", 8}}));
  EXPECT_EQ(fake.count("listall"), 3u);
  EXPECT_EQ(fake.requests("listall").back().param("path"), "/big");

  call("GET", "/api/baidu/folder-stats?path=%20");
  // A blank path means the root.
  EXPECT_EQ(fake.requests("listall").back().param("path"), "/");
}

// Listings are encoded without building a document per entry; the text must
// be what the JSON encoder writes, for every kind of name.
TEST(ListingText, EntriesEncodeAsTheJsonEncoderDoes) {
  using baidupan::RemoteFile;
  // Besides quotes, markup and control bytes, the names hold invalid UTF-8: stray bytes, a
  // sequence cut short, a surrogate, an overlong slash and a code point above U+10FFFF. The name
  // with a zero byte needs its explicit length of 8, or it would end at "nul".
  std::vector<std::string> names = {
      "plain.txt", "同步文件", "emoji 😀", "quote \" and \\ back", "<script>&amp;</script>", "tab\tnew\nline\r",
      std::string("nul\0byte", 8), "\x01\x1f\x7f", "\xff\xfe broken", "\xe4\xb8 cut", "\xed\xa0\x80 surrogate",
      "\xc0\xaf overlong", "\xf4\x90\x80\x80 too high", "",
  };
  std::vector<RemoteFile> list;
  // The remainders vary the flag and the last two numbers along the list. Entry 0 gets true, -1
  // and INT64_MIN; entry 1 gets false, INT64_MAX and 1700000000000.
  for (std::size_t i = 0; i < names.size(); ++i)
    list.push_back(RemoteFile{static_cast<std::int64_t>(i) * 1000003, names[i], "/d/" + names[i], i % 2 == 0,
                              i % 3 == 0 ? -1 : INT64_MAX, i % 4 == 0 ? INT64_MIN : 1700000000000});
  // The ordered type keeps keys in insertion order, which matters because the texts are compared
  // byte for byte.
  ordered_json arr = ordered_json::array();
  for (const auto& f : list) arr.push_back(f.toJson());
  EXPECT_EQ(netdisk::encodeEntries(list), encodeJSON(arr));
  // One entry at a time, so that a mismatch names the entry that caused it.
  for (const auto& f : list) EXPECT_EQ(netdisk::encodeEntries({f}), encodeJSON(ordered_json::array({f.toJson()}))) << f.Name;
  EXPECT_EQ(netdisk::encodeEntries({}), "[]");
}
