// Netdisk reply decoding: the reply body (and status) of one platform call
// comes from the input and reaches the client's decoders through a real HTTP
// exchange with a loopback server. The first input byte picks the call, the
// second the status; the rest is the body.
//
// Later requests of the same call (further pages, retries) get an empty last
// page, so paging and retry loops end. Checked: nothing crashes or trips a
// sanitizer, and no call reports success for a reply that is not 2xx JSON.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "baidupan/client.hpp"
#include "baidupan/oauth.hpp"
#include "baidupan/ratelimit.hpp"
#include "common/context.hpp"
#include "common/http_client.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using namespace ravik;
using namespace ravik::baidupan;

[[noreturn]] void broken(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// What the loopback platform answers: the input's reply once, then the
// empty last page.
struct Replies {
  std::mutex mu;
  int status = 200;
  std::string body;
  bool served = false;

  void set(int s, std::string b) {
    std::lock_guard g(mu);
    status = s;
    body = std::move(b);
    served = false;
  }
  std::pair<int, std::string> next() {
    std::lock_guard g(mu);
    if (served) return {200, R"({"errno":0,"list":[],"has_more":0,"cursor":0})"};
    served = true;
    return {status, body};
  }
};

Replies replies;

// One connection at a time, closed after its reply: the clients of the
// process then never hold a connection the server is not reading.
void serve(asio::ip::tcp::acceptor& acceptor) {
  for (;;) {
    beast::error_code ec;
    asio::ip::tcp::socket sock(acceptor.get_executor());
    acceptor.accept(sock, ec);
    if (ec) continue;
    beast::flat_buffer buf;
    bhttp::request<bhttp::string_body> req;
    bhttp::read(sock, buf, req, ec);
    if (ec) continue;
    auto [status, body] = replies.next();
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), 11};
    res.set(bhttp::field::content_type, "application/json");
    res.keep_alive(false);
    res.body() = std::move(body);
    res.prepare_payload();
    bhttp::write(sock, res, ec);
    sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  }
}

// Retry and pacing waits pass at once.
class InstantClock : public Clock {
 public:
  time_point now() override { return t_; }
  Status sleep(const Context&, duration d) override {
    t_ += d;
    return {};
  }

 private:
  time_point t_{};
};

Client& client() {
  static Client c = [] {
    Client c;
    c.AccessToken = "fuzz-token";
    HttpClientOptions opts;
    opts.timeout = std::chrono::seconds(20);
    opts.maxRedirects = 0;
    c.HTTPClient = std::make_shared<HttpClient>(opts);
    c.clock = std::make_shared<InstantClock>();
    return c;
  }();
  return c;
}

bool in2xx(int s) { return s >= 200 && s < 300; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The server lives until the process ends: its thread waits in accept, so
  // neither it nor what it uses is ever torn down.
  static auto* io = new asio::io_context;
  static auto* acceptor = new asio::ip::tcp::acceptor(*io, {asio::ip::make_address("127.0.0.1"), 0});
  std::string base = "http://127.0.0.1:" + std::to_string(acceptor->local_endpoint().port());
  setenv("VELMORA_BAIDU_API_BASE", base.c_str(), 1);
  setenv("VELMORA_BAIDU_PCS_BASE", base.c_str(), 1);
  setenv("VELMORA_BAIDU_OAUTH_BASE", base.c_str(), 1);
  std::thread([] { serve(*acceptor); }).detach();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  int call = data[0] % 17;
  // Mostly 200; otherwise a spread of the statuses the platform uses.
  static constexpr int kStatuses[] = {200, 200, 200, 200, 206, 400, 401, 403, 404, 429, 500, 502, 503};
  int status = kStatuses[data[1] % std::size(kStatuses)];
  std::string body(reinterpret_cast<const char*>(data + 2), size - 2);
  replies.set(status, body);

  const Client& c = client();
  Context ctx = Context::background();
  bool ok = false;
  switch (call) {
    case 0: ok = c.List(ctx, "/docs").has_value(); break;
    case 1: ok = c.Search(ctx, "report", 20).has_value(); break;
    case 2: ok = c.FolderStats(ctx, "/docs").has_value(); break;
    case 3: ok = c.ListAllRecursive(ctx, "/docs").has_value(); break;
    case 4: ok = c.UserInfo(ctx).has_value(); break;
    case 5: ok = c.Quota(ctx).has_value(); break;
    case 6: ok = c.FileMeta(ctx, 42).has_value(); break;
    case 7: ok = c.FileThumbURL(ctx, 42).has_value(); break;
    case 8: ok = c.Mkdir(ctx, "/docs/new").has_value(); break;
    case 9: ok = c.Delete(ctx, {"/docs/a.txt", "/docs/b"}).has_value(); break;
    case 10: ok = c.Rename(ctx, "/docs/a.txt", "b.txt").has_value(); break;
    case 11: ok = c.MoveTo(ctx, {"/docs/a.txt"}, "/other").has_value(); break;
    case 12: ok = c.ListRecycle(ctx, 0, 100).has_value(); break;
    case 13: ok = c.RestoreFromRecycle(ctx, 42).has_value(); break;
    case 14: {
      // Three blocks: whatever the platform lists, only real block indexes
      // are sent, each once.
      auto p = c.precreate(ctx, "/docs/a.bin", 9 << 20, {"0cc175b9c0f1b6a831c399e269772661", "92eb5ffee6ae2fec3ad71c777531578f",
                                                           "4a8a08f09d37b73795649038408b5f33"});
      ok = p.has_value();
      std::vector<int> listed = p ? p->blockList : parseBlockIndexList(body);
      auto parts = partsToUpload(3, p ? p->returnType : 1, listed, {1});
      std::set<int> seen;
      for (int i : parts)
        if (i < 0 || i >= 3 || i == 1 || !seen.insert(i).second) broken("block index out of place", body);
      break;
    }
    case 15: ok = c.create(ctx, "/docs/a.bin", 3, "upload-1", {"900150983cd24fb0d6963f7d28e17f72"}).has_value(); break;
    case 16: ok = readToken(ctx, std::string(std::getenv("VELMORA_BAIDU_OAUTH_BASE")) + "/oauth/2.0/token?grant_type=x")
                      .has_value();
      break;
  }
  if (ok && !in2xx(status)) {
    // A call may succeed on a non-2xx reply only if its body decoded as JSON.
    auto v = nlohmann::json::parse(body, nullptr, false);
    if (v.is_discarded()) broken("success reported for a non-JSON error reply", body);
  }
  return 0;
}
