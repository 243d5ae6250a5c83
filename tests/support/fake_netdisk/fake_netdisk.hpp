#pragma once
// A fake Netdisk platform for tests and local demos: a real HTTP server on
// 127.0.0.1 that answers the platform's REST calls from an in-memory tree.
//
// It serves, under one base URL (use it as the API, PCS and OAuth base):
//   /rest/2.0/xpan/file        list, search, create (folders and upload commit),
//                              precreate, filemanager (delete, rename, copy,
//                              move; ondup fail), listrecycle, restore
//   /rest/2.0/xpan/multimedia  listall, filemetas (dlink and thumbs)
//   /rest/2.0/xpan/nas         uinfo
//   /api/quota                 quota
//   /rest/2.0/pcs/superfile2   upload of one block (multipart), checked
//                              against the MD5 announced at precreate
//   /file/<fs_id>              download links handed out by filemetas
//   /thumb/<fs_id>             thumbnails of image files
//   /oauth/2.0/authorize       redirects at once with a code (no login page)
//   /oauth/2.0/token           authorization_code and refresh_token grants
//   /oauth/baidu/start         authorisation broker: sends the browser back to
//                              return_to with a ticket at once
//   /oauth/baidu/redeem        broker: a ticket, once, for tokens
//   /oauth/baidu/refresh       broker: {"refreshToken"}, once, for new tokens
// and can inject faults per call (errno, HTTP status with any body, delays,
// dropped connections, the Nth matching call only).
//
// Tests that run the fake as a program (fake-netdisk) steer it over HTTP:
//   POST   /__fake/reset                          forget everything
//   POST   /__fake/faults   {"api","times","skip","errno","status","body",
//                            "contentType","delayMs","drop","dropAfter"} or a list of them
//   DELETE /__fake/faults                         clear the faults
//   GET    /__fake/requests[?api=upload]          what was received ("atMs": when,
//                                                 in ms since the fake started)
//   POST   /__fake/bulk?dir=/big&count=N[&size=B] add N files of B bytes (0 by default) to a folder
//   POST   /__fake/ticket                         a broker ticket, as if a user
//                                                 had authorised at the broker
//   GET    /__fake/tree                           every entry of the tree
//   PUT    /__fake/files?path=/a/b.txt[&mtime=s]  add a file (body = content);
//          &dir=1 adds a folder
//   POST   /__fake/tokens?token=T[&refuse=111][&only=1]
//                                                 accept or refuse a token

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/http_client.hpp"  // Headers
#include "common/json.hpp"

namespace ravik::test {

struct FakeNetdiskOptions {
  int port = 0;          // 0: any free port
  std::string root;      // when set: the tree is kept in root/.fake-netdisk and
                         // survives restarts; on the first start the files
                         // under root are imported
  std::size_t maxBody = 64u << 20;  // larger requests get 413
};

class FakeNetdisk {
 public:
  explicit FakeNetdisk(FakeNetdiskOptions opts = {});
  ~FakeNetdisk();
  FakeNetdisk(const FakeNetdisk&) = delete;
  FakeNetdisk& operator=(const FakeNetdisk&) = delete;

  int port() const;
  std::string url() const;  // "http://127.0.0.1:<port>"
  void stop();

  // ---- the tree
  struct Entry {
    std::int64_t fsID = 0;
    std::string path;
    bool dir = false;
    std::int64_t size = 0;
    std::int64_t ctime = 0;  // seconds
    std::int64_t mtime = 0;  // seconds
  };
  // Adds a file (parents are created); replaces a file at that path.
  std::int64_t addFile(const std::string& path, std::string content, std::int64_t mtime = 0);
  std::int64_t addDir(const std::string& path);
  std::optional<Entry> stat(const std::string& path) const;
  std::optional<std::string> content(const std::string& path) const;
  std::vector<Entry> recycleBin() const;
  // Forgets the tree, the recycle bin, pending uploads, faults and the request log.
  void reset();
  // Forgets pending uploads: the next precreate hands out new upload IDs.
  void dropPendingUploads();

  // ---- accounts and tokens
  // By default any non-empty token is accepted. Refused tokens answer the
  // given errno (-6 invalid, 111 expired).
  void setAcceptAnyToken(bool any);
  void addToken(const std::string& token);
  void refuseToken(const std::string& token, long long errnum = 111);
  // When set, the token endpoint checks the client ID and secret.
  void setOAuthClient(const std::string& id, const std::string& secret);
  // Registers a refresh token the token endpoint will accept once.
  void addRefreshToken(const std::string& token);
  void setUserInfo(const json& info);
  void setQuotaTotal(std::int64_t total);
  // A broker ticket for new tokens, as if a user had authorised at the broker.
  std::string issueTicket();

  // ---- faults
  struct Fault {
    std::string api = "*";  // list, search, listall, filemetas, uinfo, quota, mkdir,
                            // create, precreate, upload, delete, rename, copy, move,
                            // listrecycle, restore, download, thumb, token, authorize,
                            // broker_start, redeem, broker_refresh
    int times = 1;          // how many matching calls it affects; -1: all
    int skip = 0;           // matching calls let through before it acts
    std::optional<long long> errnum;  // answer {"errno": n}
    int status = 0;                   // answer this HTTP status (with body)
    std::string body;                 // raw body of that answer
    std::string contentType = "text/html; charset=utf-8";
    std::chrono::milliseconds delay{0};  // answer late
    bool drop = false;                   // close the connection, no answer
    // Downloads: send this many bytes of the body, wait `delay`, then close
    // the connection (the client sees a body cut short). With a delay, a
    // client that stops reading (a paused download) still gets the close
    // `delay` after the body began, with what had gone out by then.
    std::optional<std::int64_t> dropAfter;
  };
  void addFault(Fault f);
  void clearFaults();
  // How many download bodies a dropAfter fault has broken off so far (the
  // connection is closed once this counts it).
  std::size_t cutShort() const;
  // How many body bytes went out before each of those closes, in order.
  std::vector<std::int64_t> cutShortSent() const;

  // ---- what was received
  struct Request {
    std::string api;
    std::string method;
    std::string target;
    std::string path;
    std::multimap<std::string, std::string> query;
    std::multimap<std::string, std::string> form;  // url-encoded bodies
    Headers headers;
    std::size_t bodySize = 0;
    std::chrono::steady_clock::time_point at;
    std::string param(const std::string& k) const;
    std::string formValue(const std::string& k) const;
    std::string header(const std::string& k) const { return headerValue(headers, k); }
  };
  std::vector<Request> requests(const std::string& api = "") const;
  std::size_t count(const std::string& api) const;
  void clearRequests();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ravik::test
