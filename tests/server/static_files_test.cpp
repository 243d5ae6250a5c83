/*
 * Checks how a site held in memory is served: content types, cache rules, redirects, folder
 * listings, byte ranges and precompressed copies. Most tests send a request through Site, which
 * opens the small file table and calls the handler directly, so the expected bytes are known
 * exactly. The last test uses the full server and the site built into it, where only general
 * properties can be checked.
 */
#include <gtest/gtest.h>

#include "server/static_files.hpp"
#include "server_fixture.hpp"

using namespace ravik;
using namespace ravik::test;

namespace {

// The .gz entry is plain text, not real gzip, so a body shows which of the two files was served.
// The docs folder has no index.html, and one name holds a space and an ampersand to test escaping.
const server::EmbeddedFile kFiles[] = {
    {"index.html", "<html>index</html>"},
    {"assets/app-1234abcd.js", "console.log(1)"},
    {"assets/app-1234abcd.js.gz", "GZBYTES"},
    {"assets/img/logo.png", "PNGDATA"},
    {"docs/readme.txt", "0123456789"},
    {"docs/a b&c.txt", "x"},
};

struct Site {
  server::StaticSite site = *server::StaticSite::open(kFiles);
  http::Handler h = server::webHandler(site);
  http::Reply get(const std::string& target, Headers headers = {}, std::string method = "GET") {
    auto r = makeRequest(method, target, std::move(headers));
    return h(r);
  }
};

}  // namespace

TEST(StaticFiles, ServesFilesWithCacheRules) {
  Site s;
  struct Case {
    std::string target;
    int status;
    std::string body, type, cache, location;
  };
  const std::string noCache = "no-cache, no-store, must-revalidate";
  const std::string year = "public, max-age=31536000, immutable";
  // Redirect targets are relative to the request: "../readme.txt" from "/docs/readme.txt/" leads
  // to "/docs/readme.txt". The query survives the redirect. Cache-Control follows the path and not
  // the status, with the long lifetime for names under /assets/.
  for (const auto& tc : std::vector<Case>{
           {"/", 200, "<html>index</html>", "text/html; charset=utf-8", noCache, ""},
           {"/assets/app-1234abcd.js", 200, "console.log(1)", "text/javascript; charset=utf-8", year, ""},
           {"/assets/img/logo.png", 200, "PNGDATA", "image/png", year, ""},
           {"/index.html", 301, "", "", noCache, "./"},
           {"/index.html?x=1", 301, "", "", noCache, "./?x=1"},
           {"/docs", 301, "", "", noCache, "docs/"},
           {"/docs/readme.txt/", 301, "", "", noCache, "../readme.txt"},
           {"/missing.js", 404, "404 page not found\n", "text/plain; charset=utf-8", noCache, ""},
           {"/assets/missing.js", 404, "404 page not found\n", "text/plain; charset=utf-8", year, ""},
           {"/../../etc/passwd", 404, "404 page not found\n", "text/plain; charset=utf-8", noCache, ""},
       }) {
    auto w = s.get(tc.target);
    EXPECT_EQ(w.status, tc.status) << tc.target;
    EXPECT_EQ(w.body, tc.body) << tc.target;
    // An empty type means the header is not checked, whereas an empty location means there must be
    // none.
    if (!tc.type.empty()) { EXPECT_EQ(w.header("Content-Type"), tc.type) << tc.target; }
    EXPECT_EQ(w.header("Cache-Control"), tc.cache) << tc.target;
    EXPECT_EQ(w.header("Location"), tc.location) << tc.target;
  }
}

TEST(StaticFiles, FolderWithoutIndexIsListed) {
  Site s;
  auto w = s.get("/docs/");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.header("Content-Type"), "text/html; charset=utf-8");
  // The link and its label are escaped differently: the space becomes %20 in the href, while the
  // ampersand becomes &amp; in the visible text. Entries come sorted by name.
  EXPECT_EQ(w.body, "<pre>\n<a href=\"a%20b&c.txt\">a b&amp;c.txt</a>\n<a href=\"readme.txt\">readme.txt</a>\n</pre>\n");
  auto assets = s.get("/assets/");
  // The table has no entry for img itself; the folder is inferred from "assets/img/logo.png" and
  // shown with a trailing slash.
  EXPECT_NE(assets.body.find("<a href=\"img/\">img/</a>"), std::string::npos) << assets.body;
}

TEST(StaticFiles, RangeRequests) {
  Site s;
  struct Case {
    std::string range;
    int status;
    std::string body, contentRange;
  };
  for (const auto& tc : std::vector<Case>{
           {"bytes=0-3", 206, "0123", "bytes 0-3/10"},
           {"bytes=7-", 206, "789", "bytes 7-9/10"},
           {"bytes=-2", 206, "89", "bytes 8-9/10"},
           {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
           {"bytes=20-30", 416, "invalid range: failed to overlap\n", "bytes */10"},
           {"bytes=5-2", 416, "invalid range\n", ""},
           {"chars=1-2", 416, "invalid range\n", ""},
       }) {
    auto w = s.get("/docs/readme.txt", {{"Range", tc.range}});
    EXPECT_EQ(w.status, tc.status) << tc.range;
    EXPECT_EQ(w.body, tc.body) << tc.range;
    EXPECT_EQ(w.header("Content-Range"), tc.contentRange) << tc.range;
  }
  auto multi = s.get("/docs/readme.txt", {{"Range", "bytes=0-1,8-9"}});
  EXPECT_EQ(multi.status, 206);
  EXPECT_TRUE(multi.header("Content-Type").starts_with("multipart/byteranges; boundary="));
  EXPECT_NE(multi.body.find("Content-Range: bytes 0-1/10\r\n"), std::string::npos);
  // The second part holds bytes 8 and 9, after the blank line that ends its part headers.
  EXPECT_NE(multi.body.find("\r\n\r\n89\r\n"), std::string::npos);
  auto whole = s.get("/docs/readme.txt");
  EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(whole.header("Content-Length"), "10");
}

TEST(StaticFiles, PrecompressedSiblingForClientsTakingGzip) {
  Site s;
  struct Case {
    std::string name, target, method, acceptEncoding, range;
    int status;
    std::string body, encoding, vary;
  };
  const std::string js = "/assets/app-1234abcd.js";
  // Vary is set even when the plain file is sent, because the choice depended on Accept-Encoding.
  // An explicit "gzip;q=0" outranks "*". A range is cut from the plain file and so carries neither
  // header, like a file with no .gz sibling.
  for (const auto& tc : std::vector<Case>{
           {"takes gzip", js, "GET", "gzip, deflate, br", "", 200, "GZBYTES", "gzip", "Accept-Encoding"},
           {"takes anything", js, "GET", "*", "", 200, "GZBYTES", "gzip", "Accept-Encoding"},
           {"no header", js, "GET", "", "", 200, "console.log(1)", "", "Accept-Encoding"},
           {"gzip refused by q=0", js, "GET", "gzip;q=0, br", "", 200, "console.log(1)", "", "Accept-Encoding"},
           {"gzip refused, star taken", js, "GET", "*, gzip;q=0", "", 200, "console.log(1)", "", "Accept-Encoding"},
           {"a range addresses the plain bytes", js, "GET", "gzip", "bytes=0-3", 206, "cons", "", ""},
           {"head", js, "HEAD", "gzip", "", 200, "", "gzip", "Accept-Encoding"},
           {"no sibling", "/docs/readme.txt", "GET", "gzip", "", 200, "0123456789", "", ""},
       }) {
    Headers h;
    // An empty field leaves the header out altogether instead of sending it blank.
    if (!tc.acceptEncoding.empty()) h.emplace_back("Accept-Encoding", tc.acceptEncoding);
    if (!tc.range.empty()) h.emplace_back("Range", tc.range);
    auto w = s.get(tc.target, h, tc.method);
    EXPECT_EQ(w.status, tc.status) << tc.name;
    EXPECT_EQ(w.body, tc.body) << tc.name;
    EXPECT_EQ(w.header("Content-Encoding"), tc.encoding) << tc.name;
    EXPECT_EQ(w.header("Vary"), tc.vary) << tc.name;
    if (tc.target == js) {
      // The type comes from the requested .js name, not from the .gz file that may supply the
      // bytes.
      EXPECT_EQ(w.header("Content-Type"), "text/javascript; charset=utf-8") << tc.name;
      EXPECT_EQ(w.header("Cache-Control"), "public, max-age=31536000, immutable") << tc.name;
    }
    // Seven is the length of GZBYTES; the plain script has 14 bytes. HEAD reports the same length
    // with an empty body.
    if (tc.encoding == "gzip") { EXPECT_EQ(w.header("Content-Length"), "7") << tc.name; }
  }
}

TEST(StaticFiles, EmbeddedSiteHasIndexAndHashedAsset) {
  ServerFixture f;
  auto index = f.call(makeRequest("GET", "/"));
  ASSERT_EQ(index.status, 200);
  EXPECT_NE(index.body.find("Velmora"), std::string::npos);
  // The entry script the page loads.
  auto tag = index.body.find("<script");
  ASSERT_NE(tag, std::string::npos);
  // Searching from the script tag skips asset links that come earlier in the page, such as
  // stylesheets. The file name is read from the page so that the test does not depend on a fixed
  // one.
  auto pos = index.body.find("/assets/", tag);
  ASSERT_NE(pos, std::string::npos);
  auto end = index.body.find('"', pos);
  std::string asset = index.body.substr(pos, end - pos);
  auto js = f.call(makeRequest("GET", asset));
  EXPECT_EQ(js.status, 200) << asset;
  EXPECT_EQ(js.header("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_NE(js.header("Content-Type").find("javascript"), std::string::npos);
  EXPECT_FALSE(js.body.empty());
}
