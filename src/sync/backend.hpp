#pragma once
// The sync engine's gateway to the network: one shared HTTP client, the
// upload tunables, and the calls that tie a backend session to the backend
// service (register, look up the target path, unregister).
//
// Every backend call: base URL without trailing "/" plus the path; bearer
// header only when a JWT is given; 200..299 is success.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "baidupan/resume.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/http_client.hpp"
#include "sync/store.hpp"

namespace ravik::sync {

// Read once from the environment, before any session starts.
struct UploadTunables {
  std::int64_t chunkSize = 16 * 1024 * 1024;                 // RAVIK_DAEMON_CHUNK_SIZE
  std::chrono::nanoseconds partTimeout = std::chrono::seconds(300);  // RAVIK_DAEMON_PART_TIMEOUT
  std::int64_t partRetries = 3;                              // RAVIK_DAEMON_PART_RETRIES
};
// Reads the variables now.
UploadTunables readUploadTunables();
// The values read at the first call; fixed for the rest of the process.
const UploadTunables& uploadTunables();

// Settings of the shared client (no overall limit; each call sets its own).
HttpClientOptions uploaderHttpOptions();

class Uploader {
 public:
  // resumePath: the file that unfinished Netdisk uploads are kept in; empty
  // when uploads cannot resume.
  explicit Uploader(std::string resumePath);

  HttpClient& client() { return *client_; }
  // The same client, for Netdisk clients that send through it.
  std::shared_ptr<HttpClient> clientPtr() const { return client_; }

  // How long a session call waits for the backend's answer. The shared
  // client has no limit on reply headers alone, so the calls whose bodies are
  // a few bytes each way use it as their whole limit.
  static constexpr std::chrono::seconds kReplyWait{60};
  void setReplyWait(std::chrono::milliseconds d) { replyWait_ = d; }
  // The store of unfinished Netdisk uploads ("baidu-uploads.json").
  std::shared_ptr<baidupan::ResumeStore> resume() const { return resume_; }
  const std::string& resumePath() const { return resumePath_; }

  // POST /api/sync-sessions. Errors: transport, decoding, or
  // "POST /api/sync-sessions %d: %s" with the whole body.
  struct BackendSessionResp {
    std::int64_t ID = 0;
    std::string Token;
    std::string CreatedAt;
  };
  Result<BackendSessionResp> CreateBackendSession(const Context& ctx, std::string_view apiBase,
                                                  std::int64_t targetFolderID, int intervalMinutes,
                                                  int maxVersions, std::string_view sourcePath,
                                                  std::string_view targetRelativePath, std::string_view jwt,
                                                  std::string_view clientID, std::string_view clientName);

  // Fills the record's empty TargetRelativePath from the backend's view of
  // the session (GET, 15 s). The caller saves the record.
  Status HydrateSessionTargetPath(const Context& ctx, const RecordPtr& rec);

  // DELETE /api/sync-sessions/token/<token>; nothing when the token is empty.
  Status DeleteBackendSession(const Context& ctx, std::string_view apiBase, std::string_view token,
                              std::string_view jwt);

 private:
  std::shared_ptr<HttpClient> client_;
  std::chrono::milliseconds replyWait_ = kReplyWait;
  std::string resumePath_;
  std::shared_ptr<baidupan::ResumeStore> resume_;
};

// "baidu-uploads.json" in the data folder, or no resume store without one.
std::shared_ptr<Uploader> NewUploaderForDataDir(const std::string& dataDir);

// ---- shared by every backend call -----------------------------------------

// apiBase without trailing "/" followed by path.
std::string backendURL(std::string_view apiBase, std::string_view path);
// Adds "Authorization: Bearer <jwt>" unless the JWT is empty.
void addBearer(Headers& h, std::string_view jwt);
// A non-2xx reply as an error of kind httpStatus carrying status and body.
Error backendStatusError(std::string message, int status, std::string body);

}  // namespace ravik::sync
