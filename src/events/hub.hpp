#pragma once
// Live events from the engines (sessions, transfers, folder batches, download
// tasks) to every connected WebSocket client.
//
// Producers call Hub::Broadcast with an Envelope and never wait for a client.
// Each subscribed client has its own coalescing queue: envelopes that describe
// the current state of one entity (a session, a transfer, a download task, a
// folder batch) share a key, and only the newest one per key waits until the
// client's writer drains the queue; it keeps the place of the first one pushed
// since the last drain. Envelopes without a key wait one by one, in order.
//
// This module sits below the sync engine and the server, so it cannot know
// their types. An envelope therefore carries the state of a session and the
// per-file results of a pass as JSON that the producer has already built:
//   - Session: the session's public state as an object; its "id" member is
//     the session's ID and gives the coalescing key;
//   - Results: the list of per-file results as an array, already written
//     as compact JSON text (encodeJSON's form). A pass over a large folder
//     has one result per file; held as text it costs a fraction of the
//     memory of a JSON tree, and every client's writer sends it as it is.
// Both are shared between the queues of all clients, so a producer hands
// over a fresh value and never changes it after Broadcast.
//
// Keyed envelopes are bounded per client by the number of live entities.
// Envelopes without a key ("syncResult", "syncError") are not: a client whose
// writer stops draining keeps collecting them until it is unsubscribed.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/context.hpp"
#include "common/json.hpp"

namespace ravik {

// Event types sent to the clients.
namespace event {
inline constexpr std::string_view sessionUpdate = "sessionUpdate";
inline constexpr std::string_view sessionDeleted = "sessionDeleted";
inline constexpr std::string_view syncResult = "syncResult";
inline constexpr std::string_view syncError = "syncError";
inline constexpr std::string_view transferUpdate = "transferUpdate";
inline constexpr std::string_view downloadTaskUpdate = "downloadTaskUpdate";
inline constexpr std::string_view folderBatchUpdate = "folderBatchUpdate";
inline constexpr std::string_view folderBatchRemoved = "folderBatchRemoved";
}  // namespace event

// The one record of every event. Fields are in the key order of the JSON
// form; every key but "type" is left out when its value is empty, 0 or false.
struct Envelope {
  std::string Type;                                // "type"
  std::shared_ptr<const ordered_json> Session;     // "session": a session's state (object with "id")
  std::string SessionID;                           // "sessionId"
  std::string TaskID;                              // "taskId": transfer or download task ID
  std::string Status;                              // "status"
  int Progress = 0;                                // "progress": 0 to 100
  int Done = 0;                                    // "done"
  int Total = 0;                                   // "total"
  std::string Path;                                // "path": local path
  std::string CloudPath;                           // "cloudPath": remote path
  int Written = 0;                                 // "written"
  int Failed = 0;                                  // "failed"
  std::string Reason;                              // "reason": what triggered a sync pass
  std::shared_ptr<const std::string> Results;      // "results": array of per-file results, as JSON text
  std::string Error;                               // "error"
  std::string Kind;                                // "kind": kind of transfer
  std::string Name;                                // "name"
  std::int64_t BytesDone = 0;                      // "bytesDone"
  std::int64_t BytesTotal = 0;                     // "bytesTotal"
  bool Rapid = false;                              // "rapid"
  std::string FolderBatchKey;                      // "folderBatchKey"
  std::int64_t FolderTotalBytes = 0;               // "folderTotalBytes"
  int FolderTotalFiles = 0;                        // "folderTotalFiles"
  std::int64_t FolderDoneBytes = 0;                // "folderDoneBytes"
  int FolderDoneFiles = 0;                         // "folderDoneFiles"
  bool FolderPaused = false;                       // "folderPaused"
};

// The JSON form of an envelope, keys in declared order, empty values left out.
ordered_json toJson(const Envelope& e);

// The text a client receives for an envelope: the bytes of
// encodeJSON(toJson(e)), with the results text copied in as it is instead of
// being parsed into a tree and written again.
std::string encodeEnvelope(const Envelope& e);

// The coalescing key of an envelope, or "" when it has none:
//   "sessionUpdate|<session id>" (only with Session set), "sessionDeleted|<id>",
//   "transferUpdate|<task id>", "downloadTaskUpdate|<task id>", and
//   "folderBatch|<batch key>" shared by "folderBatchUpdate" and
//   "folderBatchRemoved".
std::string envelopeKey(const Envelope& e);

// A wake-up signal with room for one pending notice. post never blocks: when
// a notice is already pending, nothing more is posted. The waiting side takes
// the notice.
class WakeSignal {
 public:
  void post();
  // Takes a pending notice without waiting.
  bool tryTake();
  // Waits for a notice and takes it; false when ctx ended first.
  bool wait(const Context& ctx);
  // Waits at most d for a notice and takes it; false on time-out.
  bool waitFor(std::chrono::steady_clock::duration d);
  bool pending() const { return pending_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> pending_{false};
  std::mutex mu_;
  std::condition_variable_any cv_;
};

// The queue of one subscribed client (one per WebSocket connection).
class HubClient {
 public:
  HubClient() = default;
  HubClient(const HubClient&) = delete;
  HubClient& operator=(const HubClient&) = delete;

  // Queues an envelope (replacing a pending one with the same key) and posts
  // a wake notice. Dropped once the client is closed.
  void push(const Envelope& e);
  void push(Envelope&& e);

  // The pending envelopes in the order their keys first arrived since the
  // last drain; empties the queue.
  std::vector<Envelope> drain();

  // After this, pushes are dropped. Also posts a wake notice so that a
  // writer waiting on wake() looks again and can see closed().
  void markClosed();
  bool closed() const;

  // The writer waits on this; it may also post to it (for example when its
  // own outgoing queue has something), since draining an empty queue is
  // harmless.
  WakeSignal& wake() { return wake_; }

  // Number of envelopes waiting, and their keys in order (keys of envelopes
  // that are never merged read "__seq_<n>").
  std::size_t pendingCount() const;
  std::vector<std::string> pendingKeys() const;

 private:
  friend class Hub;
  void pushKeyed(const Envelope& e, const std::string& key);
  void pushKeyed(Envelope&& e, const std::string& key);
  template <class E>
  void pushImpl(E&& e, const std::string& key);

  mutable std::mutex mu;
  std::unordered_map<std::string, std::size_t> byKey;  // key -> position in order
  std::vector<std::string> order;                       // pending keys, first arrival first
  std::vector<Envelope> pending;                        // envelope of order[i]
  std::uint64_t seq = 0;                                // numbers the keys of unmerged envelopes
  bool closed_ = false;
  WakeSignal wake_;
};

// One per process; shared by every producer.
class Hub {
 public:
  std::shared_ptr<HubClient> Subscribe();
  // Removes the client, then marks it closed.
  void Unsubscribe(const std::shared_ptr<HubClient>& client);
  std::size_t ClientCount() const;
  // Pushes a copy of e to every subscribed client. Never blocks on a client
  // and never fails; costs nothing when nobody is subscribed.
  void Broadcast(const Envelope& e);

 private:
  mutable std::mutex mu;
  std::vector<std::shared_ptr<HubClient>> clients;
};

}  // namespace ravik
