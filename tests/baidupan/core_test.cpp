// Paths, errors, escaping and the two request functions every call goes through.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "netdisk_fixture.hpp"
#include "test_http_server.hpp"
#include "test_util.hpp"

using namespace ravik;
using namespace ravik::baidupan;
using namespace ravik::test;
using namespace std::chrono_literals;

// Pins down the path helpers, the error texts and the wire format that a Client produces and
// accepts. List stands for calls made by GET and Mkdir for calls made by form POST. Most request
// tests use Scripted, a local HTTP server: a test sets the reply with answer(), calls a client
// aimed at that server, then reads the result or the recorded request through last(). Those
// clients have their rate limiter removed, so nothing here is paced.
TEST(NetdiskPaths, JoinParentAndBaseName) {
  struct Case {
    std::string a, b, want;
  };
  // Outer blanks are trimmed, a backslash counts as a slash, and surplus slashes at either end
  // vanish. A second part with nothing left in it adds nothing, so "/a" with "//" stays "/a", and
  // a blank first part acts as the root.
  for (const auto& c : std::vector<Case>{{"/a", "b", "/a/b"},
                                         {"/a/", "x\\y", "/a/x/y"},
                                         {"", "/b/", "/b"},
                                         {"/", "/b/", "/b"},
                                         {"/a", "//", "/a"},
                                         {"/a", "", "/a"},
                                         {"  /a/b  ", "c", "/a/b/c"},
                                         {" ", "c", "/c"}})
    EXPECT_EQ(JoinPath(c.a, c.b), c.want) << c.a << " + " << c.b;

  // The root and the empty path both give an empty parent, while a bare name such as "a" gives
  // "/". A loop that climbs with ParentPath can therefore stop on the empty string.
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"/a/b", "/a"}, {"/a/b/", "/a"}, {"/a", "/"}, {"a", "/"}, {"/", ""}, {"", ""}, {" /a/b/c ", "/a/b"}})
    EXPECT_EQ(ParentPath(in), want) << in;

  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"/a/b", "b"}, {"/a/b/", "b"}, {"/", ""}, {"name", "name"}})
    EXPECT_EQ(baseName(in), want) << in;
}

TEST(NetdiskErrors, ApiErrorTextAndTokenTest) {
  // The number is kept apart from the text, so callers can test code() without parsing the
  // message.
  auto e = apiError(-6, "百度目录列表");
  EXPECT_EQ(e.message(), "百度目录列表 失败（errno=-6）");
  EXPECT_EQ(e.code(), -6);

  struct Case {
    Error err;
    bool invalid;
  };
  // Only -6 and 111 mean a bad token, and they must be found through one or more wraps. The last
  // row carries 111 as an HTTP status error and must not match, so the number alone does not
  // decide; the kind counts too.
  const std::vector<Case> cases = {
      {apiError(-6, "x"), true},
      {apiError(111, "x"), true},
      {Error::wrap("part 1/2: ", apiError(111, "百度分片上传")), true},
      {Error::wrap("outer: ", Error::wrap("inner: ", apiError(-6, "x"))), true},
      {apiError(0, "x"), false},
      {apiError(-7, "x"), false},
      {apiError(31034, "x"), false},
      {Error("Couldn't connect to server", ErrorKind::plain, 7), false},
      {Error("百度接口 HTTP 401: denied", ErrorKind::httpStatus, 111), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsTokenInvalid(c.err), c.invalid) << c.err.message();
}

TEST(NetdiskErrors, FormEncodingSortsKeysAndEscapesLikeAQuery) {
  // The fields are given out of order on purpose. A space becomes "+", so a real plus sign has to
  // become %2B, and "&" and "=" are escaped to keep them from splitting the field. The characters
  // ~ _ . - stay as they are.
  EXPECT_EQ(encodeForm({{"path", "/我的 文件/a+b&c=d"}, {"isdir", "1"}, {"block_list", "[\"x~y_z.-\"]"}}),
            "block_list=%5B%22x~y_z.-%22%5D&isdir=1&path=%2F%E6%88%91%E7%9A%84+%E6%96%87%E4%BB%B6%2Fa%2Bb%26c%3Dd");
}

namespace {

// A platform stand-in that answers every call with one scripted reply.
struct Scripted {
  // Guards seen and reply, which both the server's handler and the test body touch.
  std::mutex mu;
  std::vector<TestRequest> seen;
  std::function<TestResponse(const TestRequest&)> reply;
  // Declared last, so it is built after the members its handler uses and destroyed before them.
  TestHttpServer srv{[this](const TestRequest& r) {
    std::function<TestResponse(const TestRequest&)> f;
    {
      std::lock_guard g(mu);
      seen.push_back(r);
      // The reply function is copied under the lock and run after it is released, so running it
      // does not hold up answer() or last().
      f = reply;
    }
    return f(r);
  }};
  Client client() {
    // The token holds a space and a slash so that the URL checks also show how it is escaped.
    Client c = New("tok en/1");
    c.rateLimiter = nullptr;
    c.FileAPI = srv.url() + "/rest/2.0/xpan/file";
    return c;
  }
  // Stays in force for all later requests until replaced. Call it before the first request,
  // because an empty std::function throws when it is invoked.
  void answer(TestResponse r) {
    std::lock_guard g(mu);
    reply = [r](const TestRequest&) { return r; };
  }
  // Returns a copy, so it stays valid while further requests are recorded. At least one request
  // must have arrived, since back() on an empty vector is undefined.
  TestRequest last() {
    std::lock_guard g(mu);
    return seen.back();
  }
};

}  // namespace

TEST(NetdiskRequests, RepliesBecomeTheirErrorTexts) {
  Scripted s;
  auto c = s.client();
  struct Case {
    std::string name;
    TestResponse reply;
    std::string want;  // exact message, or prefix when wantPrefix
    bool wantPrefix = false;
    // Zero means the failure must not be an API error at all.
    long long apiErrno = 0;
  };
  const std::string html = "<html>\n<head><title>502 Bad Gateway</title></head>\n</html>";
  // Two rows fix which part of a reply wins. A numeric errno in a 500 beats the status, so a bad
  // token is still recognised, but an errno of the wrong type in a 503 falls back to the HTTP
  // text. HTTP texts quote the body with its outer whitespace trimmed and its inner line breaks
  // kept.
  std::vector<Case> cases = {
      {"token errno in a 500", TestResponse::text(500, R"({"errno":-6})", "application/json"),
       "百度目录列表 失败（errno=-6）", false, -6},
      {"html 502", TestResponse::text(502, "\n  " + html + "\n\n", "text/html"), "百度接口 HTTP 502: " + html},
      {"plain 404 empty body", TestResponse::text(404, ""), "百度接口 HTTP 404: "},
      {"200 that is not JSON", TestResponse::text(200, "<html>oops</html>", "text/html"), "json: ", true},
      {"200 empty", TestResponse::text(200, ""), "unexpected end of JSON input"},
      {"truncated", TestResponse::text(200, R"({"errno":0,"list":[{"fs_id":1,)"), "json: ", true},
      {"errno of the wrong type", TestResponse::text(200, R"({"errno":"0"})"),
       "json: cannot unmarshal string into field errno of type int64"},
      {"list entry of the wrong type", TestResponse::text(200, R"({"errno":0,"list":[{"size":"12"}]})"),
       "json: cannot unmarshal string into field size of type int64"},
      {"array instead of object", TestResponse::text(200, "[1,2]"), "json: cannot unmarshal array", true},
      {"fraction for an integer", TestResponse::text(200, R"({"errno":0,"list":[{"size":1.5}]})"),
       "json: cannot unmarshal number 1.5 into field size of type int64"},
      {"number for a text", TestResponse::text(200, R"({"errno":0,"list":[{"path":7}]})"),
       "json: cannot unmarshal number into field path of type string"},
      {"bool for a list", TestResponse::text(200, R"({"errno":0,"list":true})"),
       "json: cannot unmarshal bool into field list of type array"},
      {"wrong types in a 503 give the HTTP text", TestResponse::text(503, R"({"errno":"busy"})"),
       R"(百度接口 HTTP 503: {"errno":"busy"})"},
      {"other errno", TestResponse::text(200, R"({"errno":-9,"list":[]})"), "百度目录列表 失败（errno=-9）", false, -9},
  };
  for (auto& tc : cases) {
    s.answer(tc.reply);
    auto r = c.List(Context::background(), "/");
    ASSERT_FALSE(r) << tc.name;
    if (tc.wantPrefix)
      EXPECT_TRUE(r.error().message().starts_with(tc.want)) << tc.name << ": " << r.error().message();
    else
      EXPECT_EQ(r.error().message(), tc.want) << tc.name;
    auto* api = asAPIError(r.error());
    EXPECT_EQ(api ? api->code() : 0, tc.apiErrno) << tc.name;
    EXPECT_EQ(IsTokenInvalid(r.error()), tc.apiErrno == -6) << tc.name;
  }

  // null and an object without errno are success with nothing in them.
  for (const char* body : {"null", "{}", R"({"list":null})"}) {
    s.answer(TestResponse::text(200, body));
    auto r = c.List(Context::background(), "/");
    ASSERT_TRUE(r) << body << ": " << r.error().message();
    EXPECT_TRUE(r->empty());
  }
}

TEST(NetdiskRequests, GetAndPostCarryTokenUserAgentAndForm) {
  Scripted s;
  s.answer(TestResponse::text(200, R"({"errno":0})"));
  auto c = s.client();
  ASSERT_TRUE(c.List(Context::background(), " /我的 文档 "));
  auto get = s.last();
  EXPECT_EQ(get.method, "GET");
  // Comparing the whole target also fixes the order: method and token first, then the remaining
  // parameters sorted by key. The folder is trimmed before it is escaped.
  EXPECT_EQ(get.target,
            "/rest/2.0/xpan/file?method=list&access_token=tok+en%2F1&dir=%2F%E6%88%91%E7%9A%84+%E6%96%87%E6%A1%A3"
            "&limit=1000&order=name&start=0");
  EXPECT_EQ(get.header("User-Agent"), "pan.baidu.com");
  EXPECT_EQ(get.header("Authorization"), "");

  ASSERT_TRUE(c.Mkdir(Context::background(), " /新 建 "));
  auto post = s.last();
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.target, "/rest/2.0/xpan/file?method=create&access_token=tok+en%2F1");
  EXPECT_EQ(post.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(post.header("User-Agent"), "pan.baidu.com");
  // The method and token stay in the URL; only the operation's own fields go into the body.
  EXPECT_EQ(post.body, "isdir=1&path=%2F%E6%96%B0+%E5%BB%BA&rtype=0");
}

TEST(NetdiskRequests, OversizedRepliesAreCutAtTheirCap) {
  Scripted s;
  auto c = s.client();
  // A valid reply padded with 5 MiB of blanks: the GET cap (4 MiB) cuts it
  // off before its end, so it fails to decode instead of being read whole.
  std::string big = R"({"errno":0,"list":[)" + std::string(5u << 20, ' ') + "]}";
  s.answer(TestResponse::text(200, big));
  auto r = c.List(Context::background(), "/");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("json: ")) << r.error().message();

  // 3 MiB passes a GET but not a form POST (1 MiB).
  std::string mid = R"({"errno":0,"pad":")" + std::string(3u << 20, 'x') + "\"}";
  // The same reply serves both calls, so only the size cap can explain the different outcomes. The
  // extra "pad" field is ignored by the decoder.
  s.answer(TestResponse::text(200, mid));
  EXPECT_TRUE(c.List(Context::background(), "/"));
  auto m = c.Mkdir(Context::background(), "/x");
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().message().starts_with("json: ")) << m.error().message();
}

TEST(NetdiskRequests, TransportFailuresNameTheFailureNotTheURL) {
  Client c = New("secret-token-value");
  c.rateLimiter = nullptr;
  c.FileAPI = "http://127.0.0.1:" + std::to_string(freePort()) + "/rest/2.0/xpan/file";
  auto r = c.List(Context::background(), "/secret-folder");
  ASSERT_FALSE(r);
  // A GET carries both the token and the folder in its query, so an error text that quoted the URL
  // would expose them.
  EXPECT_EQ(r.error().message().find("secret-token-value"), std::string::npos) << r.error().message();
  EXPECT_EQ(r.error().message().find("secret-folder"), std::string::npos) << r.error().message();
  EXPECT_FALSE(r.error().message().empty());

  // A connection closed without an answer is a transport error too.
  Scripted s;
  s.answer(TestResponse::dropped());
  auto d = s.client();
  d.AccessToken = "secret-token-value";
  for (auto st : {d.List(Context::background(), "/").error(), d.Mkdir(Context::background(), "/a").error()}) {
    EXPECT_FALSE(st.message().empty());
    EXPECT_EQ(st.message().find("secret-token-value"), std::string::npos) << st.message();
    // A null result keeps callers from taking a dropped connection for an errno sent by the
    // platform.
    EXPECT_EQ(asAPIError(st), nullptr);
  }
}

TEST(NetdiskRequests, ReplyThatNeverArrivesEndsWithTheContext) {
  Scripted s;
  auto slow = TestResponse::text(200, R"({"errno":0})");
  // Far longer than the 200 ms deadline and the 100 ms cancel below, so the reply cannot win
  // either race.
  slow.delay = 3s;
  s.answer(slow);
  auto c = s.client();

  auto dl = Context::background().withTimeout(200ms);
  auto r = c.List(dl, "/");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::deadline)) << r.error().message();

  auto cancel = Context::background().withCancel();
  std::thread t([&] {
    std::this_thread::sleep_for(100ms);
    cancel.cancel();
  });
  auto m = c.Mkdir(cancel, "/a");
  // Joined before the assertion, because ASSERT_FALSE returns from the test on failure and
  // destroying a joinable thread terminates the program.
  t.join();
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().is(ErrorKind::cancelled)) << m.error().message();
}

TEST(NetdiskRequests, EndpointOverrides) {
  Client c = New("t");
  EXPECT_EQ(c.partBytes(), 4194304);
  c.PartSize = 1;
  EXPECT_EQ(c.partBytes(), 1);
  c.FileAPI = "http://h/rest/2.0/xpan/file//";
  EXPECT_EQ(c.fileAPI(), "http://h/rest/2.0/xpan/file//");
  // The trailing slashes go but the "file" segment stays, giving "file/multimedia". The client
  // with default hosts further down gets "multimedia" beside "file" instead.
  EXPECT_EQ(c.multimediaAPI(), "http://h/rest/2.0/xpan/file/multimedia");
  c.PCSAPI = "http://p/up";
  EXPECT_EQ(c.pcsAPI(), "http://p/up");

  sharedNetdisk();  // the hosts come from the settings, pointed at the fake
  Client d = New("t");
  EXPECT_EQ(d.fileAPI(), sharedNetdisk().url() + "/rest/2.0/xpan/file");
  EXPECT_EQ(d.multimediaAPI(), sharedNetdisk().url() + "/rest/2.0/xpan/multimedia");
  EXPECT_EQ(d.pcsAPI(), sharedNetdisk().url() + "/rest/2.0/pcs/superfile2");
  // New hands out the shared limiter, so clients pace each other unless a test replaces it.
  EXPECT_EQ(d.rateLimiter, sharedLimiter());
  EXPECT_TRUE(d.HTTPClient);
  EXPECT_FALSE(d.Resume);
}
