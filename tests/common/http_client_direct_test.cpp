// Requests with an in-memory body, sent and read by the client itself over a
// connection libcurl made: what goes out must match what libcurl sends, and
// replies of every framing must come back whole.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <memory>
#include <optional>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>

#include "common/http_client.hpp"
#include "loopback_acceptor.hpp"
#include "test_util.hpp"

using namespace ravik;
using namespace ravik::test;
using namespace std::chrono_literals;

namespace {

// A loopback server that answers every request with the bytes a test
// scripts, or closes the connection instead. It keeps what it received.
class ScriptedServer {
 public:
  struct Received {
    int conn = 0;  // connections are numbered in the order they came
    int nth = 0;   // the request's place on its connection
    std::string head, body;
    std::string method() const { return head.substr(0, head.find(' ')); }
  };
  struct Answer {
    std::string raw;          // the bytes sent back
    bool closeAfter = false;  // close the connection once they are out
    bool closeInstead = false;  // close without answering
    std::chrono::milliseconds delay{0};
  };
  using Script = std::function<Answer(const Received&)>;

  explicit ScriptedServer(Script script)
      : script_(std::move(script)), acc_(0, [this](const std::shared_ptr<LoopbackAcceptor::Socket>& s) { serve(s); }) {
    acc_.start();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acc_.port()); }
  std::vector<Received> received() {
    std::lock_guard g(mu_);
    return seen_;
  }
  int connections() const { return conns_.load(); }

 private:
  void serve(const std::shared_ptr<LoopbackAcceptor::Socket>& s) {
    const int id = conns_++;
    std::string buf;
    auto fill = [&] {
      char tmp[4096];
      boost::system::error_code ec;
      std::size_t n = s->read_some(boost::asio::buffer(tmp), ec);
      if (ec) return false;
      buf.append(tmp, n);
      return true;
    };
    for (int nth = 0;; ++nth) {
      std::size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos)
        if (!fill()) return;
      Received r{id, nth, buf.substr(0, end + 4), {}};
      buf.erase(0, end + 4);
      std::size_t length = 0;
      std::string lower = r.head;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
        length = std::stoul(lower.substr(at + 17));
      while (buf.size() < length)
        if (!fill()) return;
      r.body = buf.substr(0, length);
      buf.erase(0, length);
      {
        std::lock_guard g(mu_);
        seen_.push_back(r);
      }
      Answer a = script_(r);
      for (auto waited = 0ms; waited < a.delay && !acc_.stopping(); waited += 10ms) std::this_thread::sleep_for(10ms);
      if (a.closeInstead) return;
      boost::system::error_code ec;
      boost::asio::write(*s, boost::asio::buffer(a.raw), ec);
      if (ec || a.closeAfter) return;
    }
  }

  Script script_;
  std::mutex mu_;
  std::vector<Received> seen_;
  std::atomic<int> conns_{0};
  LoopbackAcceptor acc_;
};

std::string okReply(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Sends the request through libcurl's own transfer (a progress callback
// keeps it there), for comparing with the direct path.
HttpRequest viaLibcurl(HttpRequest r) {
  r.onUploadProgress = [](std::int64_t, std::int64_t) {};
  return r;
}

// A streamed body of `data`, handed out in pieces of at most 1000 bytes;
// `calls` counts how often it was asked.
BodySource sourceOf(std::string data, std::shared_ptr<int> calls = std::make_shared<int>(0)) {
  auto pos = std::make_shared<std::size_t>(0);
  return [data = std::move(data), pos, calls](char* buf, std::size_t n) -> Result<std::size_t> {
    ++*calls;
    std::size_t k = std::min({n, data.size() - *pos, std::size_t{1000}});
    std::memcpy(buf, data.data() + *pos, k);
    *pos += k;
    return k;
  };
}

}  // namespace

// The same request sent both ways reaches the server as the same bytes.
TEST(HttpClientDirect, SendsWhatLibcurlSends) {
  ScriptedServer srv([](const ScriptedServer::Received& r) {
    return ScriptedServer::Answer{r.method() == "HEAD" ? "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n" : okReply("ok")};
  });
  HttpClient c({.userAgent = "agent/1"});
  struct Case {
    std::string name;
    HttpRequest req;
    std::optional<std::string> source;  // a streamed body instead
  };
  const std::string u = srv.url();
  const Headers octets = {{"Content-Type", "application/octet-stream"}};
  std::vector<Case> cases = {
      {"get with a query", {.url = u + "/a/b%20c?x=1&y=%2F#frag"}},
      {"no path", {.url = u + "?q=1"}},
      {"post with headers", {.method = "POST", .url = u + "/p", .headers = {{"X-Token", "t"}, {"Content-Type", "application/json"}}, .body = "{}"}},
      {"post without a body", {.method = "POST", .url = u + "/p"}},
      {"put with a body", {.method = "PUT", .url = u + "/p", .body = "abc"}},
      {"patch without a body", {.method = "PATCH", .url = u + "/p"}},
      {"delete", {.method = "DELETE", .url = u + "/d"}},
      {"delete with a body", {.method = "DELETE", .url = u + "/d", .body = "x"}},
      {"get ignores a body", {.url = u + "/g", .body = "dropped"}},
      {"head", {.method = "HEAD", .url = u + "/h"}},
      {"custom method", {.method = "PROPFIND", .url = u + "/h"}},
      {"own agent, accept and an empty value",
       {.url = u + "/g", .headers = {{"User-Agent", "mine"}, {"Accept", "text/plain"}, {"X-Empty", ""}}}},
      {"large body", {.method = "POST", .url = u + "/big", .body = std::string(100000, 'b')}},
      {"put from a source", {.method = "PUT", .url = u + "/s", .headers = octets}, "part bytes"},
      {"post from a source without a type", {.method = "POST", .url = u + "/s"}, "form=not-added"},
      {"empty source", {.method = "PUT", .url = u + "/s", .headers = octets}, ""},
      {"custom method from a source", {.method = "PROPPATCH", .url = u + "/s", .headers = {{"X-Empty", ""}}}, "x"},
      {"large source", {.method = "PUT", .url = u + "/s", .headers = octets}, std::string(100000, 's')},
      {"source at the bound", {.method = "PUT", .url = u + "/s"}, std::string(1 << 20, 'm')},
  };
  std::optional<int> directConn;
  for (auto& tc : cases) {
    auto withSource = [&tc](HttpRequest r) {
      if (tc.source) {
        r.source = sourceOf(*tc.source);
        r.sourceSize = static_cast<std::int64_t>(tc.source->size());
      }
      return r;
    };
    auto direct = c.send(Context::background(), withSource(tc.req));
    ASSERT_TRUE(direct) << tc.name << ": " << direct.error().message();
    auto viaCurl = c.send(Context::background(), viaLibcurl(withSource(tc.req)));
    ASSERT_TRUE(viaCurl) << tc.name << ": " << viaCurl.error().message();
    auto got = srv.received();
    ASSERT_GE(got.size(), 2u);
    const auto& a = got[got.size() - 2];
    const auto& b = got.back();
    EXPECT_EQ(a.head, b.head) << tc.name;
    EXPECT_EQ(a.body, b.body) << tc.name;
    if (tc.source) {
      EXPECT_EQ(a.body, *tc.source) << tc.name;
    }
    EXPECT_EQ(direct->status, 200) << tc.name;
    // The direct path keeps a connection of its own apart from libcurl's.
    if (!directConn) directConn = a.conn;
    EXPECT_EQ(a.conn, *directConn) << tc.name << " did not take the direct path";
    EXPECT_NE(b.conn, *directConn) << tc.name;
  }
}

// Replies of every framing, one after the other on one kept connection.
TEST(HttpClientDirect, ReadsEveryFramingOnAKeptConnection) {
  struct Case {
    std::string name, method, raw;
    int status;
    std::string body;
    std::string header;  // value of X-A
  };
  std::vector<Case> cases = {
      {"content length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A:  v1 \r\n\r\nhello", 200, "hello", "v1"},
      {"chunked", "POST", "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\nX-A: v2\r\n\r\n3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\nT: 1\r\n\r\n", 201, "abcde", "v2"},
      {"empty", "PUT", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 200, "", ""},
      {"head with a length", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", 200, "", ""},
      {"no content", "DELETE", "HTTP/1.1 204 No Content\r\n\r\n", 204, "", ""},
      {"not modified with a length", "GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", 304, "", ""},
      {"interim reply first", "POST", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 200, "ok", ""},
      {"error status", "GET", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\nX-A: v3\r\n\r\nnope", 404, "nope", "v3"},
  };
  std::atomic<std::size_t> next{0};
  ScriptedServer srv([&](const ScriptedServer::Received&) { return ScriptedServer::Answer{cases[next++].raw}; });
  HttpClient c;
  for (const auto& tc : cases) {
    auto r = c.send(Context::background(), {.method = tc.method, .url = srv.url() + "/x", .body = "b"});
    ASSERT_TRUE(r) << tc.name << ": " << r.error().message();
    EXPECT_EQ(r->status, tc.status) << tc.name;
    EXPECT_EQ(r->body, tc.body) << tc.name;
    EXPECT_EQ(r->header("x-a"), tc.header) << tc.name;
  }
  EXPECT_EQ(srv.connections(), 1);
}

// A reply that ends the connection is read to its end, and the next request
// gets a new connection.
TEST(HttpClientDirect, ReplyThatClosesTheConnection) {
  struct Case {
    std::string name, raw;
    bool closeAfter;
    std::string body;
  };
  std::vector<Case> cases = {
      {"body until the end", "HTTP/1.0 200 OK\r\n\r\nuntil the end", true, "until the end"},
      {"connection close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\n\r\nabc", true, "abc"},
      {"keep-alive 1.0", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nka", false, "ka"},
      {"1.1 kept", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, "ok"},
  };
  std::atomic<std::size_t> next{0};
  ScriptedServer srv([&](const ScriptedServer::Received&) {
    const auto& tc = cases[next++];
    return ScriptedServer::Answer{tc.raw, tc.closeAfter};
  });
  HttpClient c;
  for (const auto& tc : cases) {
    auto r = c.send(Context::background(), {.url = srv.url() + "/x"});
    ASSERT_TRUE(r) << tc.name << ": " << r.error().message();
    EXPECT_EQ(r->body, tc.body) << tc.name;
  }
  // One connection per closing reply, then one for the two kept ones.
  EXPECT_EQ(srv.connections(), 3);
  for (const auto& got : srv.received()) EXPECT_EQ(got.nth, got.conn < 2 ? 0 : got.nth) << got.conn;
}

TEST(HttpClientDirect, OversizeAndBrokenReplies) {
  struct Case {
    std::string name, raw;
    std::size_t maxBody;
    bool tooLarge;
  };
  std::vector<Case> cases = {
      {"declared length over the cap", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world", 10, true},
      {"chunks over the cap", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nhello \r\n5\r\nworld\r\n0\r\n\r\n", 10, true},
      {"body until the end over the cap", "HTTP/1.0 200 OK\r\n\r\nhello world", 10, true},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\nhello", 100, false},
      {"cut in the header", "HTTP/1.1 200 OK\r\nContent-Le", 100, false},
      {"not http", "SSH-2.0-OpenSSH\r\n\r\n", 100, false},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", 100, false},
  };
  std::atomic<std::size_t> next{0};
  ScriptedServer srv([&](const ScriptedServer::Received&) { return ScriptedServer::Answer{cases[next++].raw, true}; });
  HttpClient c;
  for (const auto& tc : cases) {
    auto r = c.send(Context::background(), {.url = srv.url() + "/x?token=SECRET"}, tc.maxBody);
    ASSERT_FALSE(r) << tc.name;
    EXPECT_EQ(r.error().is(ErrorKind::tooLarge), tc.tooLarge) << tc.name << ": " << r.error().message();
    EXPECT_EQ(r.error().message().find("SECRET"), std::string::npos) << tc.name;
  }
  // Each broken reply was asked for once: none was sent again.
  EXPECT_EQ(srv.received().size(), cases.size());
}

// A kept connection the server has closed meanwhile is replaced once; a
// request whose connection was new, or that got any byte of a reply, is
// never sent again.
TEST(HttpClientDirect, ClosedConnectionsAreRetriedOnceAtMost) {
  using Answer = ScriptedServer::Answer;
  struct Case {
    std::string name;
    std::function<Answer(const ScriptedServer::Received&)> script;
    bool ok;
    std::size_t posts;  // how often the server saw the POST
  };
  // The first request of each case is a GET answered in full (the
  // connection is then kept), the second a POST.
  std::vector<Case> cases = {
      {"closed between requests",
       [](const auto& r) { return r.method() == "GET" ? Answer{okReply("g"), true} : Answer{okReply("p")}; }, true, 1},
      {"closed on receiving the post, answered on a new connection",
       [](const auto& r) {
         if (r.method() == "GET") return Answer{okReply("g")};
         return r.nth > 0 ? Answer{"", false, true} : Answer{okReply("p")};
       },
       true, 2},
      {"closed on receiving the post on every connection",
       [](const auto& r) { return r.method() == "GET" ? Answer{okReply("g")} : Answer{"", false, true}; }, false, 2},
      {"closed in the middle of the reply",
       [](const auto& r) {
         return r.method() == "GET" ? Answer{okReply("g")} : Answer{"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\npar", true};
       },
       false, 1},
  };
  for (const auto& tc : cases) {
    ScriptedServer srv(tc.script);
    HttpClient c;
    ASSERT_TRUE(c.send(Context::background(), {.url = srv.url() + "/g"})) << tc.name;
    auto r = c.send(Context::background(), {.method = "POST", .url = srv.url() + "/p", .body = "once"});
    EXPECT_EQ(static_cast<bool>(r), tc.ok) << tc.name << ": " << (r ? "" : r.error().message());
    if (r) {
      EXPECT_EQ(r->body, "p") << tc.name;
    }
    std::size_t posts = 0;
    for (const auto& got : srv.received()) posts += got.method() == "POST";
    EXPECT_EQ(posts, tc.posts) << tc.name;
  }
  // On a fresh connection an unanswered POST is an error at once.
  ScriptedServer srv([](const auto&) { return ScriptedServer::Answer{"", false, true}; });
  HttpClient c;
  auto r = c.send(Context::background(), {.method = "POST", .url = srv.url() + "/p", .body = "once"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Empty reply from server");
  EXPECT_EQ(srv.received().size(), 1u);
}

TEST(HttpClientDirect, CancellationDeadlineAndTimeLimitEndTheWait) {
  ScriptedServer srv([](const ScriptedServer::Received& r) {
    return ScriptedServer::Answer{okReply("late"), false, false, r.head.find("/slow") != std::string::npos ? 5s : 0ms};
  });
  HttpClient c;
  // A kept connection first, so the waits below are for the reply only.
  ASSERT_TRUE(c.send(Context::background(), {.url = srv.url() + "/fast"}));
  {
    auto ctx = Context::background().withCancel();
    std::thread t([ctx] {
      std::this_thread::sleep_for(100ms);
      ctx.cancel();
    });
    auto r = c.send(ctx, {.method = "POST", .url = srv.url() + "/slow", .body = "x"});
    t.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::cancelled)) << r.error().message();
  }
  {
    auto r = c.send(Context::background().withTimeout(100ms), {.url = srv.url() + "/slow"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::deadline)) << r.error().message();
  }
  {
    auto r = c.send(Context::background(), {.url = srv.url() + "/slow", .timeout = 100ms});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), 28) << r.error().message();
  }
  {
    auto ctx = Context::background().withCancel();
    ctx.cancel();
    auto r = c.send(ctx, {.url = srv.url() + "/fast"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::cancelled));
  }
  // A wake-up left from the cancelled request does not end the next one.
  auto r = c.send(Context::background().withCancel(), {.url = srv.url() + "/fast"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "late");
}

// Redirects end as libcurl ends them: a POST turns into a GET after 301,
// 302 and 303, other methods keep their name and drop the body, 307 and 308
// repeat the request; credentials of the request stay with their origin.
TEST(HttpClientDirect, RedirectsAreFollowedAsBefore) {
  std::mutex mu;
  std::vector<ScriptedServer::Received> atTarget;
  ScriptedServer target([&](const ScriptedServer::Received& r) {
    std::lock_guard g(mu);
    atTarget.push_back(r);
    return ScriptedServer::Answer{r.method() == "HEAD" ? "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n" : okReply("here")};
  });
  const std::string targetPort = target.url().substr(target.url().rfind(':') + 1);
  ScriptedServer srv([&](const ScriptedServer::Received& r) {
    // "/r<code>" answers with the code; "/x<code>" redirects to the other server by another name.
    std::string path = r.head.substr(r.head.find(' ') + 1, 5);
    std::string loc = path[1] == 'x' ? "http://localhost:" + targetPort + "/b?x=1" : "/b?x=1";
    if (path[1] == 'r' || path[1] == 'x')
      return ScriptedServer::Answer{"HTTP/1.1 " + path.substr(2) + " Moved\r\nLocation: " + loc + "\r\nContent-Length: 5\r\n\r\nmoved"};
    {
      std::lock_guard g(mu);
      atTarget.push_back(r);
    }
    return ScriptedServer::Answer{r.method() == "HEAD" ? "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n" : okReply("here")};
  });
  struct Case {
    std::string method;
    int code;
    std::string wantMethod;
    bool keepsBody;
  };
  std::vector<Case> cases;
  for (int code : {301, 302, 303, 307, 308}) {
    bool repeat = code == 307 || code == 308;
    cases.push_back({"GET", code, "GET", false});
    cases.push_back({"HEAD", code, "HEAD", false});
    cases.push_back({"DELETE", code, "DELETE", false});
    cases.push_back({"POST", code, repeat ? "POST" : "GET", repeat});
    cases.push_back({"PUT", code, "PUT", repeat});
    cases.push_back({"PATCH", code, "PATCH", repeat});
  }
  HttpClient c;
  for (bool direct : {true, false}) {
    for (const auto& tc : cases) {
      std::string name = tc.method + " " + std::to_string(tc.code) + (direct ? "" : " via libcurl");
      HttpRequest req{.method = tc.method,
                      .url = srv.url() + "/r" + std::to_string(tc.code),
                      .headers = {{"Authorization", "Bearer t"}},
                      .body = tc.method == "GET" || tc.method == "HEAD" || tc.method == "DELETE" ? "" : "data"};
      auto r = c.send(Context::background(), direct ? req : viaLibcurl(req));
      ASSERT_TRUE(r) << name << ": " << r.error().message();
      EXPECT_EQ(r->status, 200) << name;
      EXPECT_EQ(r->body, tc.method == "HEAD" ? "" : "here") << name;
      std::lock_guard g(mu);
      const auto& got = atTarget.back();
      EXPECT_EQ(got.method(), tc.wantMethod) << name;
      EXPECT_TRUE(got.head.starts_with(tc.wantMethod + " /b?x=1 ")) << name << ": " << got.head;
      EXPECT_EQ(got.body, tc.keepsBody ? "data" : "") << name;
      EXPECT_NE(got.head.find("Authorization: Bearer t"), std::string::npos) << name;
    }
    // To another host the request's credentials are not sent.
    HttpRequest req{.method = "POST", .url = srv.url() + "/x307", .headers = {{"Authorization", "Bearer t"}, {"Cookie", "c=1"}}, .body = "data"};
    auto r = c.send(Context::background(), direct ? req : viaLibcurl(req));
    ASSERT_TRUE(r) << r.error().message();
    std::lock_guard g(mu);
    EXPECT_EQ(atTarget.back().body, "data");
    EXPECT_EQ(atTarget.back().head.find("Authorization"), std::string::npos) << atTarget.back().head;
    EXPECT_EQ(atTarget.back().head.find("Cookie"), std::string::npos) << atTarget.back().head;
  }
  // Not following, the redirect is the reply.
  HttpClient noFollow({.maxRedirects = 0});
  auto r = noFollow.send(Context::background(), {.method = "POST", .url = srv.url() + "/r302", .body = "d"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->body, "moved");
  EXPECT_EQ(r->header("Location"), "/b?x=1");
  // A chain longer than allowed fails on both paths.
  HttpClient one({.maxRedirects = 1});
  ScriptedServer loop([](const ScriptedServer::Received&) {
    return ScriptedServer::Answer{"HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n"};
  });
  for (bool direct : {true, false}) {
    HttpRequest req{.url = loop.url() + "/start"};
    auto tooMany = one.send(Context::background(), direct ? req : viaLibcurl(req));
    EXPECT_FALSE(tooMany) << direct;
  }
}

// A streamed body sent directly is read once, before anything goes out: a
// failing source ends the request with its own error and nothing sent, and a
// kept connection found closed gets the same bytes again without asking the
// source twice. Redirects end as they do within libcurl's transfer.
TEST(HttpClientDirect, StreamedBodies) {
  using Answer = ScriptedServer::Answer;
  std::mutex mu;
  std::vector<ScriptedServer::Received> atTarget;
  // "/r<code>" redirects with that code; "/close" drops a kept connection on
  // its second request; anything else is answered.
  ScriptedServer srv([&](const ScriptedServer::Received& r) {
    std::string path = r.head.substr(r.head.find(' ') + 1, 6);
    if (path[1] == 'r')
      return Answer{"HTTP/1.1 " + path.substr(2, 3) + " Moved\r\nLocation: /b\r\nContent-Length: 5\r\n\r\nmoved"};
    if (path == "/close" && r.nth > 0) return Answer{"", false, true};
    std::lock_guard g(mu);
    atTarget.push_back(r);
    return Answer{okReply("here")};
  });
  HttpClient c;
  for (bool direct : {true, false}) {
    auto send = [&](HttpRequest r) { return c.send(Context::background(), direct ? r : viaLibcurl(r)); };
    const std::string via = direct ? "" : " via libcurl";
    const std::size_t seen = srv.received().size();
    auto r = send({.method = "PUT",
                   .url = srv.url() + "/up",
                   .source = [](char*, std::size_t) -> Result<std::size_t> { return fail("read part: disk gone"); },
                   .sourceSize = 10});
    ASSERT_FALSE(r) << via;
    EXPECT_EQ(r.error().message(), "read part: disk gone") << via;
    EXPECT_EQ(srv.received().size(), seen) << via;

    struct Redirect {
      int code;
      bool ok;  // else libcurl cannot send the body again
    };
    for (auto [code, ok] : {Redirect{301, false}, {302, false}, {303, true}, {307, false}, {308, false}}) {
      for (std::string method : {"PUT", "POST"}) {
        const std::string name = method + " " + std::to_string(code) + via;
        const std::size_t before = atTarget.size();
        r = send({.method = method, .url = srv.url() + "/r" + std::to_string(code), .source = sourceOf("data"), .sourceSize = 4});
        ASSERT_EQ(static_cast<bool>(r), ok) << name << ": " << (r ? "" : r.error().message());
        if (!ok) {
          EXPECT_EQ(r.error().message(), "necessary data rewind wasn't possible") << name;
          EXPECT_EQ(atTarget.size(), before) << name;
          continue;
        }
        std::lock_guard g(mu);
        ASSERT_EQ(atTarget.size(), before + 1) << name;
        EXPECT_TRUE(atTarget.back().head.starts_with(method + " /b HTTP/1.1\r\n")) << name << ": " << atTarget.back().head;
        EXPECT_EQ(atTarget.back().head.find("Content-Length"), std::string::npos) << name;
        EXPECT_EQ(r->body, "here") << name;
      }
    }
  }

  // A kept connection closed on receiving the body: sent again on a new one.
  ScriptedServer closing([](const ScriptedServer::Received& r) {
    return r.nth > 0 ? Answer{"", false, true} : Answer{okReply(r.body)};
  });
  ASSERT_TRUE(c.send(Context::background(), {.url = closing.url() + "/first"}));
  auto calls = std::make_shared<int>(0);
  const std::string body(5000, 'q');
  auto r = c.send(Context::background(), {.method = "PUT", .url = closing.url() + "/p", .source = sourceOf(body, calls), .sourceSize = 5000});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, body);
  EXPECT_EQ(*calls, 5);  // 1000 bytes a call, never read again
  EXPECT_EQ(closing.connections(), 2);
}

// sendKeeping: the status and headers whatever the body does; the body up
// to the bytes kept, with what cut it short beside it. Both paths agree.
TEST(HttpClientDirect, SendKeepingKeepsWhatCame) {
  struct Case {
    std::string name, raw;
    std::string body;
    bool cut, error;
  };
  std::vector<Case> cases = {
      {"whole", "HTTP/1.1 500 Oops\r\nContent-Length: 4\r\nETag: \"e\"\r\n\r\nfail", "fail", false, false},
      {"exactly the bytes kept", "HTTP/1.1 500 Oops\r\nContent-Length: 8\r\nETag: \"e\"\r\n\r\n12345678", "12345678", false, false},
      {"longer", "HTTP/1.1 500 Oops\r\nContent-Length: 12\r\nETag: \"e\"\r\n\r\n123456789abc", "12345678", true, false},
      {"longer, chunked", "HTTP/1.1 500 Oops\r\nTransfer-Encoding: chunked\r\nETag: \"e\"\r\n\r\n6\r\n123456\r\n6\r\n789abc\r\n0\r\n\r\n", "12345678", true, false},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 20\r\nETag: \"e\"\r\n\r\n123", "123", false, true},
      {"longer, then cut short", "HTTP/1.1 200 OK\r\nContent-Length: 20\r\nETag: \"e\"\r\n\r\n123456789", "12345678", true, true},
      {"bad chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nETag: \"e\"\r\n\r\n2\r\nab\r\nzz\r\n", "ab", false, true},
  };
  std::atomic<std::size_t> next{0};
  // Each reply closes its connection and says so, so that no client sends
  // on a connection the server has closed.
  ScriptedServer srv([&](const ScriptedServer::Received&) {
    std::string raw = cases[next++ % cases.size()].raw;
    raw.insert(raw.find("\r\n") + 2, "Connection: close\r\n");
    return ScriptedServer::Answer{raw, true};
  });
  HttpClient c;
  for (bool direct : {true, false}) {
    for (const auto& tc : cases) {
      // libcurl's own transfer fails as a whole when the broken end of a
      // body comes in the same read as the header block.
      if (!direct && tc.error) continue;
      const std::string name = tc.name + (direct ? "" : " via libcurl");
      HttpRequest req{.method = "PUT", .url = srv.url() + "/p", .source = sourceOf("b"), .sourceSize = 1};
      auto r = c.sendKeeping(Context::background(), direct ? std::move(req) : viaLibcurl(std::move(req)), 8);
      ASSERT_TRUE(r) << name << ": " << r.error().message();
      EXPECT_EQ(r->header("ETag"), "\"e\"") << name;
      EXPECT_EQ(r->body, tc.body) << name;
      EXPECT_EQ(r->bodyCut, tc.cut) << name;
      EXPECT_EQ(r->bodyError.has_value(), tc.error) << name;
    }
  }
  // Without a status there is nothing to keep.
  ScriptedServer broken([](const ScriptedServer::Received&) { return ScriptedServer::Answer{"HTTP/1.1 200 OK\r\nContent-", true}; });
  EXPECT_FALSE(c.sendKeeping(Context::background(), {.url = broken.url() + "/p"}, 8));
}

namespace {

// An openssl s_server on 127.0.0.1 with a certificate made for the test.
class TlsServer {
 public:
  // mode: "-WWW" (files as HTTP/1.0 replies) or "-HTTP" (files are whole replies).
  TlsServer(const TempDir& dir, const std::string& mode) {
    cert_ = dir / "cert.pem";
    const std::string key = dir / "key.pem";
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                            "-addext subjectAltName=IP:127.0.0.1 -keyout '" + key + "' -out '" + cert_ +
                            "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return;
    // A file of its own: a server started before in the same folder left its
    // port in the last one, and this one may not have emptied it yet.
    const std::string out = dir / ("server" + mode + ".out");
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(dir.path().c_str()) != 0) ::_exit(127);
      std::freopen(out.c_str(), "w", stdout);
      std::freopen("/dev/null", "w", stderr);
      ::execlp("openssl", "openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert_.c_str(), "-key", key.c_str(),
               mode.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    waitFor([&] {
      std::string s = readTextFile(out);
      auto at = s.find("ACCEPT 127.0.0.1:");
      if (at == std::string::npos) return false;
      port_ = std::atoi(s.c_str() + at + 17);
      return port_ > 0;
    });
  }
  ~TlsServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool up() const { return port_ > 0; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  const std::string& cert() const { return cert_; }

 private:
  std::string cert_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace

TEST(HttpClientDirect, HttpsWithVerification) {
  TempDir dir;
  writeTextFile(dir / "page.txt", "over tls\n");
  // Whole replies that keep the connection, and HTTP/1.0 replies read to
  // the end of the connection.
  writeTextFile(dir / "reply.txt", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: v\r\n\r\nhello");
  struct Case {
    std::string mode, path, body;
  };
  for (const auto& tc : std::vector<Case>{{"-WWW", "/page.txt", "over tls\n"}, {"-HTTP", "/reply.txt", "hello"}}) {
    TlsServer srv(dir, tc.mode);
    ASSERT_TRUE(srv.up()) << tc.mode;
    {
      HttpClient trusting({.caFile = srv.cert()});
      for (int i = 0; i < 3; ++i) {
        auto r = trusting.send(Context::background(), {.url = srv.url() + tc.path});
        ASSERT_TRUE(r) << tc.mode << " " << i << ": " << r.error().message();
        EXPECT_EQ(r->status, 200) << tc.mode;
        EXPECT_EQ(r->body, tc.body) << tc.mode;
        EXPECT_EQ(r->header("X-A"), tc.mode == "-HTTP" ? "v" : "") << tc.mode;
      }
    }  // its kept connection closes: the server serves one at a time
    // The certificate is checked: a client that does not trust it fails.
    HttpClient plain;
    auto r = plain.send(Context::background(), {.url = srv.url() + tc.path});
    ASSERT_FALSE(r) << tc.mode;
    EXPECT_FALSE(r.error().message().empty());
  }
}
