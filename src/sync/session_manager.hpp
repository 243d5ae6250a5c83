#pragma once
// SessionManager owns every sync session while the daemon runs: creates and
// deletes them (registering backend sessions with the backend service),
// pauses and resumes them, starts and stops their runtimes, changes their
// exclusions and credentials, builds their public view and tells every
// client about each change through the hub.
//
// Locks: mu guards only `active`; it is never held across a pass, a network
// call, a wait for a runtime or a broadcast. A record's mapMu is held only
// for copies and single changes of its fields.

#include <cstdint>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/task_group.hpp"
#include "sync/backend.hpp"
#include "sync/runtime.hpp"
#include "sync/store.hpp"

namespace ravik {
class Hub;
class ConfigStore;
}  // namespace ravik

namespace ravik::sync {

// Arguments of session creation (the payload of "createSession").
struct CreateArgs {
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
  std::string JWT;
};
// Lenient decoding of the "createSession" payload.
void decodeFields(JsonReader& r, CreateArgs& a);

// Files below folder, skipping names that start with "." (except the root)
// and excluded paths; links are not followed. 0 when the folder is unreadable.
std::int64_t countSourceFiles(const std::string& folder, const std::vector<std::string>& excludes);

class SessionManager {
 public:
  // cfg may be null (no configuration store). The uploader's resume file
  // lives in the configuration's data folder. netdisk: the working clients
  // of Netdisk sessions. Cancelling parent (the owner's context) ends every
  // runtime, manual pass and backend call.
  SessionManager(std::shared_ptr<Store> store, Hub& hub, ConfigStore* cfg, netdisk::ClientSource netdisk = {},
                 const Context& parent = Context::background());
  ~SessionManager();  // stops every runtime and waits for manual passes
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // Starts the runtime of every record that is not paused, in store order.
  Status LoadAndStart();

  Result<SessionState> Create(const CreateArgs& args);
  // An unknown ID is not an error (and still broadcasts "sessionDeleted").
  Status Delete(const std::string& id);
  // Number deleted and the first failure, if any.
  std::pair<int, std::optional<Error>> DeleteAll();
  Status SetPaused(const std::string& id, bool paused);
  // A full pass ("手动") in a task of its own; returns at once.
  Status SyncNow(const std::string& id);
  // A single-file pass ("单文件") of the file at the report path, in a task of
  // its own; returns at once.
  Status SyncFile(const std::string& id, const std::string& reportPath);
  Status AddExcludePath(const std::string& id, const std::string& relPath);
  Status UpdateJWT(const std::string& id, const std::string& token);
  Status BindAuth(const std::string& apiBase, const std::string& token);
  // Oldest CreatedAt first.
  std::vector<SessionState> List();
  // Stops every runtime and waits for them. Manual and single-file passes of
  // stopped sessions end with their runtime's context.
  void StopAll();

  bool isRunning(const std::string& id) const;
  // The public view of a session, built fresh (walks its source folder
  // unless sourceFiles, the count a pass's scan just made, is given).
  SessionState snapshot(const RecordPtr& rec, std::optional<std::int64_t> sourceFiles = std::nullopt) const;
  Store& store() { return *store_; }
  Uploader& uploader() { return *uploader_; }
  // Runs the passes; tests shorten its timers before sessions start.
  PassRunner& runner() { return *runner_; }
  ConfigStore* config() const { return cfg_; }

  // Error texts.
  static constexpr const char* kErrSourceEmpty = "源目录不能为空";
  static constexpr const char* kErrFolderID = "目标文件夹 ID 无效";
  static constexpr const char* kErrTargetEmpty = "目标路径不能为空";
  static constexpr const char* kErrBackendCreate = "后端创建会话失败：";
  static constexpr const char* kErrNoSession = "会话不存在";
  static constexpr const char* kErrNotInSession = "文件路径不属于该同步会话";
  static constexpr const char* kErrExcludeEmpty = "排除路径不能为空";
  static constexpr const char* kErrJWTEmpty = "jwt 为空";

 private:
  // One started session: its background task, cancelled through ctx.
  struct RuntimeSession {
    RecordPtr rec;
    Context ctx = Context::background();
    Latch done;
    std::thread task;
  };
  using RuntimePtr = std::shared_ptr<RuntimeSession>;

  void startRuntime(const RecordPtr& rec);
  void runLoop(const Context& ctx, const RecordPtr& rec);
  // Cancels, waits for done and reaps the task.
  static void stopRuntime(const RuntimePtr& rt);
  static void awaitRuntime(const RuntimePtr& rt);
  Context runtimeCtx(const std::string& id) const;
  void broadcastUpdate(const SessionState& st);
  void broadcastDeleted(const std::string& id);

  mutable std::mutex mu_;
  std::map<std::string, RuntimePtr> active_;
  std::shared_ptr<Store> store_;
  Hub& hub_;
  ConfigStore* cfg_;
  std::shared_ptr<Uploader> uploader_;
  std::unique_ptr<PassRunner> runner_;
  // Ends with the manager or its owner: runtimes take children of it, and
  // manual passes of sessions that are not running use it.
  Context life_;
  // Manual and single-file passes; joined by the destructor.
  TaskGroup tasks_;
  void startPass(const Context& ctx, std::function<void(const Context&)> pass);
};

}  // namespace ravik::sync
