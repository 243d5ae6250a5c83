#pragma once
// Client of the Netdisk open platform: REST over HTTPS answering JSON with an
// "errno" member. Every JSON call goes through getJSON or postForm, and so
// through the shared request limiter, the time limits and the reply caps.
//
// Paths on the Netdisk are absolute, "/"-separated, rooted at "/". Every
// request authenticates with the access_token query parameter.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "baidupan/ratelimit.hpp"
#include "baidupan/resume.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/http_client.hpp"
#include "common/json.hpp"

namespace ravik::baidupan {

// ---- errors -------------------------------------------------------------

// A reply whose errno is not zero: "<what> 失败（errno=<n>）", kind apiError,
// code() the errno, detail() the label.
Error apiError(long long errnum, std::string what);
// The apiError in err's chain, or null.
const Error* asAPIError(const Error& err);
// True when err is, or wraps, an apiError with errno -6 or 111.
bool IsTokenInvalid(const Error& err);

// ---- paths --------------------------------------------------------------

std::string JoinPath(std::string_view folder, std::string_view name);
std::string ParentPath(std::string_view path);
std::string baseName(std::string_view path);

// Keys ascending, key=value joined with "&", both escaped as query values.
std::string encodeForm(const std::map<std::string, std::string>& form);

// Query parameters in the order they are sent.
using QueryParams = std::vector<std::pair<std::string, std::string>>;
// base with params appended to its query, names and values escaped as in
// encodeForm. A base that is no URL reference is returned as it is.
std::string withQuery(std::string_view base, const QueryParams& params);

// ---- records ------------------------------------------------------------

struct RemoteFile {
  std::int64_t FsID = 0;
  std::string Name;
  std::string Path;
  bool Dir = false;
  std::int64_t Size = 0;
  std::int64_t MTime = 0;  // ms since the epoch
  ordered_json toJson() const;  // "fsId" as a decimal string
};

struct RecursiveFile {
  std::int64_t FsID = 0;
  std::string Path;
  std::int64_t Size = 0;
};

struct DownloadMeta {
  std::int64_t FsID = 0;
  std::string Filename;
  std::int64_t Size = 0;
  std::string Dlink;
};

struct RecycleItem {
  std::int64_t FsID = 0;
  std::string Path;
  bool Dir = false;
  std::int64_t Size = 0;
  std::int64_t CTime = 0;  // ms
  std::int64_t MTime = 0;  // ms
  ordered_json toJson() const;  // "fsId" as a number
};

struct FolderStatsResult {
  std::int64_t files = 0;
  std::int64_t bytes = 0;
};

struct UserInfoResult {
  std::string name;
  std::string uk;  // empty when the platform says 0
  std::string avatarURL;
  long long vipType = 0;
};

struct QuotaResult {
  std::int64_t total = 0;
  std::int64_t used = 0;
  std::int64_t free = 0;
};

struct ThumbStream {
  std::unique_ptr<HttpStream> body;
  std::string contentType;
};

struct UploadResult {
  std::int64_t fsID = 0;
  bool rapid = false;
};

// Called with (bytes done, total bytes) from the uploading task.
using ProgressFunc = std::function<void(std::int64_t, std::int64_t)>;

// Decodes a parsed reply into the caller's record. An error means the body
// does not fit the record (wrong member types), as a JSON decoder would say.
using Decoder = std::function<Status(const json&)>;
// Reads a reply straight from its text, for the large replies where building
// the whole document would cost more than the request: true when it took the
// whole reply, false to leave it to the Decoder (the body is then parsed as
// usual, so every reply it declines gets the ordinary result and errors).
using RawDecoder = std::function<bool(std::string_view body)>;

// The default HTTP client of the process (no overall time limit).
std::shared_ptr<HttpClient> defaultHTTPClient();

// ---- Client ------------------------------------------------------------

struct Client {
  std::string AccessToken;
  std::shared_ptr<HttpClient> HTTPClient;       // absent: the process-wide default
  std::shared_ptr<ResumeStore> Resume;          // absent: uploads never resume
  std::string FileAPI;                          // override of the file endpoint
  std::string PCSAPI;                           // override of the chunk upload endpoint
  std::int64_t PartSize = 0;                    // upload block size; < 1 means 4 MiB
  std::shared_ptr<RequestLimiter> rateLimiter;  // absent: no pacing, no cooldown
  // Clock of the retry waits and pacing pauses; absent: the real clock.
  std::shared_ptr<Clock> clock;

  // -- endpoints and settings
  std::string fileAPI() const;
  std::string multimediaAPI() const;
  std::string pcsAPI() const;
  std::int64_t partBytes() const;
  HttpClient& httpClient() const;
  Clock& waitClock() const;
  Status waitLimiter(const Context& ctx) const;

  // -- requests
  Status getJSON(const Context& ctx, const std::string& url, const Decoder& out,
                 const RawDecoder& raw = nullptr) const;
  Status postForm(const Context& ctx, const std::string& url, const std::map<std::string, std::string>& form,
                  const Decoder& out) const;
  void checkRateLimitErrno(std::string_view body) const;

  // -- listing, search, metadata, streams
  Result<std::vector<RemoteFile>> List(const Context& ctx, std::string_view dir) const;
  Result<std::vector<RemoteFile>> Search(const Context& ctx, std::string_view key, int num) const;
  Result<FolderStatsResult> FolderStats(const Context& ctx, std::string_view dir) const;
  Result<std::vector<RecursiveFile>> ListAllRecursive(const Context& ctx, std::string_view dir) const;
  // The same walk, handing over each page's files as soon as the page is in
  // (a failed page hands over nothing of its own).
  Status ListAllRecursive(const Context& ctx, std::string_view dir,
                          const std::function<void(std::vector<RecursiveFile>&&)>& onPage) const;
  Result<UserInfoResult> UserInfo(const Context& ctx) const;
  Result<QuotaResult> Quota(const Context& ctx) const;
  Result<DownloadMeta> FileMeta(const Context& ctx, std::int64_t fsID) const;
  Result<std::string> FileThumbURL(const Context& ctx, std::int64_t fsID) const;
  Result<ThumbStream> OpenThumb(const Context& ctx, std::int64_t fsID) const;
  // The stream of the file's content, unread. meta (when given) receives what
  // the metadata call found, also when the download itself fails.
  Result<std::unique_ptr<HttpStream>> OpenDownload(const Context& ctx, std::int64_t fsID,
                                                   DownloadMeta* meta = nullptr) const;

  // -- folders, file management, recycle bin
  Status Mkdir(const Context& ctx, std::string_view path) const;
  Status Delete(const Context& ctx, const std::vector<std::string>& paths) const;
  Status Rename(const Context& ctx, std::string_view path, std::string_view newName) const;
  Status CopyTo(const Context& ctx, const std::vector<std::string>& paths, std::string_view dest) const;
  Status MoveTo(const Context& ctx, const std::vector<std::string>& paths, std::string_view dest) const;
  Result<std::vector<RecycleItem>> ListRecycle(const Context& ctx, int start, int limit) const;
  Status RestoreFromRecycle(const Context& ctx, std::int64_t fsID) const;
  Status fileManager(const Context& ctx, const std::string& opera, const json& items) const;

  // -- chunked upload with resume
  Result<UploadResult> UploadFile(const Context& ctx, const std::string& localPath, const std::string& remotePath,
                                  const ProgressFunc& progress = nullptr) const;
  struct Precreated {
    std::string uploadID;
    long long returnType = 0;
    std::int64_t fsID = 0;
    std::vector<int> blockList;
  };
  Result<Precreated> precreate(const Context& ctx, const std::string& remotePath, std::int64_t size,
                               const std::vector<std::string>& blocks) const;
  Status uploadPart(const Context& ctx, const std::string& remotePath, const std::string& uploadID, int index,
                    std::string_view bytes) const;
  Status uploadPartWithRetry(const Context& ctx, const std::string& remotePath, const std::string& uploadID,
                             int index, std::string_view bytes) const;
  Result<std::int64_t> create(const Context& ctx, const std::string& remotePath, std::int64_t size,
                              const std::string& uploadID, const std::vector<std::string>& blocks) const;
};

// A Client for the token, with a new default HTTP client and the shared limiter.
Client New(std::string accessToken);

// ---- upload helpers ------------------------------------------------------

std::int64_t partLen(std::int64_t index, std::int64_t size, std::int64_t blockSize);
// Lower-case hex MD5 of every block of the open file; a 0-byte file gives
// the MD5 of the empty input. buf (resized to the block size) is reused.
Result<std::vector<std::string>> blockMD5s(const Context& ctx, int fd, std::int64_t size, std::int64_t blockSize,
                                           std::string& buf);
// Reads block index into buf (resized to the block's length).
Status readPart(int fd, std::int64_t index, std::int64_t size, std::int64_t blockSize, std::string& buf);
std::vector<int> partsToUpload(int n, long long returnType, const std::vector<int>& platform,
                               const std::set<int>& done);
std::vector<int> parseBlockIndexList(std::string_view raw);
bool retryablePartErr(const Error& err);

// Delay before the next try of a block after the given failed attempt
// (1-based). Replaceable as a whole; the default is 400 ms × 2^(attempt−1)
// for attempts 1 to 64, and 0 beyond.
using BackoffFunc = std::function<std::chrono::nanoseconds(int)>;
void setPartRetryBackoff(BackoffFunc f);  // empty restores the default
std::chrono::nanoseconds partRetryBackoff(int attempt);

}  // namespace ravik::baidupan
