/*
 * Reads query parameters out of a request and writes the common kinds of reply through a
 * ResponseWriter. Parameters are split from the raw query first and decoded afterwards, so an
 * escaped "&" or "=" stays part of its value. The reply helpers set their headers, then the
 * status, then the body, because headers must be in place before writeHeader.
 */
#include "server/http.hpp"

#include <boost/url/pct_string_view.hpp>

#include "common/strings.hpp"

namespace ravik::server {

bool Request::hasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (toLowerASCII(k) == toLowerASCII(name)) return true;
  return false;
}

std::string decodeQueryComponent(std::string_view s) {
  std::string t(s);
  // Plus signs go first so that an escaped one survives: "a+b%2Bc" becomes "a b+c".
  for (auto& c : t)
    if (c == '+') c = ' ';
  auto pv = boost::urls::make_pct_string_view(t);
  // A malformed escape leaves the percent signs as they are, but the blanks are already replaced.
  if (!pv) return t;
  return pv->decode();
}

std::multimap<std::string, std::string> Request::queryParams() const {
  std::multimap<std::string, std::string> out;
  for (const auto& part : split(rawQuery, '&')) {
    if (part.empty()) continue;
    // The first "=" splits: "a=b=c" gives "a" with "b=c".
    auto eq = part.find('=');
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

void ResponseWriter::setHeader(std::string_view name, std::string value) {
  auto& h = header();
  std::string lower = toLowerASCII(name);
  // Removes every spelling of the name, so "content-type" and "Content-Type" never both remain.
  for (auto it = h.begin(); it != h.end();) {
    if (toLowerASCII(it->first) == lower)
      it = h.erase(it);
    else
      ++it;
  }
  h.emplace_back(std::string(name), std::move(value));
}

namespace {
template <class J>
void writeJSONImpl(ResponseWriter& w, int status, const J& v) {
  w.setHeader("Content-Type", "application/json; charset=utf-8");
  w.setHeader("Cache-Control", "no-store");
  w.writeHeader(status);
  std::string body = encodeJSON(v);
  body += '\n';
  w.write(body);
}
}  // namespace

void writeJSON(ResponseWriter& w, int status, const json& v) { writeJSONImpl(w, status, v); }
void writeJSON(ResponseWriter& w, int status, const ordered_json& v) { writeJSONImpl(w, status, v); }

void writeJSONError(ResponseWriter& w, int status, std::string_view message) {
  writeJSON(w, status, json{{"ok", false}, {"error", std::string(message)}});
}

void writeEmpty(ResponseWriter& w, int status) { w.writeHeader(status); }

void writeTextError(ResponseWriter& w, int status, std::string_view message) {
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body(message);
  body += '\n';
  w.write(body);
}

}  // namespace ravik::server
