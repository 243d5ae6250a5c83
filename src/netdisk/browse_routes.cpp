// Browsing and file-operation endpoints: list (with the directory cache and
// the resident folder), mkdir, delete, recycle bin, thumbnails, search,
// folder statistics, rename, copy and move.

#include <cstring>
#include <limits>

#include "common/log.hpp"
#include "common/strings.hpp"
#include "config/config_store.hpp"
#include "netdisk/routes.hpp"

namespace ravik::netdisk {

namespace {

using baidupan::Client;
using http::Reply;
using http::Request;

// 502 marks the failure as the platform's, apart from the 4xx replies for a bad request or a
// missing binding.
Reply platformError(const Error& e) { return http::jsonError(502, e.message()); }
Reply ok() { return http::jsonReply(200, ordered_json{{"ok", true}}); }

// ---- request bodies: a JSON object whose named members have the right types

std::optional<json> bodyObject(const Request& r) {
  auto v = parseJSON(r.body);
  if (!v || !v->is_object()) return std::nullopt;
  return v;
}

// Returns false only for a value of the wrong type. A missing key or null returns true and leaves
// out untouched, so callers that need the value must check for empty themselves.
bool readString(const json& o, std::string_view key, std::string& out) {
  const json* v = findKey(o, key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// Missing and null count as an empty list, as in readString. On a wrong element out keeps the
// strings read before it, so it must not be used after false.
bool readStrings(const json& o, std::string_view key, std::vector<std::string>& out) {
  const json* v = findKey(o, key);
  if (!v || v->is_null()) return true;
  if (!v->is_array()) return false;
  out.reserve(v->size());
  for (const auto& e : *v) {
    if (!e.is_string()) return false;
    out.push_back(e.get<std::string>());
  }
  return true;
}

// Follows the same missing-or-null rule as readString. Fractions and strings are refused rather
// than converted, because a rounded id would name another file.
bool readIDs(const json& o, std::string_view key, std::vector<std::int64_t>& out) {
  const json* v = findKey(o, key);
  if (!v || v->is_null()) return true;
  if (!v->is_array()) return false;
  for (const auto& e : *v) {
    // The JSON library keeps parsed non-negative integers as unsigned, so -5 takes this branch and
    // 42 the next one. 9223372036854775808 is one above the signed maximum and is refused instead
    // of wrapping to a negative id.
    if (e.is_number_integer() && !e.is_number_unsigned()) {
      out.push_back(e.get<std::int64_t>());
    } else if (e.is_number_unsigned() && e.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
      out.push_back(static_cast<std::int64_t>(e.get<std::uint64_t>()));
    } else {
      return false;
    }
  }
  return true;
}

// A decimal query value, or 0 when it is not one.
long long queryNumber(const Request& r, std::string_view key) { return parseInt(trim(r.query(key))).value_or(0); }

// The delete guard compares as the platform will see the path: blanks and
// trailing "/" removed.
bool isResidentFolder(std::string_view path) {
  return trimRightChars(trim(path), "/") == kResidentFolder;
}

// ---- list

Reply listReply(int status, const std::string& path, const std::string& error, bool unbound) {
  // The failure reply of the list endpoint. The "unbound" code lets the page tell a missing
  // connection from a platform error without comparing texts.
  ordered_json j;
  j["ok"] = false;
  if (!path.empty()) j["path"] = path;
  j["error"] = error;
  if (unbound) j["code"] = "unbound";
  return http::jsonReply(status, j);
}

// A plain file with the resident name doesn't count; the entry must be a folder.
bool hasResident(const std::vector<baidupan::RemoteFile>& entries) {
  for (const auto& e : entries)
    if (e.Dir && e.Name == kResidentName) return true;
  return false;
}

// Serves a folder from the cache when it can and asks the platform otherwise. For the root it also
// makes sure the resident folder exists before answering. The entries go out as the JSON text
// stored with the listing, so a cached folder isn't encoded again.
Reply handleList(NetdiskService& svc, Request& r) {
  ConfigStore* cfg = svc.config();
  if (!cfg || !cfg->BaiduBound()) return listReply(401, "", "尚未连接百度网盘", true);
  std::string dir = trim(r.query("path"));
  if (dir.empty()) dir = "/";

  // Stays empty on a cache hit, so a cached listing needs neither a token check nor a refresh.
  std::optional<Client> client;
  auto listing = svc.cache().get(dir);
  if (!listing) {
    auto c = svc.baiduClient(r.ctx);
    if (!c) return listReply(401, "", c.error().message(), true);
    client = std::move(*c);
    auto src = svc.clientSource();
    auto got = callWithRetry(r.ctx, src, *client, [&](const Client& cl) { return cl.List(r.ctx, dir); });
    if (!got) return listReply(502, "", got.error().message(), false);
    listing = svc.cache().set(dir, std::move(*got));
  }

  // Checked on cached root listings too, so a root cached without the folder still leads to its
  // creation.
  if (dir == "/" && !hasResident(listing->entries)) {
    // After a cache hit no client exists yet. If none can be made now, the listing at hand is
    // still served.
    if (!client) {
      if (auto c = svc.baiduClient(r.ctx)) client = std::move(*c);
    }
    if (client) {
      // The result of the mkdir is ignored, because the new listing below shows whether the folder
      // is there. If that listing fails, the earlier one is returned. callWithRetry may have put a
      // refreshed client into *client, which is why List can be called on it directly.
      auto src = svc.clientSource();
      (void)callWithRetry(r.ctx, src, *client, [&](const Client& cl) { return cl.Mkdir(r.ctx, kResidentFolder); });
      if (auto again = client->List(r.ctx, "/"))
        listing = svc.cache().set(dir, std::move(*again));
      else
        logf("[baidu] 重建「同步文件」常驻目录后刷新列表失败: {}", again.error().message());
    }
  }

  ordered_json head;
  head["ok"] = true;
  head["path"] = dir;
  // A folder without a parent, such as the root, gets no "parent" key.
  if (std::string parent = baidupan::ParentPath(dir); !parent.empty()) head["parent"] = parent;
  Reply rep = http::jsonReply(200, head);
  // An empty folder gets no "entries" key at all. The comma added below is valid because "ok" and
  // "path" always stand before it.
  if (!listing->entries.empty()) {
    // Splice the cached entries in before the closing "}\n".
    rep.body.resize(rep.body.size() - 2);
    // The 16 spare bytes cover the 11 of the entries key with its comma and colon and the 2 of the
    // closing brace and newline.
    rep.body.reserve(rep.body.size() + listing->entriesJSON.size() + 16);
    rep.body += ",\"entries\":";
    rep.body += listing->entriesJSON;
    rep.body += "}\n";
  }
  return rep;
}

// ---- folders and files

Reply handleMkdir(NetdiskService& svc, Request& r) {
  // On failure requireBaidu supplies a finished reply, which is passed on as it is. The other
  // handlers that use it do the same.
  auto client = svc.requireBaidu(r);
  if (!client) return client.error();
  auto body = bodyObject(r);
  std::string dir, name, path;
  if (!body || !readString(*body, "dir", dir) || !readString(*body, "name", name) || !readString(*body, "path", path))
    return http::jsonError(400, "无效请求");
  // A full "path" wins; "dir" and "name" are joined only when it is blank.
  std::string folder = trim(path);
  if (folder.empty()) folder = baidupan::JoinPath(dir, name);
  auto src = svc.clientSource();
  auto st = callWithRetry(r.ctx, src, *client, [&](const Client& c) { return c.Mkdir(r.ctx, folder); });
  if (!st) return platformError(st.error());
  // The parent's listing is the one that lacks the new folder. It is dropped after the mkdir has
  // succeeded, so the next list call reads it from the platform.
  svc.cache().invalidate(baidupan::ParentPath(folder));
  return http::jsonReply(200, ordered_json{{"ok", true}, {"path", folder}});
}

Reply handleDelete(NetdiskService& svc, Request& r) {
  auto client = svc.requireBaidu(r);
  if (!client) return client.error();
  auto body = bodyObject(r);
  std::vector<std::string> paths;
  if (!body || !readStrings(*body, "paths", paths) || paths.empty())
    return http::jsonError(400, "请选择要删除的文件");
  // Every path is checked before the first side effect, so a selection containing the resident
  // folder is refused as a whole and nothing in it is deleted.
  for (const auto& p : paths)
    if (isResidentFolder(p)) return http::jsonError(403, "「同步文件」为系统常驻目录，无法删除");
  // Runs before the platform call, so the service hears of the paths even if the deletion then
  // fails.
  for (const auto& p : paths) svc.folderDeleted(p);
  auto src = svc.clientSource();
  auto st = callWithRetry(r.ctx, src, *client, [&](const Client& c) { return c.Delete(r.ctx, paths); });
  // Done before the result is looked at: after an error it isn't known how much was deleted, and a
  // kept listing could show files that are gone.
  for (const auto& p : paths) svc.cache().invalidate(baidupan::ParentPath(p));
  if (!st) return platformError(st.error());
  return ok();
}

Reply handleRename(NetdiskService& svc, Request& r) {
  auto client = svc.requireBaidu(r);
  if (!client) return client.error();
  auto body = bodyObject(r);
  std::string path, name;
  if (!body || !readString(*body, "path", path) || !readString(*body, "name", name))
    return http::jsonError(400, "无效请求");
  auto src = svc.clientSource();
  auto st = callWithRetry(r.ctx, src, *client, [&](const Client& c) { return c.Rename(r.ctx, path, name); });
  if (!st) return platformError(st.error());
  // A rename keeps the item in its folder, so the parent of the old path is the one listing that
  // changes there.
  svc.cache().invalidate(baidupan::ParentPath(path));
  return ok();
}

// Shared body of copy and move, which differ only in the client call. Duplicate or overlapping
// paths are left to the platform.
Reply handleRelocate(NetdiskService& svc, Request& r, bool move) {
  auto client = svc.requireBaidu(r);
  if (!client) return client.error();
  auto body = bodyObject(r);
  std::vector<std::string> paths;
  std::string dest;
  if (!body || !readStrings(*body, "paths", paths) || !readString(*body, "dest", dest) || paths.empty())
    return http::jsonError(400, "请选择文件");
  auto src = svc.clientSource();
  auto st = callWithRetry(r.ctx, src, *client, [&](const Client& c) {
    return move ? c.MoveTo(r.ctx, paths, dest) : c.CopyTo(r.ctx, paths, dest);
  });
  // The source folders matter for a move and the destination for both operations. As in
  // handleDelete, they are dropped even on error, since part of the selection may already have
  // been relocated.
  for (const auto& p : paths) svc.cache().invalidate(baidupan::ParentPath(p));
  svc.cache().invalidate(dest);
  if (!st) return platformError(st.error());
  return ok();
}

// ---- recycle bin

Reply handleTrash(NetdiskService& svc, Request& r) {
  auto client = svc.requireBaidu(r);
  if (!client) return client.error();
  auto src = svc.clientSource();
  // One request for up to 500 items from the start of the bin; further ones aren't fetched.
  auto items = callWithRetry(r.ctx, src, *client, [&](const Client& c) { return c.ListRecycle(r.ctx, 0, 500); });
  if (!items) return platformError(items.error());
  ordered_json list = ordered_json::array();
  for (const auto& it : *items) list.push_back(it.toJson());
  return http::jsonReply(200, ordered_json{{"ok", true}, {"items", std::move(list)}});
}

Reply handleTrashRestore(NetdiskService& svc, Request& r) {
  auto client = svc.requireBaidu(r);
  if (!client) return client.error();
  auto body = bodyObject(r);
  std::vector<std::int64_t> ids;
  if (!body || !readIDs(*body, "fsIds", ids) || ids.empty()) return http::jsonError(400, "请选择要还原的文件");
  auto src = svc.clientSource();
  ordered_json failed = ordered_json::array();
  // Restored one by one, so a failing id doesn't stop the rest and can be named in the reply. A
  // client refreshed for one id stays in *client and serves the following ones.
  for (auto id : ids) {
    auto st = callWithRetry(r.ctx, src, *client, [&](const Client& c) { return c.RestoreFromRecycle(r.ctx, id); });
    if (!st) failed.push_back(id);
  }
  if (failed.empty()) {
    // The request carries ids, not paths, so the folders that got files back are unknown and the
    // whole cache has to go.
    svc.cache().invalidateAll();
    return ok();
  }
  // "ok" is true when at least one file came back: with 3 ids, 1 failure gives 1 < 3, true, and 3
  // failures give 3 < 3, false. Braced initialisers run left to right, so the size is read before
  // the list is moved out; keep "failed" last.
  return http::jsonReply(200, ordered_json{{"ok", failed.size() < ids.size()},
                                           {"error", "部分文件还原失败"},
                                           {"failed", std::move(failed)}});
}

// ---- thumbnails, search, statistics

// The body of a platform reply, read as the local reply drains. It keeps
// the HTTP client alive: the stream hands its connection back to it at the end.
class StreamBody final : public http::BodySource {
 public:
  // Takes over the stream, so the platform connection stays open until the reply is finished or
  // dropped, after the handler has returned.
  StreamBody(std::shared_ptr<HttpClient> http, std::unique_ptr<HttpStream> s)
      : http_(std::move(http)), s_(std::move(s)) {}
  Result<std::size_t> read(std::span<char> buf) override { return s_->read(buf.data(), buf.size()); }

 private:
  std::shared_ptr<HttpClient> http_;  // declared first, so it outlives the stream
  std::unique_ptr<HttpStream> s_;
};

Reply handleThumb(NetdiskService& svc, Request& r) {
  auto client = svc.requireBaidu(r);
  if (!client) return client.error();
  const std::int64_t id = queryNumber(r, "fsId");
  // queryNumber returns 0 for a missing or malformed value, so this one test covers both, and 0
  // can't be used as an id.
  if (id == 0) return http::jsonError(400, "缺少 fsId");
  auto src = svc.clientSource();
  auto thumb = callWithRetry(r.ctx, src, *client, [&](const Client& c) { return c.OpenThumb(r.ctx, id); });
  if (!thumb) return platformError(thumb.error());
  std::string type = thumb->contentType.empty() ? "image/jpeg" : thumb->contentType;
  std::optional<std::uint64_t> length;
  // A negative length means the platform didn't state one; length then stays empty instead of
  // turning into a huge unsigned number.
  if (thumb->body->contentLength() >= 0) length = static_cast<std::uint64_t>(thumb->body->contentLength());
  // The HTTP client is taken from *client after callWithRetry, which may have replaced it, so it
  // belongs to the try that opened this stream. A client without its own uses the default one. The
  // body is moved here, so its length and type must be read earlier.
  Reply rep = http::streamReply(200, type, std::make_shared<StreamBody>(client->HTTPClient ? client->HTTPClient : baidupan::defaultHTTPClient(), std::move(thumb->body)), length);
  rep.setHeader("Cache-Control", "private, max-age=3600");
  return rep;
}

ordered_json fileList(const std::vector<baidupan::RemoteFile>& files) {
  ordered_json list = ordered_json::array();
  for (const auto& f : files) list.push_back(f.toJson());
  return list;
}

Reply handleSearch(NetdiskService& svc, Request& r) {
  auto client = svc.requireBaidu(r);
  if (!client) return client.error();
  const std::string key = trim(r.query("key"));
  // A blank search answers with an empty list and doesn't call the platform, though an account
  // must still be connected.
  if (key.empty()) return http::jsonReply(200, ordered_json{{"ok", true}, {"entries", ordered_json::array()}});
  long long limit = queryNumber(r, "limit");
  // Keeps the cast to int below from changing the value: a limit of 3000000000 doesn't fit a
  // 32-bit int and becomes 0, the same as no limit parameter.
  if (limit < std::numeric_limits<int>::min() || limit > std::numeric_limits<int>::max()) limit = 0;
  auto src = svc.clientSource();
  auto got = callWithRetry(r.ctx, src, *client,
                           [&](const Client& c) { return c.Search(r.ctx, key, static_cast<int>(limit)); });
  if (!got) return platformError(got.error());
  return http::jsonReply(200, ordered_json{{"ok", true}, {"entries", fileList(*got)}});
}

Reply handleFolderStats(NetdiskService& svc, Request& r) {
  auto client = svc.requireBaidu(r);
  if (!client) return client.error();
  std::string dir = trim(r.query("path"));
  if (dir.empty()) dir = "/";
  auto src = svc.clientSource();
  auto got = callWithRetry(r.ctx, src, *client, [&](const Client& c) { return c.FolderStats(r.ctx, dir); });
  if (!got) return platformError(got.error());
  return http::jsonReply(200, ordered_json{{"ok", true}, {"count", got->files}, {"size", got->bytes}});
}

// As in the account routes, the closure refers to svc, which must outlive the returned routes.
// Here bare405 keeps its default.
http::Route route(std::string path, NetdiskService& svc, Reply (*fn)(NetdiskService&, Request&),
                  http::Methods methods) {
  http::RouteOptions o;
  o.methods = methods;
  return http::Route{std::move(path), [&svc, fn](Request& r) { return fn(svc, r); }, o};
}

// route takes a plain function pointer with two parameters, so the move flag of handleRelocate is
// fixed by these two wrappers.
Reply handleCopy(NetdiskService& svc, Request& r) { return handleRelocate(svc, r, false); }
Reply handleMove(NetdiskService& svc, Request& r) { return handleRelocate(svc, r, true); }

}  // namespace

// Handlers that change something are registered for POST and the reading ones for GET. A list
// request may still create the resident folder.
std::vector<http::Route> BrowseRoutes(NetdiskService& svc) {
  using M = http::Methods;
  return {
      route("/api/baidu/list", svc, handleList, M::get),
      route("/api/baidu/mkdir", svc, handleMkdir, M::post),
      route("/api/baidu/delete", svc, handleDelete, M::post),
      route("/api/baidu/trash", svc, handleTrash, M::get),
      route("/api/baidu/trash/restore", svc, handleTrashRestore, M::post),
      route("/api/baidu/thumb", svc, handleThumb, M::get),
      route("/api/baidu/search", svc, handleSearch, M::get),
      route("/api/baidu/folder-stats", svc, handleFolderStats, M::get),
      route("/api/baidu/rename", svc, handleRename, M::post),
      route("/api/baidu/copy", svc, handleCopy, M::post),
      route("/api/baidu/move", svc, handleMove, M::post),
  };
}

}  // namespace ravik::netdisk
