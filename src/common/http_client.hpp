#pragma once
// Outbound HTTP over libcurl: proxies from the environment, connect and TLS
// time limits, per-request deadlines and cancellation through Context,
// redirects, connection reuse, streamed request and reply bodies, size caps.
//
// Transport errors name the failure, never the request URL (URLs may carry
// credentials in their query).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"

namespace ravik {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Case-insensitive lookup of the first header of that name; empty if none.
std::string headerValue(const Headers& h, std::string_view name);

struct HttpClientOptions {
  std::chrono::milliseconds connectTimeout{30000};  // TCP connect plus TLS handshake
  std::chrono::milliseconds timeout{0};             // whole exchange incl. body; 0 = none
  int maxRedirects = 10;                            // 0 = do not follow
  std::string userAgent;                            // empty = libcurl's none
  std::size_t maxIdleConnections = 8;               // pooled handles kept for reuse
  std::string caFile;  // certificates trusted for https, PEM; empty = the system's
};

// Produces the next piece of a streamed request body: bytes written into buf
// (0 at the end), or an error that aborts the request.
using BodySource = std::function<Result<std::size_t>(char* buf, std::size_t n)>;

// One field of a multipart/form-data body, encoded by libcurl. The content is
// borrowed: it must stay valid until the request's reply has been read.
struct FormPart {
  std::string name;
  std::string fileName;  // empty = a plain field without a file name
  std::string contentType;
  std::string_view content;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;          // sent when source is empty and body is non-empty (or method needs one)
  BodySource source;         // streamed body; size given by sourceSize (-1 = chunked)
  std::int64_t sourceSize = -1;
  std::vector<FormPart> form;  // a multipart/form-data body (POST) when non-empty
  std::chrono::milliseconds timeout{0};  // overrides the client's when > 0
  // Called with (bytes sent so far, total) while the body goes out.
  std::function<void(std::int64_t, std::int64_t)> onUploadProgress;
};

class HttpStream;

struct HttpReply {
  int status = 0;
  Headers headers;
  std::string body;
  // sendKeeping() only: the body went on past the bytes kept, or reading it
  // failed once the status and headers were in (body holds what came).
  bool bodyCut = false;
  std::optional<Error> bodyError;
  // Whether reading broke off before the first n bytes of the body were in:
  // what a reader that stops after n bytes would have seen fail.
  bool brokeWithin(std::size_t n) const { return bodyError && body.size() < n; }
  std::string header(std::string_view name) const { return headerValue(headers, name); }
  bool ok() const { return status >= 200 && status < 300; }
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions opts = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and returns once the reply's status and headers are
  // in; the body is then read from the stream by the caller.
  Result<std::unique_ptr<HttpStream>> open(const Context& ctx, HttpRequest req);

  // Sends the request and reads the whole reply body. A body longer than
  // maxBody fails with an error of kind tooLarge.
  Result<HttpReply> send(const Context& ctx, HttpRequest req, std::size_t maxBody = 32u << 20);

  // For a caller that needs the status, the headers and at most `keep` bytes
  // of the body: a longer body keeps its first `keep` bytes and sets bodyCut
  // (the rest is read and dropped), and a failure while the body is read is
  // kept in bodyError instead of failing the call.
  Result<HttpReply> sendKeeping(const Context& ctx, HttpRequest req, std::size_t keep);

  const HttpClientOptions& options() const { return opts_; }

  struct Handle;  // a pooled libcurl handle (details in the .cpp)

 private:
  friend class HttpStream;
  std::unique_ptr<Handle> acquire();
  void release(std::unique_ptr<Handle> h);

  HttpClientOptions opts_;
  struct Pool;
  std::unique_ptr<Pool> pool_;
};

// A reply being received. Reading pulls the body from the network with a
// bounded buffer; destroying the stream early closes the connection.
class HttpStream {
 public:
  ~HttpStream();
  int status() const { return status_; }
  const Headers& headers() const { return headers_; }
  std::string header(std::string_view name) const { return headerValue(headers_, name); }
  // Declared length of the body, -1 when unknown.
  std::int64_t contentLength() const { return contentLength_; }

  // Reads up to n bytes; 0 at the end of the body.
  Result<std::size_t> read(char* buf, std::size_t n);
  // Reads the whole body; more than maxBody bytes fails with kind tooLarge.
  Result<std::string> readAll(std::size_t maxBody);
  // Reads at most n bytes and drops the rest.
  Result<std::string> readUpTo(std::size_t n);

 private:
  friend class HttpClient;
  HttpStream() = default;
  Status pump();  // drive the transfer until data is buffered or it ends

  HttpClient* client_ = nullptr;
  std::unique_ptr<HttpClient::Handle> h_;
  Context ctx_ = Context::background();
  int status_ = 0;
  Headers headers_;
  std::int64_t contentLength_ = -1;
};

// Escapes text as one URL path segment (RFC 3986 unreserved kept).
std::string escapePathSegment(std::string_view s);
// Escapes text for a query value: space as "+", upper-case hex.
std::string escapeQueryValue(std::string_view s);

}  // namespace ravik
