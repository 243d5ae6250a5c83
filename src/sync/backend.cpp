/*
 * Talks to the backend's sync-session API and sets up the uploader with its HTTP client, tunables
 * and optional resume store. The three session calls follow one path: build the address from the
 * API base, add the bearer token, send with a time limit, and turn a bad status into an error that
 * carries the code. Create and hydrate then parse the reply and decode it into a small struct
 * through decodeFields. A session is made once, and its token is what the later lookup and delete
 * calls use.
 */
#include "sync/backend.hpp"

#include "common/env.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/strings.hpp"
#include "sync/paths.hpp"

namespace ravik::sync {
namespace {

std::string stripSlash(std::string_view base) { return trimRightChars(base, "/"); }

// The decoder's message for a reply that is not the JSON we expect.
Result<json> decodeReply(std::string_view body) {
  try {
    return json::parse(body);
  } catch (const json::exception& e) {
    std::string msg = e.what();
    if (auto p = msg.find("] "); msg.rfind("[json.exception", 0) == 0 && p != std::string::npos)
      msg.erase(0, p + 2);
    return fail(Error(msg));
  }
}

// The decimal integer at the start of the variable's value ("8MiB" reads as
// 8); the default when unset, empty, not a number or not above 0.
std::int64_t envLeadingInt64Or(const char* name, std::int64_t def) {
  auto v = envGet(name);
  if (!v || v->empty()) return def;
  std::string_view s = *v;
  std::size_t i = 0;
  // Takes an optional sign and then digits, so "-5" is read as a number and rejected as not
  // positive, while "abc" leaves an empty text that does not parse. Both give the default.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  auto n = parseInt(s.substr(0, i));
  if (!n || *n <= 0) return def;
  return *n;
}

// What the daemon reads of a backend session found by its token.
struct BackendSessionView {
  std::string Token;
  std::string TargetRelativePath;
};

void decodeFields(JsonReader& r, BackendSessionView& v) {
  r.field("token", v.Token);
  r.field("targetRelativePath", v.TargetRelativePath);
}

}  // namespace

// Sits outside the unnamed namespace because BackendSessionResp belongs to ravik::sync:
// argument-dependent lookup from the JSON decoder searches there and would not look into the
// unnamed one.
static void decodeFields(JsonReader& r, Uploader::BackendSessionResp& v) {
  r.field("id", v.ID);
  r.field("token", v.Token);
  r.field("createdAt", v.CreatedAt);
}

UploadTunables readUploadTunables() {
  UploadTunables t;
  t.chunkSize = envLeadingInt64Or("RAVIK_DAEMON_CHUNK_SIZE", t.chunkSize);
  t.partTimeout = envDurationOr("RAVIK_DAEMON_PART_TIMEOUT", t.partTimeout);
  t.partRetries = envLeadingInt64Or("RAVIK_DAEMON_PART_RETRIES", t.partRetries);
  return t;
}

const UploadTunables& uploadTunables() {
  // Read from the environment on the first call and then kept; the language makes this
  // initialisation thread-safe. Later changes to the variables have no effect.
  static const UploadTunables t = readUploadTunables();
  return t;
}

HttpClientOptions uploaderHttpOptions() {
  HttpClientOptions o;
  o.connectTimeout = std::chrono::seconds(30);
  // The client-wide value stays 0 and the session calls set their own limit on each request: 15 s
  // for the path lookup, replyWait_ for create and delete.
  o.timeout = std::chrono::milliseconds(0);
  o.maxIdleConnections = 16;
  return o;
}

Uploader::Uploader(std::string resumePath)
    : client_(std::make_shared<HttpClient>(uploaderHttpOptions())), resumePath_(std::move(resumePath)) {
  // An empty path leaves resume_ unset, which is how a blank data folder ends up without a resume
  // store.
  if (!resumePath_.empty()) resume_ = baidupan::NewJSONStore(resumePath_);
}

std::shared_ptr<Uploader> NewUploaderForDataDir(const std::string& dataDir) {
  (void)uploadTunables();  // fixed from here on
  std::string dir = trim(dataDir);
  return std::make_shared<Uploader>(dir.empty() ? std::string() : joinPath(dataDir, "baidu-uploads.json"));
}

// The path must begin with a slash: the base loses its trailing one, so "base/" and "/api/x" join
// as "base/api/x".
std::string backendURL(std::string_view apiBase, std::string_view path) { return stripSlash(apiBase) + std::string(path); }

void addBearer(Headers& h, std::string_view jwt) {
  if (!jwt.empty()) h.emplace_back("Authorization", "Bearer " + std::string(jwt));
}

// Status and body travel beside the message, so a caller can react to the code without picking the
// text apart.
Error backendStatusError(std::string message, int status, std::string body) {
  return Error(std::move(message), ErrorKind::httpStatus, status, std::move(body));
}

Result<Uploader::BackendSessionResp> Uploader::CreateBackendSession(
    const Context& ctx, std::string_view apiBase, std::int64_t targetFolderID, int intervalMinutes, int maxVersions,
    std::string_view sourcePath, std::string_view targetRelativePath, std::string_view jwt, std::string_view clientID,
    std::string_view clientName) {
  json body = {
      {"targetFolderId", targetFolderID},
      {"intervalMinutes", intervalMinutes},
      {"maxVersions", maxVersions},
      {"sourceFolderLabel", std::string(sourcePath)},
      {"targetRelativePath", normalizeRelPath(targetRelativePath)},
      {"clientId", std::string(clientID)},
      {"clientName", std::string(clientName)},
  };
  HttpRequest req;
  req.method = "POST";
  req.url = backendURL(apiBase, "/api/sync-sessions");
  req.headers.emplace_back("Content-Type", "application/json");
  addBearer(req.headers, jwt);
  req.body = encodeJSON(body);
  req.timeout = replyWait_;
  auto rep = client_->send(ctx, std::move(req));
  if (!rep) return fail(rep.error());
  if (!rep->ok())
    return fail(backendStatusError(fmt::format("POST /api/sync-sessions {}: {}", rep->status, rep->body), rep->status,
                                   rep->body));
  auto v = decodeReply(rep->body);
  if (!v) return fail(v.error());
  // The type name passed here labels the decoder's errors; a reply that is valid JSON but has the
  // wrong shape fails at this point.
  return decodeJSON<BackendSessionResp>(*v, "backendSessionResp");
}

// Fills in a record's missing target path from the backend. A null record, a path already known,
// or a missing token or address counts as success and sends nothing.
Status Uploader::HydrateSessionTargetPath(const Context& ctx, const RecordPtr& rec) {
  if (!rec) return {};
  std::string token, apiBase, jwt;
  {
    // The lock covers only copying the fields out, and is taken again to store the result, so
    // other users of the record are not held up during a request that may take 15 s.
    std::lock_guard g(rec->mapMu);
    if (!rec->TargetRelativePath.empty()) return {};
    token = rec->Token;
    apiBase = rec->APIBase;
    jwt = rec->JWT;
  }
  if (token.empty() || apiBase.empty()) return {};
  HttpRequest req;
  req.method = "GET";
  // The token is escaped so that a slash or similar character in it cannot change the shape of the
  // address.
  req.url = backendURL(apiBase, "/api/sync-sessions/token/" + escapePathSegment(token));
  addBearer(req.headers, jwt);
  req.timeout = std::chrono::seconds(15);
  auto rep = client_->send(ctx, std::move(req));
  if (!rep) return fail(rep.error());
  if (!rep->ok()) {
    std::string body = trim(rep->body);
    return fail(backendStatusError(fmt::format("GET sync session {}: {}", rep->status, body), rep->status, body));
  }
  auto v = decodeReply(rep->body);
  if (!v) return fail(v.error());
  auto view = decodeJSON<BackendSessionView>(*v, "backendSessionView");
  if (!view) return fail(view.error());
  std::string rel = normalizeRelPath(view->TargetRelativePath);
  // An empty answer leaves the record as it was and still succeeds, so a later call asks the
  // backend again.
  if (!rel.empty()) {
    std::lock_guard g(rec->mapMu);
    rec->TargetRelativePath = rel;
  }
  return {};
}

Status Uploader::DeleteBackendSession(const Context& ctx, std::string_view apiBase, std::string_view token,
                                      std::string_view jwt) {
  // Without a token there is no session to name, so this succeeds without a request.
  if (token.empty()) return {};
  HttpRequest req;
  req.method = "DELETE";
  req.url = backendURL(apiBase, "/api/sync-sessions/token/" + escapePathSegment(token));
  addBearer(req.headers, jwt);
  req.timeout = replyWait_;
  // Opens the reply as a stream because only the status matters; the body is not read, which is
  // why the error below has an empty one. Any status outside 200 to 299 is a failure, so deleting
  // a session the backend answers with 404 reports an error.
  auto stream = client_->open(ctx, std::move(req));
  if (!stream) return fail(stream.error());
  int status = (*stream)->status();
  if (status < 200 || status > 299) return fail(backendStatusError(fmt::format("delete session {}", status), status, ""));
  return {};
}

}  // namespace ravik::sync
