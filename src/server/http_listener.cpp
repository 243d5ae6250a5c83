#include "server/http_listener.hpp"

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/pct_string_view.hpp>

#include "common/log.hpp"
#include "common/strings.hpp"
#include "common/task_group.hpp"
#include "server/body_pipe.hpp"
#include "server/hijack.hpp"

namespace ravik::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
// A connection's socket and timer carry its strand in their type, so handlers
// reach it without a type-erased executor.
using Strand = asio::strand<asio::io_context::executor_type>;
using Socket = asio::basic_stream_socket<tcp, Strand>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, Strand>;

namespace {

constexpr std::size_t kPiece = 256 * 1024;            // one piece of a streamed reply
constexpr auto kLingerTime = std::chrono::seconds(2);  // draining a refused body before the close

bool noBodyStatus(int s) { return (s >= 100 && s < 200) || s == 204 || s == 304; }

// Reads a request head and body straight into an http::Request. Header
// fields of any length are kept (up to the head limit); the body goes to
// memory up to the route's limit, or to a pipe for streaming routes.
// Spare room kept in the connection's buffer while a streamed body is read;
// Beast never reads more than 64 KiB at once.
constexpr std::size_t kBodyReadSize = 64 * 1024;

class RequestParser : public bhttp::basic_parser<true> {
 public:
  http::Request req;
  std::uint64_t limit = 0;
  std::shared_ptr<BodyPipe> pipe;

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int version,
                       beast::error_code&) override {
    req.method.assign(method.data(), method.size());
    req.target.assign(target.data(), target.size());
    req.httpVersion = version == 10 ? 10 : 11;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, beast::error_code&) override {
    req.headers.emplace_back(std::string(name), std::string(value));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view s, beast::error_code& ec) override { return sink(s, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view s, beast::error_code& ec) override {
    return sink(s, ec);
  }
  void on_finish_impl(beast::error_code&) override {}

  std::size_t sink(beast::string_view s, beast::error_code& ec) {
    if (pipe) {
      pipe->append(std::string_view(s.data(), s.size()));
      return s.size();
    }
    if (req.body.size() + s.size() > limit) {
      ec = bhttp::error::body_limit;
      return 0;
    }
    req.body.append(s.data(), s.size());
    return s.size();
  }
};

// Splits the target into the decoded path and the raw query.
void splitTarget(http::Request& r) {
  auto q = r.target.find('?');
  std::string rawPath = r.target.substr(0, q);
  if (q != std::string::npos) r.rawQuery = r.target.substr(q + 1);
  // An absolute-form target ("http://host/path") carries the path after the authority.
  if (rawPath.starts_with("http://") || rawPath.starts_with("https://")) {
    auto slash = rawPath.find('/', rawPath.find("//") + 2);
    rawPath = slash == std::string::npos ? "/" : rawPath.substr(slash);
  }
  auto pv = boost::urls::make_pct_string_view(rawPath);
  r.path = pv ? pv->decode() : rawPath;
}

}  // namespace

class Conn;

struct HttpListener::Impl : std::enable_shared_from_this<HttpListener::Impl> {
  http::Handler handler;
  std::function<http::RouteOptions(const std::string&)> routeOf;
  Options opts;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  // The bound address, kept apart from the acceptor so that other threads
  // can read it while the acceptor is opened or closed.
  std::mutex addrMu;
  std::string bound;
  std::atomic<bool> stopping{false};
  std::atomic<bool> ioStopped{false};
  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns;
  // Requests in progress. Counted without the lock; shutdown() waits on cv
  // for it to reach 0, so an ending request wakes it only once stopping.
  std::atomic<int> busy{0};
  std::unique_ptr<TaskGroup> tasks;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

  void doAccept();
  void beginRequest() { ++busy; }
  void endRequest() {
    if (--busy == 0 && stopping) {
      std::lock_guard g(mu);
      cv.notify_all();
    }
  }
  // The handler, with every exception turned into a 500.
  http::Reply call(http::Request& r) {
    try {
      return handler(r);
    } catch (const std::exception& e) {
      logf("[ravik-daemon] {} {}: {}", r.method, r.path, e.what());
      return http::textReply(500, "500 Internal Server Error");
    }
  }
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<HttpListener::Impl> srv, Socket sock)
      : srv_(std::move(srv)), stream_(std::move(sock)), timer_(stream_.get_executor()) {
    buf_.max_size(srv_->opts.headerLimit + 64 * 1024);
  }

  void start() {
    beast::error_code ec;
    auto ep = stream_.remote_endpoint(ec);
    if (!ec) remoteAddr_ = ep.address().to_string() + ":" + std::to_string(ep.port());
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

  // On the strand, at shut-down: a connection waiting for a request is
  // closed; one whose request has run past the deadline is cut off.
  void closeIfIdle() {
    if (idle_ && !taken_) close();
  }
  void abort() {
    if (!taken_) close();
  }
  Strand executor() { return stream_.get_executor(); }

 private:
  // Runs fn on the strand, catching what it throws (the connection then closes).
  template <class F>
  auto guarded(F fn) {
    return [self = shared_from_this(), fn = std::move(fn)](auto&&... args) mutable {
      try {
        fn(std::forward<decltype(args)>(args)...);
      } catch (const std::exception& e) {
        logf("[ravik-daemon] connection: {}", e.what());
        self->close();
      }
    };
  }

  // A deadline for what the connection waits for now (a request head, the
  // drain before a close). Setting one costs no timer operation: the timer
  // sleeps until the earliest deadline that can matter and, on waking,
  // either closes the connection or sleeps again until the current one.
  void setDeadline(std::chrono::steady_clock::duration d) {
    deadline_ = std::chrono::steady_clock::now() + d;
    hasDeadline_ = true;
    if (!timerPending_ || deadline_ < timer_.expiry()) armTimer();
  }
  void clearDeadline() { hasDeadline_ = false; }
  void armTimer() {
    timerPending_ = true;
    timer_.expires_at(deadline_);
    timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      if (ec == asio::error::operation_aborted) return;  // re-armed, closed or handed over
      if (auto self = weak.lock()) self->onTimer();
    });
  }
  void onTimer() {
    timerPending_ = false;
    if (taken_ || !hasDeadline_) return;
    if (std::chrono::steady_clock::now() >= deadline_) return close();
    armTimer();
  }

  void doRead() {
    if (srv_->stopping) return close();
    idle_ = true;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(srv_->opts.headerLimit));
    parser_->body_limit(boost::none);  // enforced per route once the head is known
    setDeadline(srv_->opts.headerTimeout);
    bhttp::async_read_header(stream_, buf_, *parser_, guarded([this](beast::error_code ec, std::size_t) { onHeader(ec); }));
  }

  void onHeader(beast::error_code ec) {
    if (ec) return readFailed(ec);
    idle_ = false;
    clearDeadline();
    req_ = std::move(parser_->req);
    parser_->req = http::Request{};
    splitTarget(req_);
    req_.remoteAddr = remoteAddr_;
    keepAlive_ = parser_->keep_alive() && !srv_->stopping;
    route_ = srv_->routeOf(req_.path);
    // Cheap handlers answer at once and need no context of their own.
    ownCtx_ = !route_.cheap;
    ctx_ = ownCtx_ ? srv_->tasks->context().withCancel() : srv_->tasks->context();
    req_.ctx = ctx_;
    srv_->beginRequest();
    inRequest_ = true;

    if (parser_->is_done()) return dispatch();
    if (!route_.streamBody) {
      if (auto len = parser_->content_length(); len && *len > route_.bodyLimit) return refuseBody();
      parser_->limit = route_.bodyLimit;
      continueIfAsked([this] {
        bhttp::async_read(stream_, buf_, *parser_, guarded([this](beast::error_code ec, std::size_t) {
                            if (ec == bhttp::error::body_limit) return refuseBody();
                            if (ec) return clientGone();
                            req_.body = std::move(parser_->req.body);
                            dispatch();
                          }));
      });
      return;
    }
    pipe_ = std::make_shared<BodyPipe>(ctx_, parser_->content_length() ? std::optional<std::uint64_t>(*parser_->content_length())
                                                                       : std::nullopt,
                                       srv_->opts.streamWindow);
    parser_->pipe = pipe_;
    req_.bodyStream = pipe_;
    // Beast reads at most the buffer's spare capacity, which after a small
    // head is a few KiB: a large body would then cost a system call and a
    // hand-off per few KiB. Room for full reads keeps it to one per 64 KiB.
    buf_.reserve(kBodyReadSize);
    continueIfAsked([this] {
      dispatch();
      pumpBody();
    });
  }

  // Answers "Expect: 100-continue" before the body is read.
  void continueIfAsked(std::function<void()> next) {
    if (req_.httpVersion != 11 || toLowerASCII(req_.header("Expect")) != "100-continue") return next();
    auto res = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, 11);
    bhttp::async_write(stream_, *res, guarded([this, res, next = std::move(next)](beast::error_code ec, std::size_t) {
                         if (ec) return clientGone();
                         next();
                       }));
  }

  // Reads the next part of a streamed body into the pipe once it has room.
  void pumpBody() {
    if (!pipe_) return;
    if (parser_->is_done()) return pipe_->finish();
    if (pipe_->closed()) return;
    if (!pipe_->hasRoom()) {
      pipe_->whenRoom([self = shared_from_this()] {
        asio::post(self->stream_.get_executor(), self->guarded([self] { self->pumpBody(); }));
      });
      return;
    }
    bhttp::async_read_some(stream_, buf_, *parser_, guarded([this](beast::error_code ec, std::size_t) {
                             if (!pipe_) return;
                             if (ec) {
                               pipe_->failWith("request body: " + ec.message());
                               return clientGone();
                             }
                             pumpBody();
                           }));
  }

  void readFailed(beast::error_code ec) {
    if (ec == bhttp::error::header_limit || ec == asio::error::no_buffer_space || ec == bhttp::error::buffer_overflow) {
      return refuse(http::textReply(431, "431 Request Header Fields Too Large"));
    }
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      return refuse(http::textReply(400, "400 Bad Request"));
    }
    close();
  }

  // A body over the route's limit: 413, and the connection ends.
  void refuseBody() {
    if (inRequest_) {
      inRequest_ = false;
      srv_->endRequest();
    }
    endContext();
    refuse(http::jsonError(413, "请求体过大"));
  }

  // Writes a reply that ends the connection, then drains what the client
  // still sends for a moment so it can read the reply before the close.
  void refuse(http::Reply rep) {
    keepAlive_ = false;
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>(static_cast<bhttp::status>(rep.status),
                                                                     req_.httpVersion == 10 ? 10 : 11);
    for (auto& [k, v] : rep.headers) res->set(k, v);
    res->body() = std::move(rep.body);
    res->keep_alive(false);
    res->prepare_payload();
    setDeadline(kLingerTime);
    bhttp::async_write(stream_, *res, guarded([this, res](beast::error_code ec, std::size_t) {
                         if (ec) return close();
                         linger();
                       }));
  }

  void linger() {
    beast::error_code ec;
    stream_.shutdown(tcp::socket::shutdown_send, ec);
    auto scratch = std::make_shared<std::array<char, 16384>>();
    stream_.async_read_some(asio::buffer(*scratch), guarded([this, scratch](beast::error_code ec, std::size_t) {
                              if (ec) return close();
                              linger();
                            }));
  }

  void endContext() {
    if (ownCtx_) ctx_.cancel();
  }

  void clientGone() {
    endContext();
    if (pipe_) pipe_->failWith("request body: client went away");
    gone_ = true;
    if (!inRequest_) close();
    // A handler still running finishes; its reply is then dropped.
  }

  void close() {
    beast::error_code ec;
    stream_.shutdown(tcp::socket::shutdown_both, ec);
    stream_.close(ec);
    timer_.cancel();
  }

  // Runs the handler: on the strand for cheap routes, else in a task. A
  // streamed reply is always pumped from a task (its source may block).
  void dispatch() {
    if (!route_.cheap) watchClient();
    std::shared_ptr<http::Reply> ready;
    if (route_.cheap && !pipe_) {  // a handler reading a streamed body never runs on the strand
      ready = std::make_shared<http::Reply>(srv_->call(req_));
      if (!ready->stream) return writeReply(ready);
    }
    bool spawned = srv_->tasks->Spawn([self = shared_from_this(), ready, pipe = pipe_](const Context&) {
      self->runInTask(ready, pipe);
    });
    if (!spawned) {
      if (pipe_) pipe_->close();
      keepAlive_ = false;
      writeReply(std::make_shared<http::Reply>(http::jsonError(503, "服务繁忙")));
    }
  }

  void runInTask(std::shared_ptr<http::Reply> rep, std::shared_ptr<BodyPipe> pipe) {
    if (!rep) rep = std::make_shared<http::Reply>(srv_->call(req_));
    if (pipe) pipe->close();  // the handler is done with the body
    if (!rep->stream) {
      asio::post(stream_.get_executor(), guarded([this, rep] { writeReply(rep); }));
      return;
    }
    streamReply(*rep);
  }

  // Watches an otherwise quiet socket while a handler runs, so that the
  // request's context ends when the client goes away.
  void watchClient() {
    if (pipe_ || gone_) return;  // a streamed body's reader sees the loss itself
    watching_ = true;
    stream_.async_wait(tcp::socket::wait_read, guarded([this](beast::error_code ec) {
                                  if (ec || !watching_) return;
                                  char c;
                                  ssize_t n = ::recv(stream_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
                                  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                                    endContext();
                                    gone_ = true;
                                  }
                                  // Anything else is the next pipelined request: read after the reply.
                                }));
  }
  void stopWatching() {
    if (!watching_) return;
    watching_ = false;
    beast::error_code ec;
    stream_.cancel(ec);
  }

  template <class Msg>
  void fillHead(Msg& res, const http::Reply& rep) {
    for (const auto& [k, v] : rep.headers) {
      if (beast::iequals(k, "connection") || beast::iequals(k, "transfer-encoding")) continue;
      if (noBodyStatus(rep.status) && beast::iequals(k, "content-length")) continue;
      res.insert(k, v);
    }
    res.keep_alive(keepAlive_);
  }

  // Writes an in-memory reply (or hands the connection over), on the strand.
  // Beast's serializer lays out the head of the message; head and body then
  // leave in one gathered write.
  void writeReply(std::shared_ptr<http::Reply> rep) {
    stopWatching();
    if (rep->takeOver) return handOver(*rep);
    if (gone_) return finishRequest(false);
    bool noBody = req_.method == "HEAD" || noBodyStatus(rep->status);
    res_ = bhttp::response<bhttp::string_body>(static_cast<bhttp::status>(rep->status), req_.httpVersion == 10 ? 10 : 11);
    bool explicitLength = noBody && !rep->header("Content-Length").empty();
    fillHead(res_, *rep);
    if (!noBody) {
      res_.body() = std::move(rep->body);
      res_.content_length(res_.body().size());
    } else if (!explicitLength && !noBodyStatus(rep->status)) {
      res_.content_length(rep->body.size());  // what a GET would carry
    }
    head_.clear();
    beast::error_code ec;
    bhttp::serializer<false, bhttp::string_body> sr(res_);
    sr.split(true);
    while (!ec && !sr.is_header_done()) {
      sr.next(ec, [&](beast::error_code&, const auto& bufs) {
        for (auto b : beast::buffers_range_ref(bufs)) head_.append(static_cast<const char*>(b.data()), b.size());
        sr.consume(beast::buffer_bytes(bufs));
      });
    }
    if (ec) {
      logf("[ravik-daemon] connection: {}", ec.message());
      return close();
    }
    std::array<asio::const_buffer, 2> out{asio::buffer(head_),
                                          noBody ? asio::const_buffer() : asio::buffer(res_.body())};
    asio::async_write(stream_, out, guarded([this](beast::error_code ec, std::size_t) {
                        res_ = {};  // a large body is not kept while the connection idles
                        finishRequest(!ec && keepAlive_);
                      }));
  }

  // Writes a streamed reply from the handler's task: each piece is read from
  // the source here and written on the strand before the next is read.
  void streamReply(http::Reply& rep) {
    auto res = std::make_shared<bhttp::response<bhttp::buffer_body>>(static_cast<bhttp::status>(rep.status),
                                                                     req_.httpVersion == 10 ? 10 : 11);
    auto sr = std::make_shared<bhttp::response_serializer<bhttp::buffer_body>>(*res);
    bool head = req_.method == "HEAD" || noBodyStatus(rep.status);
    // Runs one step on the strand and waits for it.
    auto onStrand = [this](auto step) -> bool {
      auto done = std::make_shared<std::promise<bool>>();
      auto fut = done->get_future();
      asio::post(stream_.get_executor(), [self = shared_from_this(), step = std::move(step), done]() mutable {
        try {
          step(done);
        } catch (const std::exception& e) {
          logf("[ravik-daemon] connection: {}", e.what());
          self->close();
          done->set_value(false);
        }
      });
      // A stopped listener runs nothing more: give up instead of waiting.
      while (fut.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
        if (srv_->ioStopped) return false;
      return fut.get();
    };
    bool ok = onStrand([this, res, sr, &rep, head](std::shared_ptr<std::promise<bool>> done) {
      stopWatching();
      if (gone_) return done->set_value(false);
      HttpListenerStreamHead(*res, rep, head);
      bhttp::async_write_header(stream_, *sr, [done](beast::error_code ec, std::size_t) { done->set_value(!ec); });
    });
    std::vector<char> piece(kPiece);
    while (ok && !head) {
      auto n = rep.stream->read(piece);
      if (!n) {
        ok = false;
        break;
      }
      bool last = *n == 0;
      ok = onStrand([this, res, sr, &piece, n = *n, last](std::shared_ptr<std::promise<bool>> done) {
        res->body().data = last ? nullptr : piece.data();
        res->body().size = n;
        res->body().more = !last;
        bhttp::async_write(stream_, *sr, [done](beast::error_code ec, std::size_t) {
          done->set_value(!ec || ec == bhttp::error::need_buffer);
        });
      });
      if (last) break;
    }
    if (!ok) endContext();
    bool reuse = ok && keepAlive_ && (head || rep.contentLength || res->chunked());
    asio::post(stream_.get_executor(), guarded([this, reuse] {
                 if (!reuse) close();
                 finishRequest(reuse);
               }));
  }

  void HttpListenerStreamHead(bhttp::response<bhttp::buffer_body>& res, const http::Reply& rep, bool head) {
    fillHead(res, rep);
    if (rep.contentLength) {
      res.content_length(*rep.contentLength);
    } else if (!head) {
      if (req_.httpVersion == 11) {
        res.chunked(true);
      } else {
        keepAlive_ = false;  // HTTP/1.0: the close ends the body
        res.keep_alive(false);
      }
    }
    if (head) {
      res.body().data = nullptr;
      res.body().more = false;
    }
  }

  void handOver(http::Reply& rep) {
    taken_ = true;
    timer_.cancel();
    finishRequest(false, /*closeSocket=*/false);
    auto taken = std::make_shared<http::TakenConnection>(beast::tcp_stream(std::move(stream_)));
    taken->buffer = std::move(buf_);
    try {
      rep.takeOver(std::move(taken));
    } catch (const std::exception& e) {
      logf("[ravik-daemon] upgrade: {}", e.what());
    }
  }

  void finishRequest(bool reuse, bool closeSocket = true) {
    if (inRequest_) {
      inRequest_ = false;
      srv_->endRequest();
    }
    endContext();
    if (pipe_ && !parser_->is_done()) reuse = false;  // the rest of the body was never read
    pipe_.reset();
    if (!closeSocket) return;
    if (!reuse || srv_->stopping || gone_) return close();
    doRead();
  }

  std::shared_ptr<HttpListener::Impl> srv_;
  Socket stream_;
  Timer timer_;
  std::chrono::steady_clock::time_point deadline_;
  bool hasDeadline_ = false, timerPending_ = false;
  beast::flat_buffer buf_;
  // The in-memory reply being written, and its serialized head.
  bhttp::response<bhttp::string_body> res_;
  std::string head_;
  std::optional<RequestParser> parser_;
  std::atomic<bool> idle_{true};
  bool taken_ = false, inRequest_ = false, watching_ = false, gone_ = false, ownCtx_ = false;
  http::Request req_;
  std::string remoteAddr_;  // the peer, read once per connection
  http::RouteOptions route_;
  Context ctx_ = Context::background();
  std::shared_ptr<BodyPipe> pipe_;
  bool keepAlive_ = true;
};

void HttpListener::Impl::doAccept() {
  acceptor.async_accept(asio::make_strand(io), [self = shared_from_this()](beast::error_code ec, Socket sock) {
    if (self->stopping) return;
    if (!ec) {
      sock.set_option(tcp::no_delay(true), ec);
      std::make_shared<Conn>(self, std::move(sock))->start();
    }
    self->doAccept();
  });
}

HttpListener::HttpListener(http::Handler handler, std::function<http::RouteOptions(const std::string&)> routeOf,
                           Options opts)
    : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->routeOf = std::move(routeOf);
  impl_->opts = opts;
  impl_->tasks = std::make_unique<TaskGroup>(Context::background(), opts.maxTasks);
}

HttpListener::~HttpListener() {
  if (!impl_->stopping) shutdown(std::chrono::milliseconds(0));
  impl_->tasks->Stop(std::chrono::seconds(1));
  // Close what is left and let the cancelled operations finish, so no
  // connection keeps the listener's state alive.
  std::vector<std::shared_ptr<Conn>> live;
  {
    std::lock_guard g(impl_->mu);
    for (auto& [p, w] : impl_->conns)
      if (auto c = w.lock()) live.push_back(std::move(c));
  }
  for (auto& c : live) asio::post(c->executor(), [c] { c->abort(); });
  live.clear();
  impl_->io.restart();
  impl_->io.run_for(std::chrono::milliseconds(500));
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
  auto at = impl_->acceptor.local_endpoint(ec);
  std::string bound;
  if (!ec) {
    auto a = at.address();
    if (a.is_v6() && a.to_v6().is_unspecified())
      bound = "[::]:" + std::to_string(at.port());
    else if (a.is_v6())
      bound = "[" + a.to_string() + "]:" + std::to_string(at.port());
    else
      bound = a.to_string() + ":" + std::to_string(at.port());
  }
  std::lock_guard g(impl_->addrMu);
  impl_->bound = std::move(bound);
  return {};
}

std::string HttpListener::localAddress() const {
  std::lock_guard g(impl_->addrMu);
  return impl_->bound;
}

void HttpListener::serve() {
  bool stoppedFirst = false;
  {
    // Taken with the lock shutdown drops it under.
    std::lock_guard g(impl_->mu);
    stoppedFirst = impl_->stopping;
    if (!stoppedFirst) impl_->work.emplace(impl_->io.get_executor());
  }
  if (stoppedFirst) {
    // Nobody runs the close that shutdown queued: close here, so that
    // connections waiting to be accepted are refused instead of hanging.
    beast::error_code ec;
    impl_->acceptor.close(ec);
    return;
  }
  impl_->doAccept();
  auto run = [impl = impl_] {
    // A fault in one connection's code never ends the process.
    for (;;) {
      try {
        impl->io.run();
        return;
      } catch (const std::exception& e) {
        logf("[ravik-daemon] connection: {}", e.what());
      }
    }
  };
  int n = std::max(1, impl_->opts.ioThreads);
  std::vector<std::jthread> threads;
  for (int i = 1; i < n; ++i) threads.emplace_back(run);
  run();
}

void HttpListener::shutdown(std::chrono::milliseconds deadline) {
  auto impl = impl_;
  if (impl->stopping.exchange(true)) return;
  asio::post(impl->io, [impl] {
    beast::error_code ec;
    impl->acceptor.close(ec);
    std::lock_guard g(impl->addrMu);
    impl->bound.clear();
  });
  auto live = [&] {
    std::vector<std::shared_ptr<Conn>> out;
    std::lock_guard g(impl->mu);
    for (auto& [p, w] : impl->conns)
      if (auto c = w.lock()) out.push_back(std::move(c));
    return out;
  };
  for (auto& c : live()) asio::post(c->executor(), [c] { c->closeIfIdle(); });
  {
    std::unique_lock lk(impl->mu);
    impl->cv.wait_for(lk, deadline, [&] { return impl->busy == 0; });
  }
  // Past the deadline: end the contexts of the handlers still running and
  // cut their connections off.
  impl->tasks->context().cancel();
  for (auto& c : live()) asio::post(c->executor(), [c] { c->abort(); });
  {
    std::unique_lock lk(impl->mu);
    impl->cv.wait_for(lk, std::chrono::seconds(1), [&] { return impl->busy == 0; });
  }
  {
    std::lock_guard g(impl->mu);
    impl->work.reset();
  }
  impl->io.stop();
  impl->ioStopped = true;
}

}  // namespace ravik::server
