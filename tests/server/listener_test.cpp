/*
 * Drives the HTTP listener over real loopback sockets, covering streaming, concurrency, header
 * timeouts, malformed input, shutdown and a port already in use. Each test builds a Listening,
 * which registers its routes, binds a port and then serves on its own thread. Requests go through
 * HttpClient, or through a raw socket when the bytes must be unfinished or invalid. Shutdown has
 * to come before the join, because it is what ends the serving thread.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "server/http_listener.hpp"
#include "server_fixture.hpp"

using namespace ravik;
using namespace ravik::test;
using namespace std::chrono_literals;

namespace {

// The callbacks and the thread capture this, so the object has to stay at one address while it
// serves.
struct Listening {
  server::Router router;
  std::unique_ptr<server::HttpListener> l;
  std::thread t;
  std::string base;
  explicit Listening(server::HttpListener::Options opts = {}) {
    router.handle("/fast", [](auto&, auto& w) { server::writeJSON(w, 200, json{{"ok", true}}); }, server::RouteMode::inlineCheap);
    router.handle("/slow", [](auto&, auto& w) {
      std::this_thread::sleep_for(1500ms);
      server::writeJSON(w, 200, json{{"slow", true}});
    });
    // Writes 30 pieces of 100000 bytes without declaring a length, so the client should see
    // 3000000 bytes sent as chunked.
    router.handle("/big", [](auto&, auto& w) {
      std::string chunk(100000, 'z');
      for (int i = 0; i < 30; ++i) w.write(chunk);
    });
    router.handle("/echo", [](const server::Request& r, auto& w) { w.write(r.method + " " + r.query("q") + " " + r.body); });
    // The first callback answers a request; the second looks up the mode a path was registered
    // with.
    l = std::make_unique<server::HttpListener>([this](auto& r, auto& w) { router.serve(r, w); },
                                               [this](const std::string& p) { return router.match(p).second; }, opts);
    // Port 0 lets the system pick a free port, so the address can only be read after listen
    // succeeds.
    EXPECT_TRUE(l->listen("127.0.0.1", 0));
    base = "http://" + l->localAddress();
    t = std::thread([this] { l->serve(); });
  }
  ~Listening() {
    l->shutdown(1s);
    t.join();
  }
  int port() const { return std::stoi(base.substr(base.rfind(':') + 1)); }
};

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// Blocks until the peer closes; a read error ends the loop just like end of file. The caller still
// owns fd.
std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

TEST(Listener, KeepAliveStreamingAndQuery) {
  Listening s;
  HttpClient c;
  for (int i = 0; i < 3; ++i) {
    auto r = c.send(Context::background(), {.url = s.base + "/fast"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "{\"ok\":true}\n");
  }
  auto big = c.send(Context::background(), {.url = s.base + "/big"});
  ASSERT_TRUE(big);
  EXPECT_EQ(big->body.size(), 3000000u);
  EXPECT_EQ(big->header("Transfer-Encoding"), "chunked");
  // In the query, + decodes to a space and %26 to &, so q becomes "a b&c".
  auto echo = c.send(Context::background(), {.method = "POST", .url = s.base + "/echo?q=a+b%26c", .body = "payload"});
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->body, "POST a b&c payload");
}

TEST(Listener, SlowHandlerDoesNotHoldUpOthers) {
  Listening s;
  std::thread slow([&] {
    HttpClient c;
    auto r = c.send(Context::background(), {.url = s.base + "/slow"});
    EXPECT_TRUE(r && r->status == 200);
  });
  // Gives the slow request time to reach its 1500ms sleep. About 1400ms of it then remain, so two
  // replies within 1200ms cannot have waited for it.
  std::this_thread::sleep_for(100ms);
  HttpClient c;
  auto start = std::chrono::steady_clock::now();
  auto r = c.send(Context::background(), {.url = s.base + "/fast"});
  ASSERT_TRUE(r);
  auto r2 = c.send(Context::background(), {.url = s.base + "/echo"});
  ASSERT_TRUE(r2);
  // Taken before the join, which itself waits for the slow reply.
  bool answeredBeforeSlow = std::chrono::steady_clock::now() - start < 1200ms;
  slow.join();
  EXPECT_TRUE(answeredBeforeSlow);
}

TEST(Listener, IncompleteHeadersAreCutOffAfterTimeout) {
  Listening s({.headerTimeout = 300ms});
  int fd = connectTo(s.port());
  // The blank line that ends the headers is left out, so only the 300ms header timeout can end
  // this connection.
  std::string partial = "GET /fast HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  ASSERT_EQ(::write(fd, partial.data(), partial.size()), static_cast<ssize_t>(partial.size()));
  auto start = std::chrono::steady_clock::now();
  std::string got = readAll(fd);  // ends when the server closes
  ::close(fd);
  EXPECT_EQ(got, "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Listener, MalformedRequestGets400) {
  Listening s;
  int fd = connectTo(s.port());
  std::string bad = "THIS IS NOT HTTP\r\n\r\n";
  ASSERT_GT(::write(fd, bad.data(), bad.size()), 0);
  std::string got = readAll(fd);
  ::close(fd);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 400")) << got;
}

TEST(Listener, GracefulStopLetsRequestInProgressFinish) {
  auto s = std::make_unique<Listening>();
  std::atomic<bool> ok{false};
  std::thread slow([&] {
    HttpClient c;
    auto r = c.send(Context::background(), {.url = s->base + "/slow"});
    ok = r && r->status == 200 && r->body == "{\"slow\":true}\n";
  });
  std::this_thread::sleep_for(200ms);
  // The request has about 1300ms left to run, well inside the 5s allowed.
  s->l->shutdown(5s);
  slow.join();
  EXPECT_TRUE(ok);
  HttpClient c;
  EXPECT_FALSE(c.send(Context::background(), {.url = s->base + "/fast", .timeout = 500ms}));
  s->t.join();
  // The destructor joins t unconditionally, and joining a thread twice throws, so an empty thread
  // takes its place.
  s->t = std::thread([] {});
  s.reset();
}

TEST(Listener, TakenPortIsAnError) {
  Listening s;
  server::HttpListener other([](auto&, auto&) {}, [](auto&) { return server::RouteMode::inlineCheap; }, {});
  auto st = other.listen("127.0.0.1", s.port());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("127.0.0.1:" + std::to_string(s.port())), std::string::npos) << st.error().message();
}
