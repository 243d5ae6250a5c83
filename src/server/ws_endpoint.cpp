/*
 * Upgrades HTTP requests to WebSocket connections and serves each one until it ends. handle checks
 * the request and returns a takeover; serve then completes the handshake, lists the connection in
 * live_ and blocks in run. Incoming messages become tasks that go through the dispatcher, while
 * replies and snapshots pass through a bounded queue to a writer thread, which also drains hub
 * events. A connection winds down from its reader: the failed read releases run, which stops the
 * writer and waits for running commands.
 */
#include "server/ws_endpoint.hpp"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "common/context.hpp"
#include "common/log.hpp"
#include "common/strings.hpp"
#include "common/task_group.hpp"
#include "events/hub.hpp"
#include "server/hijack.hpp"
#include "server/origin.hpp"

namespace ravik::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

constexpr auto kWriteDeadline = std::chrono::seconds(10);
const std::string kBadHandshake = "websocket: the client is not using the websocket protocol: ";

const char* statusText(int s) {
  switch (s) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 405: return "Method Not Allowed";
    default: return "Error";
  }
}

}  // namespace

// One connection: the reader runs on the stream's strand, the writer on a
// thread of its own, each command in a task of the endpoint's group.
class WsConn : public std::enable_shared_from_this<WsConn> {
 public:
  // raw_ is declared before ws_ and so is initialised first, which the move out of raw_->stream
  // relies on.
  WsConn(std::shared_ptr<http::TakenConnection> raw, Hub& hub, const Dispatcher& d, TaskGroup& tasks)
      : raw_(std::move(raw)), ws_(std::move(raw_->stream)), hub_(hub), dispatcher_(d), tasks_(tasks) {}

  Status accept(const beast::http::request<beast::http::empty_body>& req) {
    ws_.read_message_max(WsEndpoint::kMaxMessage);
    // Sends each message as a single frame instead of splitting it.
    ws_.auto_fragment(false);
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type&) {}));
    beast::error_code ec;
    // The HTTP side has already read the upgrade request, so it is handed over here; reading it
    // from the stream again would wait for bytes that never come.
    ws_.accept(req, ec);
    if (ec) return fail(ec.message());
    ws_.text(true);
    return {};
  }

  // Blocks the calling task for the whole life of the connection. client_ has to be set before the
  // writer starts and before the first enqueue, since both use its wake signal.
  void run(const WsSources& src) {
    client_ = hub_.Subscribe();
    std::thread writer([self = shared_from_this()] { self->writeLoop(); });
    enqueue(src.greeting ? src.greeting() : ordered_json::object());
    auto snapshot = [](const char* type, const char* key, const std::function<ordered_json()>& f) {
      // A source that is missing or returns something other than an array still gives an empty
      // list, so the client can rely on the member being an array.
      ordered_json list = f ? f() : ordered_json::array();
      if (!list.is_array()) list = ordered_json::array();
      return sortedTable({{"type", type}, {key, std::move(list)}});
    };
    enqueue(snapshot("sessionsSnapshot", "sessions", src.sessions));
    enqueue(snapshot("transferSnapshot", "transfers", src.transfers));
    enqueue(snapshot("folderBatchSnapshot", "batches", src.folderBatches));
    enqueue(snapshot("downloadTaskSnapshot", "tasks", src.downloadTasks));

    // Reading starts after the greeting and snapshots are queued, so no command reply can get
    // ahead of them.
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->readNext(); });
    readerDone_.wait();

    // The reader has ended: stop the writer, leave the hub, close.
    {
      std::lock_guard g(mu_);
      stopped_ = true;
    }
    roomCv_.notify_all();
    // The writer sleeps on this signal without a time limit; without the post it might not see
    // stopped_ and the join would hang.
    client_->wake().post();
    writer.join();
    // Comes after the join because the writer drains this client until it ends.
    hub_.Unsubscribe(client_);
    // The promise is shared with the posted handler: if the two-second wait below runs out, a
    // handler that runs later still has a valid promise to set.
    auto closed = std::make_shared<std::promise<void>>();
    auto closedFuture = closed->get_future();
    asio::post(ws_.get_executor(), [self = shared_from_this(), closed] {
      auto& ws_ = self->ws_;
      beast::error_code ec;
      beast::get_lowest_layer(ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(ws_).socket().close(ec);
      closed->set_value();
    });
    closedFuture.wait_for(std::chrono::seconds(2));
    std::unique_lock lk(mu_);
    // Command tasks may still be running. Their enqueue calls return at once now that stopped_ is
    // set, so this waits for the commands' own work and not for room in the queue.
    commandsCv_.wait(lk, [&] { return commands_ == 0; });
  }

  // Ends the connection from outside (shut-down): the reader sees the close.
  void closeNow() {
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      beast::get_lowest_layer(self->ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(self->ws_).socket().close(ec);
    });
  }

  // Queues a greeting, snapshot or reply; waits for room unless the
  // connection is ending, in which case the message is dropped.
  template <class J>
  void enqueue(const J& v) {
    std::string text = encodeJSON(v);
    text += '\n';
    {
      std::unique_lock lk(mu_);
      // A full queue holds the caller back: with 64 messages waiting, a command's task sleeps here
      // until the writer takes the batch. The two flags release it when no writer will make room
      // again.
      roomCv_.wait(lk, [&] { return queue_.size() < WsEndpoint::kQueueSize || stopped_ || writerEnded_; });
      if (stopped_ || writerEnded_) return;
      queue_.push_back(std::move(text));
    }
    client_->wake().post();
  }

 private:
  void readNext() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->readerDone_.set();
        return;
      }
      std::string msg = beast::buffers_to_string(self->buf_.data());
      // Empties the buffer; the next read appends to it, so leftover bytes would run into the
      // following message.
      self->buf_.consume(self->buf_.size());
      // Each request runs in a task of its own, so slow commands never delay others.
      {
        // Counted before the task is spawned, so run cannot see zero while a request is on its way
        // to its task.
        std::lock_guard g(self->mu_);
        ++self->commands_;
      }
      bool started = self->tasks_.Spawn([self, msg = std::move(msg)](const Context& ctx) {
        self->handleMessage(msg, ctx);
        std::lock_guard g(self->mu_);
        --self->commands_;
        self->commandsCv_.notify_all();
      });
      if (!started) {
        logLine("[ws] command dropped: too many running");
        // No notify is needed: this runs inside the read handler, and run starts waiting for the
        // count only after the reader has ended. The client gets no reply to a dropped command.
        std::lock_guard g(self->mu_);
        --self->commands_;
      }
      self->readNext();
    });
  }

  // ctx ends when the connection's tasks are stopped (shut-down), so a picker
  // or other slow command does not outlive the daemon.
  void handleMessage(const std::string& msg, const Context& ctx) {
    std::string why;
    auto req = parseWsRequest(msg, &why);
    // Without a decoded request there is no id to return, so the reply has the type "error" and an
    // empty id.
    if (!req) {
      WsResponse r;
      r.type = "error";
      r.error = "无法解析请求：" + why;
      enqueue(toJson(r));
      return;
    }
    enqueue(toJson(dispatcher_.dispatch(*req, ctx)));
  }

  // One wake signal covers both the queue and the hub's events, so each pass collects from both.
  // Queued messages go first in a batch, then the events. Once stopped_ is seen, whatever is still
  // queued is not sent.
  void writeLoop() {
    for (;;) {
      client_->wake().wait(Context::background());
      std::vector<std::string> batch;
      {
        std::lock_guard g(mu_);
        if (stopped_) break;
        batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
        queue_.clear();
      }
      // Room is announced before the slow network write, so waiting commands can queue their
      // replies while this batch goes out.
      roomCv_.notify_all();
      for (const auto& e : client_->drain()) {
        std::string text = encodeEnvelope(e);
        text += '\n';
        batch.push_back(std::move(text));
      }
      if (!batch.empty() && !writeAll(std::move(batch))) break;
    }
    {
      std::lock_guard g(mu_);
      // Makes later enqueue calls drop their message; without it they would wait for room that
      // nobody frees.
      writerEnded_ = true;
      queue_.clear();
    }
    roomCv_.notify_all();
  }

  // Writes the messages in order, one text message each, on the connection's
  // strand. Each write has 10 s to finish; a write that fails or stalls ends
  // the writer and closes the connection, so the reader ends too.
  bool writeAll(std::vector<std::string> batch) {
    // Shared between the writer thread and the write handlers, and kept alive by both, since a
    // handler may still run after the deadline has made writeAll return. writeStarted is atomic
    // because the handlers set it while the writer thread reads it.
    struct Job {
      std::vector<std::string> msgs;
      std::size_t next = 0;
      std::promise<bool> done;
      std::atomic<std::int64_t> writeStarted{0};  // steady-clock ns of the write in progress
    };
    auto job = std::make_shared<Job>();
    job->msgs = std::move(batch);
    // Set before posting, so the time until the first write begins counts towards the deadline
    // too.
    job->writeStarted = std::chrono::steady_clock::now().time_since_epoch().count();
    auto fut = job->done.get_future();
    auto now = [] { return std::chrono::steady_clock::now().time_since_epoch().count(); };
    asio::post(ws_.get_executor(), [self = shared_from_this(), job, now] { self->writeNext(job, now); });
    // Wakes once a second to compare the current write's age with the limit, so a stall is noticed
    // roughly 10 to 11 s after that write began. The clock restarts with each message, so a batch
    // of many messages may take longer in total.
    while (fut.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
      auto started = std::chrono::steady_clock::duration(job->writeStarted.load());
      if (std::chrono::steady_clock::now().time_since_epoch() - started > kWriteDeadline) {
        asio::post(ws_.get_executor(), [self = shared_from_this()] {
          beast::error_code ec;
          beast::get_lowest_layer(self->ws_).socket().close(ec);
        });
        return false;
      }
    }
    return fut.get();
  }

  // Sends one message and calls itself from the completion handler, because Beast allows only one
  // async_write at a time on a stream. The promise is set once, either after the last message or
  // on the first error.
  template <class JobPtr, class Now>
  void writeNext(JobPtr job, Now now) {
    if (job->next == job->msgs.size()) return job->done.set_value(true);
    job->writeStarted = now();
    // The buffer only refers to this string, which stays valid because the handler holds the job
    // and msgs is not changed during the writes.
    const std::string& m = job->msgs[job->next++];
    ws_.async_write(asio::buffer(m), [self = shared_from_this(), job, now](beast::error_code ec, std::size_t) {
      if (ec) return job->done.set_value(false);
      self->writeNext(job, now);
    });
  }

  std::shared_ptr<http::TakenConnection> raw_;
  websocket::stream<beast::tcp_stream> ws_;
  Hub& hub_;
  const Dispatcher& dispatcher_;
  TaskGroup& tasks_;
  std::shared_ptr<HubClient> client_;
  beast::flat_buffer buf_;
  Latch readerDone_;
  std::mutex mu_;
  std::condition_variable roomCv_;
  std::deque<std::string> queue_;
  bool stopped_ = false, writerEnded_ = false;
  int commands_ = 0;  // requests being handled
  std::condition_variable commandsCv_;
};

// Keeps references, so the hub, the dispatcher and the sources must outlive the endpoint.
WsEndpoint::WsEndpoint(Hub& hub, const Dispatcher& dispatcher, const WsSources& sources)
    : hub_(hub), dispatcher_(dispatcher), sources_(sources) {}

// Runs while the other members still exist, which the connection tasks need because they use mu_,
// live_ and cv_.
WsEndpoint::~WsEndpoint() { tasks_.Stop(std::chrono::seconds(2)); }

http::Reply WsEndpoint::handle(http::Request& r) {
  auto refuse = [](int status, const std::string& why) {
    logf("[ws] upgrade failed: {}", why);
    return http::textReply(status, statusText(status));
  };
  if (r.method != "GET") return refuse(405, kBadHandshake + "request method is not GET");
  // Copies the request into Beast's type for is_upgrade and accept. It is shared because the
  // takeover runs after handle has returned.
  auto req = std::make_shared<beast::http::request<beast::http::empty_body>>();
  try {
    req->method(beast::http::verb::get);
    req->target(r.target);
    req->version(r.httpVersion);
    for (const auto& [k, v] : r.headers) req->insert(k, v);
  } catch (const std::exception& e) {
    return refuse(400, kBadHandshake + e.what());
  }
  if (!websocket::is_upgrade(*req)) return refuse(400, kBadHandshake + "not an upgrade to websocket");
  if (!checkLocalOrigin(r)) return refuse(403, "websocket: request origin not allowed by Upgrader.CheckOrigin");
  http::Reply rep = http::emptyReply(101);
  rep.takeOver = [this, req](std::shared_ptr<http::TakenConnection> raw) {
    // Connections and commands draw on the same task group. When it takes no more, the socket is
    // closed without a handshake.
    bool started = tasks_.Spawn([this, req, raw](const Context&) mutable { serve(std::move(raw), *req); });
    if (!started) {
      beast::error_code ec;
      raw->stream.socket().close(ec);
    }
  };
  return rep;
}

void WsEndpoint::serve(std::shared_ptr<http::TakenConnection> raw,
                       const beast::http::request<beast::http::empty_body>& req) {
  auto conn = std::make_shared<WsConn>(std::move(raw), hub_, dispatcher_, tasks_);
  // Handshake faults (version, key) are answered by the accept itself.
  if (auto st = conn->accept(req); !st) {
    logf("[ws] upgrade failed: {}", st.error().message());
    return;
  }
  {
    std::lock_guard g(mu_);
    live_.insert(conn);
  }
  // Returns only after the connection's commands have ended, so leaving live_ also means that none
  // of them is running.
  conn->run(sources_);
  {
    std::lock_guard g(mu_);
    live_.erase(conn);
  }
  cv_.notify_all();
}

// closeNow only posts work, so calling it under mu_ cannot block on a connection. The wait gives
// up the lock, which lets serve remove its entry; on a timeout the remaining connections are
// simply left to end by themselves.
void WsEndpoint::closeAll(std::chrono::milliseconds wait) {
  std::unique_lock lk(mu_);
  for (const auto& c : live_) c->closeNow();
  cv_.wait_for(lk, wait, [&] { return live_.empty(); });
}

}  // namespace ravik::server
