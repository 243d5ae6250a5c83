/*
 * Carries JSON requests to the Netdisk REST endpoints and holds the path, query and error helpers
 * they are built with. getJSON and postForm take the same course: wait for the limiter, send under
 * a time limit, read a capped body through exchange, look for the rate-limit errno, then hand the
 * text to decodeReply. A non-zero errno inside a well-formed reply is no error at this level; it
 * reaches the caller through the decoder, and the caller decides what it means. The limiter is the
 * state that ties calls together, since a rate-limit reply to one call penalizes the limiter that
 * later calls wait on.
 */
#include "baidupan/client.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "baidupan/decode.hpp"
#include "common/settings.hpp"
#include "common/strings.hpp"

namespace ravik::baidupan {

using namespace std::chrono_literals;

namespace {

constexpr std::size_t kGetReplyCap = 4u << 20;
constexpr std::size_t kFormReplyCap = 1u << 20;
constexpr auto kGetTimeout = 45s;
constexpr auto kFormTimeout = 120s;
constexpr long long kRateLimitErrno = 31034;

struct RawReply {
  int status = 0;
  std::string body;
};

// Sends the request and reads at most cap bytes of the reply. A read error
// ends the body early, unless the context has ended (then that is the error).
Result<RawReply> exchange(HttpClient& http, const Context& ctx, HttpRequest req, std::size_t cap) {
  auto s = http.open(ctx, std::move(req));
  if (!s) return fail(s.error());
  RawReply out;
  out.status = (*s)->status();
  std::string tmp(64 * 1024, '\0');
  // Each read asks for no more than what is left under cap, so the body never grows past it. A
  // longer reply is cut here without an error, and it is then up to the parser to reject the
  // incomplete text.
  while (out.body.size() < cap) {
    auto n = (*s)->read(tmp.data(), std::min(tmp.size(), cap - out.body.size()));
    if (!n) {
      // Both callers pass their timed child context, so an expired time limit is reported as such,
      // while a dropped connection leaves the partial body for decodeReply to judge.
      if (auto e = ctx.err()) return fail(*e);
      break;
    }
    if (*n == 0) break;
    out.body.append(tmp.data(), *n);
  }
  return out;
}

bool in2xx(int status) { return status >= 200 && status < 300; }

// A raw decoder that accepts the body ends the work at once. Otherwise the status counts only
// after decoding has failed: a 404 with a fitting JSON body succeeds here, so the caller still
// sees its errno, while a 502 with an HTML page becomes the HTTP error quoting that page.
Status decodeReply(const RawReply& r, const Decoder& out, const RawDecoder& raw = nullptr) {
  if (raw && raw(r.body)) return {};
  std::optional<Error> decodeErr;
  json v;
  if (trimView(r.body).empty()) {
    decodeErr = Error("unexpected end of JSON input");
  } else {
    try {
      v = json::parse(r.body);
    } catch (const json::exception& e) {
      decodeErr = Error(std::string("json: ") + e.what());
    }
  }
  // An empty out asks only that the body be valid JSON.
  if (!decodeErr && out) {
    if (auto st = out(v); !st) decodeErr = st.error();
  }
  if (!decodeErr) return {};
  if (!in2xx(r.status)) return failf("百度接口 HTTP {}: {}", r.status, trim(r.body));
  return fail(*decodeErr);
}

}  // namespace

// ---- errors -------------------------------------------------------------

Error apiError(long long errnum, std::string what) {
  auto msg = fmt::format("{} 失败（errno={}）", what, errnum);
  return Error(std::move(msg), ErrorKind::apiError, errnum, std::move(what));
}

const Error* asAPIError(const Error& err) { return err.find(ErrorKind::apiError); }

bool IsTokenInvalid(const Error& err) {
  // Checks each link of the cause chain, so an outer apiError with another errno does not hide a
  // -6 or 111 beneath it.
  for (const Error* e = &err; e != nullptr; e = e->cause())
    if (e->kind() == ErrorKind::apiError && (e->code() == -6 || e->code() == 111)) return true;
  return false;
}

// ---- paths --------------------------------------------------------------

std::string JoinPath(std::string_view folder, std::string_view name) {
  // Backslashes count as separators, and slashes at both ends of name are dropped while inner ones
  // stay: folder "/a/" with name "\b\c/" gives "/a/b/c".
  std::string n(name);
  for (auto& c : n)
    if (c == '\\') c = '/';
  auto b = n.find_first_not_of('/');
  // A name that is empty or only slashes adds nothing, and folder comes back as given, untrimmed.
  if (b == std::string::npos) return std::string(folder);
  auto e = n.find_last_not_of('/');
  n = n.substr(b, e - b + 1);
  std::string f = trim(folder);
  if (f.empty() || f == "/") return "/" + n;
  if (f.back() == '/') f.pop_back();
  return f + "/" + n;
}

// "/a/b/" gives "/a", and "/a" gives "/". The root and a blank path have no parent and give the
// empty string; a bare "a" counts as lying directly under "/".
std::string ParentPath(std::string_view path) {
  std::string p = trim(path);
  if (!p.empty() && p.back() == '/') p.pop_back();
  if (p.empty() || p == "/") return {};
  auto i = p.find_last_of('/');
  if (i == std::string::npos || i == 0) return "/";
  return p.substr(0, i);
}

// One trailing slash is ignored, so "/a/b/" gives "b"; "/" gives the empty string.
std::string baseName(std::string_view path) {
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto i = path.find_last_of('/');
  if (i == std::string_view::npos) return std::string(path);
  return std::string(path.substr(i + 1));
}

namespace {

// Names and values are escaped first and appended as already encoded views, so the URL library
// does not escape their percent signs a second time.
void appendParams(boost::urls::url& u, const auto& params) {
  auto q = u.encoded_params();
  for (const auto& [k, v] : params)
    q.append(boost::urls::param_pct_view(boost::urls::pct_string_view(escapeQueryValue(k)),
                                         boost::urls::pct_string_view(escapeQueryValue(v))));
}

}  // namespace

// Builds the form as the query of an otherwise empty URL and takes it without the leading "?". The
// map supplies the ascending key order.
std::string encodeForm(const std::map<std::string, std::string>& form) {
  boost::urls::url u;
  appendParams(u, form);
  return std::string(u.encoded_query());
}

std::string withQuery(std::string_view base, const QueryParams& params) {
  auto parsed = boost::urls::parse_uri_reference(base);
  if (!parsed) return std::string(base);
  boost::urls::url u(*parsed);
  appendParams(u, params);
  return std::string(u.buffer());
}

// ---- records ------------------------------------------------------------

ordered_json RemoteFile::toJson() const {
  ordered_json o;
  // A 64-bit id can exceed 2^53, beyond which a reader that keeps numbers as doubles would round
  // it; the string keeps every digit.
  o["fsId"] = std::to_string(FsID);
  o["name"] = Name;
  o["path"] = Path;
  o["dir"] = Dir;
  o["size"] = Size;
  o["mtime"] = MTime;
  return o;
}

ordered_json RecycleItem::toJson() const {
  ordered_json o;
  o["fsId"] = FsID;
  o["path"] = Path;
  o["dir"] = Dir;
  o["size"] = Size;
  o["ctime"] = CTime;
  o["mtime"] = MTime;
  return o;
}

// ---- Client ------------------------------------------------------------

std::shared_ptr<HttpClient> defaultHTTPClient() {
  // A function-local static is initialized once even when first calls race, so all callers share
  // one client.
  static const std::shared_ptr<HttpClient> c = std::make_shared<HttpClient>();
  return c;
}

Client New(std::string accessToken) {
  Client c;
  c.AccessToken = std::move(accessToken);
  c.HTTPClient = std::make_shared<HttpClient>();
  c.rateLimiter = sharedLimiter();
  return c;
}

std::string Client::fileAPI() const {
  if (!FileAPI.empty()) return FileAPI;
  return baiduAPIBase() + "/rest/2.0/xpan/file";
}

std::string Client::multimediaAPI() const {
  // A FileAPI override redirects this endpoint too: "/x/file/" gives "/x/file/multimedia", with
  // the trailing slash removed first to avoid a double one.
  if (!FileAPI.empty()) return trimRightChars(FileAPI, "/") + "/multimedia";
  return baiduAPIBase() + "/rest/2.0/xpan/multimedia";
}

std::string Client::pcsAPI() const {
  if (!PCSAPI.empty()) return PCSAPI;
  return baiduPCSBase() + "/rest/2.0/pcs/superfile2";
}

std::int64_t Client::partBytes() const { return PartSize >= 1 ? PartSize : 4194304; }

// The default arrives as a temporary pointer, but the static behind it keeps the object alive, so
// the reference remains usable after the return.
HttpClient& Client::httpClient() const { return HTTPClient ? *HTTPClient : *defaultHTTPClient(); }

Clock& Client::waitClock() const { return clock ? *clock : *systemClock(); }

Status Client::waitLimiter(const Context& ctx) const {
  if (!rateLimiter) return {};
  return rateLimiter->wait(ctx);
}

void Client::checkRateLimitErrno(std::string_view body) const {
  if (!rateLimiter) return;
  // An integer errno of 31034 is written with these digits; any other reply
  // (nearly all of them) is not parsed a second time just to learn that.
  if (body.find("31034") == std::string_view::npos) return;
  auto v = parseJSON(body);
  if (!v || !v->is_object()) return;
  // The digit search also hits 31034 inside an id or a path, so only an integer errno at the top
  // level of the reply may penalize the limiter.
  auto it = v->find("errno");
  if (it == v->end() || !it->is_number_integer()) return;
  if (it->get<long long>() == kRateLimitErrno) rateLimiter->penalize(6s);
}

Status Client::getJSON(const Context& ctx, const std::string& url, const Decoder& out, const RawDecoder& raw) const {
  // The wait runs on the caller's context before the timed one exists, so time spent queueing does
  // not shorten the 45 s left for the request.
  if (auto st = waitLimiter(ctx); !st) return st;
  auto rctx = ctx.withTimeout(kGetTimeout);
  HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.headers = {{"User-Agent", kBaiduUserAgent}};
  auto r = exchange(httpClient(), rctx, std::move(req), kGetReplyCap);
  // exchange has already copied the body and released its stream, so cancelling here cannot cut
  // the reply short.
  rctx.cancel();
  if (!r) return fail(r.error());
  // Done before decoding, so a rate-limited reply slows later calls even when its body does not
  // fit the decoder.
  checkRateLimitErrno(r->body);
  return decodeReply(*r, out, raw);
}

Status Client::postForm(const Context& ctx, const std::string& url, const std::map<std::string, std::string>& form,
                        const Decoder& out) const {
  // Same order as in getJSON: the 120 s limit starts only once the limiter lets the call through.
  if (auto st = waitLimiter(ctx); !st) return st;
  auto rctx = ctx.withTimeout(kFormTimeout);
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"User-Agent", kBaiduUserAgent}};
  req.body = encodeForm(form);
  auto r = exchange(httpClient(), rctx, std::move(req), kFormReplyCap);
  rctx.cancel();
  if (!r) return fail(r.error());
  checkRateLimitErrno(r->body);
  return decodeReply(*r, out);
}

}  // namespace ravik::baidupan
