/*
 * Answers HTTP requests from a set of embedded files. A request path is cleaned and looked up
 * among the folders, then the files; a folder yields its index.html or a listing, a file goes out
 * whole, as its gzip sibling or as byte ranges. Redirects keep one URL form for each entry:
 * folders end in a slash, files do not. The folder set is derived once from the file paths when
 * the site is opened, and serving only reads it. The handler at the end adds the caching rules.
 */
#include "server/static_files.hpp"

#include <algorithm>
#include <vector>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <fmt/format.h>

#include "common/hash.hpp"
#include "common/strings.hpp"

namespace ravik::server {
namespace {

// path.Clean for slash-separated paths.
std::string cleanPath(std::string_view p) {
  bool rooted = !p.empty() && p.front() == '/';
  std::vector<std::string> parts;
  for (auto& seg : split(p, '/')) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." with nothing left to remove is dropped, so "/../../x" becomes "/x" and a cleaned
      // path cannot climb above the root.
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

// Trailing slashes are ignored: "/x/y/" gives "y", and "/" alone gives "/".
std::string baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto slash = p.find_last_of('/');
  if (slash != std::string_view::npos) p = p.substr(slash + 1);
  return p.empty() ? "/" : std::string(p);
}

// Targets are relative, so the browser resolves them against the URL it asked for. The query is
// carried over: "./" with "a=1" becomes "./?a=1".
http::Reply localRedirect(const http::Request& r, std::string target) {
  if (!r.rawQuery.empty()) target += "?" + r.rawQuery;
  return http::redirectReply(301, std::move(target));
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Escapes a relative link the way a URL with only a path prints it.
std::string escapeLink(std::string_view name) {
  // Characters such as "?" and "#" are not in the kept set and get percent-encoded; otherwise a
  // file name containing them would be cut into a query or fragment.
  static constexpr auto kept = boost::urls::pchars + boost::urls::grammar::lut_chars('/');
  std::string out = boost::urls::encode(name, kept);
  // A first segment with a colon would read as a scheme.
  auto colon = out.find(':');
  // "a:b.txt" becomes "./a:b.txt", while "x/a:b" stays. With no slash at all, find returns npos,
  // which is greater than any colon position.
  if (colon != std::string::npos && out.find('/') > colon) out = "./" + out;
  return out;
}

// Whether an Accept-Encoding value takes gzip (a q of 0 refuses it).
bool acceptsGzip(std::string_view value) {
  bool star = false, gzip = false, gzipSeen = false;
  for (auto& part : split(value, ',')) {
    auto semi = part.find(';');
    std::string coding = toLowerASCII(trim(part.substr(0, semi)));
    bool zero = false;
    if (semi != std::string::npos) {
      std::string params = toLowerASCII(part.substr(semi + 1));
      auto q = params.find("q=");
      if (q != std::string::npos) {
        std::string v = trim(params.substr(q + 2));
        // Only zeros and dots count as a refusal: "0" and "0.000" do, "0.5" does not. Other
        // weights are not compared.
        zero = !v.empty() && v.find_first_not_of("0.") == std::string::npos;
      }
    }
    if (coding == "gzip" || coding == "x-gzip") {
      gzipSeen = true;
      gzip = !zero;
    } else if (coding == "*") {
      star = !zero;
    }
  }
  // An explicit gzip entry outranks the wildcard, wherever it stands: "gzip;q=0, *" refuses, "br,
  // *" accepts.
  return gzipSeen ? gzip : star;
}

// A slice already cut to the file by parseRange: start + length never exceeds the size, so
// serveFile can take it without further checks.
struct ByteRange {
  std::int64_t start, length;
};

// "ok" may come with an empty list, as for "bytes=", and the file is then sent whole. "noOverlap"
// means that no range was usable and at least one started beyond the end.
enum class RangeResult { ok, invalid, noOverlap };

RangeResult parseRange(std::string_view s, std::int64_t size, std::vector<ByteRange>& out) {
  constexpr std::string_view b = "bytes=";
  if (!s.starts_with(b)) return RangeResult::invalid;
  bool noOverlap = false;
  for (auto& raw : split(s.substr(b.size()), ',')) {
    std::string ra = trim(raw);
    if (ra.empty()) continue;
    auto dash = ra.find('-');
    if (dash == std::string::npos) return RangeResult::invalid;
    std::string startS = trim(ra.substr(0, dash)), endS = trim(ra.substr(dash + 1));
    ByteRange r{};
    if (startS.empty()) {
      if (endS.empty() || endS[0] == '-') return RangeResult::invalid;
      auto n = parseInt(endS);
      if (!n || *n < 0) return RangeResult::invalid;
      // A suffix range counts from the end: "-500" on a 200-byte file is cut to 200, giving start
      // 0 and length 200.
      std::int64_t i = std::min<std::int64_t>(*n, size);
      r.start = size - i;
      r.length = size - r.start;
    } else {
      auto st = parseInt(startS);
      if (!st || *st < 0) return RangeResult::invalid;
      // A start beyond the end drops this range only. With 100 bytes, "0-9,200-300" still yields
      // the first ten.
      if (*st >= size) {
        noOverlap = true;
        continue;
      }
      r.start = *st;
      if (endS.empty()) {
        r.length = size - r.start;
      } else {
        auto e = parseInt(endS);
        if (!e || r.start > *e) return RangeResult::invalid;
        // Both ends are inclusive. With 100 bytes, "90-500" is cut to end 99, so the length is 99
        // - 90 + 1 = 10.
        std::int64_t end = std::min<std::int64_t>(*e, size - 1);
        r.length = end - r.start + 1;
      }
    }
    out.push_back(r);
  }
  if (noOverlap && out.empty()) return RangeResult::noOverlap;
  return RangeResult::ok;
}

}  // namespace

std::string contentTypeByExtension(std::string_view name) {
  // Uses the last dot and ignores case, so "app.min.JS" is looked up as ".js". An unknown
  // extension gives an empty string, and the caller picks the fallback type.
  auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return {};
  std::string ext = toLowerASCII(name.substr(dot));
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"},   {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},     {".json", "application/json"},
      {".png", "image/png"},                   {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},                 {".gif", "image/gif"},
      {".svg", "image/svg+xml"},               {".webp", "image/webp"},
      {".ico", "image/x-icon"},                {".avif", "image/avif"},
      {".woff", "font/woff"},                  {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},                    {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},   {".xml", "text/xml; charset=utf-8"},
      {".pdf", "application/pdf"},             {".mp4", "video/mp4"},
      {".map", "application/json"},
  };
  auto it = types.find(ext);
  return it == types.end() ? std::string() : it->second;
}

Result<StaticSite> StaticSite::open(std::span<const EmbeddedFile> files) {
  StaticSite s;
  // The root folder is the empty string, matching the key that serve builds for "/".
  s.dirs_.insert("");
  for (const auto& f : files) {
    std::string p(f.path);
    s.files_[p] = f.data;
    // Each slash ends one parent folder: "a/b/c.js" adds "a" and "a/b". Paths must come without a
    // leading slash, since serve strips it before the lookup.
    for (auto slash = p.find('/'); slash != std::string::npos; slash = p.find('/', slash + 1))
      s.dirs_.insert(p.substr(0, slash));
  }
  if (s.files_.empty()) return fail("open web: file does not exist");
  return s;
}

http::Reply StaticSite::serve(const http::Request& r) const {
  std::string upath = r.path;
  if (upath.empty() || upath.front() != '/') upath = "/" + upath;
  // "/a/index.html" is sent to "/a/". The folder branch below serves the index directly instead of
  // redirecting to it, which would loop.
  if (upath.ends_with("/index.html")) return localRedirect(r, "./");
  std::string name = cleanPath(upath);  // "/x/y"
  std::string rel = name == "/" ? "" : name.substr(1);
  bool isDir = dirs_.count(rel) > 0;
  auto file = files_.find(rel);
  if (!isDir && file == files_.end()) return http::textReply(404, "404 page not found");
  if (isDir) {
    // Without the final slash, relative links in the page would resolve against the parent folder.
    // "/docs" is therefore sent to "docs/".
    if (upath.back() != '/') return localRedirect(r, baseName(upath) + "/");
    std::string indexPath = rel.empty() ? "index.html" : rel + "/index.html";
    auto index = files_.find(indexPath);
    if (index != files_.end()) return serveFile(r, indexPath, "index.html", index->second);
    return listFolder(r, rel);
  }
  // "/a/x.js/" is sent to "../x.js", which the browser resolves to "/a/x.js".
  if (upath.back() == '/') return localRedirect(r, "../" + baseName(upath));
  return serveFile(r, rel, baseName(rel), file->second);
}

http::Reply StaticSite::listFolder(const http::Request& r, const std::string& dir) const {
  // The set sorts files and folders together by name.
  std::set<std::string> entries;
  std::string prefix = dir.empty() ? "" : dir + "/";
  // Only direct children are listed: for "a", "a/b.js" qualifies, but "a/b/c.js" has another slash
  // after the prefix.
  for (const auto& [p, d] : files_)
    if (p.starts_with(prefix) && p.find('/', prefix.size()) == std::string::npos) entries.insert(p.substr(prefix.size()));
  // Folder names keep a final slash, so their links avoid the redirect in serve.
  for (const auto& d : dirs_)
    if (!d.empty() && d.starts_with(prefix) && d.size() > prefix.size() && d.find('/', prefix.size()) == std::string::npos)
      entries.insert(d.substr(prefix.size()) + "/");
  http::Reply rep;
  rep.setHeader("Content-Type", "text/html; charset=utf-8");
  if (r.method == "HEAD") return rep;
  rep.body = "<pre>\n";
  for (const auto& e : entries) rep.body += "<a href=\"" + escapeLink(e) + "\">" + htmlEscape(e) + "</a>\n";
  rep.body += "</pre>\n";
  return rep;
}

http::Reply StaticSite::serveFile(const http::Request& r, const std::string& path, std::string_view name,
                                  std::string_view data) const {
  std::string ctype = contentTypeByExtension(name);
  if (ctype.empty()) ctype = "application/octet-stream";
  http::Reply rep;
  bool head = r.method == "HEAD";
  std::string rangeHeader = r.header("Range");
  // A precompressed sibling is sent whole to clients that take gzip; ranges
  // always address the plain bytes.
  if (rangeHeader.empty()) {
    auto gz = files_.find(path + ".gz");
    if (gz != files_.end() && acceptsGzip(r.header("Accept-Encoding"))) {
      // The type describes the plain file; only the encoding header mentions gzip.
      rep.setHeader("Content-Type", ctype);
      rep.setHeader("Content-Encoding", "gzip");
      rep.setHeader("Vary", "Accept-Encoding");
      rep.setHeader("Content-Length", std::to_string(gz->second.size()));
      if (!head) rep.body.assign(gz->second);
      return rep;
    }
    // The plain reply needs Vary too, or a cache could reuse it without regard to what the next
    // client accepts.
    if (files_.count(path + ".gz")) rep.setHeader("Vary", "Accept-Encoding");
  }
  const auto size = static_cast<std::int64_t>(data.size());
  rep.setHeader("Accept-Ranges", "bytes");
  std::vector<ByteRange> ranges;
  if (!rangeHeader.empty()) {
    auto res = parseRange(rangeHeader, size, ranges);
    if (res != RangeResult::ok) {
      auto err = http::textReply(416, res == RangeResult::noOverlap ? "invalid range: failed to overlap" : "invalid range");
      if (res == RangeResult::noOverlap) err.setHeader("Content-Range", fmt::format("bytes */{}", size));
      return err;
    }
    std::int64_t sum = 0;
    // With 100 bytes, "0-59,0-59" adds up to 120, so the list is cleared and the whole file
    // follows.
    for (auto& br : ranges) sum += br.length;
    if (sum > size) ranges.clear();  // asking for more than the file: send it whole
  }
  if (ranges.size() == 1) {
    const auto& br = ranges[0];
    rep.status = 206;
    rep.setHeader("Content-Type", ctype);
    // Content-Range names the last byte, not the one after it: start 0 and length 10 print as
    // "0-9".
    rep.setHeader("Content-Range", fmt::format("bytes {}-{}/{}", br.start, br.start + br.length - 1, size));
    rep.setHeader("Content-Length", std::to_string(br.length));
    if (!head) rep.body.assign(data.substr(static_cast<std::size_t>(br.start), static_cast<std::size_t>(br.length)));
    return rep;
  }
  if (ranges.size() > 1) {
    // Fifteen random bytes give a boundary of 30 hex digits, unlikely to occur in the data; a
    // fixed one is used if the random source fails.
    auto rnd = randomBytes(15);
    std::string boundary = hexEncode(rnd ? *rnd : std::string(15, 'x'));
    std::string body;
    for (const auto& br : ranges) {
      // The line break before the dashes belongs to the delimiter, not to the data of the
      // preceding part.
      body += "\r\n--" + boundary + "\r\n";
      body += "Content-Range: " + fmt::format("bytes {}-{}/{}", br.start, br.start + br.length - 1, size) + "\r\n";
      body += "Content-Type: " + ctype + "\r\n\r\n";
      body.append(data.substr(static_cast<std::size_t>(br.start), static_cast<std::size_t>(br.length)));
    }
    body += "\r\n--" + boundary + "--\r\n";
    rep.status = 206;
    rep.setHeader("Content-Type", "multipart/byteranges; boundary=" + boundary);
    // The body is assembled even for HEAD because its length is needed here.
    rep.setHeader("Content-Length", std::to_string(body.size()));
    if (!head) rep.body = std::move(body);
    return rep;
  }
  // Reached without a Range header, or when the range list is empty or was cleared above.
  rep.setHeader("Content-Type", ctype);
  rep.setHeader("Content-Length", std::to_string(size));
  if (!head) rep.body.assign(data);
  return rep;
}

http::Handler webHandler(const StaticSite& site) {
  // The handler keeps a reference, so the site must outlive it.
  return [&site](http::Request& r) {
    std::string_view rest = r.path;
    if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    http::Reply rep = site.serve(r);
    // Browsers may keep "assets/" files for a year without asking again, so changed content there
    // needs a new file name. Everything else is fetched afresh, which lets a new index page point
    // to new assets.
    rep.setHeader("Cache-Control", rest.starts_with("assets/") ? "public, max-age=31536000, immutable"
                                                               : "no-cache, no-store, must-revalidate");
    return rep;
  };
}

}  // namespace ravik::server
