#include "common/http_client.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <curl/curl.h>

#include "common/http_client_waits.hpp"
#include "common/strings.hpp"

namespace ravik {

namespace {

constexpr std::size_t kMaxBuffered = 256 * 1024;

// libcurl, and all it links (TLS, HTTP/2, Kerberos, LDAP, SSH...), is loaded
// when the first request is made rather than at start: a daemon that sends
// nothing keeps several MiB of library pages out of memory.
#define RAVIK_CURL_FUNCTIONS(X)                                                                                 \
  X(global_init) X(easy_init) X(easy_cleanup) X(easy_reset) X(easy_setopt) X(easy_getinfo) X(easy_pause)       \
  X(easy_strerror) X(multi_init) X(multi_cleanup) X(multi_add_handle) X(multi_remove_handle) X(multi_perform) \
  X(multi_poll) X(multi_wakeup) X(multi_info_read) X(slist_append) X(slist_free_all) X(mime_init)              \
  X(mime_free) X(mime_addpart) X(mime_name) X(mime_filename) X(mime_type) X(mime_data_cb)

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
    if (k.size() == name.size() && toLowerASCII(k) == toLowerASCII(name)) return v;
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

struct HttpClient::Pool {
  std::mutex mu;
  std::vector<std::unique_ptr<Handle>> idle;
  // Hosts never reached through a proxy: loopback, then the environment's
  // list, read once.
  std::string noProxy = "localhost,127.0.0.1,::1";
};

HttpClient::HttpClient(HttpClientOptions opts) : opts_(std::move(opts)), pool_(std::make_unique<Pool>()) {
  for (const char* var : {"NO_PROXY", "no_proxy"})
    if (const char* v = std::getenv(var); v && *v) {
      pool_->noProxy += ',';
      pool_->noProxy += v;
      break;
    }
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
  auto h = acquire();
  h->resetState();
  h->req = std::move(req);
  CURL* e = h->easy;
  if (!h->configured) {
    configureHandle(*h, opts_, pool_->noProxy);
    h->configured = true;
  }
  const HttpRequest& r = h->req;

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
  stream->client_ = this;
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
    release(std::move(stream->h_));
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

Result<HttpReply> HttpClient::send(const Context& ctx, HttpRequest req, std::size_t maxBody) {
  auto s = open(ctx, std::move(req));
  if (!s) return fail(s.error());
  HttpReply reply;
  reply.status = (*s)->status();
  reply.headers = (*s)->headers();
  auto body = (*s)->readAll(maxBody);
  if (!body) return fail(body.error());
  reply.body = std::move(*body);
  return reply;
}

}  // namespace ravik
