#include "server/http_listener.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/pct_string_view.hpp>

#include "common/strings.hpp"
#include "server/hijack.hpp"

namespace ravik::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Threads for handlers that may block. Idle threads wait for the next job
// for a while and then end, so an idle daemon keeps none.
class WorkerPool {
 public:
  ~WorkerPool() {
    std::unique_lock lk(mu_);
    closing_ = true;
    cv_.notify_all();
    done_.wait(lk, [&] { return threads_ == 0; });
  }
  void run(std::function<void()> job) {
    std::lock_guard g(mu_);
    jobs_.push_back(std::move(job));
    if (idle_ > 0) {
      cv_.notify_one();
      return;
    }
    ++threads_;
    std::thread([this] { loop(); }).detach();
  }

 private:
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      while (jobs_.empty() && !closing_) {
        ++idle_;
        bool woke = cv_.wait_for(lk, std::chrono::seconds(30), [&] { return !jobs_.empty() || closing_; });
        --idle_;
        if (!woke) break;
      }
      if (jobs_.empty()) break;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      job();
      lk.lock();
    }
    --threads_;
    done_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_, done_;
  std::deque<std::function<void()>> jobs_;
  int idle_ = 0, threads_ = 0;
  bool closing_ = false;
};

bool noBodyStatus(int s) { return (s >= 100 && s < 200) || s == 204 || s == 304; }

std::string statusLine(int version, int status) {
  auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
  std::string out = version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out.append(reason.data(), reason.size());
  out += "\r\n";
  return out;
}

}  // namespace

class Conn;

struct HttpListener::Impl : std::enable_shared_from_this<HttpListener::Impl> {
  Handler handler;
  std::function<RouteMode(const std::string&)> modeOf;
  Options opts;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns;
  int busy = 0;
  WorkerPool workers;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

  void doAccept();
  void beginRequest() {
    std::lock_guard g(mu);
    ++busy;
  }
  void endRequest() {
    std::lock_guard g(mu);
    --busy;
    cv.notify_all();
  }
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<HttpListener::Impl> srv, tcp::socket sock) : srv_(std::move(srv)), stream_(std::move(sock)) {}

  void start() {
    {
      std::lock_guard g(srv_->mu);
      srv_->conns[this] = weak_from_this();
    }
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->doRead(); });
  }
  ~Conn() {
    std::lock_guard g(srv_->mu);
    srv_->conns.erase(this);
  }

  // Called on the connection's strand by shutdown: closes it if it waits
  // for a request.
  void closeIfIdle() {
    if (idle_ && !hijacked_) {
      beast::error_code ec;
      stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
      stream_.socket().close(ec);
    }
  }
  beast::tcp_stream& stream() { return stream_; }

 private:
  friend class SyncWriter;

  void doRead() {
    if (srv_->stopping) return close();
    idle_ = true;
    parser_.emplace();
    parser_->body_limit(srv_->opts.bodyLimit);
    parser_->header_limit(1 << 20);
    stream_.expires_after(srv_->opts.headerTimeout);
    http::async_read_header(stream_, buf_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    if (ec) return readFailed(ec);
    idle_ = false;
    stream_.expires_never();
    if (parser_->is_done()) return onRequest();
    http::async_read(stream_, buf_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return self->readFailed(ec);
                       self->onRequest();
                     });
  }

  void readFailed(beast::error_code ec) {
    if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      const char* msg = ec == http::error::body_limit ? "HTTP/1.1 413 Request Entity Too Large\r\n"
                                                       : "HTTP/1.1 400 Bad Request\r\n";
      std::string out = std::string(msg) +
                        "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                        (ec == http::error::body_limit ? "413 Request Entity Too Large" : "400 Bad Request");
      beast::error_code ignored;
      stream_.expires_after(std::chrono::seconds(5));
      asio::write(stream_.socket(), asio::buffer(out), ignored);
    }
    close();
  }

  void close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  void onRequest();
  void afterResponse(bool keepAlive) {
    srv_->endRequest();
    if (!keepAlive || srv_->stopping) return close();
    doRead();
  }

  std::shared_ptr<HttpListener::Impl> srv_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::atomic<bool> idle_{true};
  bool hijacked_ = false;
  Request req_;
  bool keepAlive_ = true;
  std::string out_;  // reply being written asynchronously
};

// Composes the status line and headers of a reply.
static std::string headBlock(const Request& req, int status, const Headers& headers, std::optional<std::size_t> bodyLen,
                             bool chunked, bool keepAlive) {
  std::string out = statusLine(req.httpVersion, status);
  bool hasLength = false;
  for (const auto& [k, v] : headers) {
    std::string lk = toLowerASCII(k);
    if (lk == "content-length") {
      if (noBodyStatus(status) || chunked) continue;
      hasLength = true;
    }
    if (lk == "connection" || lk == "transfer-encoding") continue;
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  if (!hasLength && bodyLen && !noBodyStatus(status) && !chunked) out += "Content-Length: " + std::to_string(*bodyLen) + "\r\n";
  if (chunked) out += "Transfer-Encoding: chunked\r\n";
  if (!keepAlive)
    out += "Connection: close\r\n";
  else if (req.httpVersion == 10)
    out += "Connection: keep-alive\r\n";
  out += "\r\n";
  return out;
}

// The writer of handlers running on their own thread: replies up to 64 KiB
// are sent whole, longer ones stream in chunks as they are written.
class SyncWriter : public ResponseWriter {
 public:
  SyncWriter(Conn& c, const Request& req, bool keepAlive) : c_(c), req_(req), keepAlive_(keepAlive) {}
  Headers& header() override { return headers_; }
  void writeHeader(int status) override {
    if (wrote_) return;
    wrote_ = true;
    status_ = status;
  }
  void write(std::string_view data) override {
    if (!wrote_) writeHeader(200);
    if (hijacked_ || failed_ || req_.method == "HEAD" || noBodyStatus(status_)) return;
    buf_.append(data);
    if (buf_.size() >= 64 * 1024) flush();
  }
  int status() const override { return status_; }

  Result<std::shared_ptr<HijackedConnection>> hijack() override {
    if (sent_) return fail("http: connection has been hijacked");
    hijacked_ = true;
    c_.hijacked_ = true;
    auto h = std::make_shared<HijackedConnection>(std::move(c_.stream_));
    h->buffer = std::move(c_.buf_);
    h->request = c_.parser_->release();
    return h;
  }

  // Completes the reply; returns whether the connection can be reused.
  bool finish() {
    if (hijacked_) return false;
    if (!sent_) {
      if (!wrote_) writeHeader(200);
      std::string explicitLength = headerValue(headers_, "Content-Length");
      std::optional<std::size_t> len = buf_.size();
      if (req_.method == "HEAD" && !explicitLength.empty()) len.reset();
      std::string head = headBlock(req_, status_, headers_, len, false, keepAlive_);
      std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(buf_)};
      send(bufs);
    } else if (chunked_) {
      flush();
      static const std::string last = "0\r\n\r\n";
      send(std::array<asio::const_buffer, 1>{asio::buffer(last)});
    }
    return keepAlive_ && !failed_ && (!sent_ || chunked_ || !headerValue(headers_, "Content-Length").empty());
  }

 private:
  void flush() {
    if (!sent_) {
      sent_ = true;
      bool hasLength = !headerValue(headers_, "Content-Length").empty();
      chunked_ = !hasLength && req_.httpVersion == 11;
      if (!hasLength && !chunked_) keepAlive_ = false;  // HTTP/1.0: the end of the body is the close
      std::string head = headBlock(req_, status_, headers_, std::nullopt, chunked_, keepAlive_);
      send(std::array<asio::const_buffer, 1>{asio::buffer(head)});
    }
    if (buf_.empty()) return;
    if (chunked_) {
      char size[32];
      int n = std::snprintf(size, sizeof size, "%zx\r\n", buf_.size());
      std::array<asio::const_buffer, 3> bufs{asio::buffer(size, static_cast<std::size_t>(n)), asio::buffer(buf_),
                                             asio::buffer("\r\n", 2)};
      send(bufs);
    } else {
      send(std::array<asio::const_buffer, 1>{asio::buffer(buf_)});
    }
    buf_.clear();
  }
  template <class Buffers>
  void send(const Buffers& b) {
    if (failed_) return;
    beast::error_code ec;
    asio::write(c_.stream_.socket(), b, ec);
    if (ec) failed_ = true;
    sent_ = true;
  }

  Conn& c_;
  const Request& req_;
  Headers headers_;
  std::string buf_;
  int status_ = 200;
  bool wrote_ = false, sent_ = false, chunked_ = false, failed_ = false, hijacked_ = false;
  bool keepAlive_;
};

void Conn::onRequest() {
  auto& msg = parser_->get();
  req_ = Request{};
  req_.method = std::string(msg.method_string());
  req_.target = std::string(msg.target());
  auto q = req_.target.find('?');
  std::string rawPath = req_.target.substr(0, q);
  if (q != std::string::npos) req_.rawQuery = req_.target.substr(q + 1);
  // An absolute-form target ("http://host/path") carries the path after the authority.
  if (rawPath.starts_with("http://") || rawPath.starts_with("https://")) {
    auto slash = rawPath.find('/', rawPath.find("//") + 2);
    rawPath = slash == std::string::npos ? "/" : rawPath.substr(slash);
  }
  auto pv = boost::urls::make_pct_string_view(rawPath);
  req_.path = pv ? pv->decode() : rawPath;
  for (const auto& f : msg) req_.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  req_.body = std::move(msg.body());
  req_.httpVersion = msg.version() == 10 ? 10 : 11;
  beast::error_code ec;
  auto ep = stream_.socket().remote_endpoint(ec);
  if (!ec) req_.remoteAddr = ep.address().to_string() + ":" + std::to_string(ep.port());
  keepAlive_ = msg.keep_alive() && !srv_->stopping;
  srv_->beginRequest();

  if (srv_->modeOf(req_.path) == RouteMode::inlineCheap) {
    BufferedWriter w;
    try {
      srv_->handler(req_, w);
    } catch (const std::exception&) {
      w = BufferedWriter();
      writeTextError(w, 500, "500 Internal Server Error");
    }
    bool head = req_.method == "HEAD";
    std::string explicitLength = headerValue(w.header(), "Content-Length");
    std::optional<std::size_t> len = w.body().size();
    if (head && !explicitLength.empty()) len.reset();
    out_ = headBlock(req_, w.status(), w.header(), len, false, keepAlive_);
    if (!head && !noBodyStatus(w.status())) out_ += w.body();
    asio::async_write(stream_, asio::buffer(out_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->afterResponse(!ec && self->keepAlive_);
    });
    return;
  }

  srv_->workers.run([self = shared_from_this()] {
    SyncWriter w(*self, self->req_, self->keepAlive_);
    try {
      self->srv_->handler(self->req_, w);
    } catch (const std::exception&) {
      if (w.status() == 200) writeTextError(w, 500, "500 Internal Server Error");
    }
    bool reuse = w.finish();
    if (self->hijacked_) {
      self->srv_->endRequest();
      return;
    }
    asio::post(self->stream_.get_executor(), [self, reuse] { self->afterResponse(reuse); });
  });
}

void HttpListener::Impl::doAccept() {
  acceptor.async_accept(asio::make_strand(io), [self = shared_from_this()](beast::error_code ec, tcp::socket sock) {
    if (self->stopping) return;
    if (!ec) {
      sock.set_option(tcp::no_delay(true), ec);
      std::make_shared<Conn>(self, std::move(sock))->start();
    }
    self->doAccept();
  });
}

HttpListener::HttpListener(Handler handler, std::function<RouteMode(const std::string&)> modeOf, Options opts)
    : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->modeOf = std::move(modeOf);
  impl_->opts = opts;
}

HttpListener::~HttpListener() {
  if (!impl_->stopping) shutdown(std::chrono::milliseconds(0));
}

Status HttpListener::listen(const std::string& host, int port) {
  std::string addr = host + ":" + std::to_string(port);
  beast::error_code ec;
  std::string h = host;
  if (h.size() > 1 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  asio::ip::address ip;
  if (h.empty()) {
    ip = asio::ip::address_v6::any();
  } else if (h == "localhost") {
    ip = asio::ip::make_address("127.0.0.1");
  } else {
    ip = asio::ip::make_address(h, ec);
    if (ec) return fail("listen tcp " + addr + ": lookup " + host + ": no such host");
  }
  tcp::endpoint ep(ip, static_cast<unsigned short>(port));
  if (port < 0 || port > 65535) return fail("listen tcp: address " + addr + ": invalid port");
  impl_->acceptor.open(ep.protocol(), ec);
  if (!ec) impl_->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && ip.is_v6()) impl_->acceptor.set_option(asio::ip::v6_only(false), ec);
  if (!ec) impl_->acceptor.bind(ep, ec);
  if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
    return fail("listen tcp " + addr + ": bind: " + ec.message());
  }
  return {};
}

std::string HttpListener::localAddress() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  if (ec) return {};
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_unspecified()) return "[::]:" + std::to_string(ep.port());
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

void HttpListener::serve() {
  impl_->work.emplace(impl_->io.get_executor());
  impl_->doAccept();
  int n = std::max(1, impl_->opts.ioThreads);
  std::vector<std::thread> threads;
  for (int i = 1; i < n; ++i) threads.emplace_back([this] { impl_->io.run(); });
  impl_->io.run();
  for (auto& t : threads) t.join();
}

void HttpListener::shutdown(std::chrono::milliseconds deadline) {
  auto impl = impl_;
  if (impl->stopping.exchange(true)) return;
  asio::post(impl->io, [impl] {
    beast::error_code ec;
    impl->acceptor.close(ec);
  });
  std::vector<std::shared_ptr<Conn>> live;
  {
    std::lock_guard g(impl->mu);
    for (auto& [p, w] : impl->conns)
      if (auto c = w.lock()) live.push_back(std::move(c));
  }
  for (auto& c : live) asio::post(c->stream().get_executor(), [c] { c->closeIfIdle(); });
  live.clear();
  {
    std::unique_lock lk(impl->mu);
    impl->cv.wait_for(lk, deadline, [&] { return impl->busy == 0; });
  }
  impl->work.reset();
  impl->io.stop();
}

}  // namespace ravik::server
