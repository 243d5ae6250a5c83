// Write operations on the file tree: folders, delete, rename, copy, move, and
// the recycle bin.

#include "baidupan/client.hpp"
#include "baidupan/decode.hpp"
#include "common/strings.hpp"

namespace ravik::baidupan {

using detail::Reader;

namespace {

// errnum speaks for the request as a whole, the numbers in info for single paths; a request may
// succeed overall and still fail for some paths.
struct FileManagerReply {
  long long errnum = 0;
  std::vector<std::pair<std::string, long long>> info;  // path, errno
};

// The decoder holds a reference to out, which must outlive the request; callers keep it in a local
// and read it after postForm returns.
Decoder fileManagerDecoder(FileManagerReply& out) {
  return [&out](const json& v) -> Status {
    Reader r;
    if (r.begin(v)) {
      out.errnum = r.i64(v, "errno");
      if (auto* l = r.arr(v, "info"))
        for (const auto& e : *l) {
          std::pair<std::string, long long> item;
          if (r.begin(e, "info")) {
            item.first = r.str(e, "path");
            item.second = r.i64(e, "errno");
          }
          // A null entry is still added, as an empty path with errno 0, which checkFileManagerInfo
          // skips. An entry that is neither null nor an object is recorded in r and fails the
          // whole decoding.
          out.info.push_back(std::move(item));
        }
    }
    return r.status();
  };
}

// An overall errno decides first and becomes an apiError. Otherwise the paths with a non-zero
// errno are listed without their numbers: "/a" with 0, "/b" with 5 and "/c" with 7 are reported as
// "/b、/c".
Status checkFileManagerInfo(const std::string& label, long long errnum,
                            const std::vector<std::pair<std::string, long long>>& info) {
  if (errnum != 0) return fail(apiError(errnum, label));
  std::string failed;
  // Kept apart from the text, because a failed entry may lack a path and leave failed empty.
  bool any = false;
  for (const auto& [path, e] : info) {
    if (e == 0) continue;
    if (any) failed += "、";
    failed += path;
    any = true;
  }
  if (!any) return {};
  return failf("{} 部分文件失败：{}", label, failed);
}

// errnum is written through a reference and must outlive the request; a reply without the member
// gives 0.
Decoder errnoDecoder(long long& errnum) {
  return [&errnum](const json& v) -> Status {
    Reader r;
    if (r.begin(v)) errnum = r.i64(v, "errno");
    return r.status();
  };
}

json copyOrMoveItems(const std::vector<std::string>& paths, std::string_view destination) {
  std::string dest = trim(destination);
  if (dest.empty()) dest = "/";
  json items = json::array();
  for (const auto& p : paths) {
    std::string path = trim(p);
    if (path.empty() || path == "/") continue;
    // Member names ascending, as the sorted json object writes them.
    items.push_back(json{{"dest", dest}, {"newname", baseName(path)}, {"path", path}});
  }
  return items;
}

}  // namespace

Status Client::Mkdir(const Context& ctx, std::string_view folder) const {
  std::string path = trim(folder);
  if (path.empty() || path == "/") return fail("无效的文件夹路径");
  long long errnum = 0;
  auto st = postForm(ctx, withQuery(fileAPI(), {{"method", "create"}, {"access_token", AccessToken}}),
                     {{"path", path}, {"isdir", "1"}, {"rtype", "0"}}, errnoDecoder(errnum));
  if (!st) return st;
  // An errno of -8 counts as success just as 0 does, and the caller is not told which of the two
  // came back.
  if (errnum != 0 && errnum != -8) return fail(apiError(errnum, "新建文件夹"));
  return {};
}

Status Client::Delete(const Context& ctx, const std::vector<std::string>& paths) const {
  json list = json::array();
  for (const auto& p : paths) {
    std::string path = trim(p);
    // Blank entries and "/" are skipped rather than refused, so the remaining paths are still
    // deleted; the call fails only when none remain.
    if (path.empty() || path == "/") continue;
    list.push_back(path);
  }
  if (list.empty()) return fail("没有可删除的路径");
  FileManagerReply reply;
  // Sent directly instead of through fileManager because the list holds plain path strings, no
  // ondup is given and the error label differs. With the replace handler, dump writes U+FFFD for
  // invalid UTF-8 instead of throwing.
  auto st = postForm(ctx,
                     withQuery(fileAPI(), {{"method", "filemanager"}, {"opera", "delete"}, {"access_token", AccessToken}}),
                     {{"async", "0"}, {"filelist", list.dump(-1, ' ', false, json::error_handler_t::replace)}}, fileManagerDecoder(reply));
  if (!st) return st;
  return checkFileManagerInfo("删除", reply.errnum, reply.info);
}

// Shared by Rename, CopyTo and MoveTo, which supply the items in the shape their operation needs.
// opera serves both as the query value and as the label in error messages.
Status Client::fileManager(const Context& ctx, const std::string& opera, const json& items) const {
  std::string text;
  try {
    // The strict handler throws on invalid UTF-8, which becomes an ordinary error before any
    // request is made, so a path is never sent in altered form.
    text = items.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception& e) {
    return fail(Error(std::string("json: ") + e.what()));
  }
  FileManagerReply reply;
  auto st = postForm(ctx,
                     withQuery(fileAPI(), {{"method", "filemanager"}, {"opera", opera}, {"access_token", AccessToken}}),
                     {{"async", "0"}, {"ondup", "fail"}, {"filelist", text}}, fileManagerDecoder(reply));
  if (!st) return st;
  return checkFileManagerInfo(opera, reply.errnum, reply.info);
}

Status Client::Rename(const Context& ctx, std::string_view path, std::string_view newName) const {
  std::string name = trim(newName);
  // The new name must be a single path component, so Rename cannot move an entry to another
  // folder; both kinds of slash are refused.
  if (name.empty() || name.find('/') != std::string::npos || name.find('\\') != std::string::npos)
    return fail("无效的名称");
  std::string p = trim(path);
  if (p.empty() || p == "/") return fail("无效的路径");
  // The inner braces form an object because each pair starts with a string; json::array keeps that
  // single object inside a list, as the copy and move items are.
  return fileManager(ctx, "rename", json::array({json{{"newname", name}, {"path", p}}}));
}

Status Client::CopyTo(const Context& ctx, const std::vector<std::string>& paths, std::string_view dest) const {
  auto items = copyOrMoveItems(paths, dest);
  if (items.empty()) return fail("没有可复制的路径");
  return fileManager(ctx, "copy", items);
}

Status Client::MoveTo(const Context& ctx, const std::vector<std::string>& paths, std::string_view dest) const {
  auto items = copyOrMoveItems(paths, dest);
  if (items.empty()) return fail("没有可移动的路径");
  return fileManager(ctx, "move", items);
}

Result<std::vector<RecycleItem>> Client::ListRecycle(const Context& ctx, int start, int limit) const {
  if (start < 0) start = 0;
  // A limit out of range falls back to 200 and is not clamped: 5000 gives 200, not 1000.
  if (limit < 1 || limit > 1000) limit = 200;
  const std::string url = withQuery(fileAPI(), {{"method", "listrecycle"},
                                                {"access_token", AccessToken},
                                                {"start", std::to_string(start)},
                                                {"limit", std::to_string(limit)}});
  long long errnum = 0;
  std::vector<RecycleItem> out;
  // The lambda fills locals by reference, which holds because getJSON runs it before returning.
  auto st = getJSON(ctx, url, [&](const json& v) -> Status {
    Reader r;
    if (r.begin(v)) {
      errnum = r.i64(v, "errno");
      if (auto* l = r.arr(v, "list"))
        for (const auto& e : *l) {
          RecycleItem it;
          if (r.begin(e, "list")) {
            it.FsID = r.i64(e, "fs_id");
            it.Path = r.str(e, "path");
            // Only the number 1 marks a folder; an absent member reads as 0 and so as a file.
            it.Dir = r.i64(e, "isdir") == 1;
            it.Size = r.i64(e, "size");
            it.CTime = r.millis(e, "ctime");
            it.MTime = r.millis(e, "mtime");
          }
          out.push_back(std::move(it));
        }
    }
    return r.status();
  });
  // A type error found late in the list leaves earlier items in out, so the status is checked
  // before out is returned.
  if (!st) return fail(st.error());
  if (errnum != 0) return fail(apiError(errnum, "获取回收站列表"));
  return out;
}

// This reply is read by error_code and error_msg rather than errno, so a refusal is reported with
// the platform's message text instead of as an apiError.
Status Client::RestoreFromRecycle(const Context& ctx, std::int64_t fsID) const {
  const std::string url =
      withQuery(fileAPI(), {{"method", "restore"}, {"access_token", AccessToken}, {"fs_id", std::to_string(fsID)}});
  long long code = 0;
  std::string msg;
  auto st = getJSON(ctx, url, [&](const json& v) -> Status {
    Reader r;
    if (r.begin(v)) {
      code = r.i64(v, "error_code");
      msg = r.str(v, "error_msg");
    }
    return r.status();
  });
  if (!st) return st;
  if (code != 0) return failf("还原失败：{}", msg);
  return {};
}

}  // namespace ravik::baidupan
