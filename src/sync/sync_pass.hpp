#pragma once
// One sync pass of a session: scan the source folder, compare with the
// snapshot of what was already sent, add markers for empty folders, re-queue
// Office documents whose lock files vanished and (full passes of backend
// sessions) files the backend says are missing, then upload the selected
// files one by one in list order, stopping at the first failure. The pass
// returns the new snapshot and one result per file it handled; files it did
// not send are left out of the snapshot so the next pass tries them again.
//
// Netdisk sessions upload straight to the Netdisk and keep the copy they
// replace as a history version; files they did not send keep their previous
// entry, so the next pass still sees them changed and still keeps that copy.
//
// Also the single-file pass, which sends one named file without scanning.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "baidupan/client.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "sync/backend.hpp"
#include "sync/store.hpp"
#include "sync/upload_strategies.hpp"

namespace ravik::sync {

struct FileResult {
  std::string SourcePath;  // Abs for real files, Rel for markers
  std::string TargetPath;
  bool OK = false;
  std::string Error;  // omitted when empty
  std::int64_t Bytes = 0;

  ordered_json toJson() const;
};
ordered_json resultsJson(const std::vector<FileResult>& files);

struct SyncResult {
  // The table the record takes on; none leaves the record's table as it is.
  std::optional<SnapshotTable> Snapshot;
  std::vector<FileResult> Files;
  // The files the pass's scan met, counted as countSourceFiles counts them
  // (links and special files too); none when the pass did not scan.
  std::optional<std::int64_t> SourceFiles;
};

// What a pass gives back: a result, an error, or both (a pass that stopped
// early still returns what it did).
struct PassOutcome {
  std::optional<SyncResult> result;
  std::optional<Error> error;
};

// What the passes need besides the record.
struct PassEnv {
  Uploader* uploader = nullptr;  // for the target-path lookup; may be null
  UploadEnv upload;

  static PassEnv forUploader(Uploader& up) { return {&up, UploadEnv::forUploader(up)}; }
};

// The Netdisk side of a pass of a Netdisk session: the working client (none:
// no account is bound) and how many copies of a file to keep, the current
// one included (1 to 5).
struct NetdiskTarget {
  const baidupan::Client* client = nullptr;
  int versions = 3;
  // Called as soon as a file that replaced an earlier synced copy is stored
  // (a history version was made), so the caller can record its entry at
  // once: a pass killed later must not turn the new copy into one more
  // history version (and prune a genuine one) when it runs again.
  std::function<void(std::string_view rel, const FileSnap& snap)> stored;
};

// Error texts.
inline constexpr const char* kErrSourcePathEmpty = "源路径为空";
inline constexpr const char* kErrSourceUnreadable = "源目录不存在或不可读：";
inline constexpr const char* kErrRelPathEmpty = "文件相对路径为空";
inline constexpr const char* kErrExcludedFile = "该文件已在排除列表中：";
inline constexpr const char* kErrIllegalPath = "非法文件路径：";
inline constexpr const char* kErrDirectoryFile = "不支持单独同步目录：";
inline constexpr const char* kErrNoNetdisk = "尚未连接百度网盘";

// A folder pass. full: also ask the backend which files are missing on the
// target (backend sessions). Netdisk sessions without a client end with
// kErrNoNetdisk.
PassOutcome SyncOnce(const Context& ctx, const PassEnv& env, const RecordPtr& rec, bool full,
                     const NetdiskTarget& netdisk = {});
// Sends one file (relative path) even when it did not change.
PassOutcome SyncOne(const Context& ctx, const PassEnv& env, const RecordPtr& rec, std::string_view relPath,
                    const NetdiskTarget& netdisk = {});

// ---- the steps, for tests and benchmarks --------------------------------------------

struct ScanResult {
  SnapshotTable snapshot;
  std::vector<ChangedFile> changed;
  // Every entry that is not a folder, hidden or excluded (none when the
  // source is not a folder that could be opened).
  std::optional<std::int64_t> sourceFiles;
};
// Walks the folder in name order (hidden names, exclusions, links skipped),
// hashing only files whose size matches but whose time differs. listings,
// when given, holds the folder names of the last scan of the same tree and
// takes those of this one.
Result<ScanResult> scanDirectory(const Context& ctx, const std::string& source, const SnapshotTable& prev,
                                 const std::vector<std::string>& excludes, DirListings* listings = nullptr);

// (document name, true) for "~$name.docx" and the other Office lock files.
std::pair<std::string, bool> officeTempRealName(std::string_view name);

// The local path of a snapshot key below the source folder.
std::string joinPathForKey(std::string_view source, std::string_view key);

// The hex part of a checksum: the text after a leading "sha256:", or all of it.
std::string_view hexOf(std::string_view checksum);

// SHA-256 of a file, streamed.
Result<std::string> sha256OfFile(const Context& ctx, const std::string& path);

// The report paths the backend names as missing, asked in batches of 400.
Result<std::unordered_set<std::string>> fetchMissingLivePaths(const Context& ctx, const UploadEnv& env,
                                                              const SessionData& rec,
                                                              const std::vector<std::string>& paths);

}  // namespace ravik::sync
