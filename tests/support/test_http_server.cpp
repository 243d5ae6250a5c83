/*
 * Turns HTTP/1.1 requests on loopback connections into TestRequest values, passes them to the
 * handler and writes back the TestResponse it returns. The server's Impl holds the handler and a
 * LoopbackAcceptor, whose connection threads run serve side by side, so a handler must cope with
 * concurrent calls. Stopping goes through the acceptor, and serve checks for it while delaying and
 * before it answers.
 */
#include "test_http_server.hpp"

#include "loopback_acceptor.hpp"

#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url.hpp>

namespace ravik::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Cuts at '&', then each part at its first '='. "a=1&&b=x+y&c" gives a with "1", b with "x y" and
// c with an empty value; the empty part is skipped. Repeated names keep their order of arrival.
std::multimap<std::string, std::string> parseQuery(std::string_view q) {
  std::multimap<std::string, std::string> out;
  auto decode = [](std::string_view s) {
    std::string t(s);
    // Done before percent-decoding, so that an encoded plus (%2B) stays a plus.
    for (auto& c : t)
      if (c == '+') c = ' ';
    auto r = boost::urls::make_pct_string_view(t);
    // A malformed escape leaves the text undecoded, with its plus signs already replaced.
    if (!r) return t;
    return r->decode();
  };
  std::size_t pos = 0;
  while (pos <= q.size() && !q.empty()) {
    auto amp = q.find('&', pos);
    if (amp == std::string_view::npos) amp = q.size();
    auto part = q.substr(pos, amp - pos);
    if (!part.empty()) {
      auto eq = part.find('=');
      if (eq == std::string_view::npos)
        out.emplace(decode(part), "");
      else
        out.emplace(decode(part.substr(0, eq)), decode(part.substr(eq + 1)));
    }
    pos = amp + 1;
    if (amp == q.size()) break;
  }
  return out;
}

std::string TestRequest::param(const std::string& name) const {
  auto it = query.find(name);
  return it == query.end() ? std::string() : it->second;
}

std::multimap<std::string, std::string> TestRequest::form() const { return parseQuery(body); }

TestResponse TestResponse::json(int status, const nlohmann::json& v) {
  TestResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = v.dump();
  return r;
}

TestResponse TestResponse::text(int status, std::string body, std::string contentType) {
  TestResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(contentType));
  r.body = std::move(body);
  return r;
}

struct TestHttpServer::Impl {
  Handler handler;
  // Declared after the handler, so that it is gone (its connection threads
  // joined) before the handler is.
  std::unique_ptr<LoopbackAcceptor> conns;

  bool stopping() const { return conns->stopping(); }

  void serve(const std::shared_ptr<tcp::socket>& sock) {
    // Kept across requests, since one read may already pull in the start of the next request.
    beast::flat_buffer buf;
    for (;;) {
      // A Beast parser takes a single message, hence a new one per request.
      http::request_parser<http::string_body> parser;
      // Beast would otherwise refuse request bodies above its default limit of 1 MiB.
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      parser.header_limit(1 << 20);
      beast::error_code ec;
      http::read(*sock, buf, parser, ec);
      if (ec) break;
      auto& msg = parser.get();
      TestRequest req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      auto qpos = req.target.find('?');
      std::string rawPath = req.target.substr(0, qpos);
      auto pv = boost::urls::make_pct_string_view(rawPath);
      req.path = pv ? pv->decode() : rawPath;
      if (qpos != std::string::npos) req.query = parseQuery(std::string_view(req.target).substr(qpos + 1));
      for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      req.body = std::move(msg.body());
      bool keepAlive = msg.keep_alive();
      TestResponse res;
      // A throwing handler costs the test a 500 with the exception's text, not the whole process.
      try {
        res = handler(req);
      } catch (const std::exception& e) {
        res = TestResponse::text(500, e.what());
      }
      if (res.delay.count() > 0) {
        // Waits in steps of 10 ms, so that stop need not sit out a long delay.
        auto until = std::chrono::steady_clock::now() + res.delay;
        while (!stopping() && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (res.drop || stopping()) break;
      http::response<http::string_body> out{static_cast<http::status>(res.status), 11};
      // insert, unlike set, keeps repeated header names as separate fields.
      for (const auto& [k, v] : res.headers) out.insert(k, v);
      out.body() = std::move(res.body);
      out.keep_alive(keepAlive);
      // Derives Content-Length from the body, so it has to follow the body's assignment.
      out.prepare_payload();
      http::write(*sock, out, ec);
      if (ec || !keepAlive) break;
    }
  }
};

TestHttpServer::TestHttpServer(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->conns = std::make_unique<LoopbackAcceptor>(0, [this](const std::shared_ptr<tcp::socket>& s) { impl_->serve(s); });
  // Started only once stored in conns, because serve reads that pointer through stopping().
  impl_->conns->start();
}

// Joins the connection threads while impl_ is still whole, as they reach it through this object.
TestHttpServer::~TestHttpServer() { stop(); }

int TestHttpServer::port() const { return impl_->conns->port(); }
std::string TestHttpServer::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

void TestHttpServer::stop() { impl_->conns->stop(); }

}  // namespace ravik::test
