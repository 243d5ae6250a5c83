#include "test_http_server.hpp"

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

std::multimap<std::string, std::string> parseQuery(std::string_view q) {
  std::multimap<std::string, std::string> out;
  auto decode = [](std::string_view s) {
    std::string t(s);
    for (auto& c : t)
      if (c == '+') c = ' ';
    auto r = boost::urls::make_pct_string_view(t);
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
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread acceptThread;
  std::mutex mu;
  std::vector<std::shared_ptr<tcp::socket>> sockets;
  std::vector<std::thread> workers;
  std::atomic<bool> stopping{false};
  int port = 0;

  void serve(std::shared_ptr<tcp::socket> sock) {
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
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
      try {
        res = handler(req);
      } catch (const std::exception& e) {
        res = TestResponse::text(500, e.what());
      }
      if (res.delay.count() > 0) {
        auto until = std::chrono::steady_clock::now() + res.delay;
        while (!stopping && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (res.drop || stopping) break;
      http::response<http::string_body> out{static_cast<http::status>(res.status), 11};
      for (const auto& [k, v] : res.headers) out.insert(k, v);
      out.body() = std::move(res.body);
      out.keep_alive(keepAlive);
      out.prepare_payload();
      http::write(*sock, out, ec);
      if (ec || !keepAlive) break;
    }
    beast::error_code ignored;
    sock->shutdown(tcp::socket::shutdown_both, ignored);
    sock->close(ignored);
  }
};

TestHttpServer::TestHttpServer(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->acceptThread = std::thread([this] {
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(impl_->io);
      beast::error_code ec;
      impl_->acceptor.accept(*sock, ec);
      if (ec || impl_->stopping) break;
      std::lock_guard g(impl_->mu);
      impl_->sockets.push_back(sock);
      impl_->workers.emplace_back([this, sock] { impl_->serve(sock); });
    }
  });
}

TestHttpServer::~TestHttpServer() { stop(); }

int TestHttpServer::port() const { return impl_->port; }
std::string TestHttpServer::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void TestHttpServer::stop() {
  if (impl_->stopping.exchange(true)) return;
  beast::error_code ec;
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  impl_->acceptor.close(ec);
  if (impl_->acceptThread.joinable()) impl_->acceptThread.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard g(impl_->mu);
    for (auto& s : impl_->sockets) ::shutdown(s->native_handle(), SHUT_RDWR);
    workers.swap(impl_->workers);
  }
  for (auto& w : workers)
    if (w.joinable()) w.join();
}

}  // namespace ravik::test
