#pragma once
// A stand-in for the backend service on 127.0.0.1: answers the session,
// folder, upload and version calls the daemon makes, keeps every request it
// received, stores uploaded bytes as file versions, and injects faults.
//
// Extending it: add a route with `route(method, pattern, handler)`; routes
// added later win over earlier ones and over the built-in ones, so a test
// (or a later fake) can replace any answer. `withState` gives locked access
// to the stored sessions, files and uploads.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "test_http_server.hpp"

namespace ravik::test {

struct BackendCall {
  std::string method;
  std::string path;    // decoded path
  std::string target;  // path and query as received
  std::multimap<std::string, std::string> query;
  Headers headers;
  std::string body;
  int status = 0;  // what the fake answered (0 when the connection was dropped)

  std::string header(std::string_view name) const { return headerValue(headers, name); }
  std::string param(const std::string& name) const;
  // The body as JSON (null when it is not JSON).
  nlohmann::json json() const;
  // "Bearer xyz" -> "xyz"; empty without the header.
  std::string bearer() const;
};

// What to do to a call that matches instead of answering normally.
struct BackendFault {
  int status = 0;                      // answer this status (with body) when > 0
  std::string body;                    // reply body of that status
  std::string contentType = "application/json";
  std::chrono::milliseconds delay{0};  // wait first (then answer normally if status is 0)
  bool drop = false;                   // close the connection without an answer

  static BackendFault withStatus(int status, std::string body = {}) {
    BackendFault f;
    f.status = status;
    f.body = std::move(body);
    return f;
  }
  static BackendFault garbage(std::string body = "<html>not json") {
    BackendFault f;
    f.status = 200;
    f.body = std::move(body);
    f.contentType = "text/html";
    return f;
  }
  static BackendFault dropped() {
    BackendFault f;
    f.drop = true;
    return f;
  }
  static BackendFault delayed(std::chrono::milliseconds d) {
    BackendFault f;
    f.delay = d;
    return f;
  }
};

class FakeBackend {
 public:
  struct Session {
    std::int64_t id = 0;
    std::string token;
    std::string jwt;  // the bearer token it was created with
    nlohmann::json request;  // body of the registration
    std::string targetRelativePath;  // what the lookup answers
    std::string clientId;
    std::string createdAt;
  };
  struct Version {
    std::int64_t id = 0;
    std::string content;
    std::string checksum;
    std::string via;  // "object", "chunked", "form", "baidu"
    std::int64_t baiduFsid = 0;  // "baidu": the Netdisk file ID the daemon reported
    std::string remotePath;      // "baidu": the Netdisk path it was prepared for
  };
  struct File {
    std::int64_t id = 0;
    std::int64_t folderId = 0;
    std::string relativePath;
    nlohmann::json lastReport;
    std::vector<Version> versions;  // oldest first
  };
  struct ChunkedUpload {
    std::string uploadId;
    std::int64_t fileId = 0;
    std::int64_t fileSize = 0;
    std::int64_t chunkSize = 0;
    int totalParts = 0;
    std::string checksum;
    std::map<int, std::string> parts;
    bool completed = false;
  };
  struct ObjectUpload {
    std::int64_t versionId = 0;
    std::int64_t fileId = 0;
    std::string uploadId;
    std::map<int, std::string> parts;  // part number -> bytes (single PUT is part 0)
    bool aborted = false;
  };
  struct State {
    std::vector<Session> sessions;
    std::map<std::int64_t, File> files;  // by file ID
    std::map<std::string, ChunkedUpload> uploads;
    std::map<std::int64_t, ObjectUpload> objectUploads;  // by version ID
    std::set<std::string> missing;  // report paths the missing-paths check names
    std::vector<nlohmann::json> officeCleanups;
    std::int64_t nextId = 100;

    // Preparation answers; disabled unless a test turns them on.
    bool objectEnabled = false;
    bool objectMultipart = false;
    std::int64_t objectPartSize = 0;
    int objectPartCount = 0;
    bool baiduEnabled = false;
    std::string baiduAccessToken = "fake-baidu-token";
    // Tokens the next preparations hand out, one each, before baiduAccessToken.
    std::vector<std::string> baiduTokens;
    // Preparations handed out: version ID -> (file ID, remote path).
    std::map<std::int64_t, std::pair<std::int64_t, std::string>> baiduPrepared;
    std::string baiduRemotePrefix = "/apps/backend";
    std::int64_t chunkSizeOverride = 0;  // answer this chunk size instead of the asked one
    std::vector<int> receivedParts;      // parts the next init reports as stored

    File* fileByPath(std::int64_t folderId, const std::string& rel);
  };

  FakeBackend();
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  std::string url() const;  // "http://127.0.0.1:<port>"
  int port() const;
  void stop();

  // Every call received, in arrival order.
  std::vector<BackendCall> calls() const;
  // Calls whose method matches (empty = any) and whose path starts with prefix.
  std::vector<BackendCall> callsTo(const std::string& method, const std::string& pathPrefix) const;
  void clearCalls();

  // The next `times` calls that match method (empty = any) and path prefix
  // (empty = any) get the fault instead of their normal answer.
  void failNext(int times, BackendFault fault, std::string method = {}, std::string pathPrefix = {});
  // The same for calls whose whole path matches a regex
  // ("/api/files/\\d+/baidu-upload/prepare").
  void failNextMatching(int times, BackendFault fault, std::string method, const std::string& pathRegex);
  void clearFaults();

  // When set, calls without "Bearer <jwt>" are answered 401.
  void requireJWT(std::optional<std::string> jwt);

  using Handler = std::function<TestResponse(const TestRequest&, const std::smatch&, State&)>;
  // A route for method + whole-path regex; runs with the state lock held.
  void route(std::string method, std::string pathRegex, Handler h);

  // Locked access to the stored state.
  template <class F>
  auto withState(F&& f) {
    std::lock_guard g(mu_);
    return f(state_);
  }
  std::vector<Session> sessions() const;
  // Content of the newest version of the file at (folder, report path); nothing if none.
  std::optional<std::string> contentOf(std::int64_t folderId, const std::string& relativePath) const;

 private:
  struct Route {
    std::string method;
    std::regex pattern;
    Handler handler;
  };
  struct FaultRule {
    int remaining;
    BackendFault fault;
    std::string method;
    std::string prefix;
    std::optional<std::regex> pattern;
  };
  TestResponse handle(const TestRequest& req);
  void addBuiltinRoutes();

  mutable std::mutex mu_;
  State state_;
  std::vector<Route> routes_;
  std::vector<FaultRule> faults_;
  std::vector<BackendCall> calls_;
  std::optional<std::string> jwt_;
  std::unique_ptr<TestHttpServer> server_;
};

}  // namespace ravik::test
