#pragma once
// Frames one HTTP/1.x reply as it arrives from a connection: status line,
// headers, a body delimited by Content-Length, chunked coding or the end of
// the connection, none for HEAD, 1xx, 204 and 304. Interim 1xx replies are
// skipped. Kept apart so that the parser's heavy headers are compiled once.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/http_client.hpp"  // Headers

namespace ravik {

class HttpReplyParser {
 public:
  // headRequest: the reply answers a HEAD and has no body whatever it says.
  // A body longer than maxBody fails with an error of kind tooLarge, or, with
  // cutOver, keeps its first maxBody bytes and sets bodyCut() once more come.
  HttpReplyParser(bool headRequest, std::size_t maxBody, bool cutOver = false);
  ~HttpReplyParser();
  HttpReplyParser(const HttpReplyParser&) = delete;
  HttpReplyParser& operator=(const HttpReplyParser&) = delete;

  // Takes bytes as they come and returns how many were used: less than given
  // once the reply is complete (the rest is not part of it) or when more are
  // needed to make sense of the tail (give it again with what follows).
  Result<std::size_t> put(std::string_view data);
  // The connection ended: completes a reply whose body runs to the end, and
  // fails for one that is cut short.
  Status putEof();

  bool done() const;
  bool headerDone() const;
  // More body came than is kept (cutOver only); the rest is read and dropped.
  bool bodyCut() const;
  int status() const;
  // Whether the connection may carry another request after this reply.
  bool keepAlive() const;
  Headers takeHeaders();
  std::string takeBody();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ravik
