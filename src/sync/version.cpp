#include "sync/version.hpp"

#include <algorithm>
#include <charconv>

#include "common/log.hpp"

namespace ravik::sync {
namespace {

using namespace std::chrono_literals;

// The folder of a Netdisk path: the text before its last "/", or the whole
// path when there is no "/" after the first character.
std::string remoteDir(std::string_view path) {
  auto p = path.rfind('/');
  if (p == std::string_view::npos || p == 0) return std::string(path);
  return std::string(path.substr(0, p));
}

std::string remoteBase(std::string_view path) {
  auto p = path.rfind('/');
  return std::string(p == std::string_view::npos ? path : path.substr(p + 1));
}

std::string joinRemote(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// The current copy renamed to its history name, and the history copies that
// were there before it.
struct Promoted {
  std::string dir;
  std::optional<std::string> historyPath;  // none: there was no current copy
  std::vector<VersionedEntry> versions;    // the new one included, highest first
};

Result<Promoted> promoteToVersion(const Context& ctx, const baidupan::Client& client, const std::string& remotePath) {
  Promoted out;
  out.dir = remoteDir(remotePath);
  const std::string name = remoteBase(remotePath);
  auto [stem, ext] = splitNameExt(name);
  auto entries = client.List(ctx, out.dir);
  if (!entries) {
    // A folder that no longer exists holds no current copy either.
    const Error* api = baidupan::asAPIError(entries.error());
    if (!api || api->code() != -9) return fail(Error::wrap(kErrListTarget, entries.error()));
    entries = std::vector<baidupan::RemoteFile>{};
  }
  bool current = false;
  std::int64_t highest = 0;
  for (const auto& e : *entries) {
    if (e.Dir) continue;
    if (e.Name == name) current = true;
    if (auto n = versionNumberOf(e.Name, stem, ext)) {
      out.versions.push_back({e.Name, *n});
      highest = std::max(highest, *n);
    }
  }
  // Gone from the Netdisk (deleted there, or left under its history name by
  // an interrupted upload): nothing to keep, the new content goes straight up.
  if (current) {
    std::string history = versionName(stem, highest + 1, ext);
    if (auto st = client.Rename(ctx, remotePath, history); !st) return fail(Error::wrap(kErrMakeVersion, st.error()));
    out.historyPath = joinRemote(out.dir, history);
    out.versions.push_back({std::move(history), highest + 1});
  }
  std::stable_sort(out.versions.begin(), out.versions.end(),
                   [](const VersionedEntry& a, const VersionedEntry& b) { return a.version > b.version; });
  return out;
}

// Deletes the history copies beyond keep (highest numbers are kept).
void pruneVersions(const Context& ctx, const baidupan::Client& client, const Promoted& p, int keep) {
  if (static_cast<int>(p.versions.size()) <= keep) return;
  std::vector<std::string> old;
  for (std::size_t i = static_cast<std::size_t>(std::max(keep, 0)); i < p.versions.size(); ++i)
    old.push_back(joinRemote(p.dir, p.versions[i].name));
  if (auto st = client.Delete(ctx, old); !st) logf("[uploader] 清理超出保留数量的旧版本失败：{}", st.error().message());
}

}  // namespace

std::pair<std::string, std::string> splitNameExt(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot == name.size() - 1) return {std::string(name), {}};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

std::string versionName(std::string_view stem, std::int64_t n, std::string_view ext) {
  return fmt::format("{} (v{}){}", stem, n, ext);
}

std::optional<std::int64_t> versionNumberOf(std::string_view entryName, std::string_view stem, std::string_view ext) {
  // Matched as the exact spelling of versionName rather than by splitting the
  // entry's name again: a file whose name ends in "." (or holds a line break)
  // would otherwise never find its own history copies, and every later update
  // would fail on a name already taken.
  const std::size_t fixed = stem.size() + 3 + 1 + ext.size();  // " (v" ... ")"
  if (entryName.size() <= fixed) return std::nullopt;
  if (!entryName.starts_with(stem) || !entryName.ends_with(ext)) return std::nullopt;
  std::string_view mid = entryName.substr(stem.size(), entryName.size() - stem.size() - ext.size());
  if (!mid.starts_with(" (v") || !mid.ends_with(')')) return std::nullopt;
  std::string_view digits = mid.substr(3, mid.size() - 4);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;  // too large
  return n;
}

Status uploadFileDirect(const Context& ctx, const baidupan::Client& client, const std::string& remotePath,
                        const ChangedFile& f) {
  if (f.Virtual) return client.Mkdir(ctx, remoteDir(remotePath));
  auto r = client.UploadFile(ctx, f.Abs, remotePath);
  if (!r) return fail(r.error());
  return {};
}

Status uploadWithVersionRotation(const Context& ctx, const baidupan::Client& client, const std::string& remotePath,
                                 bool existed, int versions, const ChangedFile& f) {
  if (!existed || versions < 2 || f.Virtual) return uploadFileDirect(ctx, client, remotePath, f);
  auto promoted = promoteToVersion(ctx, client, remotePath);
  if (!promoted) return fail(promoted.error());
  auto up = uploadFileDirect(ctx, client, remotePath, f);
  if (up) {
    // Only now that the new content is stored may old copies go: a failed
    // upload (a full Netdisk, say) must not cost a version on every retry.
    pruneVersions(ctx, client, *promoted, versions - 1);
    return {};
  }
  if (!promoted->historyPath) return up;
  // The rename back runs even when the upload ended because the session was
  // paused, deleted or the daemon is stopping: the current copy must not
  // stay under its history name.
  const std::string& history = *promoted->historyPath;
  auto own = Context::background().withTimeout(30s);
  auto back = client.Rename(own, history, remoteBase(remotePath));
  own.cancel();
  if (back) return up;
  logf("[uploader] 「{}」上传新内容失败后回滚历史版本改名也失败，当前只在云端以历史版本「{}」存在，需要手动改回原名：{}",
       remotePath, history, back.error().message());
  return fail(Error::wrap("", back.error())
                  .withMessage(fmt::format("上传失败（{}），且回滚历史版本改名也失败（{}），文件当前在云端以「{}」存在",
                                           up.error().message(), back.error().message(), history)));
}

}  // namespace ravik::sync
