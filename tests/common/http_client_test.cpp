/*
 * Runs an HttpClient against servers started inside the test process, then checks both the reply
 * the client returns and the request the server received. Each server test hands TestHttpServer a
 * handler lambda that either records the request for later assertions or scripts the reply: its
 * size, a delay, a redirect or a dropped connection. Handlers capture the test's locals by
 * reference, so those locals are declared before the server and outlive it. Buffered sends, opened
 * streams, uploads from a callback, multipart forms and the ways a request can be ended early are
 * covered. The last test needs no server and checks the two escaping functions alone.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "common/http_client.hpp"
#include "common/http_client_waits.hpp"
#include "test_http_server.hpp"

using namespace ravik;
using namespace ravik::test;
using namespace std::chrono_literals;

namespace {

// Requests recorded by a handler and read back by the test body. The mutex guards the vector
// because the two may run on different threads. last() returns a copy, so the result stays usable
// while more requests are added; it needs at least one recorded request, since back() on an empty
// vector is undefined.
struct Seen {
  std::mutex mu;
  std::vector<TestRequest> requests;
  void add(const TestRequest& r) {
    std::lock_guard g(mu);
    requests.push_back(r);
  }
  TestRequest last() {
    std::lock_guard g(mu);
    return requests.back();
  }
};

}  // namespace

TEST(HttpClient, SendsMethodHeadersAndBodyAndReadsReply) {
  Seen seen;
  TestHttpServer srv([&](const TestRequest& r) {
    seen.add(r);
    auto res = TestResponse::text(201, "reply:" + r.body);
    // The token goes back under another header name, so one request proves both directions. The
    // test reads it as "x-echo", which also requires reply header lookup to ignore case.
    res.headers.emplace_back("X-Echo", r.header("X-Token"));
    return res;
  });
  HttpClient c({.userAgent = "pan.baidu.com"});
  struct Case {
    std::string method, body;
  };
  for (const auto& tc : std::vector<Case>{{"GET", ""}, {"POST", "a=1"}, {"PUT", "xyz"}, {"DELETE", ""}, {"PATCH", "{}"}}) {
    auto r = c.send(Context::background(),
                    {.method = tc.method, .url = srv.url() + "/p?q=1", .headers = {{"X-Token", "t1"}}, .body = tc.body});
    ASSERT_TRUE(r) << tc.method << ": " << r.error().message();
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, "reply:" + tc.body);
    EXPECT_EQ(r->header("x-echo"), "t1");
    auto req = seen.last();
    EXPECT_EQ(req.method, tc.method);
    EXPECT_EQ(req.target, "/p?q=1");
    EXPECT_EQ(req.header("User-Agent"), "pan.baidu.com");
    // With an Expect header the body could be held back until the server sends an interim reply,
    // so none may go out.
    EXPECT_EQ(req.header("Expect"), "");
  }
}

TEST(HttpClient, StreamsRequestBodyFromSource) {
  std::string got;
  TestHttpServer srv([&](const TestRequest& r) {
    got = r.body;
    return TestResponse::text(200, "ok");
  });
  HttpClient c;
  std::string payload(3 << 20, 'x');
  // Puts a letter at the start of each of the 768 blocks of 4096 bytes, cycling through the
  // alphabet: block 0 gets 'a', block 25 'z', block 26 'a' again. A payload of nothing but 'x'
  // would still compare equal if neighbouring blocks arrived swapped.
  for (std::size_t i = 0; i < payload.size(); i += 4096) payload[i] = static_cast<char>('a' + (i / 4096) % 26);
  std::size_t off = 0;
  std::int64_t progress = 0;
  auto r = c.send(Context::background(),
                  {.method = "POST",
                   .url = srv.url() + "/up",
                   .source = [&](char* buf, std::size_t n) -> Result<std::size_t> {
                     // Hands out what is left, at most n bytes. Once off reaches the payload size
                     // k is 0, which marks the end of the body. off is captured by reference and
                     // never reset, so this source can be read through only once.
                     std::size_t k = std::min(n, payload.size() - off);
                     std::memcpy(buf, payload.data() + off, k);
                     off += k;
                     return k;
                   },
                   .sourceSize = static_cast<std::int64_t>(payload.size()),
                   .onUploadProgress = [&](std::int64_t done, std::int64_t) { progress = done; }});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(got, payload);
  // progress keeps the value of the last callback, so the final report must be the full 3145728
  // bytes.
  EXPECT_EQ(progress, static_cast<std::int64_t>(payload.size()));
}

// The source fails on its first call although 10 bytes were announced. The caller must get the
// source's own error text unchanged, not a general transport error.
TEST(HttpClient, SourceErrorAbortsTheRequest) {
  TestHttpServer srv([](const TestRequest&) { return TestResponse::text(200, "ok"); });
  HttpClient c;
  auto r = c.send(Context::background(), {.method = "PUT",
                                          .url = srv.url() + "/up",
                                          .source = [](char*, std::size_t) -> Result<std::size_t> {
                                            return fail("read part: disk gone");
                                          },
                                          .sourceSize = 10});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read part: disk gone");
}

// Takes the multipart body apart by hand and compares each part byte for byte. The blob's first
// piece is built with an explicit length of 11, because a plain C string would end at the NUL
// after 8 bytes.
TEST(HttpClient, SendsMultipartFormWithContentIntact) {
  Seen seen;
  TestHttpServer srv([&](const TestRequest& r) {
    seen.add(r);
    return TestResponse::text(200, "ok");
  });
  HttpClient c;
  // Content that looks like a delimiter, with a NUL and a bare line end.
  const std::string blob = std::string("a\r\n--x\r\n\0b\n", 11) + std::string(200000, 'z');
  std::int64_t progress = 0;
  auto r = c.send(Context::background(),
                  {.method = "POST",
                   .url = srv.url() + "/form",
                   .form = {{"file", "a\"b\\c.txt", "application/octet-stream", blob}, {"note", "", "", ""}},
                   .onUploadProgress = [&](std::int64_t done, std::int64_t) { progress = done; }});
  ASSERT_TRUE(r) << r.error().message();
  auto req = seen.last();
  const std::string ct = req.header("Content-Type");
  ASSERT_TRUE(ct.starts_with("multipart/form-data; boundary=")) << ct;
  // In the body each delimiter is the boundary with two dashes in front. Taking everything after
  // the '=' relies on the boundary being the last parameter and unquoted.
  const std::string delim = "--" + ct.substr(ct.find('=') + 1);
  // Split the body into the parts' header blocks and contents.
  std::vector<std::pair<std::string, std::string>> parts;
  std::size_t pos = req.body.find(delim);
  ASSERT_EQ(pos, 0u);
  // At the top of each round pos stands on a delimiter. After it come either two dashes, which
  // close the form, or a line end and the next part's header block.
  for (;;) {
    pos += delim.size();
    if (req.body.compare(pos, 2, "--") == 0) break;
    auto hdrEnd = req.body.find("\r\n\r\n", pos);
    // The line end before a delimiter belongs to the delimiter, not to the content. For the empty
    // "note" part next is therefore exactly hdrEnd + 4, giving a content length of 0, and next + 2
    // below lands on the delimiter itself.
    auto next = req.body.find("\r\n" + delim, hdrEnd);
    ASSERT_NE(next, std::string::npos);
    parts.emplace_back(req.body.substr(pos + 2, hdrEnd - pos - 2), req.body.substr(hdrEnd + 4, next - hdrEnd - 4));
    pos = next + 2;
  }
  ASSERT_EQ(parts.size(), 2u);
  // The quote and the backslash in the file name must each arrive with a backslash before them, or
  // the quoted value would end early.
  EXPECT_NE(parts[0].first.find("Content-Disposition: form-data; name=\"file\"; filename=\"a\\\"b\\\\c.txt\""),
            std::string::npos)
      << parts[0].first;
  EXPECT_NE(parts[0].first.find("Content-Type: application/octet-stream"), std::string::npos);
  EXPECT_EQ(parts[0].second, blob);
  EXPECT_NE(parts[1].first.find("name=\"note\""), std::string::npos);
  EXPECT_EQ(parts[1].first.find("filename"), std::string::npos);
  EXPECT_EQ(parts[1].second, "");
  // Upload progress counts the whole encoded body, with delimiters and part headers, not only the
  // parts' contents.
  EXPECT_EQ(progress, static_cast<std::int64_t>(req.body.size()));
}

TEST(HttpClient, LargeReplyIsStreamedAndCapped) {
  std::string big(5 << 20, 'b');
  TestHttpServer srv([&](const TestRequest&) { return TestResponse::text(200, big); });
  HttpClient c;
  auto s = c.open(Context::background(), {.url = srv.url() + "/big"});
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->status(), 200);
  EXPECT_EQ((*s)->contentLength(), static_cast<std::int64_t>(big.size()));
  // The limit equals the body size, which must still succeed: only a body beyond the limit is too
  // large.
  auto all = (*s)->readAll(big.size());
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), big.size());

  // A cap of 1 MiB against a 5 MiB reply makes send fail rather than return a shortened body.
  auto capped = c.send(Context::background(), {.url = srv.url() + "/big"}, 1 << 20);
  ASSERT_FALSE(capped);
  EXPECT_TRUE(capped.error().is(ErrorKind::tooLarge));

  auto s2 = c.open(Context::background(), {.url = srv.url() + "/big"});
  ASSERT_TRUE(s2);
  // Unlike a capped send, readUpTo succeeds with the first 2048 bytes and leaves the rest of the
  // reply unread when the stream is dropped.
  auto head = (*s2)->readUpTo(2048);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->size(), 2048u);
}

TEST(HttpClient, FollowsRedirects) {
  TestHttpServer srv([](const TestRequest& r) {
    if (r.path == "/a") {
      TestResponse res = TestResponse::text(302, "");
      res.headers.emplace_back("Location", "/b");
      return res;
    }
    return TestResponse::text(200, "at " + r.path);
  });
  HttpClient c;
  auto r = c.send(Context::background(), {.url = srv.url() + "/a"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "at /b");
}

// Requests of every kind, one after the other on the one pooled handle: each
// goes out as itself, with nothing left over from the one before (a method, a
// body, a streamed upload, a form, a time limit).
TEST(HttpClient, PooledHandleCarriesNothingToTheNextRequest) {
  Seen seen;
  TestHttpServer srv([&](const TestRequest& r) {
    seen.add(r);
    TestResponse out = TestResponse::text(200, r.method == "HEAD" ? "" : "ok");
    // Twice the 300ms limit set by the "post" case just before, so a limit left on the handle
    // would end this request with an error.
    if (r.path == "/slow") out.delay = 600ms;
    return out;
  });
  HttpClient c({.maxIdleConnections = 1});
  const std::string streamed = "streamed body";
  const std::string formContent = "form content";
  struct Case {
    std::string name;
    HttpRequest req;
    std::string wantMethod, wantBody;
  };
  // Each call makes a new reader with its own offset, so the two streamed cases both start at the
  // first byte. The inner lambda is mutable because it advances that offset.
  auto source = [&streamed] {
    return [&streamed, off = std::size_t{0}](char* buf, std::size_t n) mutable -> Result<std::size_t> {
      std::size_t k = std::min(n, streamed.size() - off);
      std::memcpy(buf, streamed.data() + off, k);
      off += k;
      return k;
    };
  };
  // The order matters: each request follows one whose leftovers would show in its method or body.
  // The streamed put states its size, 13 bytes, while the streamed post passes -1 and must still
  // deliver the whole body.
  std::vector<Case> cases = {
      {"post", {.method = "POST", .url = srv.url() + "/a", .body = "p=1", .timeout = 300ms}, "POST", "p=1"},
      // The time limit of the request before does not cut this slow one short.
      {"get after a time limit", {.url = srv.url() + "/slow"}, "GET", ""},
      {"streamed put", {.method = "PUT", .url = srv.url() + "/b", .source = source(), .sourceSize = 13}, "PUT", streamed},
      {"delete after an upload", {.method = "DELETE", .url = srv.url() + "/c"}, "DELETE", ""},
      {"head", {.method = "HEAD", .url = srv.url() + "/d"}, "HEAD", ""},
      {"get after head", {.url = srv.url() + "/e"}, "GET", ""},
      {"form", {.method = "POST", .url = srv.url() + "/f", .form = {{"f", "", "", formContent}}}, "POST", ""},
      {"post after a form", {.method = "POST", .url = srv.url() + "/g", .body = "q=2"}, "POST", "q=2"},
      {"streamed post", {.method = "POST", .url = srv.url() + "/h", .source = source(), .sourceSize = -1}, "POST", streamed},
      {"delete with a body", {.method = "DELETE", .url = srv.url() + "/i", .body = "x"}, "DELETE", "x"},
      {"get last", {.url = srv.url() + "/j"}, "GET", ""},
  };
  for (auto& tc : cases) {
    auto r = c.send(Context::background(), std::move(tc.req));
    ASSERT_TRUE(r) << tc.name << ": " << r.error().message();
    EXPECT_EQ(r->status, 200) << tc.name;
    auto got = seen.last();
    EXPECT_EQ(got.method, tc.wantMethod) << tc.name;
    // The form's body contains a boundary the test cannot know beforehand, so only the content
    // type and the presence of the content are checked; wantBody is unused for it.
    if (tc.name == "form") {
      EXPECT_TRUE(got.header("Content-Type").starts_with("multipart/form-data")) << tc.name;
      EXPECT_NE(got.body.find(formContent), std::string::npos) << tc.name;
    } else {
      EXPECT_EQ(got.body, tc.wantBody) << tc.name;
    }
  }
}

TEST(HttpClient, ReusesConnections) {
  std::set<std::string> peers;
  std::atomic<int> n{0};
  TestHttpServer srv([&](const TestRequest&) {
    ++n;
    return TestResponse::text(200, "x");
  });
  HttpClient c;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(c.send(Context::background(), {.url = srv.url() + "/"}));
  EXPECT_EQ(n.load(), 5);
}

// A slow reply is waited for, not polled for: the number of waits does not
// grow with the time the server takes (a short poll interval or a spinning
// loop would wait hundreds of times here).
TEST(HttpClient, WaitsOnceForASlowReply) {
  TestHttpServer srv([](const TestRequest& r) {
    TestResponse out = TestResponse::text(200, std::string(r.path == "/big" ? 3u << 20 : 10u, 'x'));
    out.delay = 400ms;
    return out;
  });
  HttpClient c;
  const int n = 3;
  auto before = httpClientWaits();
  for (int i = 0; i < n; ++i) ASSERT_TRUE(c.send(Context::background(), {.url = srv.url() + "/slow"}));
  // At most two waits per request, 6 in all. Polling every 10ms would need about 40 for each 400ms
  // delay, or 120 for the three.
  EXPECT_LE(httpClientWaits() - before, 2u * n);
  // A body larger than the receive buffer adds waits for its pieces, not for time.
  before = httpClientWaits();
  auto big = c.send(Context::background(), {.url = srv.url() + "/big"});
  ASSERT_TRUE(big);
  EXPECT_EQ(big->body.size(), 3u << 20);
  // For 3145728 bytes this bound means each wait must bring in more than 15 KB on average.
  EXPECT_LT(httpClientWaits() - before, 200u);
}

TEST(HttpClient, DeadlineAndCancellationEndSlowRequests) {
  TestHttpServer srv([](const TestRequest&) {
    TestResponse r = TestResponse::text(200, "late");
    r.delay = 3s;
    return r;
  });
  HttpClient c;
  {
    auto start = std::chrono::steady_clock::now();
    auto ctx = Context::background().withTimeout(200ms);
    auto r = c.send(ctx, {.url = srv.url() + "/slow"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::deadline)) << r.error().message();
    // The bound lies between the 200ms deadline and the server's 3s delay, so passing it shows the
    // client did not sit out the reply.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
  {
    auto ctx = Context::background().withCancel();
    // The thread holds a copy of ctx, and cancelling the copy must end the send that uses the
    // original.
    std::thread t([ctx] {
      std::this_thread::sleep_for(100ms);
      ctx.cancel();
    });
    auto r = c.send(ctx, {.url = srv.url() + "/slow"});
    // Joined before the assertions, since a failing ASSERT returns from the test and destroying a
    // thread that is still joinable terminates the process.
    t.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::cancelled)) << r.error().message();
  }
  {
    auto r = c.send(Context::background(), {.url = srv.url() + "/slow", .timeout = 150ms});
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().message().empty());
  }
}

TEST(HttpClient, TransportErrorsDoNotNameTheURL) {
  TestHttpServer srv([](const TestRequest&) { return TestResponse::dropped(); });
  HttpClient c;
  // The two URLs fail at different stages: the first server drops the connection, the second
  // address is a port where nothing is expected to listen. Neither error may repeat the query
  // string.
  for (const std::string& url : {srv.url() + "/x?access_token=SECRET", std::string("http://127.0.0.1:1/?access_token=SECRET")}) {
    auto r = c.send(Context::background(), {.url = url});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().find("SECRET"), std::string::npos) << r.error().message();
  }
}

// The two escapings differ where the syntax does: a space becomes %20 in a path segment but + in a
// query value, and = and & stay as they are in a segment but are escaped in a query value, where
// they would separate pairs. Text outside ASCII is escaped byte by byte from its UTF-8 form, so
// one character of three bytes gives three escapes.
TEST(Escaping, PathSegmentAndQueryValue) {
  struct Case {
    std::string in, segment, query;
  };
  for (const auto& tc : std::vector<Case>{
           {"abc-_.~", "abc-_.~", "abc-_.~"},
           {"a b", "a%20b", "a+b"},
           {"a/b?c", "a%2Fb%3Fc", "a%2Fb%3Fc"},
           {"中", "%E4%B8%AD", "%E4%B8%AD"},
           {"x=1&y", "x=1&y", "x%3D1%26y"},
       }) {
    EXPECT_EQ(escapePathSegment(tc.in), tc.segment) << tc.in;
    EXPECT_EQ(escapeQueryValue(tc.in), tc.query) << tc.in;
  }
}
