// Request bytes through the whole pipeline of the local API: the wire parser
// with the listener's limits, the request the listener builds from it, then
// the server's Host check, origin policy and route table (a Server built
// without a session manager, configuration store or hub).
//
// Checked: nothing crashes or trips a sanitizer; a request with a foreign
// Host or Origin gets 403 and no route runs for it; every reply has a valid
// status.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/pct_string_view.hpp>

#include "common/http_types.hpp"
#include "server/origin.hpp"
#include "server/router.hpp"
#include "server/server.hpp"

namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using namespace ravik::server;
using ravik::http::Request;

[[noreturn]] void broken(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// The listener's limits (HttpListener::Options and Conn::doRead).
constexpr std::uint64_t kBodyLimit = 64ull << 20;
constexpr std::uint32_t kHeaderLimit = 1u << 20;

// The transport-neutral request, built from a parsed message the way the
// listener builds it. Keep in step with the listener when it changes.
Request toRequest(bhttp::request<bhttp::string_body>& msg) {
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  auto q = req.target.find('?');
  std::string rawPath = req.target.substr(0, q);
  if (q != std::string::npos) req.rawQuery = req.target.substr(q + 1);
  if (rawPath.starts_with("http://") || rawPath.starts_with("https://")) {
    auto slash = rawPath.find('/', rawPath.find("//") + 2);
    rawPath = slash == std::string::npos ? "/" : rawPath.substr(slash);
  }
  auto pv = boost::urls::make_pct_string_view(rawPath);
  req.path = pv ? pv->decode() : rawPath;
  for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  req.body = std::move(msg.body());
  req.httpVersion = msg.version() == 10 ? 10 : 11;
  req.remoteAddr = "127.0.0.1:50000";
  return req;
}

Server& server() {
  static std::unique_ptr<Server> s = [] {
    ServerDeps deps;
    deps.exitProcess = [](int) {};
    auto made = Server::New("127.0.0.1", 0, std::move(deps));
    if (!made) broken("server", made.error().message());
    // The upgrade hand-over stops the process after its reply; answer the
    // same way without stopping anything.
    ravik::http::RouteOptions post;
    post.methods = ravik::http::Methods::post;
    post.bare405 = true;
    (*made)->router().handle(
        "/internal/prepare-upgrade",
        [](Request&) { return ravik::http::jsonReply(200, ravik::json{{"ok", true}}); }, post);
    return std::move(*made);
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The file-system routes list folders: give them a small home of their own.
  char dir[] = "/tmp/ravik-fuzz-http-XXXXXX";
  if (!mkdtemp(dir)) std::abort();
  setenv("HOME", dir, 1);
  setenv("XDG_CONFIG_HOME", dir, 1);
  // No desktop program (pickers, the browser, the file manager) can start:
  // a route or command that would run one fails at once instead.
  setenv("PATH", dir, 1);
  (void)server();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bhttp::request_parser<bhttp::string_body> parser;
  parser.body_limit(kBodyLimit);
  parser.header_limit(kHeaderLimit);
  parser.eager(true);
  beast::error_code ec;
  for (std::size_t off = 0; off < size && !parser.is_done();) {
    std::size_t n = parser.put(boost::asio::buffer(data + off, size - off), ec);
    if (ec == bhttp::error::need_more) {
      ec = {};
      break;
    }
    if (ec || n == 0) break;
    off += n;
  }
  // End of input: only a message that has begun can be ended by it.
  if (!ec && !parser.is_done() && parser.got_some()) parser.put_eof(ec);
  if (ec || !parser.is_done()) return 0;  // the listener answers 400 and closes

  Request req = toRequest(parser.get());
  ravik::http::Reply w = server().serveHTTP(req);

  int status = w.status;
  if (status < 100 || status > 599) broken("reply status out of range", req.target);
  bool foreignHost = req.hasHeader("Host") && !isAllowedHost(req.header("Host"));
  bool foreignOrigin = req.hasHeader("Origin") && !isLocalOrigin(req.header("Origin"));
  if ((foreignHost || foreignOrigin) && (status != 403 || !w.body.empty() || w.stream))
    broken("foreign request was served", req.target);
  return 0;
}
