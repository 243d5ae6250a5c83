#include "common/http_client.hpp"

#include <dlfcn.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <span>

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <curl/curl.h>

#include "common/ascii.hpp"
#include "common/http_client_waits.hpp"
#include "common/http_reply_parser.hpp"
#include "common/strings.hpp"

namespace ravik {

using namespace std::string_view_literals;

namespace {

constexpr std::size_t kMaxBuffered = 256 * 1024;

// libcurl, and all it links (TLS, HTTP/2, Kerberos, LDAP, SSH...), is loaded
// when the first request is made rather than at start: a daemon that sends
// nothing keeps several MiB of library pages out of memory.
#define RAVIK_CURL_FUNCTIONS(X)                                                                                 \
  X(global_init) X(easy_init) X(easy_cleanup) X(easy_reset) X(easy_setopt) X(easy_getinfo) X(easy_pause)       \
  X(easy_strerror) X(multi_init) X(multi_cleanup) X(multi_add_handle) X(multi_remove_handle) X(multi_perform) \
  X(multi_poll) X(multi_wakeup) X(multi_info_read) X(slist_append) X(slist_free_all) X(mime_init)              \
  X(mime_free) X(mime_addpart) X(mime_name) X(mime_filename) X(mime_type) X(mime_data_cb) X(easy_send)        \
  X(easy_recv)

struct CurlLib {
#define RAVIK_CURL_FIELD(name) decltype(&::curl_##name) name = nullptr;
  RAVIK_CURL_FUNCTIONS(RAVIK_CURL_FIELD)
#undef RAVIK_CURL_FIELD
  std::string loadError;  // empty once loaded
};

const CurlLib& loadCurl() {
  static const CurlLib lib = [] {
    CurlLib l;
    void* so = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!so) {
      const char* e = dlerror();
      l.loadError = std::string("cannot load libcurl: ") + (e ? e : "unknown error");
      return l;
    }
    // Never closed: handles and callbacks live as long as the process.
#define RAVIK_CURL_LOAD(name)                                                          \
  l.name = reinterpret_cast<decltype(l.name)>(dlsym(so, "curl_" #name));               \
  if (!l.name && l.loadError.empty()) l.loadError = "libcurl lacks curl_" #name;
    RAVIK_CURL_FUNCTIONS(RAVIK_CURL_LOAD)
#undef RAVIK_CURL_LOAD
    if (l.loadError.empty()) l.global_init(CURL_GLOBAL_DEFAULT);
    return l;
  }();
  return lib;
}

// The loaded library; only called once loadCurl() has succeeded.
const CurlLib& cu() { return loadCurl(); }

// A path segment keeps the unreserved characters and these sub-delimiters.
constexpr boost::urls::grammar::lut_chars kSegmentChars =
    boost::urls::unreserved_chars + boost::urls::grammar::lut_chars("$&+=:@");

}  // namespace

std::string headerValue(const Headers& h, std::string_view name) {
  for (const auto& [k, v] : h)
    if (equalsFoldASCII(k, name)) return v;
  return {};
}

std::string escapePathSegment(std::string_view s) { return boost::urls::encode(s, kSegmentChars); }

std::string escapeQueryValue(std::string_view s) {
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  return boost::urls::encode(s, boost::urls::unreserved_chars, opts);
}

struct HttpClient::Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  curl_mime* mime = nullptr;
  // Read positions of the form parts' borrowed contents. They cannot be
  // rewound, so a send that fails is the caller's to retry (and count).
  struct PartCursor {
    std::string_view data;
    std::size_t pos = 0;
  };
  std::vector<PartCursor> cursors;
  char errbuf[CURL_ERROR_SIZE] = {};

  // Per-transfer state.
  HttpRequest req;
  std::string buf;        // received body not yet read
  std::size_t bufPos = 0;
  bool paused = false;
  bool headersDone = false;
  bool done = false;
  bool added = false;
  bool configured = false;  // the options every request shares are set
  CURLcode result = CURLE_OK;
  Headers headers;
  long lastStatus = 0;
  bool followRedirects = true;
  bool deadlineFromContext = false;  // the transfer limit is the context's deadline
  std::optional<Error> sourceError;
  const Context* ctx = nullptr;

  Handle() {
    multi = cu().multi_init();
    easy = cu().easy_init();
  }
  ~Handle() {
    detach();
    if (easy) cu().easy_cleanup(easy);
    if (multi) cu().multi_cleanup(multi);
  }
  void detach() {
    if (added) {
      cu().multi_remove_handle(multi, easy);
      added = false;
    }
    if (headerList) {
      cu().slist_free_all(headerList);
      headerList = nullptr;
    }
    if (mime) {
      cu().mime_free(mime);
      mime = nullptr;
    }
    cursors.clear();
  }
  void resetState() {
    buf.clear();
    bufPos = 0;
    paused = false;
    headersDone = false;
    done = false;
    result = CURLE_OK;
    headers.clear();
    lastStatus = 0;
    sourceError.reset();
    deadlineFromContext = false;
    errbuf[0] = 0;
  }
  std::size_t buffered() const { return buf.size() - bufPos; }

  static std::size_t onWrite(char* p, std::size_t size, std::size_t n, void* ud) {
    auto* h = static_cast<Handle*>(ud);
    std::size_t len = size * n;
    h->headersDone = true;
    if (h->buffered() >= kMaxBuffered) {
      h->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (h->bufPos > 0 && h->bufPos >= h->buf.size() / 2) {
      h->buf.erase(0, h->bufPos);
      h->bufPos = 0;
    }
    h->buf.append(p, len);
    return len;
  }

  static std::size_t onHeader(char* p, std::size_t size, std::size_t n, void* ud) {
    auto* h = static_cast<Handle*>(ud);
    std::size_t len = size * n;
    std::string_view line(p, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      h->headers.clear();
      h->lastStatus = 0;
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        auto code = parseInt(line.substr(sp + 1, 3));
        if (code) h->lastStatus = static_cast<long>(*code);
      }
      return len;
    }
    if (line.empty()) {
      // End of one header block: final unless it is an interim or followed redirect.
      bool interim = h->lastStatus >= 100 && h->lastStatus < 200;
      bool redirect = h->followRedirects && (h->lastStatus == 301 || h->lastStatus == 302 ||
                                             h->lastStatus == 303 || h->lastStatus == 307 ||
                                             h->lastStatus == 308) &&
                      !headerValue(h->headers, "Location").empty();
      if (!interim && !redirect) h->headersDone = true;
      return len;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos)
      h->headers.emplace_back(std::string(line.substr(0, colon)), trim(line.substr(colon + 1)));
    return len;
  }

  static std::size_t onRead(char* p, std::size_t size, std::size_t n, void* ud) {
    auto* h = static_cast<Handle*>(ud);
    auto r = h->req.source(p, size * n);
    if (!r) {
      h->sourceError = r.error();
      return CURL_READFUNC_ABORT;
    }
    return *r;
  }

  static std::size_t onPartRead(char* p, std::size_t size, std::size_t n, void* ud) {
    auto* c = static_cast<PartCursor*>(ud);
    std::size_t k = std::min(size * n, c->data.size() - c->pos);
    std::memcpy(p, c->data.data() + c->pos, k);
    c->pos += k;
    return k;
  }

  // Builds the multipart body of the request's form fields.
  void buildForm() {
    mime = cu().mime_init(easy);
    cursors.reserve(req.form.size());
    for (const FormPart& f : req.form) {
      curl_mimepart* part = cu().mime_addpart(mime);
      cu().mime_name(part, f.name.c_str());
      if (!f.fileName.empty()) cu().mime_filename(part, f.fileName.c_str());
      if (!f.contentType.empty()) cu().mime_type(part, f.contentType.c_str());
      auto& c = cursors.emplace_back(PartCursor{f.content, 0});
      cu().mime_data_cb(part, static_cast<curl_off_t>(f.content.size()), &onPartRead, nullptr, nullptr, &c);
    }
  }

  static int onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
    auto* h = static_cast<Handle*>(ud);
    if (h->ctx && h->ctx->done()) return 1;
    if (h->req.onUploadProgress && ulnow > 0) h->req.onUploadProgress(ulnow, ultotal);
    return 0;
  }
};

namespace {

// Where a request goes on the direct path, and what it says.
struct DirectPlan {
  std::string origin;  // "scheme://host:port", what a kept connection serves
  std::string head;    // request line and header block
  bool tls = false;
  bool headRequest = false;
  bool sendBody = false;
  bool bodyInHead = false;  // a small body follows the header block in `head`
  bool upload = false;      // the body comes from the request's source, read in full first
};
// Bodies up to this size are written together with the header block.
constexpr std::size_t kBodyInHead = 16 * 1024;
// Streamed bodies of a known size up to this are read into memory and sent
// like an in-memory one; larger ones stream through libcurl.
constexpr std::int64_t kDirectSourceMax = 1 << 20;

// What a request that continues a followed redirect changes in the usual
// set-up of a libcurl handle.
struct FollowUp {
  long redirectsLeft = 0;
  bool dropBody = false;  // the method stays, its body does not
};

// A connection of the direct path. libcurl makes it (name lookup, TCP,
// TLS with the usual verification, the connect time limit); the request
// and its reply then pass through curl_easy_send and curl_easy_recv, with
// one poll on the socket per wait.
struct DirectConn {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string origin;
  int fd = -1;
  bool tls = false;  // bytes go through libcurl's TLS; plain ones straight to the socket
  char errbuf[CURL_ERROR_SIZE] = {};
  DirectConn() {
    multi = cu().multi_init();
    easy = cu().easy_init();
  }
  ~DirectConn() {
    if (easy && multi) cu().multi_remove_handle(multi, easy);
    if (easy) cu().easy_cleanup(easy);
    if (multi) cu().multi_cleanup(multi);
  }
};

}  // namespace

struct HttpClient::Pool {
  using Conn = DirectConn;
  std::mutex mu;
  std::vector<std::unique_ptr<Handle>> idle;
  // Hosts never reached through a proxy: loopback, then the environment's
  // list, read once.
  std::string noProxy = "localhost,127.0.0.1,::1";
  // A proxy is named in the environment: only loopback requests take the
  // direct path, everything else goes the way libcurl decides.
  bool proxyEnv = false;

  std::vector<std::unique_ptr<Conn>> idleConns;
  // Whether replies on plain connections have lately been in already when
  // the request was out (above 0) or had to be waited for (below 0).
  std::atomic<int> earlyReplies{0};
  std::atomic<unsigned> lateTries{0};

  std::unique_ptr<Conn> takeConn(const std::string& origin) {
    std::lock_guard g(mu);
    for (auto it = idleConns.rbegin(); it != idleConns.rend(); ++it)
      if ((*it)->origin == origin) {
        auto c = std::move(*it);
        idleConns.erase(std::next(it).base());
        return c;
      }
    return nullptr;
  }
  void keepConn(std::unique_ptr<Conn> c, std::size_t max) {
    if (max == 0) return;
    std::lock_guard g(mu);
    if (idleConns.size() >= max) idleConns.erase(idleConns.begin());  // the oldest goes
    idleConns.push_back(std::move(c));
  }

  static std::optional<DirectPlan> plan(const HttpClient& c, const HttpRequest& r);
  static Result<HttpReply> sendDirect(HttpClient& c, const Context& ctx, HttpRequest& req, DirectPlan& p,
                                      std::size_t maxBody, bool keeping);
  static Result<std::unique_ptr<HttpStream>> openCurl(HttpClient& c, const Context& ctx, HttpRequest req,
                                                      const FollowUp* follow);
  static Result<HttpReply> readReply(Result<std::unique_ptr<HttpStream>> s, std::size_t maxBody, bool keeping);
};

HttpClient::HttpClient(HttpClientOptions opts) : opts_(std::move(opts)), pool_(std::make_unique<Pool>()) {
  for (const char* var : {"NO_PROXY", "no_proxy"})
    if (const char* v = std::getenv(var); v && *v) {
      pool_->noProxy += ',';
      pool_->noProxy += v;
      break;
    }
  for (const char* var : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    if (const char* v = std::getenv(var); v && *v) pool_->proxyEnv = true;
}

namespace {
std::atomic<std::uint64_t> gWaits{0};
}  // namespace

std::uint64_t httpClientWaits() { return gWaits.load(std::memory_order_relaxed); }
HttpClient::~HttpClient() = default;

std::unique_ptr<HttpClient::Handle> HttpClient::acquire() {
  {
    std::lock_guard g(pool_->mu);
    if (!pool_->idle.empty()) {
      auto h = std::move(pool_->idle.back());
      pool_->idle.pop_back();
      return h;
    }
  }
  return std::make_unique<Handle>();
}

void HttpClient::release(std::unique_ptr<Handle> h) {
  bool complete = h->done;
  h->detach();
  h->req = HttpRequest{};
  h->ctx = nullptr;
  h->buf.clear();
  if (h->buf.capacity() > 64 * 1024) h->buf.shrink_to_fit();  // a small buffer is kept for the next reply
  h->bufPos = 0;
  if (!complete) return;  // an abandoned transfer leaves its connection in an unknown state
  std::lock_guard g(pool_->mu);
  if (pool_->idle.size() < opts_.maxIdleConnections) pool_->idle.push_back(std::move(h));
}

namespace {

Error transportError(CURLcode code, const char* errbuf) {
  std::string msg = errbuf && *errbuf ? std::string(errbuf) : std::string(cu().easy_strerror(code));
  return Error(msg, ErrorKind::plain, code);
}

}  // namespace

Status HttpStream::pump() {
  auto* h = h_.get();
  int running = 0;
  cu().multi_perform(h->multi, &running);
  int left = 0;
  while (CURLMsg* m = cu().multi_info_read(h->multi, &left)) {
    if (m->msg == CURLMSG_DONE) {
      h->done = true;
      h->result = m->data.result;
    }
  }
  if (h->done || h->buffered() > 0 || (h->headersDone && status_ == 0)) return {};
  // Sleeps until the socket is ready, libcurl's next timer is due (it
  // shortens the wait itself) or the context ends (its onDone wakes the
  // multi handle): no periodic wake-ups while a slow reply is awaited.
  gWaits.fetch_add(1, std::memory_order_relaxed);
  cu().multi_poll(h->multi, nullptr, 0, 60 * 1000, nullptr);
  return {};
}

namespace {

Error finishError(HttpClient::Handle& h, const Context& ctx) {
  if (h.sourceError) return *h.sourceError;
  if (auto e = ctx.err()) return *e;
  if (h.result == CURLE_OPERATION_TIMEDOUT && h.deadlineFromContext) return Error::deadlineExceeded();
  return transportError(h.result, h.errbuf);
}

}  // namespace

namespace {

// The options that are the same for every request of this client, set once
// per handle: a reset and two dozen options per request cost more than the
// few a request changes.
void configureHandle(HttpClient::Handle& h, const HttpClientOptions& opts, const std::string& noProxy) {
  using Handle = HttpClient::Handle;
  CURL* e = h.easy;
  h.followRedirects = opts.maxRedirects > 0;
  cu().easy_setopt(e, CURLOPT_ERRORBUFFER, h.errbuf);
  cu().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  cu().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  cu().easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  cu().easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.connectTimeout.count()));
  cu().easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  // Loopback never goes through a proxy; other hosts follow the environment.
  cu().easy_setopt(e, CURLOPT_NOPROXY, noProxy.c_str());
  if (h.followRedirects) {
    cu().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    cu().easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(opts.maxRedirects));
  }
  if (!opts.userAgent.empty()) cu().easy_setopt(e, CURLOPT_USERAGENT, opts.userAgent.c_str());
  if (!opts.caFile.empty()) cu().easy_setopt(e, CURLOPT_CAINFO, opts.caFile.c_str());
  cu().easy_setopt(e, CURLOPT_READFUNCTION, &Handle::onRead);
  cu().easy_setopt(e, CURLOPT_READDATA, &h);
  cu().easy_setopt(e, CURLOPT_WRITEFUNCTION, &Handle::onWrite);
  cu().easy_setopt(e, CURLOPT_WRITEDATA, &h);
  cu().easy_setopt(e, CURLOPT_HEADERFUNCTION, &Handle::onHeader);
  cu().easy_setopt(e, CURLOPT_HEADERDATA, &h);
  cu().easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  cu().easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Handle::onProgress);
  cu().easy_setopt(e, CURLOPT_XFERINFODATA, &h);
}

}  // namespace

Result<std::unique_ptr<HttpStream>> HttpClient::open(const Context& ctx, HttpRequest req) {
  if (auto e = ctx.err()) return fail(*e);
  if (const auto& lib = loadCurl(); !lib.loadError.empty()) return fail(Error(lib.loadError));
  return Pool::openCurl(*this, ctx, std::move(req), nullptr);
}

Result<std::unique_ptr<HttpStream>> HttpClient::Pool::openCurl(HttpClient& c, const Context& ctx, HttpRequest req,
                                                               const FollowUp* follow) {
  const HttpClientOptions& opts_ = c.opts_;
  auto h = c.acquire();
  h->resetState();
  h->req = std::move(req);
  CURL* e = h->easy;
  if (!h->configured) {
    configureHandle(*h, opts_, c.pool_->noProxy);
    h->configured = true;
  }
  const HttpRequest& r = h->req;
  if (h->followRedirects)
    cu().easy_setopt(e, CURLOPT_MAXREDIRS, follow ? follow->redirectsLeft : static_cast<long>(opts_.maxRedirects));

  // A pooled handle keeps the options of its last request: every option a
  // request may set is set again here, so nothing carries over.
  cu().easy_setopt(e, CURLOPT_URL, r.url.c_str());
  cu().easy_setopt(e, CURLOPT_CUSTOMREQUEST, static_cast<char*>(nullptr));
  cu().easy_setopt(e, CURLOPT_UPLOAD, 0L);  // method back to GET
  cu().easy_setopt(e, CURLOPT_NOBODY, 0L);

  auto timeout = r.timeout.count() > 0 ? r.timeout : opts_.timeout;
  if (auto rem = ctx.remaining()) {
    auto ms = std::max<long long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(*rem).count());
    if (timeout.count() == 0 || ms < timeout.count()) {
      timeout = std::chrono::milliseconds(ms);
      h->deadlineFromContext = true;
    }
  }
  cu().easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));  // 0 = none

  bool hasExpect = false;
  for (const auto& [k, v] : r.headers) {
    std::string line = k + ": " + v;
    if (v.empty()) line = k + ";";  // send the header with an empty value
    if (toLowerASCII(k) == "expect") hasExpect = true;
    h->headerList = cu().slist_append(h->headerList, line.c_str());
  }
  if (!hasExpect) h->headerList = cu().slist_append(h->headerList, "Expect:");
  cu().easy_setopt(e, CURLOPT_HTTPHEADER, h->headerList);

  const std::string method = r.method.empty() ? "GET" : r.method;
  if (!r.form.empty()) {
    h->buildForm();
    // Names and file names are quoted with backslash escapes, not percent-encoded.
    cu().easy_setopt(e, CURLOPT_MIME_OPTIONS, static_cast<long>(CURLMIMEOPT_FORMESCAPE));
    cu().easy_setopt(e, CURLOPT_MIMEPOST, h->mime);
    if (method != "POST") cu().easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (r.source) {
    cu().easy_setopt(e, CURLOPT_UPLOAD, 1L);
    cu().easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(r.sourceSize >= 0 ? r.sourceSize : -1));
    cu().easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    cu().easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    cu().easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (follow && follow->dropBody) {
    cu().easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    if (!r.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      cu().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      cu().easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
    }
    if (method != "POST") cu().easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (r.body.empty() && method != "POST" && method != "PUT" && method != "PATCH")
      cu().easy_setopt(e, CURLOPT_NOBODY, 0L);
  }

  auto stream = std::unique_ptr<HttpStream>(new HttpStream());
  stream->client_ = &c;
  stream->ctx_ = ctx;
  h->ctx = &stream->ctx_;
  CURLM* multi = h->multi;
  cu().multi_add_handle(multi, e);
  h->added = true;
  stream->h_ = std::move(h);

  auto* hp = stream->h_.get();
  {
    auto wake = ctx.onDone([multi] { cu().multi_wakeup(multi); });
    while (!hp->done && !hp->headersDone) {
      if (auto st = stream->pump(); !st) return fail(st.error());
    }
  }
  if (hp->done && hp->result != CURLE_OK) {
    auto err = finishError(*hp, ctx);
    c.release(std::move(stream->h_));
    return fail(err);
  }
  long code = 0;
  cu().easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  stream->status_ = static_cast<int>(code);
  stream->headers_ = std::move(hp->headers);
  curl_off_t cl = -1;
  cu().easy_getinfo(e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
  stream->contentLength_ = cl;
  if (stream->contentLength_ < 0) {
    if (auto v = parseInt(stream->header("Content-Length")); v && *v >= 0) stream->contentLength_ = *v;
  }
  return stream;
}

HttpStream::~HttpStream() {
  if (h_ && client_) client_->release(std::move(h_));
}

Result<std::size_t> HttpStream::read(char* out, std::size_t n) {
  if (!h_) return 0;
  auto* h = h_.get();
  auto wake = ctx_.onDone([multi = h->multi] { cu().multi_wakeup(multi); });
  while (h->buffered() == 0 && !h->done) {
    if (h->paused) {
      h->paused = false;
      cu().easy_pause(h->easy, CURLPAUSE_CONT);
    }
    if (auto st = pump(); !st) return fail(st.error());
  }
  if (h->buffered() == 0) {
    if (h->result != CURLE_OK) return fail(finishError(*h, ctx_));
    return 0;
  }
  std::size_t k = std::min(n, h->buffered());
  std::memcpy(out, h->buf.data() + h->bufPos, k);
  h->bufPos += k;
  if (h->bufPos == h->buf.size()) {
    h->buf.clear();
    h->bufPos = 0;
  }
  return k;
}

Result<std::string> HttpStream::readAll(std::size_t maxBody) {
  std::string out;
  if (contentLength_ > 0 && static_cast<std::uint64_t>(contentLength_) <= maxBody)
    out.reserve(static_cast<std::size_t>(contentLength_));
  char tmp[65536];
  for (;;) {
    auto n = read(tmp, sizeof tmp);
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    if (out.size() + *n > maxBody) return fail(Error("响应体过大", ErrorKind::tooLarge));
    out.append(tmp, *n);
  }
}

Result<std::string> HttpStream::readUpTo(std::size_t limit) {
  std::string out;
  char tmp[65536];
  while (out.size() < limit) {
    auto n = read(tmp, std::min(sizeof tmp, limit - out.size()));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    out.append(tmp, *n);
  }
  return out;
}

Result<HttpReply> HttpClient::Pool::readReply(Result<std::unique_ptr<HttpStream>> s, std::size_t maxBody, bool keeping) {
  if (!s) return fail(s.error());
  HttpReply reply;
  reply.status = (*s)->status();
  reply.headers = (*s)->headers();
  if (keeping) {
    char tmp[65536];
    for (;;) {
      auto n = (*s)->read(tmp, sizeof tmp);
      if (!n) {
        reply.bodyError = n.error();
        break;
      }
      if (*n == 0) break;
      const std::size_t k = std::min(*n, maxBody - reply.body.size());
      reply.body.append(tmp, k);
      reply.bodyCut = reply.bodyCut || k < *n;
    }
    return reply;
  }
  auto body = (*s)->readAll(maxBody);
  if (!body) return fail(body.error());
  reply.body = std::move(*body);
  return reply;
}

namespace {

// Character classes of the request line and header names.
enum : std::uint8_t { kToken = 1, kHostChar = 2, kTargetChar = 4 };
constexpr std::array<std::uint8_t, 256> kCharClass = [] {
  std::array<std::uint8_t, 256> t{};
  auto add = [&t](std::string_view chars, std::uint8_t c) {
    for (char ch : chars) t[static_cast<unsigned char>(ch)] |= c;
  };
  for (int ch = '0'; ch <= '9'; ++ch) t[ch] = kToken | kHostChar | kTargetChar;
  for (int ch = 'a'; ch <= 'z'; ++ch) t[ch] = kToken | kHostChar | kTargetChar;
  for (int ch = 'A'; ch <= 'Z'; ++ch) t[ch] = kToken | kTargetChar;  // an upper-case host keeps libcurl's way
  add("!#$%&'*+-.^_`|~", kToken);
  add("-._~", kHostChar);
  add("-._~!$&'()*+,;=:@/?", kTargetChar);  // '%' is checked with its two digits
  return t;
}();

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s)
    if (!(kCharClass[static_cast<unsigned char>(ch)] & kToken)) return false;
  return true;
}

bool isHex(char ch) { return (ch >= '0' && ch <= '9') || ((ch | 0x20) >= 'a' && (ch | 0x20) <= 'f'); }

// A URL the direct path can send as it is written: http or https, a host of
// plain lower-case characters (or an IPv6 literal), a numeric port, no
// credentials, a path and query of characters that need no escaping and
// no dot segments. Anything else is left to libcurl, which rewrites it.
struct UrlParts {
  bool https = false;
  std::string_view host;       // as written, brackets included
  std::string_view authority;  // host and port as written
  std::string_view port;       // empty = the scheme's
  std::string_view target;     // path and query; may lack the leading '/'
};

std::optional<UrlParts> splitUrl(std::string_view url) {
  UrlParts u;
  auto prefixed = [&url](std::string_view scheme) {
    if (url.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i)
      if ((url[i] >= 'A' && url[i] <= 'Z' ? url[i] | 0x20 : url[i]) != scheme[i]) return false;
    url.remove_prefix(scheme.size());
    return true;
  };
  if (prefixed("https://"))
    u.https = true;
  else if (!prefixed("http://"))
    return std::nullopt;
  std::size_t end = url.find_first_of("/?#");
  u.authority = url.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view() : url.substr(end);
  std::string_view a = u.authority;
  if (!a.empty() && a.front() == '[') {
    auto close = a.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    for (char ch : a.substr(1, close - 1))
      if (!isHex(ch) && ch != ':' && ch != '.') return std::nullopt;
    u.host = a.substr(0, close + 1);
    a.remove_prefix(close + 1);
  } else {
    auto colon = a.find(':');
    u.host = a.substr(0, colon);
    for (char ch : u.host)
      if (!(kCharClass[static_cast<unsigned char>(ch)] & kHostChar)) return std::nullopt;
    a.remove_prefix(u.host.size());
  }
  if (u.host.empty() || u.host == "[]") return std::nullopt;
  if (!a.empty()) {
    if (a.front() != ':' || a.size() < 2 || a.size() > 6) return std::nullopt;
    u.port = a.substr(1);
    for (char ch : u.port)
      if (ch < '0' || ch > '9') return std::nullopt;
  }
  u.target = rest.substr(0, rest.find('#'));
  const std::string_view path = u.target.substr(0, u.target.find('?'));
  for (std::size_t i = 0; i < u.target.size(); ++i) {
    char ch = u.target[i];
    if (ch == '%') {
      if (i + 2 >= u.target.size() || !isHex(u.target[i + 1]) || !isHex(u.target[i + 2])) return std::nullopt;
      i += 2;
    } else if (!(kCharClass[static_cast<unsigned char>(ch)] & kTargetChar)) {
      return std::nullopt;
    }
  }
  // Dot segments, which libcurl removes.
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '/') continue;
    std::string_view seg = path.substr(i + 1, path.find('/', i + 1) - i - 1);
    if (seg == "." || seg == "..") return std::nullopt;
  }
  return u;
}

// One wake-up descriptor per thread, written when the context of the
// request it waits for ends. A context's end may run that write just after
// the request has returned, even after its thread has ended: the callback
// holds the descriptor, so it is closed only when neither needs it and a
// late write never reaches a descriptor number used again for a file.
struct WakeFd {
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  WakeFd() = default;
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;
  ~WakeFd() {
    if (fd >= 0) ::close(fd);
  }
};

const std::shared_ptr<WakeFd>& threadWakeFd() {
  thread_local const auto w = std::make_shared<WakeFd>();
  return w;
}

bool isRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// The origin a URL's requests are sent to: scheme, host and port.
std::optional<std::string> originOf(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return std::nullopt;
  std::string scheme = toLowerASCII(u->scheme());
  std::string port = u->has_port() ? std::string(u->port()) : scheme == "https" ? "443" : "80";
  return scheme + "://" + toLowerASCII(u->encoded_host()) + ":" + port;
}

constexpr long kCurlTimedOut = 28;  // CURLE_OPERATION_TIMEDOUT

}  // namespace

// The direct path is taken only where it sends and receives exactly what
// libcurl would: an in-memory body, a streamed one of a known small size, or
// none; no form, no progress callback, no proxy that could apply, no
// credentials in the URL, no header that changes how the message is framed.
std::optional<DirectPlan> HttpClient::Pool::plan(const HttpClient& c, const HttpRequest& r) {
  if (!r.form.empty() || r.onUploadProgress) return std::nullopt;
  const std::string_view method = r.method.empty() ? std::string_view("GET") : std::string_view(r.method);
  if (!isToken(method)) return std::nullopt;
  const bool upload = static_cast<bool>(r.source);
  if (upload && (r.sourceSize < 0 || r.sourceSize > kDirectSourceMax || method == "GET" || method == "HEAD"))
    return std::nullopt;
  auto u = splitUrl(r.url);
  if (!u) return std::nullopt;
  if (c.pool_->proxyEnv && u->host != "localhost" && u->host != "127.0.0.1" && u->host != "[::1]") return std::nullopt;

  // The port as a number; the Host header leaves out the scheme's own, as libcurl does.
  unsigned port = u->https ? 443 : 80;
  if (!u->port.empty()) {
    port = 0;
    for (char ch : u->port) port = port * 10 + static_cast<unsigned>(ch - '0');
    if (port == 0 || port > 65535) return std::nullopt;
  }
  const bool defaultPort = port == (u->https ? 443u : 80u);

  DirectPlan p;
  p.tls = u->https;
  p.origin.reserve(16 + u->host.size());
  p.origin.append(u->https ? "https://" : "http://").append(u->host).append(":").append(std::to_string(port));
  p.headRequest = method == "HEAD";
  p.upload = upload;
  p.sendBody = upload || (method != "GET" && method != "HEAD" &&
                          (!r.body.empty() || method == "POST" || method == "PUT" || method == "PATCH"));
  const std::size_t bodySize = upload ? static_cast<std::size_t>(r.sourceSize) : r.body.size();

  bool userAgent = false, accept = false, contentType = false;
  for (const auto& [k, v] : r.headers) {
    if (!isToken(k)) return std::nullopt;
    for (char ch : v)
      if (ch == '\r' || ch == '\n' || ch == '\0') return std::nullopt;
    for (std::string_view framing : {"host", "content-length", "transfer-encoding", "connection", "expect", "te", "upgrade"})
      if (equalsFoldASCII(k, framing)) return std::nullopt;
    userAgent = userAgent || equalsFoldASCII(k, "user-agent");
    accept = accept || equalsFoldASCII(k, "accept");
    contentType = contentType || equalsFoldASCII(k, "content-type");
  }

  // The header block as libcurl writes it: Host, User-Agent, Accept, the
  // request's own headers in order, then the body's length and, for an
  // in-memory body, its type (an upload from a source has none by default).
  std::string& h = p.head;
  h.reserve(160 + r.url.size() + 64 * r.headers.size() + (bodySize <= kBodyInHead ? bodySize : 0));
  h.append(method).append(" "sv);
  if (u->target.empty() || u->target.front() != '/') h += '/';
  h.append(u->target);
  h.append(" HTTP/1.1\r\nHost: "sv).append(defaultPort ? u->host : u->authority).append("\r\n"sv);
  if (!userAgent && !c.opts_.userAgent.empty()) h.append("User-Agent: "sv).append(c.opts_.userAgent).append("\r\n"sv);
  if (!accept) h.append("Accept: */*\r\n"sv);
  for (const auto& [k, v] : r.headers) {
    h.append(k).append(v.empty() ? ":" : ": ").append(v).append("\r\n"sv);
  }
  if (p.sendBody) {
    h.append("Content-Length: "sv).append(std::to_string(bodySize)).append("\r\n"sv);
    if (!contentType && !upload) h.append("Content-Type: application/x-www-form-urlencoded\r\n"sv);
  }
  h.append("\r\n"sv);
  if (p.sendBody && !upload && r.body.size() <= kBodyInHead) {
    h.append(r.body);
    p.bodyInHead = true;
  }
  return p;
}

namespace {

// The time an exchange may take: the request's (or the client's) time limit
// or the context's deadline, whichever ends first.
struct Limit {
  std::optional<std::chrono::steady_clock::time_point> at;
  bool fromContext = false;
  std::chrono::milliseconds total{0};
};

Error timeoutError(const Limit& l) {
  if (l.fromContext) return Error::deadlineExceeded();
  return Error("Operation timed out after " + std::to_string(l.total.count()) + " milliseconds", ErrorKind::plain,
               kCurlTimedOut);
}

// The connection is made by libcurl, driven through its own multi handle
// so that the context's end wakes the wait at once.
Result<std::unique_ptr<DirectConn>> connectDirect(const Context& ctx, const std::string& origin,
                                                             const Limit& limit, const HttpClientOptions& opts,
                                                             const std::string& noProxy) {
  auto c = std::make_unique<DirectConn>();
  c->origin = origin;
  CURL* e = c->easy;
  const std::string url = origin + "/";
  cu().easy_setopt(e, CURLOPT_URL, url.c_str());
  cu().easy_setopt(e, CURLOPT_CONNECT_ONLY, 1L);
  // What is spoken over the connection is HTTP/1.1: TLS offers only that.
  cu().easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  cu().easy_setopt(e, CURLOPT_ERRORBUFFER, c->errbuf);
  cu().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  cu().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  cu().easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.connectTimeout.count()));
  cu().easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  cu().easy_setopt(e, CURLOPT_NOPROXY, noProxy.c_str());
  if (!opts.caFile.empty()) cu().easy_setopt(e, CURLOPT_CAINFO, opts.caFile.c_str());
  if (limit.at) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*limit.at - std::chrono::steady_clock::now()).count();
    if (ms <= 0) return fail(timeoutError(limit));
    cu().easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
  }
  cu().multi_add_handle(c->multi, e);
  CURLM* multi = c->multi;
  auto wake = ctx.onDone([multi] { cu().multi_wakeup(multi); });
  CURLcode result = CURLE_OK;
  for (bool done = false; !done;) {
    int running = 0;
    cu().multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* m = cu().multi_info_read(multi, &left))
      if (m->msg == CURLMSG_DONE) {
        done = true;
        result = m->data.result;
      }
    if (done) break;
    if (auto err = ctx.err()) return fail(*err);
    gWaits.fetch_add(1, std::memory_order_relaxed);
    cu().multi_poll(multi, nullptr, 0, 60 * 1000, nullptr);
  }
  if (auto err = ctx.err()) return fail(*err);
  if (result == CURLE_OPERATION_TIMEDOUT && limit.fromContext) return fail(Error::deadlineExceeded());
  if (result != CURLE_OK) return fail(transportError(result, c->errbuf));
  curl_socket_t fd = CURL_SOCKET_BAD;
  cu().easy_getinfo(e, CURLINFO_ACTIVESOCKET, &fd);
  if (fd == CURL_SOCKET_BAD) return fail(Error("connection lost after connecting"));
  c->fd = static_cast<int>(fd);
  c->tls = origin.starts_with("https:");
  return c;
}

// Sleeps until the connection's socket is ready for `events`, the context
// ends or the time limit passes.
Status waitSocket(const Context& ctx, int fd, short events, const Limit& limit, std::optional<Context::Callback>& wake) {
  const auto& w = threadWakeFd();
  const int wfd = w->fd;
  if (!wake && wfd >= 0) wake.emplace(ctx.onDone([w] {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(w->fd, &one, sizeof one);
  }));
  for (;;) {
    if (auto err = ctx.err()) return fail(*err);
    int ms = -1;
    if (limit.at) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*limit.at - std::chrono::steady_clock::now()).count();
      if (left <= 0) return fail(timeoutError(limit));
      ms = static_cast<int>(std::min<long long>(left, 24LL * 3600 * 1000));
    }
    pollfd p[2] = {{fd, events, 0}, {wfd, POLLIN, 0}};
    gWaits.fetch_add(1, std::memory_order_relaxed);
    int n = ::poll(p, wfd >= 0 ? 2 : 1, ms);
    if (n < 0 && errno != EINTR) return fail(Error("poll: " + std::string(std::strerror(errno))));
    if (n > 0 && (p[1].revents & POLLIN)) {
      std::uint64_t v;
      [[maybe_unused]] auto r = ::read(wfd, &v, sizeof v);  // a late wake-up of an earlier request is dropped here
      continue;
    }
    if (n > 0) return {};
  }
}

enum class Step { ok, retry, failed };

// One send or receive on the connection: CURLE_AGAIN when it would block.
// A plain connection is used as libcurl itself would, with send and recv
// on its socket; a TLS one through libcurl.
// A plain socket takes the head and the body in one call.
CURLcode connSend(DirectConn& c, std::span<const std::string_view> data, std::size_t& sent, std::optional<Error>& err) {
  if (c.tls) {
    CURLcode rc = cu().easy_send(c.easy, data[0].data(), data[0].size(), &sent);
    if (rc != CURLE_OK && rc != CURLE_AGAIN) err = transportError(rc, c.errbuf);
    return rc;
  }
  iovec iov[2];
  std::size_t k = 0;
  for (std::string_view d : data)
    if (!d.empty() && k < 2) iov[k++] = {const_cast<char*>(d.data()), d.size()};
  msghdr m{};
  m.msg_iov = iov;
  m.msg_iovlen = k;
  ssize_t n = ::sendmsg(c.fd, &m, MSG_NOSIGNAL);
  if (n >= 0) {
    sent = static_cast<std::size_t>(n);
    return CURLE_OK;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return CURLE_AGAIN;
  err = Error(std::string("Send failure: ") + std::strerror(errno), ErrorKind::plain, CURLE_SEND_ERROR);
  return CURLE_SEND_ERROR;
}

CURLcode connRecv(DirectConn& c, char* buf, std::size_t n, std::size_t& got, std::optional<Error>& err) {
  if (c.tls) {
    CURLcode rc = cu().easy_recv(c.easy, buf, n, &got);
    if (rc != CURLE_OK && rc != CURLE_AGAIN) err = transportError(rc, c.errbuf);
    return rc;
  }
  ssize_t k = ::recv(c.fd, buf, n, 0);
  if (k >= 0) {
    got = static_cast<std::size_t>(k);
    return CURLE_OK;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return CURLE_AGAIN;
  err = Error(std::string("Recv failure: ") + std::strerror(errno), ErrorKind::plain, CURLE_RECV_ERROR);
  return CURLE_RECV_ERROR;
}

}  // namespace

Result<HttpReply> HttpClient::Pool::sendDirect(HttpClient& c, const Context& ctx, HttpRequest& req, DirectPlan& p,
                                               std::size_t maxBody, bool keeping) {
  Limit limit;
  limit.total = req.timeout.count() > 0 ? req.timeout : c.opts_.timeout;
  const auto now = std::chrono::steady_clock::now();
  if (limit.total.count() > 0) limit.at = now + limit.total;
  if (auto dl = ctx.deadline(); dl && (!limit.at || *dl < *limit.at)) {
    limit.at = *dl;
    limit.fromContext = true;
  }
  std::optional<Context::Callback> wake;
  Pool& pool = *c.pool_;

  // A streamed body is read in full before anything is sent: an error of
  // its source ends the request with nothing sent, and the body can go out
  // again if a kept connection turns out closed. A small one is read straight
  // after the header block.
  std::string uploaded;
  if (p.upload) {
    const auto size = static_cast<std::size_t>(req.sourceSize);
    p.bodyInHead = size <= kBodyInHead;
    std::string& into = p.bodyInHead ? p.head : uploaded;
    const std::size_t at = into.size();
    std::optional<Error> sourceErr;
    into.resize_and_overwrite(at + size, [&](char* d, std::size_t) {
      std::size_t got = 0;
      while (got < size) {
        auto n = req.source(d + at + got, size - got);
        if (!n) {
          sourceErr = n.error();
          break;
        }
        if (*n == 0 || *n > size - got) break;
        got += *n;
      }
      return at + got;
    });
    if (sourceErr) return fail(*sourceErr);
    if (into.size() != at + size)
      return fail(Error("the body source gave " + std::to_string(into.size() - at) + " of its " + std::to_string(size) +
                        " bytes", ErrorKind::plain, CURLE_READ_ERROR));
  }

  // A small body is already part of the head, to go out in one write.
  std::string_view parts[2] = {p.head, {}};
  if (p.sendBody && !p.bodyInHead) parts[1] = p.upload ? std::string_view(uploaded) : std::string_view(req.body);

  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Conn> conn = attempt == 0 ? pool.takeConn(p.origin) : nullptr;
    // A plain connection with something to read before it was asked
    // anything has been closed by the peer or carries stray bytes: it is not
    // used. (A TLS one may hold a session ticket; it relies on the retry.)
    if (conn && !conn->tls) {
      pollfd pf{conn->fd, POLLIN, 0};
      if (::poll(&pf, 1, 0) != 0) conn.reset();
    }
    const bool reused = conn != nullptr;
    if (!conn) {
      auto made = connectDirect(ctx, p.origin, limit, c.opts_, pool.noProxy);
      if (!made) return fail(made.error());
      conn = std::move(*made);
    }

    // The request. A kept connection the peer has since closed fails here
    // or with an end before the first byte of a reply: it is tried once
    // more on a new connection, as libcurl does.
    Step step = Step::ok;
    std::optional<Error> err;
    bool sentAll = true;
    std::string_view left[2] = {parts[0], parts[1]};
    for (std::size_t i = 0; i < 2 && step == Step::ok && sentAll;) {
      if (left[i].empty()) {
        ++i;
        continue;
      }
      std::size_t sent = 0;
      CURLcode rc = connSend(*conn, std::span<const std::string_view>(left + i, 2 - i), sent, err);
      if (rc == CURLE_AGAIN) {
        if (auto st = waitSocket(ctx, conn->fd, POLLOUT, limit, wake); !st) return fail(st.error());
        continue;
      }
      if (rc != CURLE_OK) {
        // A peer that answered before taking the whole body (an early
        // error, then closed) has its reply read; the request is not sent
        // again once a reply has begun.
        char b;
        if (!conn->tls && ::recv(conn->fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0)
          sentAll = false;
        else
          step = reused ? Step::retry : Step::failed;
        break;
      }
      for (std::size_t j = i; j < 2 && sent > 0; ++j) {
        const std::size_t k = std::min(sent, left[j].size());
        left[j].remove_prefix(k);
        sent -= k;
      }
    }
    if (step == Step::retry) continue;
    if (step == Step::failed) return fail(*err);

    HttpReplyParser parser(p.headRequest, maxBody, keeping);
    std::string pending;  // received bytes the parser has yet to take
    bool gotAny = false;
    std::optional<Error> failure;  // what ended the reply early
    char buf[16 * 1024];
    // A peer on this machine, woken by the request, often answers before
    // this thread runs again: the reply is then taken by one recv, without a
    // wait. Where that has lately failed more often than not, the reply is
    // waited for first, with a try at once now and then to notice a change.
    // TLS may hold decrypted bytes already, so it is always read first.
    bool firstTry = true;
    const bool readAtOnce = conn->tls || pool.earlyReplies.load(std::memory_order_relaxed) >= 0 ||
                            pool.lateTries.fetch_add(1, std::memory_order_relaxed) % 16 == 0;
    while (!parser.done()) {
      std::size_t got = 0;
      CURLcode rc = firstTry && !readAtOnce ? CURLE_AGAIN : connRecv(*conn, buf, sizeof buf, got, err);
      if (firstTry && readAtOnce && !conn->tls) {
        const int was = pool.earlyReplies.load(std::memory_order_relaxed);
        pool.earlyReplies.store(rc == CURLE_AGAIN ? std::max(was - 1, -16) : std::min(was + 1, 16), std::memory_order_relaxed);
      }
      firstTry = false;
      if (rc == CURLE_AGAIN) {
        if (auto st = waitSocket(ctx, conn->fd, POLLIN, limit, wake); !st) {
          failure = st.error();
          break;
        }
        continue;
      }
      if (rc != CURLE_OK || got == 0) {
        if (!gotAny && reused) {
          step = Step::retry;
          break;
        }
        if (rc != CURLE_OK) {
          failure = *err;
        } else if (auto st = parser.putEof(); !st) {
          failure = st.error();
        }
        break;
      }
      gotAny = true;
      std::string_view in(buf, got);
      if (!pending.empty()) {
        pending.append(buf, got);
        in = pending;
      }
      auto used = parser.put(in);
      if (!used) {
        failure = used.error();
        break;
      }
      if (pending.empty())
        pending.assign(in.substr(*used));
      else
        pending.erase(0, *used);
    }
    if (step == Step::retry) continue;
    // Once the status and headers are in, a caller keeping what it can gets
    // the reply with the failure beside it.
    if (failure && !(keeping && parser.headerDone())) return fail(*failure);

    HttpReply reply;
    reply.status = parser.status();
    reply.headers = parser.takeHeaders();
    reply.bodyCut = parser.bodyCut();
    reply.body = parser.takeBody();
    reply.bodyError = std::move(failure);
    if (sentAll && !reply.bodyError && parser.keepAlive() && pending.empty())
      pool.keepConn(std::move(conn), c.opts_.maxIdleConnections);
    conn.reset();

    std::string location;
    if (c.opts_.maxRedirects > 0 && isRedirect(reply.status)) location = reply.header("Location");
    if (location.empty()) return reply;
    // A redirect whose body failed fails as a whole, as within libcurl's own
    // transfer; so does one that would send a streamed body again, which
    // libcurl cannot rewind. After a 303 the method stays, without a body.
    if (reply.bodyError) return fail(*reply.bodyError);
    if (p.upload && reply.status != 303)
      return fail(Error("necessary data rewind wasn't possible", ErrorKind::plain, CURLE_SEND_FAIL_REWIND));

    // A redirect continues on libcurl's own path, from the second request
    // on, in the way libcurl goes on after a first redirect: a POST turns
    // into a GET after 301, 302 and 303, another method keeps its name but
    // drops its body, and 307 and 308 repeat the request as it was; the
    // request's own credentials go to the first origin only.
    auto base = boost::urls::parse_uri(req.url);
    auto ref = boost::urls::parse_uri_reference(location);
    if (!base || !ref) return fail(Error("invalid redirect location"));
    boost::urls::url next;
    if (auto r = boost::urls::resolve(*base, *ref, next); !r) return fail(Error("invalid redirect location"));
    next.remove_fragment();
    HttpRequest follow = std::move(req);
    follow.url = std::string(next.buffer());
    FollowUp f;
    f.redirectsLeft = c.opts_.maxRedirects - 1;
    if (p.upload) {
      f.dropBody = true;
      follow.source = nullptr;
      follow.sourceSize = -1;
      follow.body.clear();
    } else if (reply.status != 307 && reply.status != 308 && p.sendBody) {
      if (follow.method == "POST") {
        follow.method = "GET";
      } else {
        f.dropBody = true;
      }
      follow.body.clear();
    }
    if (originOf(follow.url) != p.origin) {
      std::erase_if(follow.headers, [](const auto& kv) { return equalsFoldASCII(kv.first, "authorization") || equalsFoldASCII(kv.first, "cookie"); });
    }
    return readReply(openCurl(c, ctx, std::move(follow), &f), maxBody, keeping);
  }
}

Result<HttpReply> HttpClient::send(const Context& ctx, HttpRequest req, std::size_t maxBody) {
  if (auto e = ctx.err()) return fail(*e);
  if (const auto& lib = loadCurl(); !lib.loadError.empty()) return fail(Error(lib.loadError));
  if (auto p = Pool::plan(*this, req)) return Pool::sendDirect(*this, ctx, req, *p, maxBody, false);
  return Pool::readReply(Pool::openCurl(*this, ctx, std::move(req), nullptr), maxBody, false);
}

Result<HttpReply> HttpClient::sendKeeping(const Context& ctx, HttpRequest req, std::size_t keep) {
  if (auto e = ctx.err()) return fail(*e);
  if (const auto& lib = loadCurl(); !lib.loadError.empty()) return fail(Error(lib.loadError));
  if (auto p = Pool::plan(*this, req)) return Pool::sendDirect(*this, ctx, req, *p, keep, true);
  return Pool::readReply(Pool::openCurl(*this, ctx, std::move(req), nullptr), keep, true);
}

}  // namespace ravik
