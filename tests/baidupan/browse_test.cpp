// Listing, search, recursive walks, account information, metadata,
// thumbnails and download streams against the fake platform.

#include <gtest/gtest.h>

#include "netdisk_fixture.hpp"
#include "test_http_server.hpp"

using namespace ravik;
using namespace ravik::baidupan;
using namespace ravik::test;
using namespace std::chrono_literals;

namespace {

// Reads at most 64 MiB. An error is returned as text, so a failed read shows its reason in the
// comparison that follows.
std::string readAll(HttpStream& s) {
  auto r = s.readAll(64u << 20);
  return r ? *r : "read error: " + r.error().message();
}

}  // namespace

class Browse : public NetdiskTest {};

TEST_F(Browse, ListConvertsEntriesAndPagesByThousand) {
  fake.addDir("/docs/sub");
  auto id = fake.addFile("/docs/a.txt", "hello", 1700000123);
  auto c = client();
  // The blanks around the path must be trimmed before it is sent.
  auto r = c.List(ctx, " /docs ");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  // The folder comes first although "a.txt" sorts before "sub" by name.
  EXPECT_TRUE((*r)[0].Dir);
  EXPECT_EQ((*r)[0].Name, "sub");
  EXPECT_EQ((*r)[1].FsID, id);
  EXPECT_EQ((*r)[1].Name, "a.txt");
  EXPECT_EQ((*r)[1].Path, "/docs/a.txt");
  EXPECT_EQ((*r)[1].Size, 5);
  // The platform counts seconds and the client milliseconds, so 1700000123 becomes 1700000123000.
  EXPECT_EQ((*r)[1].MTime, 1700000123000LL);
  // In JSON the file ID is a text, while size and time stay numbers. A 64-bit ID can exceed what a
  // JavaScript number holds exactly.
  EXPECT_EQ(encodeJSON((*r)[1].toJson()),
            R"({"fsId":")" + std::to_string(id) +
                R"(","name":"a.txt","path":"/docs/a.txt","dir":false,"size":5,"mtime":1700000123000})");

  // 999 entries cost one request, 1000 cost two (the second page is empty).
  for (int n : {999, 1000, 1001}) {
    // Without the reset, the files and requests of the previous round would be counted again.
    fake.reset();
    for (int i = 0; i < n; ++i) fake.addFile(fmt::format("/many/f{:04}", i), "");
    auto all = c.List(ctx, "/many");
    ASSERT_TRUE(all) << all.error().message();
    EXPECT_EQ(all->size(), static_cast<std::size_t>(n));
    auto reqs = fake.requests("list");
    // A page with fewer than 1000 entries ends the listing. A full page can't tell whether more
    // follow, so exactly 1000 entries cost an extra request starting at 1000, the same count that
    // 1001 entries need.
    EXPECT_EQ(reqs.size(), n < 1000 ? 1u : 2u) << n;
    EXPECT_EQ(reqs.back().param("start"), n < 1000 ? "0" : "1000");
    EXPECT_EQ(reqs.back().param("limit"), "1000");
    EXPECT_EQ(reqs.back().param("order"), "name");
  }

  // The platform's number stays readable behind the error message, so callers can branch on it.
  EXPECT_EQ(asAPIError(c.List(ctx, "/missing").error())->code(), -9);
  fake.reset();
  // A path of blanks only means the root.
  ASSERT_TRUE(c.List(ctx, "   "));
  EXPECT_EQ(fake.requests("list").back().param("dir"), "/");
}

TEST_F(Browse, EntryConversionOddities) {
  TestHttpServer srv([](const TestRequest&) {
    return TestResponse::text(200, R"({"errno":0,"list":[
      {"fs_id":7,"path":"/a/b.txt","server_filename":"","isdir":0,"size":3,"server_mtime":2},
      {"fs_id":8,"path":"/a/odd","server_filename":"odd","isdir":2,"size":4}]})");
  });
  auto c = client();
  // Only the file endpoint is pointed at the local server, and this must happen before the first
  // call.
  c.FileAPI = srv.url() + "/rest/2.0/xpan/file";
  auto r = c.List(ctx, "/a");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].Name, "b.txt");  // name from the path when empty
  EXPECT_EQ((*r)[0].MTime, 2000);
  EXPECT_FALSE((*r)[1].Dir);  // isdir 2 is a file
}

// Page replies are read straight from their text when they have the usual
// shape; every other shape must come out as the full parse reads it.
TEST_F(Browse, ListReadsUnusualRepliesLikeTheFullParse) {
  // The server answers with whatever this holds when a request arrives, so each case sets it
  // before calling List.
  std::string body;
  TestHttpServer srv([&](const TestRequest&) { return TestResponse::text(200, body); });
  auto c = client();
  c.FileAPI = srv.url() + "/rest/2.0/xpan/file";
  struct Case {
    std::string what, body;
    // The values stand in the order ID, name, path, folder flag, size and time in milliseconds.
    std::vector<RemoteFile> want;
  };
  const std::string nested = R"({"errno":0,"guid":1.5,"x":{"list":[1],"errno":"a"},"list":[)"
                             R"({"fs_id":5,"thumbs":{"url1":"u","n":[null,true,{}]},"path":"/a/q\"\\.txt",)"
                             R"("server_filename":"\u4e2d\ud83d\ude00","isdir":1,"size":9,"server_mtime":3,"md5":null}],)"
                             R"("tail":[[],{}]})";
  // Absent and null members both read as zero or empty, and a missing name is taken from the last
  // part of the path. A null entry isn't dropped but becomes an entry of zeros. The largest 64-bit
  // time can't be multiplied by 1000 without overflow, so it is held at INT64_MAX.
  std::vector<Case> cases = {
      {"members nobody reads, escapes", nested, {{5, "中😀", "/a/q\"\\.txt", true, 9, 3000}}},
      {"UTF-8 text and negative numbers",
       R"({"list":[{"fs_id":-1,"path":"/目录/文件","server_filename":"文件","size":-2,"server_mtime":-3}]})",
       {{-1, "文件", "/目录/文件", false, -2, -3000}}},
      {"a repeated member keeps the last", R"({"list":[{"path":"/a","path":"/b"}]})", {{0, "b", "/b", false, 0, 0}}},
      {"a repeated list keeps the last", R"({"list":[{"path":"/a"}],"list":[]})", {}},
      {"null members read as zero", R"({"errno":null,"list":[{"fs_id":null,"path":"/n","isdir":null}]})",
       {{0, "n", "/n", false, 0, 0}}},
      {"a null entry", R"({"list":[null,{"path":"/z"}]})", {{}, {0, "z", "/z", false, 0, 0}}},
      {"times beyond the range saturate", R"({"list":[{"path":"/t","server_mtime":9223372036854775807}]})",
       {{0, "t", "/t", false, 0, INT64_MAX}}},
      {"byte order mark", "\xEF\xBB\xBF" R"({"list":[{"path":"/m"}]})", {{0, "m", "/m", false, 0, 0}}},
      {"escaped slashes and every kind of skipped value",
       R"({"x":[1e5,-0.5E-3,0,"\/",true,false,null,[[]]],"list":[{"path":"\/a\/b","server_filename":"\u00e9\t"}]})",
       {{0, "é\t", "/a/b", false, 0, 0}}},
      {"white space around", " \r\n\t{ \"list\" : [ { \"path\" : \"/w\" } ] } \n", {{0, "w", "/w", false, 0, 0}}},
  };
  for (const auto& tc : cases) {
    body = tc.body;
    auto r = c.List(ctx, "/");
    ASSERT_TRUE(r) << tc.what << ": " << r.error().message();
    // The sizes must agree before the loop, which indexes the result by the expected count.
    ASSERT_EQ(r->size(), tc.want.size()) << tc.what;
    for (std::size_t i = 0; i < tc.want.size(); ++i)
      EXPECT_EQ(encodeJSON((*r)[i].toJson()), encodeJSON(tc.want[i].toJson())) << tc.what << " #" << i;
  }

  struct Bad {
    std::string what, body, error;
  };
  // Type errors are pinned with their full wording, including the field. For malformed text only
  // the "json: " prefix is fixed. Values under members nobody reads are still checked, so 01 or 1.
  // under "x" spoils the whole reply. The errno case is one above the largest int64.
  std::vector<Bad> bad = {
      {"float where an integer belongs", R"({"list":[{"size":1.5}]})",
       "json: cannot unmarshal number 1.5 into field size of type int64"},
      {"errno beyond int64", R"({"errno":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field errno of type int64"},
      {"number where a text belongs", R"({"list":[{"path":7}]})", "json: cannot unmarshal number into field path of type string"},
      {"entry of the wrong type", R"({"list":[3]})", "json: cannot unmarshal number into field list of type object"},
      {"list of the wrong type", R"({"list":{"path":"/a"}})", "json: cannot unmarshal object into field list of type array"},
      {"text after the reply", R"({"list":[]} x)", "json: "},
      {"ill-formed UTF-8", "{\"list\":[{\"path\":\"/\xC0\xAF\"}]}", "json: "},
      {"lone surrogate", R"({"list":[{"path":"/\ud800"}]})", "json: "},
      {"leading zero in a skipped number", R"({"x":01,"list":[]})", "json: "},
      {"fraction without digits", R"({"x":1.,"list":[]})", "json: "},
      {"misspelt literal", R"({"x":tru,"list":[]})", "json: "},
      {"trailing comma", R"({"list":[{"path":"/a",}]})", "json: "},
      {"raw control character", "{\"list\":[{\"path\":\"/a\x01\"}]}", "json: "},
  };
  for (const auto& tc : bad) {
    body = tc.body;
    auto r = c.List(ctx, "/");
    ASSERT_FALSE(r) << tc.what;
    EXPECT_TRUE(r.error().message().starts_with(tc.error)) << tc.what << ": " << r.error().message();
  }
}

TEST_F(Browse, SearchCountsAndBlankText) {
  fake.addFile("/x/Report 2024.txt", "a");
  fake.addFile("/y/z/report-old.txt", "b");
  fake.addFile("/other.txt", "c");
  auto c = client();
  // The text is trimmed, and the match ignores case and depth: it finds "Report 2024.txt" as well
  // as "report-old.txt" one folder further down.
  auto r = c.Search(ctx, "  report ", 0);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->size(), 2u);
  struct Case {
    int num;
    std::string sent;
  };
  // Counts from 1 to 100 are sent as they are. Others are replaced by 20 and not clamped, so 101
  // asks for 20 results, not 100.
  for (const auto& tc : std::vector<Case>{{0, "20"}, {101, "20"}, {-1, "20"}, {100, "100"}, {1, "1"}}) {
    ASSERT_TRUE(c.Search(ctx, "report", tc.num));
    auto req = fake.requests("search").back();
    EXPECT_EQ(req.param("num"), tc.sent) << tc.num;
    EXPECT_EQ(req.param("key"), "report");
    EXPECT_EQ(req.param("recursion"), "1");
  }
  // Clearing the record makes the later count cover the blank search alone, which must succeed
  // without asking the platform.
  fake.clearRequests();
  auto blank = c.Search(ctx, "   ", 10);
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->empty());
  EXPECT_EQ(fake.count("search"), 0u);

  fake.addFault({.api = "search", .errnum = -7});
  EXPECT_EQ(c.Search(ctx, "x", 5).error().message(), "搜索文件 失败（errno=-7）");
}

TEST_F(Browse, RecursiveWalksPageWithPacingAndRetryRateLimits) {
  // 2500 files and some folders: three pages of 1000 entries or fewer.
  fake.addDir("/tree/empty");
  // Files are spread over five folders, d0 to d4, with sizes running from 0 to 6 bytes, so a page
  // that is skipped or read twice changes the byte total.
  for (int i = 0; i < 2500; ++i) fake.addFile(fmt::format("/tree/d{}/f{:04}", i % 5, i), std::string(i % 7, 'x'));
  std::int64_t wantBytes = 0;
  for (int i = 0; i < 2500; ++i) wantBytes += i % 7;

  auto c = client();
  auto stats = c.FolderStats(ctx, "/tree");
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_EQ(stats->files, 2500);
  EXPECT_EQ(stats->bytes, wantBytes);
  auto pages = fake.requests("listall");
  // The 2506 entries are 2500 files, the folders d0 to d4 and the empty one. That makes pages of
  // 1000, 1000 and 506, and the short last page ends the walk. Folders use up page space but don't
  // count as files.
  ASSERT_EQ(pages.size(), 3u);  // 2506 entries
  EXPECT_EQ(pages[0].param("start"), "0");
  EXPECT_EQ(pages[1].param("start"), "1000");
  EXPECT_EQ(pages[2].param("start"), "2000");
  EXPECT_EQ(pages[0].param("recursion"), "1");
  EXPECT_EQ(pages[0].param("web"), "1");
  EXPECT_EQ(pages[0].param("limit"), "1000");
  // 400 ms before the third page only.
  EXPECT_EQ(clock->sleeps(), std::vector<Clock::duration>({400ms}));

  auto files = c.ListAllRecursive(ctx, "/tree");
  ASSERT_TRUE(files);
  // Both walks read the same pages; this one returns the files and leaves the folders out.
  EXPECT_EQ(files->size(), 2500u);
  EXPECT_EQ(files->front().Path.rfind("/tree/d", 0), 0u);

  // Rate-limit replies: two, then a normal page, after waits of 2 s and 4 s.
  fake.reset();
  fake.addFile("/w/a", "12");
  auto fresh = client();
  // A clock of its own starts with no recorded waits. It has to be in place before the first call.
  fresh.clock = std::make_shared<FakeClock>();
  fake.addFault({.api = "listall", .times = 2, .errnum = 31034});
  auto retried = fresh.FolderStats(ctx, "/w");
  ASSERT_TRUE(retried) << retried.error().message();
  EXPECT_EQ(retried->bytes, 2);
  auto* fc = static_cast<FakeClock*>(fresh.clock.get());
  // The wait doubles after each refusal. The single page brings no pacing pause, so nothing else
  // is recorded.
  EXPECT_EQ(fc->sleeps(), std::vector<Clock::duration>({2s, 4s}));

  // A fourth rate-limit reply ends it with that errno; other errnos at once.
  fake.addFault({.api = "listall", .times = 4, .errnum = 31034});
  // The first try and three retries use up all four faults, so none is left to disturb the next
  // check.
  auto gaveUp = fresh.ListAllRecursive(ctx, "/w");
  ASSERT_FALSE(gaveUp);
  EXPECT_EQ(gaveUp.error().message(), "列出文件夹内容 失败（errno=31034）");
  fake.addFault({.api = "listall", .errnum = -9});
  // The same platform call fails here, but the message names the operation the caller asked for.
  // An errno other than the rate limit is not retried.
  EXPECT_EQ(fresh.FolderStats(ctx, "/w").error().message(), "统计文件夹大小 失败（errno=-9）");
}

TEST_F(Browse, AccountInformationAndQuota) {
  auto c = client();
  // A netdisk_name of blanks counts as absent, so the trimmed baidu_name is used. A uk of 0 means
  // no ID and becomes an empty text instead of "0".
  fake.setUserInfo({{"netdisk_name", "  "}, {"baidu_name", " 小明 "}, {"uk", 0}, {"avatar_url", "http://a/b.png"},
                    {"vip_type", 1}});
  auto u = c.UserInfo(ctx);
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->name, "小明");
  EXPECT_EQ(u->uk, "");
  EXPECT_EQ(u->avatarURL, "http://a/b.png");
  EXPECT_EQ(u->vipType, 1);
  // When both names are filled, netdisk_name wins.
  fake.setUserInfo({{"netdisk_name", "网盘名"}, {"baidu_name", "x"}, {"uk", 42}});
  EXPECT_EQ(c.UserInfo(ctx)->uk, "42");
  EXPECT_EQ(c.UserInfo(ctx)->name, "网盘名");

  fake.addFile("/q", std::string(1000, 'q'));
  fake.setQuotaTotal(5000);
  auto q = c.Quota(ctx);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->total, 5000);
  // The 1000 bytes used are those of the file just added, which leaves 4000 of 5000 free.
  EXPECT_EQ(q->used, 1000);
  EXPECT_EQ(q->free, 4000);
  auto req = fake.requests("quota").back();
  // The whole target is compared, so the order of the parameters matters here, with the token
  // last.
  EXPECT_EQ(req.target, "/api/quota?checkfree=1&checkexpire=1&access_token=token-1");

  fake.refuseToken("old", 111);
  auto bad = client("old");
  auto e = bad.UserInfo(ctx);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "获取百度账号 失败（errno=111）");
  // The added wording must not hide the errno, because this check has to recognise a refused token
  // from the finished error.
  EXPECT_TRUE(IsTokenInvalid(e.error()));
  EXPECT_EQ(bad.Quota(ctx).error().message(), "获取网盘空间 失败（errno=111）");
}

TEST_F(Browse, MetadataAndDownloadStream) {
  std::string data(300000, '\0');
  // The pattern runs through all 256 byte values, zero included, so a stream that stops at a zero
  // byte or alters high bytes fails the comparison.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  auto id = fake.addFile("/dl/data.bin", data);
  auto c = client();
  auto m = c.FileMeta(ctx, id);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->FsID, id);
  EXPECT_EQ(m->Filename, "data.bin");
  EXPECT_EQ(m->Size, 300000);
  auto req = fake.requests("filemetas").back();
  // The IDs travel as a JSON array, so the brackets around the number appear percent-encoded.
  EXPECT_NE(req.target.find("&fsids=%5B" + std::to_string(id) + "%5D&dlink=1"), std::string::npos) << req.target;

  // The metadata comes back through the pointer and is filled before the body is read.
  DownloadMeta meta;
  auto s = c.OpenDownload(ctx, id, &meta);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(meta.Filename, "data.bin");
  EXPECT_EQ(readAll(**s), data);
  auto dl = fake.requests("download").back();
  EXPECT_EQ(dl.param("access_token"), "token-1");
  EXPECT_EQ(dl.param("fid"), std::to_string(id));  // the link's own query is kept

  EXPECT_EQ(c.FileMeta(ctx, 999).error().message(), "没有下载地址");
  // A folder has an ID as well but no download link, so it fails just as an unknown ID does.
  auto folder = fake.addDir("/dl/folder");
  EXPECT_EQ(c.OpenDownload(ctx, folder).error().message(), "没有下载地址");
}

TEST_F(Browse, DownloadLinksAndFailures) {
  std::string link;
  int fileStatus = 200;
  std::vector<std::string> fileTargets;
  // Guards the variables above, which the request handler and the test body both use.
  std::mutex mu;
  TestHttpServer srv([&](const TestRequest& r) {
    std::lock_guard g(mu);
    if (r.path.ends_with("/multimedia"))
      return TestResponse::text(200, R"({"errno":0,"list":[{"fs_id":5,"filename":"","size":2,"dlink":")" + link +
                                         R"("}]})");
    fileTargets.push_back(r.target);
    if (fileStatus != 200) return TestResponse::text(fileStatus, "  <html>gone</html>\n", "text/html");
    return TestResponse::text(200, "ok", "application/octet-stream");
  });
  // The blank in the token shows whether it gets encoded: it must arrive as a plus sign.
  auto c = client("a b");
  c.FileAPI = srv.url() + "/rest/2.0/xpan/file";
  struct Case {
    std::string link, sent;
  };
  // The token is joined with "?" or, after an existing query, with "&". A link that already names
  // an access_token keeps its own and gets no second one.
  for (const auto& tc : std::vector<Case>{{"/f", "/f?access_token=a+b"},
                                          {"/f?x=1", "/f?x=1&access_token=a+b"},
                                          {"/f?access_token=given", "/f?access_token=given"}}) {
    {
      // The lock must end with this block. The handler takes the same mutex, so holding it during
      // OpenDownload would leave the request waiting forever.
      std::lock_guard g(mu);
      link = srv.url() + tc.link;
    }
    DownloadMeta meta;
    auto s = c.OpenDownload(ctx, 5, &meta);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(meta.Filename, "5");  // the identifier when the name is empty
    EXPECT_EQ(readAll(**s), "ok");
    std::lock_guard g(mu);
    EXPECT_EQ(fileTargets.back(), tc.sent);
  }
  {
    std::lock_guard g(mu);
    fileStatus = 410;
    link = srv.url() + "/f";
  }
  DownloadMeta meta;
  auto s = c.OpenDownload(ctx, 5, &meta);
  ASSERT_FALSE(s);
  // The reply's body becomes part of the message, without the blanks and line break around it.
  EXPECT_EQ(s.error().message(), "下载 HTTP 410: <html>gone</html>");
  EXPECT_EQ(meta.Dlink, srv.url() + "/f");  // reported along with the error
}

TEST_F(Browse, ThumbnailChoiceAndFallback) {
  std::string thumbs, base;
  int thumbStatus = 200;
  std::mutex mu;
  TestHttpServer srv([&](const TestRequest& r) {
    std::lock_guard g(mu);
    // This test must stand before the next one: both requests have the same path, and only the
    // thumb parameter tells them apart.
    if (r.path.ends_with("/multimedia") && r.param("thumb") == "1")
      return TestResponse::text(200, R"({"errno":0,"list":[{"thumbs":)" + thumbs + "}]}");
    if (r.path.ends_with("/multimedia"))
      return TestResponse::text(200, R"({"errno":0,"list":[{"fs_id":5,"filename":"p.png","size":4,"dlink":")" + base +
                                         R"(/dl"}]})");
    if (r.path == "/dl") return TestResponse::text(200, "FULL", "application/octet-stream");
    if (thumbStatus != 200) return TestResponse::text(thumbStatus, "no");
    // Naming the path in the body shows which thumbnail was fetched. Only /u2 states a type.
    return TestResponse::text(200, "T:" + r.path, r.path == "/u2" ? "image/png" : "");
  });
  {
    std::lock_guard g(mu);
    base = srv.url();
  }
  auto c = client();
  c.FileAPI = srv.url() + "/rest/2.0/xpan/file";
  // Takes the mutex itself, so it must not be called while the caller holds it: std::mutex can't
  // be locked twice by one thread.
  auto setThumbs = [&](std::string t) {
    std::lock_guard g(mu);
    thumbs = std::move(t);
  };
  const std::string u = srv.url();
  struct Case {
    json thumbs;
    std::string want;
  };
  // url3 wins over all the others. When it is blank url2 comes next, ahead of url1, and icon
  // serves when nothing else is filled. A value of blanks counts as missing.
  for (const auto& tc : std::vector<Case>{
           {{{"url3", u + "/u3"}, {"url2", "x"}, {"url1", "y"}, {"icon", "z"}}, u + "/u3"},
           {{{"url3", "  "}, {"url2", u + "/u2"}, {"url1", "y"}}, u + "/u2"},
           {{{"url3", ""}, {"icon", u + "/icon"}}, u + "/icon"},
       }) {
    setThumbs(tc.thumbs.dump());
    auto r = c.FileThumbURL(ctx, 5);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, tc.want);
  }

  // url2 answers with its own type; an empty type becomes image/jpeg.
  setThumbs(R"({"url2":")" + u + R"(/u2"})");
  auto t = c.OpenThumb(ctx, 5);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->contentType, "image/png");
  EXPECT_EQ(readAll(*t->body), "T:/u2");
  setThumbs(R"({"url1":")" + u + R"(/u1"})");
  EXPECT_EQ(c.OpenThumb(ctx, 5)->contentType, "image/jpeg");

  // No thumbnail, or one that answers 404: the whole file stands in.
  setThumbs(R"({"url1":" ","icon":""})");
  EXPECT_EQ(c.FileThumbURL(ctx, 5).error().message(), "没有缩略图");
  // The first round keeps the blank thumbnails set above, so no URL is found. The second has a URL
  // that answers 404. Both must end in the same fallback.
  for (int status : {200, 404}) {
    if (status == 404) {
      // This call comes before the lock below because it locks the same mutex.
      setThumbs(R"({"url1":")" + u + R"(/u1"})");
      std::lock_guard g(mu);
      thumbStatus = 404;
    }
    auto f = c.OpenThumb(ctx, 5);
    ASSERT_TRUE(f) << f.error().message();
    // The download itself says application/octet-stream, but the fallback is always labelled as
    // JPEG.
    EXPECT_EQ(f->contentType, "image/jpeg");
    EXPECT_EQ(readAll(*f->body), "FULL");
  }
}

TEST_F(Browse, ThumbnailsOfTheFakeAndTheirErrors) {
  auto img = fake.addFile("/p/cat.png", "\x89PNG....");
  auto txt = fake.addFile("/p/notes.txt", "plain");
  auto c = client();
  auto t = c.OpenThumb(ctx, img);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->contentType, "image/png");
  EXPECT_EQ(fake.requests("thumb").back().path, "/thumb/" + std::to_string(img));
  // The last metadata request asked for no download link, so a thumbnail that works starts no
  // lookup for the fallback.
  EXPECT_EQ(fake.requests("filemetas").back().param("dlink"), "0");

  // A text file has no thumbnail: its content is returned as image/jpeg.
  auto f = c.OpenThumb(ctx, txt);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->contentType, "image/jpeg");
  EXPECT_EQ(readAll(*f->body), "plain");

  // When both fail, the thumbnail's error wins; when the thumbnail URL was
  // found but did not answer, the download's error.
  fake.addFault({.api = "filemetas", .times = 2, .errnum = -6});
  EXPECT_EQ(c.OpenThumb(ctx, img).error().message(), "获取缩略图 失败（errno=-6）");
  // The lookup works this time but finds no thumbnail for a text file, so that message is kept and
  // the 503 of the download is not reported.
  fake.addFault({.api = "download", .status = 503, .body = "busy"});
  EXPECT_EQ(c.OpenThumb(ctx, txt).error().message(), "没有缩略图");
  // Here a thumbnail URL exists and answers 404, so the failure of the download that followed is
  // the one reported.
  fake.addFault({.api = "thumb", .status = 404, .body = "no"});
  fake.addFault({.api = "download", .status = 503, .body = "busy"});
  EXPECT_EQ(c.OpenThumb(ctx, img).error().message(), "下载 HTTP 503: busy");
}
