#pragma once
// Transport-neutral HTTP types: the router and every handler work on these,
// so they can be called in tests without a socket. Only the listener
// (http_server.cpp) and the WebSocket endpoint know the wire library.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/http_client.hpp"  // Headers, headerValue
#include "common/json.hpp"

namespace ravik::server {

struct Request {
  std::string method;
  std::string target;    // path and query as received
  std::string path;      // percent-decoded path
  std::string rawQuery;  // after "?", undecoded
  Headers headers;
  std::string body;
  std::string remoteAddr;
  int httpVersion = 11;  // 10 or 11

  std::string header(std::string_view name) const { return headerValue(headers, name); }
  bool hasHeader(std::string_view name) const;
  // First value of a query parameter ("" when absent).
  std::string query(std::string_view name) const;
  std::multimap<std::string, std::string> queryParams() const;
};

// Decodes one query component: "+" as a blank, then percent escapes.
std::string decodeQueryComponent(std::string_view s);

// The connection taken over from the HTTP server (WebSocket upgrades).
// Its contents are known to the listener and the WebSocket endpoint only.
struct HijackedConnection;

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Headers to send; change them before the first writeHeader/write.
  virtual Headers& header() = 0;
  // Sends the status line and headers (at most once; later calls are ignored).
  virtual void writeHeader(int status) = 0;
  // Appends body bytes (writes status 200 first if none was written).
  virtual void write(std::string_view data) = 0;
  // Status written so far (200 until set).
  virtual int status() const = 0;
  // Takes the raw connection over; nothing more is written by the server.
  virtual Result<std::shared_ptr<HijackedConnection>> hijack() {
    return fail("underlying ResponseWriter does not support hijacking");
  }

  // Sets (replaces) a header.
  void setHeader(std::string_view name, std::string value);
};

using Handler = std::function<void(const Request&, ResponseWriter&)>;

// Remembers the status code a handler wrote; everything else passes through.
class StatusCapturingWriter : public ResponseWriter {
 public:
  explicit StatusCapturingWriter(ResponseWriter& inner) : inner_(inner) {}
  Headers& header() override { return inner_.header(); }
  void writeHeader(int status) override {
    if (!wrote_) status_ = status;
    wrote_ = true;
    inner_.writeHeader(status);
  }
  void write(std::string_view data) override {
    wrote_ = true;
    inner_.write(data);
  }
  int status() const override { return status_; }
  Result<std::shared_ptr<HijackedConnection>> hijack() override { return inner_.hijack(); }

 private:
  ResponseWriter& inner_;
  int status_ = 200;
  bool wrote_ = false;
};

// A writer that keeps everything in memory (tests, and the listener's
// in-thread replies).
class BufferedWriter : public ResponseWriter {
 public:
  Headers& header() override { return headers_; }
  void writeHeader(int status) override {
    if (!wrote_) status_ = status;
    wrote_ = true;
  }
  void write(std::string_view data) override {
    wrote_ = true;
    body_.append(data);
  }
  int status() const override { return status_; }
  const std::string& body() const { return body_; }
  std::string& mutableBody() { return body_; }
  bool wroteHeader() const { return wrote_; }
  std::string headerValueOf(std::string_view name) const { return headerValue(headers_, name); }

 private:
  Headers headers_;
  std::string body_;
  int status_ = 200;
  bool wrote_ = false;
};

// Writes a JSON reply: content type, no-store, status, compact JSON with
// <, >, & escaped, and one line feed.
void writeJSON(ResponseWriter& w, int status, const json& v);
void writeJSON(ResponseWriter& w, int status, const ordered_json& v);
// {"ok": false, "error": message}
void writeJSONError(ResponseWriter& w, int status, std::string_view message);
// A reply with a status and no body.
void writeEmpty(ResponseWriter& w, int status);

// Plain-text error reply ("404 page not found\n").
void writeTextError(ResponseWriter& w, int status, std::string_view message);

}  // namespace ravik::server
