#pragma once
// Session records, their snapshot tables, the public view of a session and
// the store that keeps every record in "sessions.json".
//
// Records are shared: the store, the manager, the runtime and the passes hold
// the same SessionRecord. Lock order: a record's syncMu, then the store's mu,
// then the record's mapMu. mapMu is never held while calling the store.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/task_group.hpp"
#include "common/timefmt.hpp"
#include "sync/snapshot_table.hpp"

namespace ravik::sync {

class DirListings;

// What the public view of a session shares with its record.
struct SessionView {
  std::string ID;
  std::string Name;
  std::string SourcePath;
  std::int64_t TargetFolderID = 0;
  std::string TargetFolderLabel;
  std::string TargetRelativePath;
  std::string TargetAbsolutePath;
  std::vector<std::string> ExcludePaths;
  int IntervalMinutes = 0;
  int MaxVersions = 0;
  std::string APIBase;
  std::string Token;
  bool Paused = false;
  SystemTime CreatedAt{};
  std::optional<SystemTime> LastSyncAt;
  bool LastSyncOK = false;
  std::string LastSyncError;
};

// The plain fields of a session record, without its snapshot table.
struct SessionFields : SessionView {
  std::string JWT;
  int LastFailedCount = 0;

  bool isBackend() const { return !APIBase.empty(); }
};

// The one field table of a session: each field's JSON key, in the key order
// of the file and the replies, and whether it is left out when empty (empty
// text or list, zero, no time). The record's own fields ("jwt",
// "lastFailedCount") are visited only for a record.
//   visit(key, member, omitEmpty)
template <class F, class Visit>
void visitSessionFields(F& f, Visit&& visit) {
  constexpr bool record = std::is_base_of_v<SessionFields, std::remove_const_t<F>>;
  visit("id", f.ID, false);
  visit("name", f.Name, false);
  visit("sourcePath", f.SourcePath, false);
  visit("targetFolderId", f.TargetFolderID, false);
  visit("targetFolderLabel", f.TargetFolderLabel, false);
  visit("targetRelativePath", f.TargetRelativePath, true);
  visit("targetAbsolutePath", f.TargetAbsolutePath, false);
  visit("excludePaths", f.ExcludePaths, true);
  visit("intervalMinutes", f.IntervalMinutes, false);
  visit("maxVersions", f.MaxVersions, false);
  visit("apiBase", f.APIBase, false);
  if constexpr (record) visit("jwt", f.JWT, true);
  visit("token", f.Token, true);
  visit("paused", f.Paused, false);
  visit("createdAt", f.CreatedAt, false);
  visit("lastSyncAt", f.LastSyncAt, true);
  visit("lastSyncOk", f.LastSyncOK, false);
  visit("lastSyncError", f.LastSyncError, true);
  if constexpr (record) visit("lastFailedCount", f.LastFailedCount, true);
}

// A whole session record (copyable).
struct SessionData : SessionFields {
  SnapshotTable Snapshot;
};

// A live, shared session record. mapMu guards Snapshot, ExcludePaths, JWT,
// APIBase, Paused, TargetRelativePath and the last-sync fields; syncMu is held
// for the whole of one sync pass.
struct SessionRecord : SessionData {
  SessionRecord() = default;
  explicit SessionRecord(SessionData d) : SessionData(std::move(d)) {}
  SessionRecord(const SessionRecord&) = delete;
  SessionRecord& operator=(const SessionRecord&) = delete;

  // A consistent copy of every field, taken under mapMu.
  SessionData copy() const {
    std::lock_guard g(mapMu);
    return static_cast<const SessionData&>(*this);
  }
  // The same without the snapshot table, which can be large.
  SessionData copyWithoutSnapshot() const {
    std::lock_guard g(mapMu);
    SessionData d;
    static_cast<SessionFields&>(d) = *this;
    return d;
  }

  mutable std::mutex mapMu;
  std::mutex syncMu;
  // The folder names of the last pass's scan, for the next one (see
  // DirListings); held only in memory and used under syncMu.
  std::shared_ptr<DirListings> listings;
};
using RecordPtr = std::shared_ptr<SessionRecord>;

// The public view of a session that clients receive; never carries the JWT.
struct SessionState : SessionView {
  std::int64_t FileCount = 0;
  std::int64_t SourceFileCount = 0;
  std::int64_t SyncedBytes = 0;
  int FailedFileCount = 0;
  bool Running = false;

  ordered_json toJson() const;
};

// Record times as written in files and replies.
std::string formatRecordTime(SystemTime t);

// The file form of one record as an ordered JSON value (jwt as given).
ordered_json sessionRecordToJson(const SessionData& d);
// The same, as the text written into "sessions.json" at the depth of the
// list (jwt in its stored form).
std::string encodeRecordText(const SessionData& d, const std::string& storedJWT);

class Store {
 public:
  // Creates the parent folder and loads the file if it exists. A missing or
  // empty file gives an empty store; malformed content is an error.
  static Result<std::shared_ptr<Store>> open(const std::string& path);
  // Writes what SaveLater left unwritten.
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // How long a change saved with SaveLater may wait for its write.
  static constexpr std::chrono::minutes kDefaultSaveDelay{5};

  std::vector<RecordPtr> All() const;
  RecordPtr Get(const std::string& id) const;
  // Replaces the record with the same ID in place or appends it; writes the
  // file. Every change of a record is followed by an Upsert of it; a write
  // takes every record as it is at that moment.
  Status Upsert(const RecordPtr& rec);
  // Removes every record with that ID; writes the file even when none matched.
  Status Delete(const std::string& id);
  // For a change of a stored record that only its last-sync time and counts
  // see (a pass that found nothing to do): rewriting a file that holds every
  // snapshot table for that alone would cost more than the pass. The change
  // goes out with the next write, at the latest saveDelay after the first
  // such change, and with Flush. A record the store no longer holds is not
  // brought back.
  void SaveLater(const RecordPtr& rec);
  // Writes the changes SaveLater left waiting, if any (shut-down).
  Status Flush();
  void setSaveDelay(std::chrono::steady_clock::duration d);

  const std::string& path() const { return path_; }
  std::int64_t version() const;

  // The bytes the file would hold now (for tests and benchmarks).
  Result<std::string> encode() const;

 private:
  explicit Store(std::string path) : path_(std::move(path)) {}
  Status flushLocked();
  // The task that writes waiting changes once the delay has passed.
  void writeLater(const Context& ctx);
  Result<std::string> encodeLocked() const;
  // Produces the file content in pieces, each handed to out.
  Status encodeTo(const std::function<void(std::string&)>& out) const;
  Result<std::string> protectedJWT(const std::string& plain) const;

  mutable std::mutex mu_;
  std::string path_;
  std::int64_t version_ = 1;
  std::vector<RecordPtr> sessions_;
  // Protected forms already computed, so an unchanged token is not
  // encrypted again on every write.
  mutable std::unordered_map<std::string, std::string> protectedCache_;
  // Changes saved with SaveLater and not written yet; a write task waits.
  bool waiting_ = false;
  bool writerStarted_ = false;
  std::chrono::steady_clock::duration saveDelay_ = kDefaultSaveDelay;
  TaskGroup tasks_;  // last: stopped before the members above go
};

inline Result<std::shared_ptr<Store>> NewStore(const std::string& path) { return Store::open(path); }

// Decodes the whole file content (jwt values still in their stored form).
struct StoreFileData {
  std::int64_t version = 1;
  std::vector<SessionData> sessions;
};
Result<StoreFileData> decodeStoreFile(std::string_view text);

}  // namespace ravik::sync
