#pragma once
// How the content of one file of a backend session reaches the backend:
// the report that gives the file's ID, then an object upload to presigned
// URLs, an upload to the Netdisk with a token and path the backend hands
// out, a chunked upload to the backend itself, or (empty-directory markers
// only) one small form upload. The edition decides the order of attempts.
//
// Part bodies are streamed from positioned reads of the open file, so a retry
// re-reads only its own byte range and no file is ever held in memory.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "baidupan/client.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/http_client.hpp"
#include "common/json.hpp"
#include "sync/backend.hpp"
#include "sync/store.hpp"

namespace ravik::sync {

// One file selected for upload by a pass (in memory only).
struct ChangedFile {
  std::string Abs;   // absolute local path; empty for a marker found by the scan
  std::string Rel;   // snapshot key
  std::string Name;  // last path element
  std::int64_t Size = 0;
  std::int64_t MTime = 0;  // milliseconds since the Unix epoch
  std::string Checksum;    // "sha256:<hex>" or empty when not yet computed
  bool Virtual = false;    // an empty-directory marker: nothing local to read
};

// Everything the upload calls need besides the record: the shared client,
// the edition, the tunables and how to wait between part attempts (tests
// replace the wait to record it instead of sleeping).
struct UploadEnv {
  using Sleeper = std::function<bool(const Context&, std::chrono::nanoseconds)>;
  using NetdiskFactory = std::function<baidupan::Client(const std::string& accessToken)>;

  HttpClient* client = nullptr;
  std::string edition;  // "personal", "team" or ""
  UploadTunables tunables;
  Sleeper sleep;  // returns false when the context ended during the wait
  // A Netdisk client for a token the backend handed out, sending through the
  // shared HTTP client and resuming through the shared resume store.
  NetdiskFactory netdiskClient;

  // The uploader's client, the built edition and the process tunables.
  static UploadEnv forUploader(Uploader& up);
  bool wait(const Context& ctx, std::chrono::nanoseconds d) const;
};

struct ObjectPrepareResp {
  bool Enabled = false;
  std::string Mode;
  std::int64_t VersionID = 0;
  std::string PutURL;
  std::string UploadID;
  std::vector<std::string> PartURLs;
  std::int64_t PartSize = 0;
  int PartCount = 0;
};

struct ObjectPart {
  int PartNumber = 0;
  std::string ETag;
};

struct BaiduPrepareResp {
  bool Enabled = false;
  std::string AccessToken;  // never logged
  std::string RemotePath;
  std::int64_t VersionID = 0;
};

struct UploadStatus {
  std::string UploadID;
  std::int64_t ChunkSize = 0;
  int TotalParts = 0;
  std::vector<int> Received;
};

// An error of kind uploadHTTPError: "HTTP %d: %s".
Error uploadHTTPError(int status, std::string body);
// True for a 4xx upload status other than 408, 425 and 429 (also when wrapped).
bool isFatalUploadErr(const Error& e);

// POST /api/folders/<id>/report; the file's ID on the backend.
Result<std::int64_t> reportFile(const Context& ctx, const UploadEnv& env, std::string_view apiBase,
                                const SessionData& rec, const ChangedFile& f);

// Sends the content by the edition's order of strategies.
Status uploadFileSmart(const Context& ctx, const UploadEnv& env, std::string_view apiBase, const SessionData& rec,
                       std::int64_t fileID, std::string_view hex, const ChangedFile& f);

// ---- object uploads to presigned URLs ---------------------------------------------
Result<ObjectPrepareResp> prepareObjectUpload(const Context& ctx, const UploadEnv& env, std::string_view apiBase,
                                              const SessionData& rec, std::int64_t fileID, std::int64_t size);
Result<std::vector<ObjectPart>> putToObjectStorage(const Context& ctx, const UploadEnv& env,
                                                   const ObjectPrepareResp& prep, const ChangedFile& f);
Status completeObjectUpload(const Context& ctx, const UploadEnv& env, std::string_view apiBase,
                            const SessionData& rec, std::int64_t fileID, const ObjectPrepareResp& prep,
                            const std::vector<ObjectPart>& parts, const ChangedFile& f, std::string_view hex);
void abortObjectUpload(const Context& ctx, const UploadEnv& env, std::string_view apiBase, const SessionData& rec,
                       std::int64_t fileID, const ObjectPrepareResp& prep);

// ---- uploads to the Netdisk with the backend's token -------------------------------
Result<BaiduPrepareResp> prepareBaiduUpload(const Context& ctx, const UploadEnv& env, std::string_view apiBase,
                                            const SessionData& rec, std::int64_t fileID);
// Sends the file to the prepared Netdisk path (block-level resume) and tells
// the backend the Netdisk file ID.
Status uploadFileToBaidu(const Context& ctx, const UploadEnv& env, std::string_view apiBase, const SessionData& rec,
                         std::int64_t fileID, const BaiduPrepareResp& prep, const ChangedFile& f,
                         std::string_view hex);

// ---- chunked uploads to the backend ---------------------------------------------------
Status uploadFileChunked(const Context& ctx, const UploadEnv& env, std::string_view apiBase,
                         const SessionData& rec, std::int64_t fileID, std::string_view hex, const ChangedFile& f);

// ---- the single form upload (markers) ---------------------------------------------------
Status uploadFileSingleShot(const Context& ctx, const UploadEnv& env, std::string_view apiBase,
                            const SessionData& rec, std::int64_t fileID, const ChangedFile& f);


}  // namespace ravik::sync
