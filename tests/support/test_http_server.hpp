#pragma once
// A small real HTTP/1.1 server on 127.0.0.1 for tests and fakes: one thread
// per connection, keep-alive, whole request bodies in memory. Starts on a
// free port and reports it.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/http_client.hpp"  // Headers
#include "common/json.hpp"

namespace ravik::test {

struct TestRequest {
  std::string method;
  std::string target;  // path and query as received
  std::string path;    // decoded path
  std::multimap<std::string, std::string> query;  // decoded query parameters
  Headers headers;
  std::string body;

  std::string header(std::string_view name) const { return headerValue(headers, name); }
  // First value of a query parameter, empty when absent.
  std::string param(const std::string& name) const;
  bool hasParam(const std::string& name) const { return query.count(name) > 0; }
  // Form fields of an application/x-www-form-urlencoded body.
  std::multimap<std::string, std::string> form() const;
};

struct TestResponse {
  int status = 200;
  Headers headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // wait before answering
  bool drop = false;                   // close the connection without answering

  static TestResponse json(int status, const nlohmann::json& v);
  static TestResponse text(int status, std::string body, std::string contentType = "text/plain; charset=utf-8");
  static TestResponse dropped() {
    TestResponse r;
    r.drop = true;
    return r;
  }
};

// Parses "a=1&b=x+y" into decoded pairs.
std::multimap<std::string, std::string> parseQuery(std::string_view q);

class TestHttpServer {
 public:
  using Handler = std::function<TestResponse(const TestRequest&)>;
  explicit TestHttpServer(Handler handler);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  int port() const;
  std::string url() const;  // "http://127.0.0.1:<port>"
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ravik::test
