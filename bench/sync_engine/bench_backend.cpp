/*
 * Runs a small HTTP/1.1 server on the loopback address that keeps sessions, file IDs and uploads
 * in memory and counts the traffic. An accept loop gives each connection a thread, which repeats
 * the same path: read the head, read or count the body, pick the reply in handle and route, write
 * it. The tables and counters share one lock, mu; the list of connections and the stopping flag
 * share another, connMu. Views into a connection's buffer last only until its next read, which
 * decides what is copied and when a body is consumed. Stopping first shuts the sockets down to
 * wake the threads, then joins them.
 */
#include "bench_backend.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/hash.hpp"
#include "common/json.hpp"
#include "common/json_escape.hpp"
#include "common/timefmt.hpp"

// The server is its own: a thread per connection that reads requests into one
// buffer kept for the connection, looks only at the framing headers, reads
// from a body just the members its route needs and writes each reply, header
// and body, with one write. Every reply body is the text the JSON library
// would write for the same value (members in name order), so a client sees
// the same bytes as from a server built on that library.

namespace ravik::bench {
namespace {

using namespace std::string_view_literals;

// ---- JSON ------------------------------------------------------------------

// Appends s as a JSON string, escaped as the JSON library writes it.
void appendString(std::string& out, std::string_view s) {
  out += '"';
  // Unsigned, so that the bytes of a multi-byte UTF-8 character compare as 0x80 and above and pass
  // through unchanged instead of looking like control characters.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Reads one JSON text, only as far as a caller asks: the members of a
// top-level object are walked and every value nobody asked for is checked
// and skipped. Anything that is not well-formed JSON fails.
class JsonScan {
 public:
  explicit JsonScan(std::string_view s) : s_(s) {}

  // Calls take(key, *this) for every member of the object that is the whole
  // text; take reads the value with string() or integer() and returns true,
  // or returns false to have it skipped. False when the text is not one
  // object. A value take claims must be read whole, or the text fails.
  template <class Take>
  bool members(Take take) {
    ws();
    if (!eat('{')) return false;
    ws();
    if (!eat('}')) {
      // Reused for each member, so the view that take receives is good only during that call. A
      // repeated name calls take again.
      std::string key;
      for (;;) {
        ws();
        if (!string(&key)) return false;
        ws();
        if (!eat(':')) return false;
        ws();
        // A take that declines must leave the position alone. If it has moved, the value can no
        // longer be skipped from its start, and the whole text fails.
        std::size_t at = i_;
        if (!take(std::string_view(key), *this)) {
          if (i_ != at || !skipValue(0)) return false;
        }
        ws();
        // After a comma the loop demands another key, so a trailing comma as in {"a":1,} fails.
        if (eat(',')) continue;
        if (eat('}')) break;
        return false;
      }
    }
    ws();
    // Only white space may follow the closing brace.
    return i_ == s_.size();
  }

  // A string value, decoded into *out (or only checked when out is null).
  bool string(std::string* out) {
    if (!eat('"')) return false;
    if (out) out->clear();
    for (;;) {
      // Ordinary bytes are copied as one run up to the next quote, backslash or control character,
      // not one at a time.
      std::size_t run = i_;
      while (i_ < s_.size() && s_[i_] != '"' && s_[i_] != '\\' && static_cast<unsigned char>(s_[i_]) >= 0x20) ++i_;
      if (out) out->append(s_.substr(run, i_ - run));
      // The text ended inside the string, or holds a raw control character, which JSON allows only
      // in escaped form.
      if (i_ >= s_.size() || static_cast<unsigned char>(s_[i_]) < 0x20) return false;
      // Steps over the quote or the backslash that ended the run; after a backslash the escape
      // follows.
      if (s_[i_++] == '"') return true;
      if (i_ >= s_.size()) return false;
      char e = s_[i_++];
      char c = 0;
      switch (e) {
        case '"': c = '"'; break;
        case '\\': c = '\\'; break;
        case '/': c = '/'; break;
        case 'b': c = '\b'; break;
        case 'f': c = '\f'; break;
        case 'n': c = '\n'; break;
        case 'r': c = '\r'; break;
        case 't': c = '\t'; break;
        case 'u': {
          unsigned cp = 0;
          if (!hex4(cp)) return false;
          // A low surrogate is valid only behind a high one, so one that comes first fails.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned lo = 0;
            if (!eat('\\') || !eat('u') || !hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
            // Joins the two halves of a pair: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          if (out) appendUTF8(*out, cp);
          // The character is already appended, so the single-byte append below is passed over.
          continue;
        }
        default: return false;
      }
      if (out) *out += c;
    }
  }

  // A number value as a whole number; a fraction is cut off, as the JSON
  // library does when asked for an integer.
  bool integer(std::int64_t& v) {
    std::size_t at = i_;
    bool fraction = false;
    if (!number(fraction)) return false;
    auto text = s_.substr(at, i_ - at);
    // The exact path for plain whole numbers. One too large for 64 bits falls through to the
    // double below and its range check.
    if (!fraction) {
      auto r = std::from_chars(text.data(), text.data() + text.size(), v);
      if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return true;
    }
    // strtod needs a terminated string, hence the copy. "1.9" gives 1, "-1.9" gives -1 and "2e3"
    // gives 2000.
    double d = std::strtod(std::string(text).c_str(), nullptr);
    // The bounds lie just inside the 64-bit range (about 9.22e18), because casting a double
    // outside it is undefined. Infinity, as from 1e999, is refused too.
    if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return false;
    v = static_cast<std::int64_t>(d);
    return true;
  }

 private:
  bool eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool digits() {
    std::size_t at = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > at;
  }
  bool number(bool& fraction) {
    eat('-');
    // A leading zero must stand alone: "0" and "0.5" pass, "01" fails.
    if (eat('0')) {
      if (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') return false;
    } else if (!digits()) {
      return false;
    }
    if (eat('.')) {
      fraction = true;
      if (!digits()) return false;
    }
    if (eat('e') || eat('E')) {
      fraction = true;
      // At most one sign is taken: a minus is tried only when there was no plus.
      if (!eat('+')) eat('-');
      if (!digits()) return false;
    }
    return true;
  }
  bool hex4(unsigned& v) {
    // The position does not go past the end of the text, so this subtraction cannot wrap around.
    if (s_.size() - i_ < 4) return false;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_++];
      // Digits are shifted into v, which is not cleared here, so callers pass it in as zero.
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
      else return false;
    }
    return true;
  }
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  bool skipValue(int depth) {
    // Nesting is followed by recursion; the depth limit bounds the stack that a text of many open
    // brackets can use.
    if (depth > 256 || i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '"': return string(nullptr);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      case '{':
      case '[': {
        const bool object = s_[i_++] == '{';
        const char close = object ? '}' : ']';
        ws();
        if (eat(close)) return true;
        for (;;) {
          ws();
          if (object) {
            if (!string(nullptr)) return false;
            ws();
            if (!eat(':')) return false;
            ws();
          }
          if (!skipValue(depth + 1)) return false;
          ws();
          if (eat(',')) continue;
          return eat(close);
        }
      }
      // Whatever starts like no other value must be a number, so a stray character fails there.
      default: {
        bool fraction = false;
        return number(fraction);
      }
    }
  }

  // A view only: the text must outlive the scan.
  std::string_view s_;
  std::size_t i_ = 0;
};

// ---- HTTP ------------------------------------------------------------------

bool equalsFold(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    char c = a[k];
    // Folds ASCII letters of a only; the second argument has to be in lower case already.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[k]) return false;
  }
  return true;
}

// Built at compile time, so checking a character of a method or header name is one table lookup.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool isTokenChar(char c) { return kTokenChars[static_cast<unsigned char>(c)]; }

std::string_view trimOWS(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

const char* reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    default: return "Unknown";
  }
}

// Percent-decodes a path; the path as it came when it holds a bad escape.
std::string decodePath(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t k = 0; k < raw.size(); ++k) {
    if (raw[k] != '%') {
      out += raw[k];
      continue;
    }
    unsigned v = 0;
    // Both digits must be there and be hex: "%2F" becomes '/', while "%4" at the end or "%4g"
    // returns the whole raw path.
    if (k + 2 >= raw.size() ||
        std::from_chars(raw.data() + k + 1, raw.data() + k + 3, v, 16).ptr != raw.data() + k + 3)
      return std::string(raw);
    out += static_cast<char>(v);
    k += 2;
  }
  return out;
}

// The parts of a path as views into it, so the path must stay unchanged while they are used.
// Beyond eight parts size() reports 9, which makes every test for an exact number of segments
// fail.
struct Segments {
  static constexpr std::size_t kMax = 8;
  std::array<std::string_view, kMax> at{};
  std::size_t n = 0;
  bool tooMany = false;
  std::size_t size() const { return tooMany ? kMax + 1 : n; }
  std::string_view operator[](std::size_t k) const { return at[k]; }
  bool empty() const { return n == 0; }
};

Segments segments(std::string_view path) {
  Segments out;
  std::size_t pos = 0;
  while (pos < path.size()) {
    // Slashes are skipped one by one, so empty parts vanish: "/api//files/7/" gives api, files, 7.
    if (path[pos] == '/') {
      ++pos;
      continue;
    }
    auto end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    if (out.n == Segments::kMax) {
      out.tooMany = true;
      break;
    }
    out.at[out.n++] = path.substr(pos, end - pos);
    pos = end;
  }
  return out;
}

std::int64_t toInt(std::string_view s) {
  std::int64_t v = 0;
  for (char c : s) {
    // Also catches a minus sign, so -1 can only mean that the text was not a plain number.
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return s.empty() ? -1 : v;
}

// A reply as one piece of text: status line, headers, body (left out in
// the answer to a HEAD request, whose length is still the body's).
void writeReply(std::string& out, int status, std::string_view contentType, std::string_view body, bool close,
                bool head = false) {
  // Appends to out without clearing it; the caller empties it between replies.
  out.append("HTTP/1.1 "sv);
  appendInt(out, status);
  out += ' ';
  out.append(reason(status));
  out.append("\r\n"sv);
  // A reply without content passes an empty type and gets no such header.
  if (!contentType.empty()) out.append("Content-Type: "sv).append(contentType).append("\r\n"sv);
  if (close) out.append("Connection: close\r\n"sv);
  out.append("Content-Length: "sv);
  appendInt(out, static_cast<std::int64_t>(body.size()));
  out.append("\r\n\r\n"sv);
  if (!head) out.append(body);
}

constexpr std::size_t kMaxHead = 64 * 1024;         // request line and headers
constexpr std::size_t kMaxKeptBody = 16 << 20;      // bodies read for their members
constexpr std::size_t kReadSize = 64 * 1024;

// One client connection: a buffer kept across its requests.
class Conn {
 public:
  // The descriptor is only borrowed: the thread that runs serve closes it after this object is
  // gone.
  explicit Conn(int fd) : fd_(fd) { buf_.resize(kReadSize); }

  // Reads more bytes behind those held; false at the end or on an error.
  bool fill() {
    // With nothing unread the buffer starts over at its front, which saves moving bytes.
    if (pos_ > 0 && pos_ == end_) pos_ = end_ = 0;
    // No room behind the held bytes: the consumed front is reclaimed first, and the buffer doubles
    // only when all of it is unread. Either way earlier views from held() or line() become
    // invalid.
    if (end_ == buf_.size()) {
      if (pos_ > 0) {
        std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
      } else {
        buf_.resize(buf_.size() * 2);
      }
    }
    for (;;) {
      ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
      if (n > 0) {
        end_ += static_cast<std::size_t>(n);
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
  }
  std::string_view held() const { return {buf_.data() + pos_, end_ - pos_}; }
  void consume(std::size_t n) {
    pos_ += n;
    // Counted apart from pos_, which goes back when the buffer is compacted; serve takes the
    // difference of two readings as the size of a request.
    taken_ += n;
  }
  // Bytes of the stream taken so far.
  std::uint64_t taken() const { return taken_; }
  // Makes n bytes available in held(); false when the peer ends first.
  bool need(std::size_t n) {
    // Consumes nothing, and may grow the buffer until n bytes fit in one piece.
    while (end_ - pos_ < n)
      if (!fill()) return false;
    return true;
  }
  // Drops n bytes of the stream without keeping them.
  bool skip(std::size_t n) {
    while (n > 0) {
      // Each round uses up what is held before reading more, so a body of any length passes
      // through without growing the buffer.
      if (pos_ == end_ && !fill()) return false;
      std::size_t k = std::min(n, end_ - pos_);
      consume(k);
      n -= k;
    }
    return true;
  }
  // One line ending in CRLF, without it; false when too long or cut off.
  bool line(std::string_view& out, std::size_t limit) {
    std::size_t from = 0;
    for (;;) {
      auto h = held();
      auto at = h.find("\r\n"sv, from);
      if (at != std::string_view::npos) {
        out = h.substr(0, at);
        consume(at + 2);
        return true;
      }
      // Tested only while no line end is held, so it bounds how much is buffered in search of one.
      if (h.size() > limit) return false;
      // Searches on from the last held byte, as it may be the CR whose LF arrives with the next
      // read. The offset is relative to held(), so it still fits if fill moves the bytes.
      from = h.size() > 0 ? h.size() - 1 : 0;
      if (!fill()) return false;
    }
  }
  // Ends a connection whose request was refused before its body was read:
  // the unread bytes are drained for a while, so that closing does not reset
  // the connection and throw away the reply on its way to the peer.
  void lingerClose() {
    ::shutdown(fd_, SHUT_WR);
    // A peer that stays silent for 500 ms ends the drain; so does a total of 4 MiB read below.
    timeval tv{0, 500 * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char b[16384];
    for (std::size_t total = 0; total < (4u << 20);) {
      ssize_t n = ::read(fd_, b, sizeof b);
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
    }
  }
  bool writeAll(std::string_view s) {
    while (!s.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
      // would end the process. send may take only part of the text, hence the loop.
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
  std::vector<char> buf_;
  // The unread bytes are those from pos_ to end_, with pos_ <= end_ <= buf_.size().
  std::size_t pos_ = 0, end_ = 0;
  std::uint64_t taken_ = 0;
};

}  // namespace

struct BenchBackend::Impl {
  struct Upload {
    std::int64_t fileId = 0;
    std::int64_t fileSize = 0;
    std::int64_t chunkSize = 0;
    int totalParts = 0;
    std::string checksum;
    // A set, so that a part sent twice counts once towards completion.
    std::unordered_set<int> received;
  };

  // What the request line and the framing headers say.
  // Copies, not views: reading the body may move the connection's buffer.
  struct Head {
    std::string method;
    std::string path;  // decoded
    bool keepAlive = true;
    bool chunked = false;
    bool expectContinue = false;
    std::int64_t contentLength = 0;

    void reset() {
      method.clear();
      path.clear();
      keepAlive = true;
      chunked = expectContinue = false;
      contentLength = 0;
    }
  };

  // A reply under way: status, body text and its type.
  struct Out {
    int status = 200;
    std::string body;
    // A view, so it may only be set to text that outlives the reply, such as a literal.
    std::string_view type = "application/json";
  };

  // Set before the threads start and only read afterwards, so it needs no lock.
  std::chrono::milliseconds delay{0};
  // Guards the three tables, nextId and the counters in st.
  mutable std::mutex mu;
  std::unordered_map<std::string, std::int64_t> fileIds;        // folder + "\n" + report path
  std::unordered_map<std::string, Upload> uploads;              // by upload ID
  std::unordered_map<std::string, std::string> sessions;        // token -> target relative path
  // One sequence for files, uploads and sessions, so no two of them share a number.
  std::int64_t nextId = 100;
  BenchBackendStats st;

  int listenFd = -1;
  int port = 0;
  std::thread acceptor;
  // Guards stopping, the list of connections, and fd and done of each entry in it.
  std::mutex connMu;
  bool stopping = false;
  struct Served {
    // Becomes -1 once closed, so stop does not shut down a number the system may have given out
    // again.
    int fd;
    std::thread thread;
    bool done = false;
  };
  std::vector<std::unique_ptr<Served>> conns;

  // ---- replies ----

  static void error(Out& o, int status, std::string_view message) {
    o.status = status;
    o.body.assign(R"({"error":)");
    appendString(o.body, message);
    o.body += '}';
  }
  static void json(Out& o, std::string_view text) { o.body.assign(text); }
  static void noContent(Out& o) {
    o.status = 204;
    o.type = {};
    o.body.clear();
  }
  static void notFound(Out& o, const Head& h) {
    std::string m = "no route ";
    m.append(h.method).append(" ").append(h.path);
    error(o, 404, m);
  }
  static void statusOf(Out& o, const std::string& id, const Upload& u, bool completed) {
    std::string& b = o.body;
    b.assign(R"({"checksum":)");
    appendString(b, u.checksum);
    b.append(R"(,"chunkSize":)");
    appendInt(b, u.chunkSize);
    b.append(completed ? R"(,"completed":true)" : R"(,"completed":false)");
    b.append(R"(,"fileRecordId":)");
    appendInt(b, u.fileId);
    b.append(R"(,"fileSize":)");
    appendInt(b, u.fileSize);
    b.append(R"(,"received":[)");
    bool first = true;
    // The part numbers come in the order of the hash set, not sorted.
    for (int n : u.received) {
      if (!first) b += ',';
      first = false;
      appendInt(b, n);
    }
    b.append(R"(],"totalParts":)");
    appendInt(b, u.totalParts);
    b.append(R"(,"uploadId":)");
    appendString(b, id);
    b += '}';
  }

  // The routes whose body is read for its members; every other body is
  // only counted.
  static bool keepsBody(const Head& h, const Segments& seg) {
    // Has to agree with route: a route that reads its body but is not listed here would be handed
    // an empty one.
    if (h.method != "POST"sv || seg.size() < 2 || seg[0] != "api"sv) return false;
    if (seg[1] == "sync-sessions"sv) return seg.size() == 2;
    if (seg[1] == "folders"sv) return seg.size() == 4 && seg[3] == "report"sv;
    return seg[1] == "files"sv && seg.size() == 4 && seg[3] == "uploads"sv;
  }

  // False for the stats call, which is not counted.
  bool handle(const Head& h, const Segments& seg, std::string_view body, std::int64_t bodyBytes, Out& o) {
    // Answered ahead of the delay and the call counter, so asking for the figures does not change
    // them.
    if (seg.size() == 2 && seg[0] == "__bench"sv && seg[1] == "stats"sv) {
      std::lock_guard g(mu);
      std::string& b = o.body;
      b.assign(R"({"calls":)");
      appendInt(b, st.calls);
      b.append(R"(,"completed":)");
      appendInt(b, st.completed);
      b.append(R"(,"files":)");
      appendInt(b, st.files);
      b.append(R"(,"partBytes":)");
      appendInt(b, st.partBytes);
      b.append(R"(,"replyBytes":)");
      appendInt(b, st.replyBytes);
      b.append(R"(,"reports":)");
      appendInt(b, st.reports);
      b.append(R"(,"requestBytes":)");
      appendInt(b, st.requestBytes);
      b.append(R"(,"sessions":)");
      appendInt(b, st.sessions);
      b += '}';
      return false;
    }
    // Slept before the lock is taken, so that requests on different connections wait side by side
    // and not one after another.
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    std::lock_guard g(mu);
    ++st.calls;
    route(h, seg, body, bodyBytes, o);
    return true;
  }

  void route(const Head& h, const Segments& seg, std::string_view body, std::int64_t bodyBytes, Out& o) {
    const std::string_view m = h.method;
    // Adds to the calls and the byte totals but not to partBytes.
    if (!seg.empty() && seg[0] == "sink"sv && m == "PUT"sv) return json(o, R"({"ok":true})");
    if (seg.size() < 2 || seg[0] != "api"sv) return notFound(o, h);

    if (seg[1] == "sync-sessions"sv) {
      if (seg.size() == 2 && m == "POST"sv) {
        // Rare: the whole body through the JSON library.
        auto v = nlohmann::json::parse(body, nullptr, false);
        if (v.is_discarded() || !v.is_object()) return error(o, 400, "bad json");
        std::int64_t id = nextId++;
        // The first session gets id 100 and the token "sess-100-" plus the first 12 hex digits of
        // the SHA-256 of "100".
        std::string token = fmt::format("sess-{}-{}", id, sha256Hex(std::to_string(id)).substr(0, 12));
        // A missing member gives an empty path; one that is not a string throws, which serve turns
        // into a 500.
        sessions[token] = v.value("targetRelativePath", "");
        st.sessions = static_cast<std::int64_t>(sessions.size());
        o.body = nlohmann::json{{"id", id},
                                {"token", token},
                                {"createdAt", formatRFC3339Nano(std::chrono::system_clock::now())}}
                     .dump();
        return;
      }
      if (seg.size() == 4 && seg[2] == "token"sv) {
        // Any method other than GET and DELETE on a known token falls through to the 404 for
        // routes.
        auto it = sessions.find(std::string(seg[3]));
        if (it == sessions.end()) return error(o, 404, "session not found");
        if (m == "GET"sv) {
          o.body.assign(R"({"targetRelativePath":)");
          appendString(o.body, it->second);
          o.body.append(R"(,"token":)");
          appendString(o.body, it->first);
          o.body += '}';
          return;
        }
        if (m == "DELETE"sv) {
          sessions.erase(it);
          st.sessions = static_cast<std::int64_t>(sessions.size());
          return noContent(o);
        }
      }
      if (seg.size() == 4 && seg[2] == "by-client"sv && m == "DELETE"sv) return noContent(o);
      return notFound(o, h);
    }

    if (seg[1] == "folders"sv && seg.size() == 4 && m == "POST"sv) {
      std::int64_t folder = toInt(seg[2]);
      if (seg[3] == "report"sv) {
        std::string key;
        // The newline keeps folder and path apart: folder 7 and "a/b.txt" give "7\na/b.txt".
        appendInt(key, folder);
        key += '\n';
        std::string path;
        bool found = false, bad = false;
        bool ok = JsonScan(body).members([&](std::string_view k, JsonScan& v) {
          if (k != "relativePath"sv) return false;
          found = true;
          // The value counts as claimed even when it cannot be read as a string; bad carries the
          // failure out of the callback.
          bad = bad || !v.string(&path);
          return true;
        });
        if (!ok || !found || bad) return error(o, 400, "bad report");
        ++st.reports;
        key += path;
        // The zero is a placeholder for a new key. Reporting the same path in the same folder
        // again finds the entry, so it returns the same ID and files does not grow.
        auto [it, added] = fileIds.try_emplace(std::move(key), 0);
        if (added) {
          it->second = nextId++;
          ++st.files;
        }
        o.body.assign(R"({"id":)");
        appendInt(o.body, it->second);
        o.body += '}';
        return;
      }
      // Every file counts as present: a complete snapshot seeded without
      // uploads must stay a pass without uploads.
      if (seg[3] == "missing-live-paths"sv) return json(o, R"({"missing":[]})");
      if (seg[3] == "office-temp-cleanup"sv) return json(o, "{}");
      return notFound(o, h);
    }

    if (seg[1] == "files"sv && seg.size() >= 4) {
      std::int64_t fileId = toInt(seg[2]);
      std::string_view what = seg[3];
      if ((what == "object-upload"sv || what == "baidu-upload"sv) && seg.size() == 5 && seg[4] == "prepare"sv &&
          m == "POST"sv)
        return json(o, R"({"enabled":false,"message":"disabled"})");
      if (what == "object-upload"sv && seg.size() == 4 && m == "DELETE"sv) return noContent(o);
      if (what == "upload"sv && seg.size() == 4 && m == "POST"sv) {
        // The content is not kept; only its length arrives here.
        st.partBytes += bodyBytes;
        return json(o, R"({"ok":true})");
      }
      if (what == "uploads"sv) {
        if (seg.size() == 4 && m == "POST"sv) {
          Upload u;
          u.fileId = fileId;
          std::int64_t chunk = 0;
          bool bad = false;
          bool ok = JsonScan(body).members([&](std::string_view k, JsonScan& v) {
            if (k == "fileSize"sv) bad = bad || !v.integer(u.fileSize);
            else if (k == "chunkSize"sv) bad = bad || !v.integer(chunk);
            else if (k == "checksum"sv) bad = bad || !v.string(&u.checksum);
            else return false;
            return true;
          });
          if (!ok || bad) return error(o, 400, "bad json");
          // A missing, zero or negative chunk size becomes 1, which keeps the division below from
          // dividing by zero.
          u.chunkSize = std::max<std::int64_t>(1, chunk);
          // Rounded up: 10 bytes in chunks of 4 give (10 + 3) / 4 = 3 parts. A size of 0 gives 0
          // parts, so such an upload can be completed at once.
          u.totalParts = static_cast<int>((u.fileSize + u.chunkSize - 1) / u.chunkSize);
          std::string id = "up-";
          appendInt(id, nextId++);
          // Written before the next line, which moves both the ID and the record away.
          statusOf(o, id, u, false);
          uploads.emplace(std::move(id), std::move(u));
          return;
        }
        if (seg.size() < 6) return notFound(o, h);
        auto it = uploads.find(std::string(seg[4]));
        if (it == uploads.end()) return error(o, 404, "no such upload");
        if (seg.size() == 7 && seg[5] == "parts"sv && m == "PUT"sv) {
          it->second.received.insert(static_cast<int>(toInt(seg[6])));
          // Grows for a repeated part as well, unlike the set of received numbers.
          st.partBytes += bodyBytes;
          return json(o, R"({"ok":true})");
        }
        if (seg.size() == 6 && seg[5] == "complete"sv && m == "POST"sv) {
          // Compares the count of distinct parts. With 2 of 3 received the answer is 409 and the
          // upload stays open, so the last part can still follow.
          if (static_cast<int>(it->second.received.size()) < it->second.totalParts)
            return error(o, 409, "parts missing");
          // The reply is built from the entry, so it has to come before the erase. Completing the
          // same upload again then gets a 404.
          statusOf(o, it->first, it->second, true);
          uploads.erase(it);
          ++st.completed;
          return;
        }
      }
    }
    return notFound(o, h);
  }

  // ---- the connection loop ----

  // Reads the request line and headers. Returns 0 with h filled, -1 when
  // the connection ended cleanly before a request, or the status to refuse
  // the request with.
  static int readHead(Conn& c, Head& h) {
    std::string_view line;
    // Empty lines before a request line are allowed.
    do {
      // With nothing held and nothing more to read, the peer closed between requests, which needs
      // no reply.
      if (c.held().empty() && !c.fill()) return -1;
      if (!c.line(line, kMaxHead)) return c.held().size() > kMaxHead ? 431 : -1;
    } while (line.empty());

    auto sp1 = line.find(' ');
    // Without a first space, sp2 takes over its "not found" value, so the one test below covers
    // both.
    auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return 400;
    std::string_view method = line.substr(0, sp1);
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = line.substr(sp2 + 1);
    if (method.empty() || !std::all_of(method.begin(), method.end(), isTokenChar)) return 400;
    if (target.empty() || target.find_first_of(" \t"sv) != std::string_view::npos) return 400;
    const bool http10 = version == "HTTP/1.0"sv;
    if (!http10 && version != "HTTP/1.1"sv) return 400;
    h.keepAlive = !http10;
    h.method.assign(method);
    // The query is cut off; without a '?' find returns npos and substr keeps the whole target.
    std::string_view rawPath = target.substr(0, target.find('?'));
    if (rawPath.find('%') != std::string_view::npos)
      h.path = decodePath(rawPath);
    else
      h.path.assign(rawPath);
    bool connClose = false, connKeep = false, haveLength = false;
    // Adds up all lines, since the limit inside line() covers only a single one: many short
    // headers are refused as well.
    std::size_t headBytes = line.size();
    for (;;) {
      if (!c.line(line, kMaxHead)) return c.held().size() > kMaxHead ? 431 : -1;
      if (line.empty()) break;
      headBytes += line.size();
      if (headBytes > kMaxHead) return 431;
      if (line.front() == ' ' || line.front() == '\t') return 400;  // folded header lines
      auto colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) return 400;
      std::string_view name = line.substr(0, colon);
      if (!std::all_of(name.begin(), name.end(), isTokenChar)) return 400;
      std::string_view value = trimOWS(line.substr(colon + 1));
      // The literal has a length, so its NUL counts as one of the characters searched for. A CR or
      // LF can still occur here alone, as a line ends only at the pair.
      if (value.find_first_of("\r\n\0"sv) != std::string_view::npos) return 400;
      if (equalsFold(name, "content-length")) {
        std::int64_t n = 0;
        auto r = std::from_chars(value.data(), value.data() + value.size(), n);
        // The whole value must be digits: "12abc" stops early and fails, as do "-1" and a number
        // that overflows.
        if (value.empty() || value.front() == '-' || r.ec != std::errc() || r.ptr != value.data() + value.size())
          return 400;
        // Repeating the same length is accepted, two different ones are not, as the end of the
        // body would be unclear.
        if (haveLength && n != h.contentLength) return 400;
        haveLength = true;
        h.contentLength = n;
      } else if (equalsFold(name, "transfer-encoding")) {
        // Only a body in chunks is understood; any other coding is refused.
        if (h.chunked || !equalsFold(value, "chunked")) return 400;
        h.chunked = true;
      } else if (equalsFold(name, "connection")) {
        std::size_t pos = 0;
        // The test includes the end so that pos = size + 1 after the last token stops the loop; an
        // empty value runs once with an empty token.
        while (pos <= value.size()) {
          auto comma = value.find(',', pos);
          if (comma == std::string_view::npos) comma = value.size();
          auto token = trimOWS(value.substr(pos, comma - pos));
          connClose = connClose || equalsFold(token, "close");
          connKeep = connKeep || equalsFold(token, "keep-alive");
          pos = comma + 1;
        }
      } else if (equalsFold(name, "expect")) {
        if (!equalsFold(value, "100-continue")) return 417;
        h.expectContinue = true;
      }
    }
    if (h.chunked && haveLength) return 400;  // framed twice: refused rather than guessed
    // HTTP/1.1 keeps the connection unless told to close it; HTTP/1.0 keeps it only when asked
    // with keep-alive.
    if (connClose) h.keepAlive = false;
    if (connKeep && http10) h.keepAlive = true;
    return 0;
  }

  // Reads a body in chunks into *kept, or counts it when kept is null.
  // Returns 0, -1 when the connection ended, or a status to refuse with.
  static int readChunked(Conn& c, std::string* kept, std::int64_t& bytes) {
    std::string_view line;
    for (;;) {
      if (!c.line(line, 4096)) return c.held().size() > 4096 ? 400 : -1;
      // Anything behind a ';' is a chunk extension and ignored: "1A;x=y" is a chunk of 26 bytes.
      auto sizeText = trimOWS(line.substr(0, line.find(';')));
      std::uint64_t n = 0;
      auto r = std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), n, 16);
      if (sizeText.empty() || r.ec != std::errc() || r.ptr != sizeText.data() + sizeText.size()) return 400;
      if (n == 0) break;
      if (kept) {
        if (kept->size() + n > kMaxKeptBody) return 413;
        if (!c.need(n)) return -1;
        // Copied out piece by piece, because in the buffer the chunks are separated by their size
        // lines.
        kept->append(c.held().substr(0, n));
        c.consume(n);
      } else if (!c.skip(n)) {
        return -1;
      }
      bytes += static_cast<std::int64_t>(n);
      // The line end behind the data must be taken off here, or it would be read as the next size
      // line.
      if (!c.need(2)) return -1;
      if (c.held().substr(0, 2) != "\r\n"sv) return 400;
      c.consume(2);
    }
    for (;;) {  // trailer fields, up to the empty line
      if (!c.line(line, kMaxHead)) return c.held().size() > kMaxHead ? 431 : -1;
      if (line.empty()) return 0;
    }
  }

  // Handles the requests of one connection in turn until it ends; every return leads back to the
  // thread body, which closes the descriptor. The strings and the head are kept across requests to
  // reuse their memory.
  void serve(int fd) {
    Conn c(fd);
    Head h;
    Out o;
    std::string out, chunkedBody;
    out.reserve(1024);
    for (;;) {
      h.reset();
      const std::uint64_t start = c.taken();
      bool counted = false;
      int refuse = readHead(c, h);
      if (refuse < 0) return;
      out.clear();
      if (refuse > 0) {
        error(o, refuse, "bad request");
        writeReply(out, o.status, "application/json", o.body, true);
        if (c.writeAll(out)) c.lingerClose();
        return;
      }
      // These views point into h.path, which stays unchanged until the next reset.
      const Segments seg = segments(h.path);
      const bool keep = keepsBody(h, seg);
      // Sent before the body is read, as the client may hold the body back until this arrives;
      // skipped when no body is announced.
      if (h.expectContinue && (h.chunked || h.contentLength > 0) &&
          !c.writeAll("HTTP/1.1 100 Continue\r\n\r\n"sv))
        return;
      std::string_view body;
      std::int64_t bodyBytes = 0;
      std::size_t consumeAfter = 0;
      int bad = 0;
      if (h.chunked) {
        chunkedBody.clear();
        bad = readChunked(c, keep ? &chunkedBody : nullptr, bodyBytes);
        if (bad < 0) return;
        body = chunkedBody;
      } else if (keep) {
        if (static_cast<std::uint64_t>(h.contentLength) > kMaxKeptBody) {
          bad = 413;
        } else {
          auto n = static_cast<std::size_t>(h.contentLength);
          if (!c.need(n)) return;
          body = c.held().substr(0, n);  // stays valid until consumed below
          // Stays 0 on the other paths, where the body has been consumed while reading it.
          consumeAfter = n;
          bodyBytes = h.contentLength;
        }
      } else {
        if (!c.skip(static_cast<std::size_t>(h.contentLength))) return;
        bodyBytes = h.contentLength;
      }
      o.status = 200;
      o.type = "application/json";
      o.body.clear();
      if (bad > 0) {
        error(o, bad, "bad request");
        h.keepAlive = false;
      } else {
        try {
          // If this throws, counted stays false: the call itself has been counted, but its bytes
          // are not added. The connection goes on after the 500.
          counted = handle(h, seg, body, bodyBytes, o);
        } catch (const std::exception& e) {
          o.status = 500;
          o.type = "text/plain; charset=utf-8";
          o.body = e.what();
        }
      }
      // Comes after handle, which reads the body in place, and before taken() is read for the
      // request size.
      c.consume(consumeAfter);
      {
        std::lock_guard g(connMu);
        // Once stop has begun, no further reply is sent.
        if (stopping) return;
      }
      writeReply(out, o.status, o.type, o.body, !h.keepAlive, h.method == "HEAD");
      if (bad > 0) {
        if (c.writeAll(out)) c.lingerClose();
        return;
      }
      if (counted) {
        // Counted before the reply is sent, so a client that has its answer and then asks for the
        // figures finds this request in them.
        std::lock_guard g(mu);
        st.requestBytes += static_cast<std::int64_t>(c.taken() - start);
        st.replyBytes += static_cast<std::int64_t>(out.size());
      }
      if (!c.writeAll(out) || !h.keepAlive) return;
    }
  }

  void start() {
    listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd < 0) throw std::runtime_error("socket failed");
    int one = 1;
    ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port is left at zero, so the system picks a free one; getsockname then writes it into
    // the same structure.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd, 128) != 0 ||
        ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::close(listenFd);
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port = ntohs(a.sin_port);
    // Started last, when the socket is listening and the port is known.
    acceptor = std::thread([this] { acceptLoop(); });
  }

  void acceptLoop() {
    for (;;) {
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        {
          std::lock_guard g(connMu);
          if (stopping) return;  // the listening socket was shut down
        }
        // Out of descriptors or memory for a moment: the next accept may do.
        if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      // Turns off the gathering of small packets, so a short reply goes out at once and does not
      // distort the timings.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // Held until the entry is in the list. A new thread needs this lock to report its end, so
      // its thread member is assigned before anyone can see done.
      std::lock_guard g(connMu);
      if (stopping) {
        ::close(fd);
        return;
      }
      // Connections that have ended are joined here, so threads do not pile up.
      std::erase_if(conns, [](std::unique_ptr<Served>& s) {
        // A thread sets done as its last step under connMu, so this join, made with the lock held,
        // does not wait for a thread that still needs it.
        if (!s->done) return false;
        s->thread.join();
        return true;
      });
      auto s = std::make_unique<Served>();
      s->fd = fd;
      Served* sp = s.get();
      sp->thread = std::thread([this, sp] {
        serve(sp->fd);
        // Closing and marking happen under one lock, so stop sees either an open descriptor or -1.
        std::lock_guard g2(connMu);
        ::close(sp->fd);
        sp->fd = -1;
        sp->done = true;
      });
      conns.push_back(std::move(s));
    }
  }

  void stop() {
    {
      std::lock_guard g(connMu);
      // A second call does nothing, which lets the destructor follow an explicit stop.
      if (stopping) return;
      stopping = true;
      // Shutting down wakes a thread blocked in read or send; closing the descriptor stays with
      // that thread.
      for (auto& s : conns)
        if (s->fd >= 0) ::shutdown(s->fd, SHUT_RDWR);
    }
    if (listenFd >= 0) ::shutdown(listenFd, SHUT_RDWR);
    // The acceptor goes first: once it has ended, no connection can be added to the list.
    if (acceptor.joinable()) acceptor.join();
    std::vector<std::unique_ptr<Served>> all;
    {
      std::lock_guard g(connMu);
      // Taken out under the lock but joined without it, because each thread needs connMu to finish
      // and would otherwise wait forever.
      all.swap(conns);
    }
    for (auto& s : all) s->thread.join();
    // Closed only after the acceptor has ended, so accept4 does not run on a number that has been
    // given out again.
    if (listenFd >= 0) ::close(listenFd);
    listenFd = -1;
  }
};

// Returns once the server is listening, so url() is usable at once; throws when no socket can be
// set up.
BenchBackend::BenchBackend(std::chrono::milliseconds delay) : impl_(std::make_unique<Impl>()) {
  impl_->delay = delay;
  impl_->start();
}

BenchBackend::~BenchBackend() { stop(); }

std::string BenchBackend::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

BenchBackendStats BenchBackend::stats() const {
  // Returns a copy made under the lock, so the counters belong to one moment even while requests
  // run.
  std::lock_guard g(impl_->mu);
  return impl_->st;
}

void BenchBackend::stop() { impl_->stop(); }

}  // namespace ravik::bench
