#include "transfers/downloads_netdisk.hpp"

#include <unistd.h>

#include <array>
#include <filesystem>

#include "common/files.hpp"
#include "common/http_client.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "events/hub.hpp"
#include "common/strings.hpp"
#include "platform/open.hpp"
#include "platform/picker.hpp"
#include "transfers/downloads_paths.hpp"

namespace ravik::transfers {

namespace {

namespace fs = std::filesystem;

constexpr const char* kSaveTitle = "选择保存位置";

std::string extensionOf(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return toLowerASCII(name.substr(dot));
}

// Content types of common file kinds; anything else is plain bytes.
std::string contentTypeFor(std::string_view name) {
  static const std::map<std::string, std::string> types = {
      {".txt", "text/plain; charset=utf-8"}, {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},  {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".pdf", "application/pdf"},           {".png", "image/png"},
      {".jpg", "image/jpeg"},                {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                 {".webp", "image/webp"},
      {".svg", "image/svg+xml"},             {".mp4", "video/mp4"},
      {".mp3", "audio/mpeg"},                {".zip", "application/zip"},
      {".xml", "text/xml; charset=utf-8"},
  };
  auto it = types.find(extensionOf(name));
  return it == types.end() ? "application/octet-stream" : it->second;
}

// The body of a Netdisk download as a reply stream. It keeps the HTTP client
// that opened the stream, which may belong to a client made for this request.
class NetdiskBody : public http::BodySource {
 public:
  NetdiskBody(std::shared_ptr<HttpClient> http, std::unique_ptr<HttpStream> s) : http_(std::move(http)), s_(std::move(s)) {}
  Result<std::size_t> read(std::span<char> buf) override { return s_->read(buf.data(), buf.size()); }

 private:
  std::shared_ptr<HttpClient> http_;
  std::unique_ptr<HttpStream> s_;  // after http_: closed before it goes
};

std::optional<std::int64_t> fsIdOf(std::string_view text) {
  auto v = parseInt(trim(text));
  if (!v || *v == 0) return std::nullopt;
  return *v;
}

}  // namespace

bool opensAsProgram(std::string_view name) {
  static const std::array<std::string_view, 30> kinds = {
      ".desktop", ".sh",  ".bash", ".zsh", ".csh",  ".ksh",      ".fish", ".run", ".bin", ".appimage",
      ".exe",     ".msi", ".bat",  ".cmd", ".com",  ".scr",      ".ps1",  ".vbs", ".jar", ".deb",
      ".rpm",     ".py",  ".pl",   ".rb",  ".php",  ".command",  ".elf",  ".out", ".lnk", ".flatpakref",
  };
  std::string ext = extensionOf(trim(name));
  for (auto k : kinds)
    if (ext == k) return true;
  return false;
}

NetdiskDownloads::NetdiskDownloads(NetdiskDownloadDeps deps) : deps_(std::move(deps)) {
  if (!deps_.openFile) deps_.openFile = platform::openLocalFile;
  if (!deps_.pickDirectory) deps_.pickDirectory = platform::pickDirectory;
}

std::vector<http::Route> NetdiskDownloads::routes() {
  auto bind = [this](http::Reply (NetdiskDownloads::*h)(http::Request&)) {
    return [this, h](http::Request& r) { return (this->*h)(r); };
  };
  return {
      {"/api/baidu/download", bind(&NetdiskDownloads::handleDownload), {.methods = http::Methods::get}},
      {"/api/baidu/open-local", bind(&NetdiskDownloads::handleOpenLocal), {.methods = http::Methods::post}},
      {"/api/baidu/pick-download-dir", bind(&NetdiskDownloads::handlePickDownloadDir),
       {.methods = http::Methods::post}},
      {"/api/baidu/download-folder", bind(&NetdiskDownloads::handleDownloadFolder), {.methods = http::Methods::post}},
  };
}

http::Reply NetdiskDownloads::handleDownloadFolder(http::Request& r) {
  http::Reply unbound;
  auto c = client(r.ctx, &unbound);
  if (!c) return unbound;
  auto body = parseJSON(r.body);
  std::string err;
  std::string path = body && body->is_object() ? getString(*body, "path", &err) : std::string();
  std::string target = body && body->is_object() ? getString(*body, "targetDir", &err) : std::string();
  if (!body || !body->is_object() || !err.empty() || trim(path).empty()) return http::jsonError(400, "路径无效");
  auto id = StartBaiduFolderDownload(std::move(*c), path, target);
  if (!id) return http::jsonReply(200, json{{"ok", false}, {"error", id.error().message()}});
  return http::jsonReply(200, json{{"ok", true}, {"taskId", *id}});
}

Result<std::string> NetdiskDownloads::StartBaiduFolderDownload(baidupan::Client c, const std::string& remoteIn,
                                                               const std::string& target) {
  std::string remote = trim(remoteIn);
  if (remote.empty() || remote == "/") return std::unexpected(Error("无效的文件夹路径"));
  if (!deps_.tasks) return std::unexpected(Error("下载任务不可用"));
  std::string base = remote;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string name = base.substr(base.rfind('/') + 1);
  DownloadManager* tasks = deps_.tasks;
  std::string id = tasks->startTask([this, c, remote, name, target, tasks](const Context& ctx, const std::string& id,
                                                                          const DownloadTaskPtr& task) mutable {
    auto res = downloadBaiduFolder(ctx, c, remote, target, id, task);
    Envelope e = finalTaskEnvelope(id, res, *task);
    e.CloudPath = remote;
    tasks->publish(e);
  }, [remote, name](const DownloadTaskPtr& task) { task->setInfo(remote, name); });
  if (id.empty()) return std::unexpected(Error("下载任务过多，请稍后再试"));
  return id;
}

Result<DownloadFilesResult> NetdiskDownloads::downloadBaiduFolder(const Context& ctx, baidupan::Client& c,
                                                                  const std::string& remote, const std::string& targetIn,
                                                                  const std::string& taskID, const DownloadTaskPtr& task) {
  std::string target = trim(targetIn);
  if (target.empty()) {
    auto picked = deps_.pickDirectory(ctx, kPickTitle);
    if (!picked) return std::unexpected(picked.error());
    target = trim(*picked);
    if (target.empty()) return std::unexpected(platform::pickerCancelled());
  }
  std::string base = remote;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string local = target;
  if (std::string seg = sanitizePathSegment(base.substr(base.rfind('/') + 1)); seg != "_") local = joinPath(target, seg);
  if (auto st = makeDirs(local, 0755); !st) return std::unexpected(Error::wrap(kErrMkdir, st.error()));
  task->setProgress("running", 0, 0, 0, 0, local);
  deps_.tasks->broadcastDownloadTaskInfo(taskID, task);

  auto files = netdisk::callWithRetry(ctx, deps_.source, c, [&](const baidupan::Client& cl) {
    return cl.ListAllRecursive(ctx, base);
  });
  if (!files) return std::unexpected(files.error());
  const int n = static_cast<int>(files->size());
  if (n == 0) return DownloadFilesResult{local, 0, 0, 0};
  task->setProgress("running", 0, n, 0, 0, local);
  deps_.tasks->broadcastDownloadTaskInfo(taskID, task);

  const std::string prefix = (base == "/" ? std::string() : base) + "/";
  NameClaims claims;
  int written = 0, failed = 0;
  for (int i = 0; i < n; ++i) {
    const auto& f = (*files)[static_cast<std::size_t>(i)];
    if (!task->waitUntilRunnable()) return std::unexpected(Error::cancelled());
    std::string rel = f.Path.starts_with(prefix) ? f.Path.substr(prefix.size()) : f.Path;
    auto joined = safeJoinRelative(local, rel);
    if (!joined) {
      logf("[download] 跳过「{}」：{}", f.Path, joined.error().message());
      ++failed;
    } else {
      std::string dest = claims.claim(*joined);
      auto ran = deps_.tasks->runFile(ctx, task, [&](const Context& fileCtx) -> Status {
        auto s = c.OpenDownload(fileCtx, f.FsID);
        if (!s) return std::unexpected(s.error());
        noteDownloadProgress();
        auto parent = fs::path(dest).parent_path().string();
        if (auto st = makeDirs(parent, 0755); !st) return st;
        auto part = PartFile::create(dest);
        if (!part) return std::unexpected(part.error());
        std::vector<char> buf(256 * 1024);
        for (;;) {
          auto k = (*s)->read(buf.data(), buf.size());
          if (!k) return std::unexpected(k.error());
          if (*k == 0) break;
          noteDownloadProgress();
          if (auto st = part->write(std::string_view(buf.data(), *k)); !st) return st;
        }
        auto done = part->commit(CommitMode::replace);
        if (!done) return std::unexpected(done.error());
        return {};
      });
      if (!ran) return std::unexpected(Error::cancelled());
      if (!*ran) {
        logf("[download] 「{}」下载失败：{}", f.Path, ran->error().message());
        ++failed;
      } else {
        ++written;
      }
    }
    // Skipped files send no event of their own; the next one includes them.
    if (joined) {
      task->setProgress("running", i + 1, n, written, failed, local);
      deps_.tasks->broadcastDownloadTaskInfo(taskID, task);
    } else {
      task->setProgress("running", i + 1, n, written, failed, local);
    }
  }
  if (written == 0) return std::unexpected(Error(kErrNoneWritten));
  return DownloadFilesResult{local, written, failed, n};
}

Result<baidupan::Client> NetdiskDownloads::client(const Context& ctx, http::Reply* unbound) {
  Result<baidupan::Client> c = deps_.source.baiduClient ? deps_.source.baiduClient(ctx)
                                                        : Result<baidupan::Client>(std::unexpected(Error("尚未连接百度网盘")));
  if (!c) *unbound = http::jsonReply(401, json{{"ok", false}, {"error", c.error().message()}, {"code", "unbound"}});
  return c;
}

http::Reply NetdiskDownloads::handleDownload(http::Request& r) {
  http::Reply unbound;
  auto c = client(r.ctx, &unbound);
  if (!c) return unbound;
  auto id = fsIdOf(r.query("fsId"));
  if (!id) return http::jsonError(400, "缺少 fsId");
  baidupan::DownloadMeta meta;
  auto s = netdisk::callWithRetry(r.ctx, deps_.source, *c, [&](const baidupan::Client& cl) {
    return cl.OpenDownload(r.ctx, *id, &meta);
  });
  if (!s) return http::jsonError(502, s.error().message());
  std::optional<std::uint64_t> length;
  if (meta.Size > 0) length = static_cast<std::uint64_t>(meta.Size);
  auto reply = http::streamReply(200, contentTypeFor(meta.Filename), std::make_shared<NetdiskBody>(c->HTTPClient, std::move(*s)), length);
  reply.setHeader("Content-Disposition", "attachment; filename*=UTF-8''" + escapePathSegment(meta.Filename));
  return reply;
}

http::Reply NetdiskDownloads::handlePickDownloadDir(http::Request& r) {
  auto p = deps_.pickDirectory(r.ctx, kSaveTitle);
  if (!p) {
    if (platform::isPickerCancelled(p.error())) return http::jsonReply(200, json{{"ok", false}, {"canceled", true}});
    return http::jsonReply(200, json{{"ok", false}, {"error", p.error().message()}});
  }
  return http::jsonReply(200, json{{"ok", true}, {"path", *p}});
}

std::pair<int, Status> NetdiskDownloads::fetchToCache(const Context& ctx, baidupan::Client& c, std::int64_t fsID,
                                                      const std::string& cachePath, std::string* platformName) {
  baidupan::DownloadMeta meta;
  auto s = netdisk::callWithRetry(ctx, deps_.source, c, [&](const baidupan::Client& cl) {
    return cl.OpenDownload(ctx, fsID, &meta);
  });
  if (!s) return {502, std::unexpected(s.error())};
  *platformName = meta.Filename;
  auto part = PartFile::create(cachePath);
  if (!part) return {500, std::unexpected(part.error())};
  std::vector<char> buf(256 * 1024);
  for (;;) {
    auto n = (*s)->read(buf.data(), buf.size());
    if (!n) return {500, std::unexpected(n.error())};
    if (*n == 0) break;
    if (auto st = part->write(std::string_view(buf.data(), *n)); !st) return {500, st};
  }
  if (auto done = part->commit(CommitMode::replace); !done) return {500, std::unexpected(done.error())};
  return {200, {}};
}

http::Reply NetdiskDownloads::handleOpenLocal(http::Request& r) {
  http::Reply unbound;
  auto c = client(r.ctx, &unbound);
  if (!c) return unbound;
  auto body = parseJSON(r.body);
  if (!body || !body->is_object()) return http::jsonError(400, "参数无效");
  std::string err;
  std::string idText = getString(*body, "fsId", &err);
  std::string name = trim(getString(*body, "name", &err));
  auto id = err.empty() ? fsIdOf(idText) : std::nullopt;
  if (!id) return http::jsonError(400, "参数无效");
  if (deps_.dataDir.empty()) return http::jsonError(500, "数据目录不可用");
  std::string dir = joinPath(deps_.dataDir, "preview-cache");
  if (auto st = makeDirs(dir, 0755); !st) return http::jsonError(500, st.error().message());
  if (name.empty()) name = std::to_string(*id);
  std::string cachePath = joinPath(dir, std::to_string(*id) + "_" + sanitizePathSegment(name));

  bool cached = true;
  std::string platformName;
  for (;;) {
    std::error_code ec;
    if (fs::is_regular_file(cachePath, ec) && fs::file_size(cachePath, ec) > 0 && !ec) break;
    // Not there yet: download it, or wait for the open that already does.
    std::shared_ptr<Fetch> f;
    bool mine = false;
    {
      std::lock_guard g(mu_);
      auto& slot = inFlight_[cachePath];
      if (!slot) {
        slot = std::make_shared<Fetch>();
        mine = true;
      }
      f = slot;
    }
    if (!mine) {
      std::unique_lock lk(f->mu);
      if (!r.ctx.waitUntil(f->cv, lk, [&] { return f->done; })) return http::jsonError(500, "请求已取消");
      if (f->err) return http::jsonError(f->status, f->err->message());
      continue;
    }
    auto [status, st] = fetchToCache(r.ctx, *c, *id, cachePath, &platformName);
    {
      std::lock_guard g(mu_);
      inFlight_.erase(cachePath);
    }
    {
      std::lock_guard g(f->mu);
      f->done = true;
      if (!st) {
        f->err = st.error();
        f->status = status;
      }
    }
    f->cv.notify_all();
    if (!st) return http::jsonError(status, st.error().message());
    cached = false;
    break;
  }
  if (opensAsProgram(name) || opensAsProgram(platformName))
    return http::jsonReply(403, json{{"ok", false}, {"error", kErrRunnable}, {"path", cachePath}});
  if (auto st = deps_.openFile(cachePath); !st) return http::jsonError(500, st.error().message());
  return http::jsonReply(200, json{{"ok", true}, {"cached", cached}});
}

}  // namespace ravik::transfers
