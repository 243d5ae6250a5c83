/*
 * Turns a folder path, or the user's home, into a JSON reply. A listing first passes
 * resolveListPath, which cleans the path and checks that it is an existing folder; readDirEntries
 * then looks up and sorts the entries, and toJson writes each one. Failures travel as values,
 * either an error text with a status or a failed Result, and end as replies with "ok" false. An
 * empty home, parent or list is left out of the reply, so a client must read a missing key as
 * empty.
 */
#include "server/fs_list.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cwctype>
#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>

#include "common/error.hpp"
#include "common/files.hpp"
#include "common/strings.hpp"
#include "platform/sysinfo.hpp"

namespace ravik::server {
namespace {

std::int64_t unixMillis(const struct timespec& ts) {
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// Name in lower case as a sequence of code points. Case is folded for the
// whole of Unicode (through the C.UTF-8 locale), not only ASCII, so "Élan"
// sorts next to "élan". Bytes that are not valid UTF-8 stay as they are.
std::u32string lowerName(std::string_view s) {
  // Created once and kept for the life of the process. If the locale cannot be had, only ASCII
  // letters are folded.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    char32_t cp = c;
    std::size_t len = 1;
    if (c >= 0xC2 && c <= 0xF4) {
      len = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      if (i + len <= s.size()) {
        // The mask keeps the lead byte's payload bits: 0x1F for 2 bytes, 0x0F for 3, 0x07 for 4.
        // "É" is C3 89, so 3 shifted left by 6, plus 9, gives 0xC9, which folds to 0xE9.
        cp = c & (0x7F >> len);
        for (std::size_t k = 1; k < len; ++k) {
          const auto cc = static_cast<unsigned char>(s[i + k]);
          if ((cc & 0xC0) != 0x80) {
            // A broken sequence gives up only its lead byte; the next round starts at the byte
            // after it.
            len = 1;
            cp = c;
            break;
          }
          cp = (cp << 6) | (cc & 0x3F);
        }
      } else {
        len = 1;
      }
    }
    // A byte above 0x7F taken alone has len 1 and skips the locale call; otherwise a stray 0xC9
    // would turn into 0xE9.
    if (cp < 0x80)
      cp = (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
    else if (len > 1 && utf8 != static_cast<locale_t>(nullptr))
      cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8));
    out.push_back(cp);
    i += len;
  }
  return out;
}

// Whatever is neither "not found" nor "not permitted", such as ENOTDIR for a path that runs
// through a file, counts as a bad request.
int errorStatusForResolve(int err) {
  if (err == ENOENT) return 404;
  if (err == EACCES || err == EPERM) return 403;
  return 400;
}

// An empty error means success; only then is path set, to a cleaned absolute path that named a
// folder when it was checked.
struct Resolved {
  std::string path;
  std::string error;
  int status = 200;
};

Resolved resolveListPath(std::string_view raw, const std::string& home) {
  Resolved r;
  std::string p = trim(raw);
  if (p.empty()) {
    if (home.empty()) return {"", "无法确定家目录", 400};
    p = home;
  }
  if (p.front() != '/') return {"", "路径必须是绝对路径", 400};
  r.path = cleanAbsPath(p);
  // A decoded query may hold a NUL, which would cut the name short below.
  if (r.path.find('\0') != std::string::npos) return {"", errnoError("stat", r.path, EINVAL).message(), 400};
  struct stat sb {};
  if (::stat(r.path.c_str(), &sb) != 0) {
    const int err = errno;
    return {"", errnoError("stat", r.path, err).message(), errorStatusForResolve(err)};
  }
  if (!S_ISDIR(sb.st_mode)) return {"", "不是目录", 400};
  return r;
}

Result<std::vector<FsEntry>> readDirEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fail(errnoError("open", dir, errno));
  const int fd = ::dirfd(d);
  std::vector<FsEntry> out;
  // readdir returns null both at the end and on failure, and only errno tells them apart. It is
  // cleared here and after each entry, since the lookups in the loop may set it.
  errno = 0;
  while (dirent* de = ::readdir(d)) {
    const std::string_view name = de->d_name;
    if (name == "." || name == "..") continue;
    FsEntry e;
    e.Name = std::string(name);
    e.Path = joinPath(dir, name);
    const bool listedDir = de->d_type == DT_DIR;
    // Looked up relative to the open folder: no walk of the whole path.
    struct stat sb {};
    // An entry that cannot be looked up, perhaps because it was just deleted, stays in the list
    // with size and time 0 and the type readdir gave.
    if (::fstatat(fd, de->d_name, &sb, AT_SYMLINK_NOFOLLOW) != 0) {
      e.Dir = listedDir;
    } else if (S_ISLNK(sb.st_mode)) {
      struct stat target {};
      // Following the link makes a link to a folder count as a folder. A broken link falls back to
      // the size and time of the link itself.
      if (::fstatat(fd, de->d_name, &target, 0) == 0) {
        e.Dir = S_ISDIR(target.st_mode);
        e.Size = target.st_size;
        e.MTime = unixMillis(target.st_mtim);
      } else {
        e.Dir = listedDir;
        e.Size = sb.st_size;
        e.MTime = unixMillis(sb.st_mtim);
      }
    } else {
      e.Dir = S_ISDIR(sb.st_mode);
      e.Size = sb.st_size;
      e.MTime = unixMillis(sb.st_mtim);
    }
    if (e.Dir) e.Size = 0;
    out.push_back(std::move(e));
    errno = 0;
  }
  // Saved before closedir, which may change errno.
  const int err = errno;
  ::closedir(d);
  if (err != 0) return fail(errnoError("readdirent", dir, err));
  sortEntries(out);
  return out;
}

// "/a/b" gives "/a" and "/a" gives "/"; the root gives "", which leaves "parent" out of the reply.
std::string parentOf(const std::string& clean) {
  if (clean == "/") return {};
  auto slash = clean.find_last_of('/');
  return slash == 0 ? "/" : clean.substr(0, slash);
}

void putIfNotEmpty(ordered_json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace

ordered_json toJson(const FsEntry& e) {
  return ordered_json{{"name", e.Name}, {"path", e.Path}, {"dir", e.Dir}, {"size", e.Size}, {"mtime", e.MTime}};
}

// Works on the text alone: ".." drops the name before it even when that name is a link pointing
// elsewhere, so "/link/.." is "/".
std::string cleanAbsPath(std::string_view path) {
  std::vector<std::string_view> parts;
  for (std::size_t i = 0; i <= path.size();) {
    auto next = path.find('/', i);
    if (next == std::string_view::npos) next = path.size();
    std::string_view part = path.substr(i, next - i);
    i = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  if (parts.empty()) return "/";
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  return out;
}

void sortEntries(std::vector<FsEntry>& entries) {
  // Each name is lowered once here instead of in every comparison. The comparator still reads
  // entries through the index, so they are moved out only after the sort.
  std::vector<std::pair<std::u32string, std::size_t>> keys;
  keys.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) keys.emplace_back(lowerName(entries[i].Name), i);
  std::sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    const FsEntry& ea = entries[a.second];
    const FsEntry& eb = entries[b.second];
    if (ea.Dir != eb.Dir) return ea.Dir;
    if (a.first != b.first) return a.first < b.first;
    return ea.Name < eb.Name;
  });
  std::vector<FsEntry> sorted;
  sorted.reserve(entries.size());
  for (const auto& k : keys) sorted.push_back(std::move(entries[k.second]));
  entries = std::move(sorted);
}

http::Reply fsPlaces() {
  const std::string home = platform::homeDir();
  struct Place {
    const char* id;
    std::string name;
    std::string path;
  };
  std::vector<Place> candidates;
  if (!home.empty()) {
    std::string name = trim(std::getenv("USER") ? std::getenv("USER") : "");
    if (name.empty()) {
      std::string clean = cleanAbsPath(home);
      // "/home/dev" gives "dev"; a home of "/" gives an empty name and leads to the fixed label
      // below.
      name = clean.substr(clean.find_last_of('/') + 1);
    }
    if (name.empty()) name = "个人";
    candidates.push_back({"home", name, home});
    candidates.push_back({"desktop", "桌面", joinPath(home, "Desktop")});
    candidates.push_back({"documents", "文稿", joinPath(home, "Documents")});
    candidates.push_back({"downloads", "下载", joinPath(home, "Downloads")});
  }
  ordered_json places = ordered_json::array();
  for (const auto& p : candidates)
    if (isDir(p.path)) places.push_back(ordered_json{{"id", p.id}, {"name", p.name}, {"path", p.path}});
  ordered_json body{{"ok", true}};
  putIfNotEmpty(body, "home", home);
  if (!places.empty()) body["places"] = std::move(places);
  return http::jsonReply(200, body);
}

http::Reply listDir(std::string_view path) {
  const std::string home = platform::homeDir();
  auto resolved = resolveListPath(path, home);
  if (!resolved.error.empty()) {
    ordered_json body{{"ok", false}};
    putIfNotEmpty(body, "home", home);
    body["error"] = resolved.error;
    return http::jsonReply(resolved.status, body);
  }
  const std::string& dir = resolved.path;
  auto entries = readDirEntries(dir);
  if (!entries) {
    // A folder that passed the earlier check can still refuse to open or fail halfway; entries
    // read before a failure are dropped.
    const long long code = entries.error().code();
    ordered_json body{{"ok", false}};
    putIfNotEmpty(body, "path", dir);
    putIfNotEmpty(body, "home", home);
    body["error"] = entries.error().message();
    return http::jsonReply((code == EACCES || code == EPERM) ? 403 : 500, body);
  }
  ordered_json body{{"ok", true}};
  putIfNotEmpty(body, "path", dir);
  putIfNotEmpty(body, "parent", parentOf(dir));
  putIfNotEmpty(body, "home", home);
  if (!entries->empty()) {
    ordered_json list = ordered_json::array();
    for (const auto& e : *entries) list.push_back(toJson(e));
    body["entries"] = std::move(list);
  }
  return http::jsonReply(200, body);
}

http::Reply handleFSPlaces(http::Request& r) {
  if (r.method != "GET") return http::jsonReply(405, ordered_json{{"ok", false}});
  return fsPlaces();
}

http::Reply handleFSList(http::Request& r) {
  if (r.method != "GET") return http::jsonReply(405, ordered_json{{"ok", false}, {"error", "仅支持 GET"}});
  return listDir(r.query("path"));
}

}  // namespace ravik::server
