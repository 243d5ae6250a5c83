/*
 * Carries one file from a local path to the backend. reportFile yields the ID that every later
 * call needs, then uploadFileSmart picks a route from the edition and from what the prepare calls
 * answer, with uploadFileChunked as its last resort. Each route has the same shape: ask the
 * backend for a plan, move the bytes, then tell the backend it is complete. UploadEnv holds the
 * shared HTTP client and the tunables, while OpenFile and withPartRetries are the common machinery
 * for streaming a byte range and repeating it. Failures travel back as Result or Status values.
 */
#include "sync/upload_strategies.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include "common/log.hpp"
#include "common/settings.hpp"
#include "common/strings.hpp"
#include "sync/json_body.hpp"
#include "sync/json_reply.hpp"
#include "sync/paths.hpp"

namespace ravik::sync {
namespace {

using namespace std::chrono_literals;

// Prefers the reason recorded in the context and falls back to a plain cancellation when none is
// set, so a caller that has seen the context end can return an error in either case.
Error ctxError(const Context& ctx) { return ctx.err().value_or(Error::cancelled()); }

// Takes the bare hex digest. ChangedFile::Checksum already carries the prefix and must not be
// passed through here, or it would be doubled.
std::string checksumOf(std::string_view hex) { return "sha256:" + std::string(hex); }

// The caller picks the separator by what the URL already holds: '?' when this is the first query
// parameter, '&' after another one. With MaxVersions 5 and '?' the result is "?maxVersions=5";
// below 1 it is empty and the URL stays as it was.
std::string maxVersionsSuffix(char sep, const SessionData& rec) {
  if (rec.MaxVersions < 1) return {};
  return fmt::format("{}maxVersions={}", sep, rec.MaxVersions);
}

// Sets only method, URL, bearer token and timeout. No Content-Type is added, which is why putPart
// can use it for a binary body and abortObjectUpload for a DELETE without a body.
HttpRequest jsonRequest(const std::string& method, std::string url, const SessionData& rec,
                        std::chrono::milliseconds timeout) {
  HttpRequest req;
  req.method = method;
  req.url = std::move(url);
  addBearer(req.headers, rec.JWT);
  req.timeout = timeout;
  return req;
}

// Call this after the last field has been added: the text is taken out of the builder here, and
// later additions would not reach the request.
void setJSONBody(HttpRequest& req, JsonBody& body) {
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = body.take();
}

// A local file open for positioned reads; closed on every exit path.
class OpenFile {
 public:
  static Result<OpenFile> open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(errnoError("open", path, errno));
    return OpenFile(fd, path);
  }
  // The moved-from object is left with -1, so its destructor skips the close and the descriptor
  // has exactly one owner. open() relies on this when it hands the object out inside a Result.
  OpenFile(OpenFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A body source reading [off, off+len) afresh each time it is made.
  BodySource range(std::int64_t off, std::int64_t len) const {
    // The position lives behind a shared pointer, so copies of one source continue from the same
    // place instead of starting again. Reading the range from its start takes a new call of
    // range().
    auto pos = std::make_shared<std::int64_t>(0);
    // The descriptor is borrowed, not duplicated: the OpenFile must stay alive until the last read
    // of the source.
    int fd = fd_;
    std::string path = path_;
    return [fd, off, len, pos, path](char* buf, std::size_t n) -> Result<std::size_t> {
      // With off 100, len 50 and a 32-byte buffer, the calls read 32 bytes at 100, then 18 at 132,
      // and then return 0 as the end of the body.
      std::int64_t left = len - *pos;
      if (left <= 0) return std::size_t{0};
      std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(n)));
      for (;;) {
        // pread leaves the descriptor's own offset alone, so several ranges of one OpenFile do not
        // disturb each other. It may return fewer bytes than wanted; the position moves on by what
        // really arrived.
        ssize_t r = ::pread(fd, buf, want, off + *pos);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return fail(errnoError("read", path, errno));
        // The file has become shorter than the range promised. This has to be an error, since the
        // request announces len bytes through sourceSize and a silent end would leave the body
        // short.
        if (r == 0) return fail(Error("unexpected EOF"));
        *pos += r;
        return static_cast<std::size_t>(r);
      }
    };
  }

 private:
  OpenFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// Reads and drops the rest of a reply.
void discard(HttpStream& s) {
  // A read error ends the loop just like the end of the body; the content is of no interest to the
  // caller.
  char buf[16384];
  for (;;) {
    auto n = s.read(buf, sizeof buf);
    if (!n || *n == 0) return;
  }
}

// The shared retry scheme of part uploads: up to `retries` attempts with
// waits of 1 s, 3 s, 9 s... between them; fatal errors end at once when asked.
template <class F>
auto withPartRetries(const Context& ctx, const UploadEnv& env, bool stopOnFatal, F attempt) -> decltype(attempt()) {
  // A setting of zero or less still gives one attempt. That also guarantees that `last` holds an
  // error when the loop falls through to the final return.
  const std::int64_t attempts = std::max<std::int64_t>(1, env.tunables.partRetries);
  std::chrono::nanoseconds wait = 1s;
  std::optional<Error> last;
  for (std::int64_t i = 0; i < attempts; ++i) {
    // Checked before every attempt, the first included, so nothing is sent for a session that has
    // already ended.
    if (ctx.done()) return fail(ctxError(ctx));
    auto r = attempt();
    if (r) return r;
    last = r.error();
    if (stopOnFatal && isFatalUploadErr(*last)) break;
    // No wait follows the last attempt. With partRetries 3 the sequence is attempt, 1 s, attempt,
    // 3 s, attempt, then the last error.
    if (i + 1 < attempts) {
      // A false result means the context ended during the wait, so the caller gets that reason
      // rather than the error of the part.
      if (!env.wait(ctx, wait)) return fail(ctxError(ctx));
      wait *= 3;
    }
  }
  return fail(*last);
}

std::chrono::milliseconds partTimeout(const UploadEnv& env) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(env.tunables.partTimeout);
}

// PUT of a byte range to a presigned URL; the ETag without its quotes.
Result<std::string> putPresigned(const Context& ctx, const UploadEnv& env, const std::string& url,
                                 BodySource body, std::int64_t length) {
  // Built by hand instead of through jsonRequest, so no bearer token is added: a presigned URL
  // carries its own authorization, and the session's token is meant for the backend.
  HttpRequest req;
  req.method = "PUT";
  req.url = url;
  req.headers.emplace_back("Content-Type", "application/octet-stream");
  req.source = std::move(body);
  req.sourceSize = length;
  req.timeout = partTimeout(env);
  auto rep = env.client->sendKeeping(ctx, std::move(req), 2048);
  if (!rep) return fail(rep.error());
  if (!rep->ok()) {
    // The first 2048 bytes of the reason; none if it broke off before them.
    return fail(Error(fmt::format("put {}: {}", rep->status, trim(rep->brokeWithin(2048) ? std::string() : rep->body))));
  }
  std::string etag = rep->header("ETag");
  // "abc" in quotes becomes abc. The length test keeps a lone quote from counting as both ends,
  // and a value such as W/"abc" passes unchanged because it does not begin with a quote.
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
  return etag;
}

Result<std::string> putPresignedWithRetry(const Context& ctx, const UploadEnv& env, const std::string& url,
                                          const OpenFile& file, std::int64_t off, std::int64_t len) {
  // The range is made inside the lambda so that each attempt starts at off again; a source made
  // once outside would go on from where the failed attempt stopped. Passing false means that a 4xx
  // reply is retried like any other failure, and putPresigned gives its errors no upload kind
  // anyway.
  return withPartRetries(ctx, env, false, [&] { return putPresigned(ctx, env, url, file.range(off, len), len); });
}

// ---- chunked upload calls ---------------------------------------------------------

Result<UploadStatus> decodeUploadStatus(std::string_view body) {
  auto v = decodeReplyObject(body, "uploadStatus", {"uploadId", "chunkSize", "totalParts", "received"});
  if (!v) return fail(v.error());
  UploadStatus st;
  std::string err;
  st.UploadID = getString(*v, "uploadId", &err);
  st.ChunkSize = getInt(*v, "chunkSize", &err);
  st.TotalParts = static_cast<int>(getInt(*v, "totalParts", &err));
  // A missing or non-array list leaves Received empty, and entries that are not integers are
  // passed over. uploadFileChunked then simply sends the parts concerned.
  if (const json* r = findKey(*v, "received"); r && r->is_array())
    for (const auto& n : *r)
      if (n.is_number_integer()) st.Received.push_back(n.get<int>());
  // The getters above share one error string, so this single check covers them together.
  if (!err.empty()) return fail(err);
  return st;
}

Result<UploadStatus> initUpload(const Context& ctx, const UploadEnv& env, std::string_view apiBase,
                                const SessionData& rec, std::int64_t fileID, std::string_view hex,
                                const ChangedFile& f) {
  auto req = jsonRequest("POST", fmt::format("{}/api/files/{}/uploads", apiBase, fileID), rec, 30s);
  JsonBody body;
  // The chunk size sent is only a proposal: uploadFileChunked works with the size in the reply
  // when that is at least 1.
  body.num("fileSize", f.Size).num("chunkSize", env.tunables.chunkSize).str("checksum", checksumOf(hex));
  body.str("fileName", f.Name);
  if (rec.MaxVersions > 0) body.num("maxVersions", rec.MaxVersions);
  setJSONBody(req, body);
  auto rep = env.client->send(ctx, std::move(req));
  if (!rep) return fail(rep.error());
  if (!rep->ok()) return failf("init {}: {}", rep->status, trim(rep->body));
  return decodeUploadStatus(rep->body);
}

// Sends one part and reports a bad status through uploadHTTPError rather than as plain text. That
// kind is what lets withPartRetries tell a final refusal from a failure worth repeating.
Status putPart(const Context& ctx, const UploadEnv& env, std::string_view apiBase, const SessionData& rec,
               std::int64_t fileID, const std::string& uploadID, int part, const OpenFile& file, std::int64_t off,
               std::int64_t len) {
  HttpRequest req = jsonRequest(
      "PUT", fmt::format("{}/api/files/{}/uploads/{}/parts/{}", apiBase, fileID, uploadID, part), rec,
      partTimeout(env));
  req.headers.emplace_back("Content-Type", "application/octet-stream");
  req.source = file.range(off, len);
  req.sourceSize = len;
  auto rep = env.client->sendKeeping(ctx, std::move(req), 1 << 20);
  if (!rep) return fail(rep.error());
  // The reason up to 1 MiB; none if it is longer or broke off.
  if (!rep->ok()) return fail(uploadHTTPError(rep->status, trim(rep->bodyCut || rep->bodyError ? std::string() : rep->body)));
  return {};
}

// Ends the chunked upload by sending the checksum of the whole file. It gets a far longer limit,
// 600 s, than the 30 s of initUpload.
Result<UploadStatus> completeUpload(const Context& ctx, const UploadEnv& env, std::string_view apiBase,
                                    const SessionData& rec, std::int64_t fileID, const std::string& uploadID,
                                    std::string_view hex) {
  auto req =
      jsonRequest("POST", fmt::format("{}/api/files/{}/uploads/{}/complete", apiBase, fileID, uploadID), rec, 600s);
  JsonBody body;
  body.str("checksum", checksumOf(hex));
  if (rec.MaxVersions > 0) body.num("maxVersions", rec.MaxVersions);
  setJSONBody(req, body);
  auto rep = env.client->send(ctx, std::move(req));
  if (!rep) return fail(rep.error());
  if (!rep->ok()) return fail(uploadHTTPError(rep->status, trim(rep->body)));
  auto st = decodeUploadStatus(rep->body);
  // A successful status decides the outcome: if the body cannot be decoded, an empty status is
  // returned instead of an error. The caller looks only at success or failure.
  return st ? *st : UploadStatus{};
}

}  // namespace

// The client pointer is borrowed, so the environment must not outlive the client it points to.
// `sleep` stays unset, which makes wait() use the context's own sleep.
UploadEnv UploadEnv::forUploader(Uploader& up) {
  UploadEnv e;
  e.client = &up.client();
  e.netdiskClient = [http = up.clientPtr(), resume = up.resume()](const std::string& token) {
    baidupan::Client c = baidupan::New(token);
    c.HTTPClient = http;
    c.Resume = resume;
    return c;
  };
  e.edition = ravik::edition();
  e.tunables = uploadTunables();
  return e;
}

// A replacement sleeper takes precedence over the real wait. The result must be false once the
// context has ended, because withPartRetries stops on it.
bool UploadEnv::wait(const Context& ctx, std::chrono::nanoseconds d) const {
  if (sleep) return sleep(ctx, d);
  return ctx.sleepFor(std::chrono::duration_cast<Context::Clock::duration>(d));
}

Error uploadHTTPError(int status, std::string body) {
  // The message is formatted first because the next line moves the body into the error.
  std::string msg = fmt::format("HTTP {}: {}", status, body);
  return Error(std::move(msg), ErrorKind::uploadHTTPError, status, std::move(body));
}

// Only errors of the upload kind can be fatal; a connection failure carries no such status and
// stays retryable. So 403 or 404 ends a part at once, while 408 (timeout), 425 (too early), 429
// (too many requests) and 5xx may pass on a later attempt.
bool isFatalUploadErr(const Error& e) {
  const Error* h = e.find(ErrorKind::uploadHTTPError);
  if (!h) return false;
  long long s = h->code();
  return s >= 400 && s <= 499 && s != 408 && s != 425 && s != 429;
}

Result<std::int64_t> reportFile(const Context& ctx, const UploadEnv& env, std::string_view apiBase,
                                const SessionData& rec, const ChangedFile& f) {
  // Without a computed checksum, size and modification time stand in for it: Size 10 and MTime
  // 1000 give "size:10:mtime:1000". The different prefix keeps this apart from a real digest.
  std::string checksum = f.Checksum.empty() ? fmt::format("size:{}:mtime:{}", f.Size, f.MTime) : f.Checksum;
  auto req = jsonRequest("POST", fmt::format("{}/api/folders/{}/report", apiBase, rec.TargetFolderID), rec, 30s);
  JsonBody body;
  body.str("relativePath", reportRelativePath(rec.TargetRelativePath, rec.SourcePath, f.Rel)).str("fileName", f.Name);
  body.num("fileSize", f.Size).num("lastModified", f.MTime).str("checksum", checksum);
  body.str("ingestSource", "BACKUP_SYNC");
  setJSONBody(req, body);
  auto rep = env.client->send(ctx, std::move(req));
  if (!rep) return fail(rep.error());
  if (!rep->ok()) return failf("report {}: {}", rep->status, trim(rep->body));
  auto v = decodeReplyObject(rep->body, "struct { ID int64 \"json:\\\"id\\\"\" }", {"id"});
  if (!v) return fail(v.error());
  std::string err;
  std::int64_t id = getInt(*v, "id", &err);
  if (!err.empty()) return fail(err);
  return id;
}

// "personal" tries the Netdisk, then the chunked upload. "team" tries object storage, then the
// chunked upload. Any other edition tries object storage, the Netdisk and the chunked upload in
// that order. An empty file skips object storage in every edition.
Status uploadFileSmart(const Context& ctx, const UploadEnv& env, std::string_view apiBase, const SessionData& rec,
                       std::int64_t fileID, std::string_view hex, const ChangedFile& f) {
  const std::string& ed = env.edition;
  if (ed != "personal" && f.Size > 0) {
    auto prep = prepareObjectUpload(ctx, env, apiBase, rec, fileID, f.Size);
    // A failed prepare is only logged, and the next route is tried just as if the backend had
    // answered that this one is not enabled.
    if (!prep) logf("[uploader] object prepare failed: {}", prep.error().message());
    if (prep && prep->Enabled) {
      auto parts = putToObjectStorage(ctx, env, *prep, f);
      // Once object storage is enabled, its result is final: a failure here is returned to the
      // caller and does not lead on to the Netdisk or the chunked upload.
      if (!parts) {
        abortObjectUpload(ctx, env, apiBase, rec, fileID, *prep);
        return fail(Error::wrap("object direct upload: ", parts.error()));
      }
      return completeObjectUpload(ctx, env, apiBase, rec, fileID, *prep, *parts, f, hex);
    }
    if (ed == "team") return uploadFileChunked(ctx, env, apiBase, rec, fileID, hex, f);
  }
  if (ed != "team") {
    auto prep = prepareBaiduUpload(ctx, env, apiBase, rec, fileID);
    if (!prep) logf("[uploader] baidu prepare failed: {}", prep.error().message());
    if (prep && prep->Enabled) {
      auto st = uploadFileToBaidu(ctx, env, apiBase, rec, fileID, *prep, f, hex);
      if (st) return st;
      if (baidupan::IsTokenInvalid(st.error())) {
        // Only a refused token is worth a second preparation: the backend
        // hands out a fresh one.
        logLine("[uploader] baidu token invalid, re-prepare once");
        auto again = prepareBaiduUpload(ctx, env, apiBase, rec, fileID);
        if (!again) logf("[uploader] baidu prepare failed: {}", again.error().message());
        // The second round runs at most once. If it fails too, for whatever reason, control goes
        // on to the chunked upload below.
        if (again && again->Enabled) {
          if (auto st2 = uploadFileToBaidu(ctx, env, apiBase, rec, fileID, *again, f, hex)) return st2;
          logLine("[uploader] baidu upload failed after refresh, fallback to server upload");
        }
      } else {
        logf("[uploader] baidu upload failed, fallback to server upload: {}", st.error().message());
      }
      // A pause, delete or shut-down ends the file here instead of starting
      // the whole upload again by the other way.
      if (ctx.done()) return fail(ctxError(ctx));
    }
  }
  return uploadFileChunked(ctx, env, apiBase, rec, fileID, hex, f);
}

Result<BaiduPrepareResp> prepareBaiduUpload(const Context& ctx, const UploadEnv& env, std::string_view apiBase,
                                            const SessionData& rec, std::int64_t fileID) {
  auto req = jsonRequest(
      "POST", fmt::format("{}/api/files/{}/baidu-upload/prepare{}", apiBase, fileID, maxVersionsSuffix('?', rec)), rec,
      30s);
  auto rep = env.client->send(ctx, std::move(req));
  if (!rep) return fail(rep.error());
  if (!rep->ok()) return failf("baidu prepare {}: {}", rep->status, trim(rep->body));
  auto v = decodeReplyObject(rep->body, "baiduPrepareResp",
                             {"enabled", "accessToken", "remotePath", "versionId", "slotIndex", "blockSize", "message"});
  if (!v) return fail(v.error());
  BaiduPrepareResp p;
  std::string err;
  p.Enabled = getBool(*v, "enabled", &err);
  p.AccessToken = getString(*v, "accessToken", &err);
  p.RemotePath = getString(*v, "remotePath", &err);
  p.VersionID = getInt(*v, "versionId", &err);
  (void)getInt(*v, "slotIndex", &err);
  (void)getInt(*v, "blockSize", &err);
  (void)getString(*v, "message", &err);
  // slotIndex, blockSize and message are read and dropped, yet they take part in this check
  // because they were given the same error string.
  if (!err.empty()) return fail(err);
  return p;
}

// Two steps that succeed or fail as one: the bytes go to the Netdisk first, because the completion
// call needs the file ID which that upload returns. If only the completion fails, the error still
// makes uploadFileSmart move on to another route.
Status uploadFileToBaidu(const Context& ctx, const UploadEnv& env, std::string_view apiBase, const SessionData& rec,
                         std::int64_t fileID, const BaiduPrepareResp& prep, const ChangedFile& f,
                         std::string_view hex) {
  // Without a factory the client is a plain one for the token, lacking the shared HTTP client and
  // resume store that forUploader sets up.
  baidupan::Client client = env.netdiskClient ? env.netdiskClient(prep.AccessToken) : baidupan::New(prep.AccessToken);
  auto up = client.UploadFile(ctx, f.Abs, prep.RemotePath);
  if (!up) return fail(up.error());
  auto req = jsonRequest("POST", fmt::format("{}/api/files/{}/baidu-upload/complete", apiBase, fileID), rec, 60s);
  JsonBody body;
  body.num("versionId", prep.VersionID).num("baiduFsid", up->fsID).num("fileSize", f.Size);
  body.str("checksum", checksumOf(hex));
  setJSONBody(req, body);
  auto rep = env.client->send(ctx, std::move(req));
  if (!rep) return fail(rep.error());
  if (!rep->ok()) return failf("baidu complete {}: {}", rep->status, trim(rep->body));
  return {};
}

Result<ObjectPrepareResp> prepareObjectUpload(const Context& ctx, const UploadEnv& env, std::string_view apiBase,
                                              const SessionData& rec, std::int64_t fileID, std::int64_t size) {
  // The size is already the first query parameter, so the version limit is joined with '&'.
  auto req = jsonRequest("POST",
                         fmt::format("{}/api/files/{}/object-upload/prepare?fileSize={}{}", apiBase, fileID, size,
                                     maxVersionsSuffix('&', rec)),
                         rec, 30s);
  auto rep = env.client->send(ctx, std::move(req));
  if (!rep) return fail(rep.error());
  if (!rep->ok()) return failf("prepare {}: {}", rep->status, trim(rep->body));
  auto v = decodeReplyObject(rep->body, "objectPrepareResp",
                             {"enabled", "mode", "versionId", "putUrl", "uploadId", "partSize", "partCount", "partUrls"});
  if (!v) return fail(v.error());
  ObjectPrepareResp p;
  std::string err;
  p.Enabled = getBool(*v, "enabled", &err);
  p.Mode = getString(*v, "mode", &err);
  p.VersionID = getInt(*v, "versionId", &err);
  p.PutURL = getString(*v, "putUrl", &err);
  p.UploadID = getString(*v, "uploadId", &err);
  p.PartSize = getInt(*v, "partSize", &err);
  p.PartCount = static_cast<int>(getInt(*v, "partCount", &err));
  if (const json* urls = findKey(*v, "partUrls"); urls && urls->is_array())
    for (const auto& u : *urls)
      if (u.is_string()) p.PartURLs.push_back(u.get<std::string>());
  if (!err.empty()) return fail(err);
  return p;
}

// Returns one entry per part in multipart mode and an empty list after a single PUT.
// completeObjectUpload tells the two apart by the same Mode value, not by the length of the list.
Result<std::vector<ObjectPart>> putToObjectStorage(const Context& ctx, const UploadEnv& env,
                                                   const ObjectPrepareResp& prep, const ChangedFile& f) {
  auto file = OpenFile::open(f.Abs);
  if (!file) return fail(file.error());
  std::vector<ObjectPart> parts;
  if (prep.Mode == "multipart") {
    std::int64_t partSize = prep.PartSize >= 1 ? prep.PartSize : env.tunables.chunkSize;
    // Rounds up when the backend names no count: Size 10 with partSize 4 gives (10 + 3) / 4 = 3
    // parts.
    std::int64_t count = prep.PartCount >= 1 ? prep.PartCount : (f.Size + partSize - 1) / partSize;
    // Checked before any byte is sent. The loop indexes PartURLs[n - 1] up to count, so a shorter
    // list would be read past its end.
    if (static_cast<std::int64_t>(prep.PartURLs.size()) < count)
      return failf("prepare 返回的分片地址不足：{} < {}", prep.PartURLs.size(), count);
    for (std::int64_t n = 1; n <= count; ++n) {
      if (ctx.done()) return fail(ctxError(ctx));
      std::int64_t off = (n - 1) * partSize;
      // The last part takes what remains: for Size 10 and partSize 4, part 3 starts at 8 and has 2
      // bytes. If the backend asked for a fourth part, 10 - 12 would be negative, and the lower
      // bound turns that into an empty part.
      std::int64_t len = std::max<std::int64_t>(0, std::min(partSize, f.Size - off));
      auto etag = putPresignedWithRetry(ctx, env, prep.PartURLs[n - 1], *file, off, len);
      if (!etag) return fail(Error::wrap(fmt::format("part {}/{}: ", n, count), etag.error()));
      // Part numbers start at 1, and the loop is sequential, so the list is in ascending order for
      // the completion call.
      parts.push_back({static_cast<int>(n), *etag});
    }
    return parts;
  }
  if (!prep.PutURL.empty()) {
    // The whole file goes out in one attempt, without withPartRetries. The ETag is not kept, since
    // the completion of a single PUT sends no part list.
    auto etag = putPresigned(ctx, env, prep.PutURL, file->range(0, f.Size), f.Size);
    if (!etag) return fail(etag.error());
    return parts;
  }
  return fail("prepare 未返回上传地址");
}

Status completeObjectUpload(const Context& ctx, const UploadEnv& env, std::string_view apiBase,
                            const SessionData& rec, std::int64_t fileID, const ObjectPrepareResp& prep,
                            const std::vector<ObjectPart>& parts, const ChangedFile& f, std::string_view hex) {
  auto req = jsonRequest("POST", fmt::format("{}/api/files/{}/object-upload/complete", apiBase, fileID), rec, 60s);
  JsonBody body;
  body.num("versionId", prep.VersionID).num("fileSize", f.Size).str("checksum", checksumOf(hex));
  if (prep.Mode == "multipart") {
    body.str("uploadId", prep.UploadID);
    std::string list = "[";
    for (const auto& p : parts) {
      // The list starts as "[", so a length above 1 means that an entry is already there and a
      // comma is due.
      if (list.size() > 1) list += ',';
      list += JsonBody().num("partNumber", p.PartNumber).str("eTag", p.ETag).take();
    }
    list += ']';
    body.raw("parts", list);
  }
  setJSONBody(req, body);
  auto rep = env.client->send(ctx, std::move(req));
  if (!rep) return fail(rep.error());
  if (!rep->ok()) return failf("object complete {}: {}", rep->status, trim(rep->body));
  return {};
}

// Returns nothing and only logs a failed request, so that uploadFileSmart can report the upload
// error that led here.
void abortObjectUpload(const Context& ctx, const UploadEnv& env, std::string_view apiBase, const SessionData& rec,
                       std::int64_t fileID, const ObjectPrepareResp& prep) {
  // Without a version ID there is nothing the backend could be asked to drop.
  if (prep.VersionID == 0) return;
  std::string url = fmt::format("{}/api/files/{}/object-upload?versionId={}", apiBase, fileID, prep.VersionID);
  // A single PUT has no upload ID, so the parameter is left out. The value is escaped because
  // characters such as '&' or '+' would change the meaning of the query.
  if (!prep.UploadID.empty()) url += "&uploadId=" + escapeQueryValue(prep.UploadID);
  auto req = jsonRequest("DELETE", std::move(url), rec, 20s);
  auto s = env.client->open(ctx, std::move(req));
  if (!s) {
    logf("[uploader] abort object upload failed: {}", s.error().message());
    return;
  }
  discard(**s);
}

// Resumes where the backend says it stands: the reply to the init call lists the parts already
// received, and only the others are sent. All of them must be there before completeUpload runs, so
// the first part that finally fails ends the function.
Status uploadFileChunked(const Context& ctx, const UploadEnv& env, std::string_view apiBase,
                         const SessionData& rec, std::int64_t fileID, std::string_view hex, const ChangedFile& f) {
  auto st = initUpload(ctx, env, apiBase, rec, fileID, hex, f);
  if (!st) return fail(Error::wrap("init upload: ", st.error()));
  // The size from the reply comes first, because the offsets computed below must match the
  // division the backend uses for the parts it already holds.
  std::int64_t chunk = st->ChunkSize >= 1 ? st->ChunkSize : env.tunables.chunkSize;
  // Rounds up as in putToObjectStorage. An empty file with no TotalParts gives 0, so the loop
  // sends nothing and the upload is completed at once.
  std::int64_t count = st->TotalParts >= 1 ? st->TotalParts : (f.Size + chunk - 1) / chunk;
  auto file = OpenFile::open(f.Abs);
  if (!file) return fail(file.error());
  for (std::int64_t n = 1; n <= count; ++n) {
    if (ctx.done()) return fail(ctxError(ctx));
    if (std::find(st->Received.begin(), st->Received.end(), n) != st->Received.end()) continue;
    std::int64_t off = (n - 1) * chunk;
    std::int64_t len = std::max<std::int64_t>(0, std::min(chunk, f.Size - off));
    // Passing true ends the retries on a fatal status: repeating a part that the backend has
    // refused outright would only cost the waits.
    auto r = withPartRetries(ctx, env, true, [&] {
      return putPart(ctx, env, apiBase, rec, fileID, st->UploadID, static_cast<int>(n), *file, off, len);
    });
    if (!r) return fail(Error::wrap(fmt::format("part {}/{}: ", n, count), r.error()));
  }
  auto done = completeUpload(ctx, env, apiBase, rec, fileID, st->UploadID, hex);
  if (!done) return fail(Error::wrap("complete upload: ", done.error()));
  return {};
}

// Uses only the name from f and never opens Abs, so it works for a marker that has no local path.
// Nothing is retried here; one failed request is the result.
Status uploadFileSingleShot(const Context& ctx, const UploadEnv& env, std::string_view apiBase,
                            const SessionData& rec, std::int64_t fileID, const ChangedFile& f) {
  auto req = jsonRequest("POST", fmt::format("{}/api/files/{}/upload{}", apiBase, fileID, maxVersionsSuffix('?', rec)),
                         rec, 60s);
  // One file field named after the file, with no content.
  req.form = {FormPart{"file", f.Name, "application/octet-stream", {}}};
  auto rep = env.client->send(ctx, std::move(req));
  if (!rep) return fail(rep.error());
  if (!rep->ok()) return failf("upload {}: {}", rep->status, trim(rep->body));
  return {};
}

}  // namespace ravik::sync
