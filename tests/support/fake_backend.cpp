/*
 * Answers HTTP calls out of an in-memory State. Each request arrives in handle(), which records
 * it, applies at most one waiting fault rule, checks the bearer token, and then runs the matching
 * route's handler on the State. One mutex guards the calls, faults, routes, token and State, and
 * handle() holds it for the whole request, so handlers work on the State they are given and must
 * not call the locking public methods. A folder report has to create a file before an upload can
 * complete, and each completed upload appends a Version to that file. Sessions, files, versions
 * and chunked uploads draw their IDs from one counter, so an ID is not shared between them.
 */
#include "fake_backend.hpp"

#include <fmt/format.h>

#include "common/hash.hpp"
#include "common/timefmt.hpp"

namespace ravik::test {
namespace {

using nlohmann::json;

// Throws when the text has no leading number or the number does not fit 64 bits. The \d+ groups of
// the routes rule out the first case, but not a number that is too long.
std::int64_t toInt(const std::string& s) { return std::stoll(s); }

TestResponse jsonReply(int status, const json& v) { return TestResponse::json(status, v); }

TestResponse noContent() {
  TestResponse r;
  r.status = 204;
  return r;
}

// The third argument turns parse exceptions off, and a failed parse comes back as a discarded
// value. Mapping that to null lets the handlers cover bad JSON and wrong JSON with the same
// is_object() test.
json parseBody(const std::string& body) {
  auto v = json::parse(body, nullptr, false);
  return v.is_discarded() ? json() : v;
}

// The map iterates by part number, so parts that arrived as 2, 1, 3 are still joined as 1, 2, 3. A
// gap in the numbers goes unnoticed here; callers that care compare counts first.
std::string joinParts(const std::map<int, std::string>& parts) {
  std::string out;
  for (const auto& [n, bytes] : parts) out += bytes;
  return out;
}

// The content of the one file field of a multipart form body.
std::optional<std::string> formFileContent(const TestRequest& req) {
  std::string ct = req.header("Content-Type");
  auto b = ct.find("boundary=");
  if (b == std::string::npos) return std::nullopt;
  // Skips the 9 characters of "boundary=" and takes the rest of the header, so the boundary has to
  // be unquoted and the last parameter. In the body each delimiter carries two extra dashes in
  // front.
  std::string boundary = "--" + ct.substr(b + 9);
  const std::string& body = req.body;
  auto start = body.find(boundary);
  if (start == std::string::npos) return std::nullopt;
  auto headersEnd = body.find("\r\n\r\n", start);
  if (headersEnd == std::string::npos) return std::nullopt;
  auto dataStart = headersEnd + 4;
  // The line break before the closing delimiter belongs to the delimiter, so it is part of the
  // search text. Content that ends in its own line break keeps it.
  auto end = body.find("\r\n" + boundary, dataStart);
  if (end == std::string::npos) return std::nullopt;
  return body.substr(dataStart, end - dataStart);
}

}  // namespace

// A missing parameter and an empty one both give an empty string; look at query itself to tell
// them apart.
std::string BackendCall::param(const std::string& name) const {
  auto it = query.find(name);
  return it == query.end() ? std::string() : it->second;
}

json BackendCall::json() const { return parseBody(body); }

// rfind with position 0 is a starts-with test, and 7 is the length of "Bearer ". The scheme is
// compared with its exact case.
std::string BackendCall::bearer() const {
  std::string h = header("Authorization");
  if (h.rfind("Bearer ", 0) != 0) return {};
  return h.substr(7);
}

// Scans all files, since the map is keyed by ID and not by path. The pointer leads into a map
// node, so it survives the insertion of other files, but it may be used only while the backend's
// lock is held.
FakeBackend::File* FakeBackend::State::fileByPath(std::int64_t folderId, const std::string& rel) {
  for (auto& [id, f] : files)
    if (f.folderId == folderId && f.relativePath == rel) return &f;
  return nullptr;
}

// The routes are added without taking the lock, so they must be complete before the server exists
// and can call handle().
FakeBackend::FakeBackend() {
  addBuiltinRoutes();
  server_ = std::make_unique<TestHttpServer>([this](const TestRequest& req) { return handle(req); });
}

// Stops the server while the state that its callback uses still exists.
FakeBackend::~FakeBackend() { stop(); }

std::string FakeBackend::url() const { return server_->url(); }
int FakeBackend::port() const { return server_->port(); }
void FakeBackend::stop() {
  if (server_) server_->stop();
}

// handle() keeps the same lock from recording a call until its status is set, so the copy does not
// show a call that is still being answered.
std::vector<BackendCall> FakeBackend::calls() const {
  std::lock_guard g(mu_);
  return calls_;
}

std::vector<BackendCall> FakeBackend::callsTo(const std::string& method, const std::string& pathPrefix) const {
  std::lock_guard g(mu_);
  std::vector<BackendCall> out;
  for (const auto& c : calls_)
    if ((method.empty() || c.method == method) && c.path.rfind(pathPrefix, 0) == 0) out.push_back(c);
  return out;
}

void FakeBackend::clearCalls() {
  std::lock_guard g(mu_);
  calls_.clear();
}

// Rules queue up in the order they were added, and the first live match takes the call. After
// failNext(1, 500) and failNext(1, dropped) for the same path, the first call gets the 500 and the
// second loses its connection.
void FakeBackend::failNext(int times, BackendFault fault, std::string method, std::string pathPrefix) {
  std::lock_guard g(mu_);
  faults_.push_back({times, std::move(fault), std::move(method), std::move(pathPrefix)});
}

// The prefix stays empty, which matches any path, so only the method and the regex decide. An
// invalid regex throws here and adds no rule.
void FakeBackend::failNextMatching(int times, BackendFault fault, std::string method, const std::string& pathRegex) {
  std::lock_guard g(mu_);
  faults_.push_back({times, std::move(fault), std::move(method), {}, std::regex(pathRegex)});
}

void FakeBackend::clearFaults() {
  std::lock_guard g(mu_);
  faults_.clear();
}

// Passing nothing switches the token check off again.
void FakeBackend::requireJWT(std::optional<std::string> jwt) {
  std::lock_guard g(mu_);
  jwt_ = std::move(jwt);
}

// The pattern is matched against the path alone; handlers read query parameters from the request.
void FakeBackend::route(std::string method, std::string pathRegex, Handler h) {
  std::lock_guard g(mu_);
  routes_.push_back({std::move(method), std::regex(pathRegex), std::move(h)});
}

std::vector<FakeBackend::Session> FakeBackend::sessions() const {
  std::lock_guard g(mu_);
  return state_.sessions;
}

// Versions are appended, so the last one is the newest. A version that came by the "baidu" way
// stores no bytes and therefore gives an empty string, not nothing.
std::optional<std::string> FakeBackend::contentOf(std::int64_t folderId, const std::string& relativePath) const {
  std::lock_guard g(mu_);
  for (const auto& [id, f] : state_.files)
    if (f.folderId == folderId && f.relativePath == relativePath && !f.versions.empty())
      return f.versions.back().content;
  return std::nullopt;
}

// Requests are handled one at a time because the lock is held to the end. Delays are put into the
// reply instead of being waited for here, so the lock is not kept during them.
TestResponse FakeBackend::handle(const TestRequest& req) {
  std::unique_lock lk(mu_);
  // Recorded before faults and the token check, so dropped and refused calls show up in calls() as
  // well. The status stays 0 until finish() fills it in.
  calls_.push_back({req.method, req.path, req.target, req.query, req.headers, req.body, 0});
  const std::size_t callIndex = calls_.size() - 1;
  // Every way out of this function has to go through finish(), or the call would keep status 0.
  // The index stays valid because clearCalls() needs the lock held here.
  auto finish = [&](TestResponse r) {
    calls_[callIndex].status = r.drop ? 0 : r.status;
    return r;
  };

  std::chrono::milliseconds delay{0};
  // Looks for the first rule with uses left that fits method, prefix and pattern. Used-up rules
  // stay in the list and are skipped. This runs before the token check, so an injected answer also
  // reaches a call without a valid token.
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->remaining <= 0) continue;
    if (!it->method.empty() && it->method != req.method) continue;
    if (!it->prefix.empty() && req.path.rfind(it->prefix, 0) != 0) continue;
    if (it->pattern && !std::regex_match(req.path, *it->pattern)) continue;
    --it->remaining;
    BackendFault f = it->fault;
    // A drop wins over a status, and its delay is not passed on.
    if (f.drop) return finish(TestResponse::dropped());
    if (f.status > 0) {
      TestResponse r = TestResponse::text(f.status, f.body, f.contentType);
      r.delay = f.delay;
      return finish(r);
    }
    // Neither drop nor status was asked for, so only the wait remains. It is carried along and
    // added to whatever normal answer follows, even a 401 or 404.
    delay = f.delay;
    break;
  }

  // Presigned object URLs carry their own authorisation.
  bool presigned = req.path.rfind("/objects/", 0) == 0;
  if (jwt_ && !presigned && req.header("Authorization") != "Bearer " + *jwt_) {
    TestResponse r = jsonReply(401, json{{"error", "unauthorized"}});
    r.delay = delay;
    return finish(r);
  }

  // A path that matches under another method is passed over, so a wrong method ends in the 404
  // below rather than in a 405.
  for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
    if (it->method != req.method) continue;
    std::smatch m;
    if (!std::regex_match(req.path, m, it->pattern)) continue;
    TestResponse r = it->handler(req, m, state_);
    // Added, not assigned: a handler that asks for 100 ms under a fault of 200 ms gives 300 ms.
    r.delay += delay;
    return finish(r);
  }
  TestResponse r = jsonReply(404, json{{"error", "no route " + req.method + " " + req.path}});
  r.delay = delay;
  return finish(r);
}

// Fills the table without the lock, which is fine only from the constructor. Patterns have to
// match the whole path, so ".../upload" does not catch ".../uploads" or ".../upload/x". In the
// file and folder routes the first group is the numeric ID.
void FakeBackend::addBuiltinRoutes() {
  // ---- sessions -------------------------------------------------------------
  routes_.push_back({"POST", std::regex("/api/sync-sessions"), [](const TestRequest& req, const std::smatch&, State& s) {
    json body = parseBody(req.body);
    if (!body.is_object()) return jsonReply(400, json{{"error", "bad json"}});
    Session ss;
    ss.id = s.nextId++;
    // Built from the ID, so tokens are unique and the same in each run: a fresh fake starts with
    // "sess-100-" and twelve hex digits.
    ss.token = fmt::format("sess-{}-{}", ss.id, sha256Hex(std::to_string(ss.id)).substr(0, 12));
    std::string auth = headerValue(req.headers, "Authorization");
    ss.jwt = auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : "";
    ss.request = body;
    ss.targetRelativePath = body.value("targetRelativePath", "");
    ss.clientId = body.value("clientId", "");
    ss.createdAt = formatRFC3339Nano(std::chrono::system_clock::now());
    s.sessions.push_back(ss);
    return jsonReply(200, json{{"id", ss.id}, {"token", ss.token}, {"createdAt", ss.createdAt}});
  }});
  routes_.push_back({"GET", std::regex("/api/sync-sessions/token/([^/]+)"),
                     [](const TestRequest&, const std::smatch& m, State& s) {
    for (const auto& ss : s.sessions)
      if (ss.token == m[1].str())
        return jsonReply(200, json{{"token", ss.token}, {"targetRelativePath", ss.targetRelativePath}});
    return jsonReply(404, json{{"error", "session not found"}});
  }});
  routes_.push_back({"DELETE", std::regex("/api/sync-sessions/token/([^/]+)"),
                     [](const TestRequest&, const std::smatch& m, State& s) {
    // erase_if returns the number removed, so deleting the same token twice gives 204 and then
    // 404.
    auto n = std::erase_if(s.sessions, [&](const Session& ss) { return ss.token == m[1].str(); });
    return n ? noContent() : jsonReply(404, json{{"error", "session not found"}});
  }});
  routes_.push_back({"DELETE", std::regex("/api/sync-sessions/by-client/([^/]+)"),
                     [](const TestRequest&, const std::smatch& m, State& s) {
    // Answers 204 even when the client had no session, unlike the deletion by token.
    std::erase_if(s.sessions, [&](const Session& ss) { return ss.clientId == m[1].str(); });
    return noContent();
  }});

  // ---- folders ----------------------------------------------------------------
  routes_.push_back({"POST", std::regex("/api/folders/(\\d+)/report"),
                     [](const TestRequest& req, const std::smatch& m, State& s) {
    json body = parseBody(req.body);
    if (!body.is_object() || !body.contains("relativePath")) return jsonReply(400, json{{"error", "bad report"}});
    std::int64_t folder = toInt(m[1]);
    std::string rel = body.value("relativePath", "");
    File* f = s.fileByPath(folder, rel);
    // The first report of a path creates the file record and its ID, which the upload routes look
    // up later. Further reports keep the ID and the versions and replace only lastReport.
    if (!f) {
      File nf;
      nf.id = s.nextId++;
      nf.folderId = folder;
      nf.relativePath = rel;
      f = &s.files.emplace(nf.id, nf).first->second;
    }
    f->lastReport = body;
    return jsonReply(200, json{{"id", f->id}});
  }});
  routes_.push_back({"POST", std::regex("/api/folders/(\\d+)/missing-live-paths"),
                     [](const TestRequest& req, const std::smatch& m, State& s) {
    json body = parseBody(req.body);
    std::int64_t folder = toInt(m[1]);
    json missing = json::array();
    // Indexing an object without "paths" yields null, so that case ends in an empty list instead
    // of an error.
    if (body.is_object() && body["paths"].is_array()) {
      for (const auto& p : body["paths"]) {
        if (!p.is_string()) continue;
        std::string rel = p.get<std::string>();
        File* f = s.fileByPath(folder, rel);
        // A path is missing when the test listed it, when it was never reported, or when it was
        // reported but has no version yet.
        if (s.missing.count(rel) || !f || f->versions.empty()) missing.push_back(rel);
      }
    }
    return jsonReply(200, json{{"missing", missing}});
  }});
  routes_.push_back({"POST", std::regex("/api/folders/(\\d+)/office-temp-cleanup"),
                     [](const TestRequest& req, const std::smatch&, State& s) {
    s.officeCleanups.push_back(parseBody(req.body));
    return jsonReply(200, json::object());
  }});

  // ---- object uploads -----------------------------------------------------------
  routes_.push_back({"POST", std::regex("/api/files/(\\d+)/object-upload/prepare"),
                     [this](const TestRequest& req, const std::smatch& m, State& s) {
    // Switched-off storage is a normal 200 answer with enabled set to false, not an HTTP error.
    if (!s.objectEnabled) return jsonReply(200, json{{"enabled", false}, {"message", "object storage disabled"}});
    std::int64_t size = req.hasParam("fileSize") ? toInt(req.param("fileSize")) : 0;
    ObjectUpload up;
    // The version ID is given out already at preparation. It keys the pending upload, appears in
    // the PUT addresses, and becomes the ID of the stored version on completion.
    up.versionId = s.nextId++;
    up.fileId = toInt(m[1]);
    json r{{"enabled", true}, {"versionId", up.versionId}, {"slotIndex", 0}, {"expiresInSeconds", 3600}};
    std::string base = server_ ? server_->url() : std::string();
    if (s.objectMultipart) {
      up.uploadId = fmt::format("obj-{}", up.versionId);
      std::int64_t partSize = s.objectPartSize > 0 ? s.objectPartSize : 5 << 20;
      // Rounds up: 12 MiB in parts of 5 MiB gives 3 addresses, and size 0 gives none. A count set
      // by the test wins over the computed one.
      int urls = s.objectPartCount > 0 ? s.objectPartCount : static_cast<int>((size + partSize - 1) / partSize);
      json list = json::array();
      for (int n = 1; n <= urls; ++n) list.push_back(fmt::format("{}/objects/{}/parts/{}", base, up.versionId, n));
      r["mode"] = "multipart";
      r["uploadId"] = up.uploadId;
      r["partUrls"] = list;
      // Size and count are reported as the test set them, so an unset one goes out as 0 although
      // the addresses were worked out with 5 MiB.
      r["partSize"] = s.objectPartSize;
      r["partCount"] = s.objectPartCount;
    } else {
      r["mode"] = "single";
      r["putUrl"] = fmt::format("{}/objects/{}", base, up.versionId);
    }
    s.objectUploads[up.versionId] = up;
    return jsonReply(200, r);
  }});
  // Shared by both PUT routes; the single PUT is stored as part 0. Sending a part again replaces
  // its bytes.
  auto putObject = [](const TestRequest& req, std::int64_t vid, int part, State& s) {
    auto it = s.objectUploads.find(vid);
    if (it == s.objectUploads.end()) return jsonReply(404, json{{"error", "no such upload"}});
    it->second.parts[part] = req.body;
    TestResponse r;
    r.status = 200;
    r.headers.emplace_back("ETag", fmt::format("\"etag-{}-{}\"", vid, part));
    return r;
  };
  routes_.push_back({"PUT", std::regex("/objects/(\\d+)"), [putObject](const TestRequest& req, const std::smatch& m,
                                                                    State& s) { return putObject(req, toInt(m[1]), 0, s); }});
  routes_.push_back({"PUT", std::regex("/objects/(\\d+)/parts/(\\d+)"),
                     [putObject](const TestRequest& req, const std::smatch& m, State& s) {
    return putObject(req, toInt(m[1]), static_cast<int>(toInt(m[2])), s);
  }});
  routes_.push_back({"POST", std::regex("/api/files/(\\d+)/object-upload/complete"),
                     [](const TestRequest& req, const std::smatch& m, State& s) {
    json body = parseBody(req.body);
    // IDs start at 100, so a body without versionId looks up 0 and ends in the 404.
    std::int64_t vid = body.is_object() ? body.value("versionId", std::int64_t{0}) : 0;
    auto it = s.objectUploads.find(vid);
    auto f = s.files.find(toInt(m[1]));
    if (it == s.objectUploads.end() || f == s.files.end()) return jsonReply(404, json{{"error", "no such upload"}});
    // Joins whatever parts have arrived and stores the checksum as sent, without comparing count
    // or checksum. The upload record stays, so it can still be looked at through withState.
    f->second.versions.push_back({vid, joinParts(it->second.parts), body.value("checksum", ""), "object"});
    return jsonReply(200, json{{"ok", true}});
  }});
  routes_.push_back({"DELETE", std::regex("/api/files/(\\d+)/object-upload"),
                     [](const TestRequest& req, const std::smatch&, State& s) {
    auto it = s.objectUploads.find(req.hasParam("versionId") ? toInt(req.param("versionId")) : 0);
    // Only marks the upload and keeps its parts. An unknown or absent version ID gets 204 too.
    if (it != s.objectUploads.end()) it->second.aborted = true;
    return noContent();
  }});

  // ---- uploads through the Netdisk platform ----------------------------------------
  routes_.push_back({"POST", std::regex("/api/files/(\\d+)/baidu-upload/prepare"),
                     [](const TestRequest&, const std::smatch& m, State& s) {
    if (!s.baiduEnabled) return jsonReply(200, json{{"enabled", false}, {"message", "disabled"}});
    auto f = s.files.find(toInt(m[1]));
    // A file that was never reported still gets a preparation, with its ID as the name. Completing
    // it then fails, since that step needs the file record.
    std::string rel = f == s.files.end() ? std::to_string(toInt(m[1])) : f->second.relativePath;
    std::string token = s.baiduAccessToken;
    // Queued tokens are used up from the front, one per preparation; after that the fixed token is
    // handed out.
    if (!s.baiduTokens.empty()) {
      token = s.baiduTokens.front();
      s.baiduTokens.erase(s.baiduTokens.begin());
    }
    std::int64_t vid = s.nextId++;
    std::string remote = s.baiduRemotePrefix + "/" + rel;
    // Remembers which file the version belongs to and its remote path, for the check on
    // completion.
    s.baiduPrepared[vid] = {toInt(m[1]), remote};
    return jsonReply(200, json{{"enabled", true},
                               {"accessToken", token},
                               {"remotePath", remote},
                               {"versionId", vid},
                               {"slotIndex", 0},
                               {"blockSize", 4 << 20}});
  }});
  routes_.push_back({"POST", std::regex("/api/files/(\\d+)/baidu-upload/complete"),
                     [](const TestRequest& req, const std::smatch& m, State& s) {
    json body = parseBody(req.body);
    auto f = s.files.find(toInt(m[1]));
    if (f == s.files.end() || !body.is_object()) return jsonReply(404, json{{"error", "no such file"}});
    std::int64_t vid = body.value("versionId", std::int64_t{0});
    auto prep = s.baiduPrepared.find(vid);
    // Refuses a version that was prepared for another file, was never prepared, or has been
    // completed already.
    if (prep == s.baiduPrepared.end() || prep->second.first != f->first)
      return jsonReply(409, json{{"error", "version was not prepared for this file"}});
    std::int64_t fsid = body.value("baiduFsid", std::int64_t{0});
    if (fsid == 0) return jsonReply(400, json{{"error", "baiduFsid missing"}});
    // The content stays empty because the bytes never pass through this backend; only the reported
    // file ID and the prepared path are kept.
    Version v{vid, "", body.value("checksum", ""), "baidu"};
    v.baiduFsid = fsid;
    v.remotePath = prep->second.second;
    f->second.versions.push_back(std::move(v));
    // Using up the preparation makes a second completion answer 409. It comes last because the
    // remote path is read from it above.
    s.baiduPrepared.erase(prep);
    return jsonReply(200, json{{"ok", true}});
  }});

  // ---- chunked uploads to the backend ---------------------------------------------
  auto statusOf = [](const ChunkedUpload& u) {
    // The map is ordered, so the received part numbers are listed in ascending order.
    json received = json::array();
    for (const auto& [n, bytes] : u.parts) received.push_back(n);
    return json{{"uploadId", u.uploadId}, {"fileRecordId", u.fileId}, {"fileSize", u.fileSize},
                {"chunkSize", u.chunkSize}, {"totalParts", u.totalParts}, {"checksum", u.checksum},
                {"received", received}, {"completed", u.completed}};
  };
  routes_.push_back({"POST", std::regex("/api/files/(\\d+)/uploads"),
                     [statusOf](const TestRequest& req, const std::smatch& m, State& s) {
    json body = parseBody(req.body);
    if (!body.is_object()) return jsonReply(400, json{{"error", "bad json"}});
    ChunkedUpload u;
    u.uploadId = fmt::format("up-{}", s.nextId++);
    u.fileId = toInt(m[1]);
    u.fileSize = body.value("fileSize", std::int64_t{0});
    u.chunkSize = s.chunkSizeOverride > 0 ? s.chunkSizeOverride : body.value("chunkSize", std::int64_t{0});
    // Guards the division below against a missing, zero or negative chunk size.
    if (u.chunkSize <= 0) u.chunkSize = 1;
    // Rounds up: 10 bytes in chunks of 4 make (10 + 3) / 4 = 3 parts. An empty file has 0 parts
    // and can be completed at once.
    u.totalParts = static_cast<int>((u.fileSize + u.chunkSize - 1) / u.chunkSize);
    u.checksum = body.value("checksum", "");
    // Parts the test declares as already stored are entered without bytes. They show up as
    // received and count towards totalParts, and they apply to this one upload only, since the
    // list is cleared next.
    for (int n : s.receivedParts) u.parts[n] = std::string();
    s.receivedParts.clear();
    s.uploads[u.uploadId] = u;
    return jsonReply(200, statusOf(u));
  }});
  routes_.push_back({"PUT", std::regex("/api/files/(\\d+)/uploads/([^/]+)/parts/(\\d+)"),
                     [](const TestRequest& req, const std::smatch& m, State& s) {
    auto it = s.uploads.find(m[2].str());
    if (it == s.uploads.end()) return jsonReply(404, json{{"error", "no such upload"}});
    it->second.parts[static_cast<int>(toInt(m[3]))] = req.body;
    return jsonReply(200, json{{"ok", true}});
  }});
  routes_.push_back({"POST", std::regex("/api/files/(\\d+)/uploads/([^/]+)/complete"),
                     [statusOf](const TestRequest& req, const std::smatch& m, State& s) {
    auto it = s.uploads.find(m[2].str());
    auto f = s.files.find(toInt(m[1]));
    if (it == s.uploads.end() || f == s.files.end()) return jsonReply(404, json{{"error", "no such upload"}});
    ChunkedUpload& u = it->second;
    // Compares the number of parts only, so the parts entered without bytes count as present.
    if (static_cast<int>(u.parts.size()) < u.totalParts) return jsonReply(409, json{{"error", "parts missing"}});
    std::string content = joinParts(u.parts);
    json body = parseBody(req.body);
    std::string checksum = body.is_object() ? body.value("checksum", "") : "";
    // Parts declared as stored hold no bytes, so after such a resumed upload the joined content is
    // shorter than fileSize and no checksum could match. The comparison is therefore made only
    // when the full size is there.
    bool complete = static_cast<std::int64_t>(content.size()) == u.fileSize;
    if (complete && checksum != "sha256:" + sha256Hex(content))
      return jsonReply(400, json{{"error", "checksum mismatch"}});
    u.completed = true;
    // The version ID is drawn at completion here, while the object route uses the one from its
    // preparation.
    f->second.versions.push_back({s.nextId++, content, checksum, "chunked"});
    return jsonReply(200, statusOf(u));
  }});

  // ---- single form upload -----------------------------------------------------------
  routes_.push_back({"POST", std::regex("/api/files/(\\d+)/upload"),
                     [](const TestRequest& req, const std::smatch& m, State& s) {
    auto f = s.files.find(toInt(m[1]));
    if (f == s.files.end()) return jsonReply(404, json{{"error", "no such file"}});
    auto content = formFileContent(req);
    if (!content) return jsonReply(400, json{{"error", "bad form"}});
    // The form carries no checksum, so the version is stored with an empty one.
    f->second.versions.push_back({s.nextId++, *content, "", "form"});
    return jsonReply(200, json{{"ok", true}});
  }});

  // ---- versions and downloads ----------------------------------------------------------
  routes_.push_back({"GET", std::regex("/api/files/(\\d+)/versions"),
                     [](const TestRequest&, const std::smatch& m, State& s) {
    auto f = s.files.find(toInt(m[1]));
    if (f == s.files.end()) return jsonReply(404, json{{"error", "no such file"}});
    json list = json::array();
    // Versions are stored oldest first and listed newest first.
    for (auto v = f->second.versions.rbegin(); v != f->second.versions.rend(); ++v)
      list.push_back(json{{"id", v->id}, {"size", v->content.size()}});
    return jsonReply(200, list);
  }});
  routes_.push_back({"GET", std::regex("/api/files/versions/(\\d+)/download"),
                     [](const TestRequest&, const std::smatch& m, State& s) {
    std::int64_t vid = toInt(m[1]);
    // Walks all files, as versions have no index of their own. The shared ID counter makes the
    // first hit the only one.
    for (const auto& [id, f] : s.files)
      for (const auto& v : f.versions)
        if (v.id == vid) return TestResponse::text(200, v.content, "application/octet-stream");
    return jsonReply(404, json{{"error", "no such version"}});
  }});
}

}  // namespace ravik::test
