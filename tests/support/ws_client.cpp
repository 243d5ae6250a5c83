/*
 * Offers blocking WebSocket calls on top of an asynchronous Beast stream. connect does the TCP
 * connect and the handshake on the caller's thread, then starts one thread that runs io; from then
 * on, reads, writes and closes are posted to the stream's strand. Incoming messages go into a
 * queue guarded by mu, where readNext adds them and signals cv, and read and reply take them out.
 * readJson and readUntil are built on read.
 */
#include "ws_client.hpp"

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace ravik::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct TestWsClient::Impl {
  asio::io_context io;
  // Runs on io, which is declared first so that it outlives the stream.
  websocket::stream<beast::tcp_stream> ws{asio::make_strand(io)};
  // Keeps io.run() from returning while no operation is pending, as with autoRead off.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  beast::flat_buffer buf;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> messages;
  bool ended = false;
  int code = 0;
  bool reading = false;

  // Keeps one read outstanding by starting the next from its own completion handler. An error ends
  // the chain and marks the connection as ended.
  void readNext() {
    ws.async_read(buf, [this](beast::error_code ec, std::size_t) {
      std::lock_guard g(mu);
      if (ec) {
        ended = true;
        // Stays 0 when the connection broke without a close frame.
        code = ws.reason().code;
        cv.notify_all();
        return;
      }
      messages.push_back(beast::buffers_to_string(buf.data()));
      // Without this the next message would be appended to the current one.
      buf.consume(buf.size());
      cv.notify_all();
      // Called with mu held, which is fine because an asynchronous read does not run its handler
      // from inside the starting call.
      readNext();
    });
  }
};

std::unique_ptr<TestWsClient> TestWsClient::connect(int port, Headers headers, std::string path, bool autoRead,
                                                    std::string* error) {
  auto c = std::unique_ptr<TestWsClient>(new TestWsClient());
  c->impl_ = std::make_unique<Impl>();
  auto& im = *c->impl_;
  beast::error_code ec;
  beast::get_lowest_layer(im.ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
  if (!ec) {
    // The decorator is applied while the handshake builds its request, so it must be set before. A
    // later header replaces an earlier one of the same name.
    im.ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    // 0 lifts Beast's limit on message size.
    im.ws.read_message_max(0);
    im.ws.handshake("127.0.0.1:" + std::to_string(port), path, ec);
  }
  if (ec) {
    if (error) *error = ec.message();
    return nullptr;
  }
  im.work.emplace(im.io.get_executor());
  // Started after the handshake, so the blocking calls above never share the stream with this
  // thread.
  im.thread = std::thread([&im] { im.io.run(); });
  if (autoRead) c->startReading();
  return c;
}

TestWsClient::~TestWsClient() {
  // A failed connect leaves no thread, and drop would then wait in vain for its posted handler.
  if (!impl_ || !impl_->thread.joinable()) return;
  drop();
  impl_->work.reset();
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void TestWsClient::startReading() {
  auto& im = *impl_;
  // A second chain of reads would overlap the first, which Beast does not allow.
  if (im.reading) return;
  im.reading = true;
  asio::post(im.ws.get_executor(), [&im] { im.readNext(); });
}

bool TestWsClient::send(const std::string& text) {
  auto& im = *impl_;
  std::promise<beast::error_code> p;
  auto f = p.get_future();
  asio::post(im.ws.get_executor(), [&] {
    im.ws.text(true);
    im.ws.async_write(asio::buffer(text), [&p](beast::error_code ec, std::size_t) { p.set_value(ec); });
  });
  if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return false;
  return !f.get();
}

std::optional<std::string> TestWsClient::read(std::chrono::milliseconds timeout) {
  auto& im = *impl_;
  std::unique_lock lk(im.mu);
  im.cv.wait_for(lk, timeout, [&] { return !im.messages.empty() || im.ended; });
  // The queue is looked at before the ended state, so messages received before the connection
  // closed can still be read.
  if (im.messages.empty()) return std::nullopt;
  auto m = std::move(im.messages.front());
  im.messages.pop_front();
  return m;
}

std::optional<nlohmann::json> TestWsClient::readJson(std::chrono::milliseconds timeout) {
  auto m = read(timeout);
  if (!m) return std::nullopt;
  // Parsed without exceptions. A message that is not JSON is used up all the same and looks like a
  // time-out to the caller.
  auto j = nlohmann::json::parse(*m, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::optional<nlohmann::json> TestWsClient::readUntil(const std::function<bool(const nlohmann::json&)>& pred,
                                                      std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // One deadline covers the whole search, and each read gets what is left of it. Less than 1 ms
    // rounds to 0 and gives up, even with messages queued.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto j = readJson(left);
    if (!j) return std::nullopt;
    if (pred(*j)) return j;
  }
}

std::optional<nlohmann::json> TestWsClient::reply(const std::string& id, std::chrono::milliseconds timeout) {
  // Takes only the reply out of the queue: events that came before it stay
  // there for the next read.
  auto& im = *impl_;
  auto until = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lk(im.mu);
  // With two events queued and no reply, seen becomes 2 and the wait below needs a third message.
  // The index holds as long as no other thread takes messages during that wait.
  std::size_t seen = 0;  // the messages before this one are not the reply
  for (;;) {
    for (; seen < im.messages.size(); ++seen) {
      auto j = nlohmann::json::parse(im.messages[seen], nullptr, false);
      // Requiring "ok" as well keeps an event that happens to carry an id from being taken for the
      // reply.
      if (j.is_object() && j.contains("ok") && j.contains("id") && j["id"] == id) {
        im.messages.erase(im.messages.begin() + static_cast<std::ptrdiff_t>(seen));
        return j;
      }
    }
    if (im.ended || !im.cv.wait_until(lk, until, [&] { return im.messages.size() > seen || im.ended; }))
      return std::nullopt;
  }
}

bool TestWsClient::closed() const {
  std::lock_guard g(impl_->mu);
  return impl_->ended;
}

int TestWsClient::closeCode() const {
  std::lock_guard g(impl_->mu);
  return impl_->code;
}

void TestWsClient::drop() {
  auto& im = *impl_;
  std::promise<void> p;
  auto f = p.get_future();
  asio::post(im.ws.get_executor(), [&] {
    beast::error_code ec;
    // A read in progress fails through this, which sets ended and wakes waiting callers.
    beast::get_lowest_layer(im.ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(im.ws).socket().close(ec);
    p.set_value();
  });
  f.wait_for(std::chrono::seconds(5));
}

void TestWsClient::closeNormally() {
  auto& im = *impl_;
  std::promise<void> p;
  auto f = p.get_future();
  asio::post(im.ws.get_executor(), [&] {
    im.ws.async_close(websocket::close_code::normal, [&p](beast::error_code) { p.set_value(); });
  });
  f.wait_for(std::chrono::seconds(5));
}

}  // namespace ravik::test
