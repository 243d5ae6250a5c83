#include "bench_backend.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace ravik::bench {
namespace {

using nlohmann::json;

// A client that writes exactly the bytes it is given, so that framing the
// daemon never sends can be tried as well.
class RawClient {
 public:
  explicit RawClient(const BenchBackend& b) {
    auto url = b.url();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1))));
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};  // a server that never answers fails the test instead of hanging it
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "connect failed";
  }
  ~RawClient() { ::close(fd_); }

  void send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  struct Reply {
    int status = 0;  // 0: the connection ended first
    std::string head;
    std::string body;
  };

  // The next reply on the connection (an interim one on its own); the
  // answer to HEAD has no body whatever its length says.
  Reply next(bool toHead = false) {
    Reply r;
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!more()) return r;
    r.head = buf_.substr(0, end + 2);
    r.status = std::stoi(r.head.substr(9, 3));
    std::size_t length = 0;
    if (auto at = r.head.find("Content-Length: "); at != std::string::npos && !toHead)
      length = std::stoul(r.head.substr(at + 16));
    while (buf_.size() < end + 4 + length)
      if (!more()) return Reply{};
    r.body = buf_.substr(end + 4, length);
    buf_.erase(0, end + 4 + length);
    return r;
  }

  // True when the server has closed the connection with nothing more sent.
  bool closed() { return buf_.empty() && !more(); }

 private:
  bool more() {
    char b[65536];
    ssize_t n = ::recv(fd_, b, sizeof b, 0);
    if (n <= 0) return false;
    buf_.append(b, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
};

std::string request(std::string_view method, std::string_view target, std::string_view body,
                    std::string_view extra = "") {
  std::string r;
  r.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n").append(extra);
  r.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n").append(body);
  return r;
}

json stats(RawClient& c) {
  c.send("GET /__bench/stats HTTP/1.1\r\nHost: x\r\n\r\n");
  return json::parse(c.next().body);
}

// A reply body must be the text the JSON library writes for the same value:
// members in name order, strings escaped the same way.
void expectLibraryText(const RawClient::Reply& r) {
  auto v = json::parse(r.body, nullptr, false);
  ASSERT_FALSE(v.is_discarded()) << r.body;
  EXPECT_EQ(r.body, v.dump());
}

TEST(BenchBackend, AnswersAFileUploadAsTheJsonLibraryWouldWriteIt) {
  BenchBackend backend;
  RawClient c(backend);
  auto call = [&](std::string_view method, std::string_view target, std::string_view body) {
    c.send(request(method, target, body));
    auto r = c.next();
    expectLibraryText(r);
    return r;
  };

  auto s = call("POST", "/api/sync-sessions", R"({"targetRelativePath":"t/\"x\"","other":[1,{"a":null}]})");
  ASSERT_EQ(s.status, 200);
  std::string token = json::parse(s.body).at("token");
  auto g = call("GET", "/api/sync-sessions/token/" + token, "");
  EXPECT_EQ(json::parse(g.body).at("targetRelativePath"), "t/\"x\"");

  // The same path written with and without escapes is one file.
  auto r1 = call("POST", "/api/folders/3/report",
                 R"({"relativePath":"d/\u00e9\ud83d\ude00\n","fileName":"f","fileSize":20,"lastModified":1.5e3,"checksum":"ab"})");
  auto r2 = call("POST", "/api/folders/3/report", "{ \"relativePath\" : \"d/\xc3\xa9\xf0\x9f\x98\x80\\n\" }");
  auto r3 = call("POST", "/api/folders/4/report", R"({"relativePath":"d/\u00e9\ud83d\ude00\n"})");
  ASSERT_EQ(r1.status, 200);
  EXPECT_EQ(r1.body, r2.body);
  EXPECT_NE(r1.body, r3.body);  // another folder, another file

  auto u = call("POST", "/api/files/7/uploads", R"({"fileSize":20,"chunkSize":8,"checksum":"c\u0001\"","extra":{"k":[true]}})");
  ASSERT_EQ(u.status, 200);
  json up = json::parse(u.body);
  EXPECT_EQ(up.at("totalParts"), 3);
  EXPECT_EQ(up.at("checksum"), "c\x01\"");
  std::string id = up.at("uploadId");
  EXPECT_EQ(call("POST", "/api/files/7/uploads/" + id + "/complete", "{}").status, 409);
  for (int n = 1; n <= 3; ++n) EXPECT_EQ(call("PUT", "/api/files/7/uploads/" + id + "/parts/" + std::to_string(n), "12345678").status, 200);
  auto done = call("POST", "/api/files/7/uploads/" + id + "/complete", "{}");
  ASSERT_EQ(done.status, 200);
  EXPECT_EQ(json::parse(done.body).at("completed"), true);
  EXPECT_EQ(call("POST", "/api/files/7/uploads/" + id + "/complete", "{}").status, 404);

  json st = stats(c);
  EXPECT_EQ(st.at("reports"), 3);
  EXPECT_EQ(st.at("files"), 2);
  EXPECT_EQ(st.at("completed"), 1);
  EXPECT_EQ(st.at("partBytes"), 24);
  EXPECT_EQ(st.at("sessions"), 1);
  EXPECT_EQ(st.at("calls"), 12);
}

// Every way a request body may be framed is read, and the connection goes on.
TEST(BenchBackend, ReadsBodiesHoweverTheyAreFramed) {
  const std::string report = R"({"relativePath":"a"})";
  struct Case {
    const char* name;
    std::vector<std::string> writes;  // sent one after the other
    bool interim = false;             // a 100 Continue comes first
  } cases[] = {
      {"length", {request("POST", "/api/folders/1/report", report)}},
      {"head and body apart", {"POST /api/folders/1/report HTTP/1.1\r\nContent-Length: 20\r\n\r\n", report}},
      {"names in any case", {"POST /api/folders/1/report HTTP/1.1\r\ncontent-LENGTH:   20 \r\n\r\n" + report}},
      {"chunks",
       {"POST /api/folders/1/report HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5;ext=1\r\n{\"rel\r\n",
        "f\r\nativePath\":\"a\"}\r\n0\r\nTrailer: x\r\n\r\n"}},
      {"expect", {request("POST", "/api/folders/1/report", report, "Expect: 100-continue\r\n")}, true},
      {"empty lines first", {"\r\n" + request("POST", "/api/folders/1/report", report)}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    BenchBackend backend;
    RawClient c(backend);
    for (const auto& w : tc.writes) c.send(w);
    if (tc.interim) {
      EXPECT_EQ(c.next().status, 100);
    }
    auto r = c.next();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"id":100})");
    EXPECT_EQ(stats(c).at("reports"), 1);
  }
}

TEST(BenchBackend, AnswersPipelinedRequestsInOrder) {
  BenchBackend backend;
  RawClient c(backend);
  c.send(request("POST", "/api/folders/1/report", R"({"relativePath":"a"})") +
         request("POST", "/api/folders/1/report", R"({"relativePath":"b"})") +
         "GET /__bench/stats HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.next().body, R"({"id":100})");
  EXPECT_EQ(c.next().body, R"({"id":101})");
  EXPECT_EQ(json::parse(c.next().body).at("files"), 2);
}

// Framing that could be read more than one way is refused, and the
// connection closed, rather than guessed at.
TEST(BenchBackend, RefusesFramingItCannotRead) {
  const std::string r = "POST /api/folders/1/report HTTP/1.1\r\n";
  const std::string body = R"({"relativePath":"a"})";
  const char* cases[] = {
      "Content-Length: 20\r\nTransfer-Encoding: chunked\r\n\r\n",
      "Transfer-Encoding: gzip, chunked\r\n\r\n",
      "Content-Length: 2x\r\n\r\n",
      "Content-Length: -20\r\n\r\n",
      "Content-Length: 20\r\nContent-Length: 21\r\n\r\n",
      "Content-Length: 20\r\nX-A: 1\r\n  folded\r\n\r\n",
      "Content Length: 20\r\n\r\n",
      "Expect: something\r\n\r\n",
  };
  for (const char* headers : cases) {
    SCOPED_TRACE(headers);
    BenchBackend backend;
    RawClient c(backend);
    c.send(r + headers + body);
    auto reply = c.next();
    EXPECT_TRUE(reply.status == 400 || reply.status == 417) << reply.status;
    EXPECT_TRUE(c.closed());
    EXPECT_EQ(backend.stats().reports, 0);
  }
  for (const char* line : {"GET /__bench/stats HTTP/2.0\r\n\r\n", "GET\r\n\r\n", "G(T / HTTP/1.1\r\n\r\n",
                           "POST /api/folders/1/report HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"}) {
    SCOPED_TRACE(line);
    BenchBackend backend;
    RawClient c(backend);
    c.send(line);
    EXPECT_EQ(c.next().status, 400);
    EXPECT_TRUE(c.closed());
  }
}

// A body that is not the JSON a route reads gets 400 and is not counted;
// the connection stays usable.
TEST(BenchBackend, RefusesBodiesThatAreNotTheJsonOfTheRoute) {
  struct Case {
    const char* target;
    const char* body;
  } cases[] = {
      {"/api/folders/1/report", R"({"fileName":"a"})"},
      {"/api/folders/1/report", R"({"relativePath":5})"},
      {"/api/folders/1/report", R"({"relativePath":"a"} x)"},
      {"/api/folders/1/report", R"({"relativePath":"a")"},
      {"/api/folders/1/report", R"({"relativePath":"a\q"})"},
      {"/api/folders/1/report", R"({"relativePath":"\ud83d"})"},
      {"/api/folders/1/report", R"(["relativePath","a"])"},
      {"/api/folders/1/report", R"({"relativePath":"a","n":01})"},
      {"/api/files/1/uploads", R"({"fileSize":"20","chunkSize":8})"},
      {"/api/files/1/uploads", R"({"fileSize":-,"chunkSize":8})"},
      {"/api/sync-sessions", R"({"targetRelativePath":)"},
  };
  BenchBackend backend;
  RawClient c(backend);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    c.send(request("POST", tc.target, tc.body));
    auto r = c.next();
    EXPECT_EQ(r.status, 400);
    expectLibraryText(r);
  }
  json st = stats(c);
  EXPECT_EQ(st.at("reports"), 0);
  EXPECT_EQ(st.at("sessions"), 0);
}

TEST(BenchBackend, CountsLargeBodiesItDoesNotKeep) {
  BenchBackend backend;
  RawClient c(backend);
  std::string part(300 * 1024, 'p');  // more than the connection's buffer
  c.send(request("PUT", "/sink/a", part));
  EXPECT_EQ(c.next().status, 200);
  std::string chunked = "PUT /sink/b HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int k = 0; k < 3; ++k) chunked += "10000\r\n" + std::string(0x10000, 'q') + "\r\n";
  c.send(chunked + "0\r\n\r\n");
  EXPECT_EQ(c.next().status, 200);
  c.send(request("POST", "/api/files/1/upload", part));
  EXPECT_EQ(c.next().status, 200);
  EXPECT_EQ(stats(c).at("partBytes"), 300 * 1024);  // the sink's bytes are not counted as parts
  // The requests' bytes are all counted, header and body.
  EXPECT_GT(backend.stats().requestBytes, 2 * 300 * 1024 + 3 * 0x10000);
}

TEST(BenchBackend, ClosesAfterAnOldOrClosingRequest) {
  for (const char* head : {"GET /api/x HTTP/1.0\r\n\r\n", "GET /api/x HTTP/1.1\r\nConnection: close\r\n\r\n"}) {
    SCOPED_TRACE(head);
    BenchBackend backend;
    RawClient c(backend);
    c.send(head);
    auto r = c.next();
    EXPECT_EQ(r.status, 404);
    EXPECT_NE(r.head.find("Connection: close\r\n"), std::string::npos);
    EXPECT_TRUE(c.closed());
  }
  BenchBackend backend;
  RawClient c(backend);
  c.send("GET /api/x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(c.next().status, 404);
  // The answer to HEAD has the length of a body but none follows.
  c.send("HEAD /api/x HTTP/1.1\r\n\r\nGET /api/sync-sessions/token/none HTTP/1.1\r\n\r\n");
  auto head = c.next(true);
  EXPECT_EQ(head.status, 404);
  EXPECT_NE(head.head.find("Content-Length: 32\r\n"), std::string::npos);
  EXPECT_EQ(c.next().body, R"({"error":"session not found"})");
  EXPECT_EQ(stats(c).at("calls"), 3);
}

}  // namespace
}  // namespace ravik::bench
