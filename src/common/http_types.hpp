#pragma once
// The request and the reply of every local endpoint. A handler is a plain
// function from a Request to one Reply; only the listener turns a Reply into
// bytes on a socket. Handlers never see a socket, so tests call them directly
// and endpoint families (Netdisk, transfers, sync, settings) can live in their
// own modules below the server and hand it their routes.
//
// Bodies that can be large never sit whole in memory: a streaming route gets
// its request body as a BodyReader that the listener fills only as fast as the
// handler reads, and a reply may carry a BodySource that the listener pulls
// from as the socket drains.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/http_client.hpp"  // Headers, headerValue
#include "common/json.hpp"

namespace ravik::http {

// A request body read in pieces. read() blocks until some bytes arrive, the
// body ends (0), or the client goes away / the body is malformed / the
// request's context ends (an error).
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual Result<std::size_t> read(std::span<char> buf) = 0;
  // The declared length, when the client sent Content-Length.
  virtual std::optional<std::uint64_t> length() const = 0;
};

// A reply body produced in pieces. read() fills up to buf.size() bytes and
// returns how many, 0 at the end. An error after the status line went out
// aborts the connection (the client sees a truncated body, never a wrong one).
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual Result<std::size_t> read(std::span<char> buf) = 0;
};

struct Request {
  std::string method;
  std::string target;    // path and query as received
  std::string path;      // percent-decoded path
  std::string rawQuery;  // after "?", undecoded
  Headers headers;
  // The whole body, for ordinary routes (at most the route's body limit; a
  // larger one is answered 413 before the handler runs).
  std::string body;
  // Set instead of `body` on streaming routes.
  std::shared_ptr<BodyReader> bodyStream;
  std::string remoteAddr;
  int httpVersion = 11;  // 10 or 11
  // Ends when the client goes away or the server shuts down.
  Context ctx = Context::background();

  std::string header(std::string_view name) const { return headerValue(headers, name); }
  bool hasHeader(std::string_view name) const;
  // First value of a query parameter ("" when absent).
  std::string query(std::string_view name) const;
  // Whether the query names the parameter at all (even with an empty value).
  bool hasQuery(std::string_view name) const;
  std::multimap<std::string, std::string> queryParams() const;
};

// Decodes one query component: "+" as a blank, then percent escapes.
std::string decodeQueryComponent(std::string_view s);

// The raw connection of an upgraded request (WebSocket). Only the listener and
// the upgrade handler know what it holds.
struct TakenConnection;

// One reply: a status, headers, and either an in-memory body or a stream.
struct Reply {
  int status = 200;
  Headers headers;
  std::string body;
  std::shared_ptr<BodySource> stream;          // replaces `body` when set
  std::optional<std::uint64_t> contentLength;  // of the stream; absent = chunked
  // Set by upgrade handlers: instead of writing this reply the listener hands
  // the connection over (bytes already read past the request included).
  std::function<void(std::shared_ptr<TakenConnection>)> takeOver;

  std::string header(std::string_view name) const { return headerValue(headers, name); }
  // Sets (replaces) a header.
  Reply& setHeader(std::string_view name, std::string value);
};

// {"...":...} with the reply conventions: JSON content type, Cache-Control
// no-store, compact JSON with <, >, & escaped, and one line feed.
Reply jsonReply(int status, const json& v);
Reply jsonReply(int status, const ordered_json& v);
// {"ok": false, "error": message}
Reply jsonError(int status, std::string_view message);
// A status and no body.
Reply emptyReply(int status);
// Plain-text reply ("404 page not found\n").
Reply textReply(int status, std::string_view message);
// A redirect (302, 303, 307 ...) to location.
Reply redirectReply(int status, std::string location);
// An HTML page (text/html; charset=utf-8, no-store).
Reply htmlReply(int status, std::string html);
// A streamed body of the given content type.
Reply streamReply(int status, std::string contentType, std::shared_ptr<BodySource> src,
                  std::optional<std::uint64_t> length = std::nullopt);

using Handler = std::function<Reply(Request&)>;

// Which methods a route takes. A wrong method is answered 405 with
// {"ok":false,"error":"仅支持 GET"} (or "仅支持 POST"); getOrPost and bare
// routes answer 405 without a body.
enum class Methods { get, post, getOrPost, any };

struct RouteOptions {
  Methods methods = Methods::any;
  bool bare405 = false;
  // Cheap handlers answer on the listener's own threads; all others run on a
  // thread of their own so a slow request never holds up another.
  bool cheap = false;
  // Request bodies: at most this many bytes are read into Request::body
  // (a larger one is answered 413).
  std::uint64_t bodyLimit = 1 << 20;
  // Streaming routes get Request::bodyStream instead, with no size limit.
  bool streamBody = false;
};

// One entry of the route table. Modules hand the server a list of these.
struct Route {
  std::string path;  // exact path
  Handler handler;
  RouteOptions options;
};

// Wraps a handler with the 405 convention of its options.
Handler withMethods(Methods methods, bool bare405, Handler h);

}  // namespace ravik::http
