/*
 * Implements query lookup on requests and the builders for common replies. Query parameters are
 * decoded from rawQuery again on each call, with nothing cached in the Request. Each builder
 * returns a plain Reply that its caller may still change, and the JSON ones meet in
 * jsonReplyImpl(), which sets the shared headers. withMethods() puts the method check in front of
 * a handler, so a refused request does not reach it.
 */
#include "common/http_types.hpp"

#include <boost/url/pct_string_view.hpp>

#include "common/strings.hpp"

namespace ravik::http {

namespace {
// Header names compare without regard to ASCII case.
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Folding by hand touches A to Z only and does not depend on the locale.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
}  // namespace

bool Request::hasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (sameName(k, name)) return true;
  return false;
}

std::string decodeQueryComponent(std::string_view s) {
  std::string t(s);
  // Plus signs are replaced while an escaped one is still %2B: "a+b%2Bc" gives "a b+c". Decoding
  // first would turn both into blanks.
  for (auto& c : t)
    if (c == '+') c = ' ';
  auto pv = boost::urls::make_pct_string_view(t);
  // A malformed escape such as "%zz" does not fail: the text comes back with its blanks set but no
  // escape decoded.
  if (!pv) return t;
  return pv->decode();
}

std::multimap<std::string, std::string> Request::queryParams() const {
  std::multimap<std::string, std::string> out;
  for (const auto& part : split(rawQuery, '&')) {
    if (part.empty()) continue;
    // Only the first '=' separates, so "k=a=b" gives k the value "a=b". Splitting comes before
    // decoding, so an escaped '&' or '=' stays part of its name or value.
    auto eq = part.find('=');
    // A bare name is stored with an empty value, which lets hasQuery() find it.
    if (eq == std::string::npos)
      out.emplace(decodeQueryComponent(part), "");
    else
      out.emplace(decodeQueryComponent(part.substr(0, eq)), decodeQueryComponent(part.substr(eq + 1)));
  }
  return out;
}

std::string Request::query(std::string_view name) const {
  auto params = queryParams();
  auto it = params.find(std::string(name));
  return it == params.end() ? std::string() : it->second;
}

bool Request::hasQuery(std::string_view name) const { return queryParams().count(std::string(name)) > 0; }

Reply& Reply::setHeader(std::string_view name, std::string value) {
  // Every entry of that name goes, whatever its case, and the new one is added at the end.
  for (auto it = headers.begin(); it != headers.end();) {
    if (sameName(it->first, name))
      it = headers.erase(it);
    else
      ++it;
  }
  headers.emplace_back(std::string(name), std::move(value));
  return *this;
}

namespace {
// A template because json and ordered_json are separate types that need the same treatment.
template <class J>
Reply jsonReplyImpl(int status, const J& v) {
  Reply r;
  r.status = status;
  r.setHeader("Content-Type", "application/json; charset=utf-8");
  r.setHeader("Cache-Control", "no-store");
  r.body = encodeJSON(v);
  r.body += '\n';
  return r;
}
}  // namespace

Reply jsonReply(int status, const json& v) { return jsonReplyImpl(status, v); }
Reply jsonReply(int status, const ordered_json& v) { return jsonReplyImpl(status, v); }

Reply jsonError(int status, std::string_view message) {
  return jsonReply(status, json{{"ok", false}, {"error", std::string(message)}});
}

Reply emptyReply(int status) {
  Reply r;
  r.status = status;
  return r;
}

Reply textReply(int status, std::string_view message) {
  Reply r;
  r.status = status;
  r.setHeader("Content-Type", "text/plain; charset=utf-8");
  r.setHeader("X-Content-Type-Options", "nosniff");
  r.body = std::string(message) + "\n";
  return r;
}

Reply redirectReply(int status, std::string location) {
  Reply r;
  r.status = status;
  r.setHeader("Location", std::move(location));
  return r;
}

Reply htmlReply(int status, std::string html) {
  Reply r;
  r.status = status;
  r.setHeader("Content-Type", "text/html; charset=utf-8");
  r.setHeader("Cache-Control", "no-store");
  r.body = std::move(html);
  return r;
}

Reply streamReply(int status, std::string contentType, std::shared_ptr<BodySource> src,
                  std::optional<std::uint64_t> length) {
  Reply r;
  r.status = status;
  // An empty type leaves the header out instead of sending a blank one.
  if (!contentType.empty()) r.setHeader("Content-Type", std::move(contentType));
  r.stream = std::move(src);
  r.contentLength = length;
  return r;
}

Handler withMethods(Methods methods, bool bare405, Handler h) {
  if (methods == Methods::any) return h;
  // The lambda owns copies of all it needs, since it outlives this call.
  return [methods, bare405, h = std::move(h)](Request& r) -> Reply {
    bool ok = (methods == Methods::get && r.method == "GET") || (methods == Methods::post && r.method == "POST") ||
              (methods == Methods::getOrPost && (r.method == "GET" || r.method == "POST"));
    if (ok) return h(r);
    // getOrPost has no single method to name in a message, so it gets the empty 405 even when
    // bare405 is false.
    if (bare405 || methods == Methods::getOrPost) return emptyReply(405);
    return jsonError(405, methods == Methods::get ? "仅支持 GET" : "仅支持 POST");
  };
}

}  // namespace ravik::http
