/*
 * Compares a source folder with the table of the previous pass and sends what differs to a backend
 * or to a Netdisk. SyncOnce scans the folder into a new table and a list of changed files, extends
 * that list with documents whose Office lock file has gone and, on a full pass, with files the
 * target lacks, then sends the list in order until the first failure. Files that were not sent are
 * taken out of the new table or keep their previous entry, so the next pass picks them up. SyncOne
 * sends a single named file after checking its path. Neither stores the new table in the record;
 * it is returned in the outcome for the caller to apply.
 */
#include "sync/sync_pass.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "common/hash.hpp"
#include "common/log.hpp"
#include "common/strings.hpp"
#include "sync/dir_listings.hpp"
#include "sync/hash_ahead.hpp"
#include "sync/json_body.hpp"
#include "sync/paths.hpp"
#include "sync/version.hpp"

namespace ravik::sync {
namespace {

using namespace std::chrono_literals;

Error ctxError(const Context& ctx) { return ctx.err().value_or(Error::cancelled()); }

// Whole milliseconds, cut and not rounded: 5 s and 123,999,999 ns give 5123. Old and new entries
// compare equal only because both are made this way.
std::int64_t mtimeMillis(const struct stat& sb) {
  return static_cast<std::int64_t>(sb.st_mtim.tv_sec) * 1000 + sb.st_mtim.tv_nsec / 1000000;
}

std::string lastElement(std::string_view rel) {
  auto p = rel.rfind('/');
  return std::string(p == std::string_view::npos ? rel : rel.substr(p + 1));
}

// ---- scan ---------------------------------------------------------------------------

// Finds the previous entry of a key (copied into out).
using PrevLookup = std::function<bool(std::string_view key, FileSnap& out)>;

const Sha256Sum& emptyFileSum() {
  static const Sha256Sum sum(kEmptySHA256);
  return sum;
}

// What the walk learns about a folder, used afterwards to find the empty ones. Excluded children
// set neither flag.
struct DirInfo {
  std::int64_t mtime = 0;
  bool hasSub = false;
  bool hasFile = false;
};

// The state of one scan. The reference members point at objects of the caller, which must outlive
// the scanner.
struct Scanner {
  const Context& ctx;
  const std::string& root;
  const PrevLookup& prev;
  const std::vector<std::string>& excludes;  // normalised
  ScanResult out;
  SnapshotBuilder built;  // becomes out.snapshot
  std::map<std::string, DirInfo> dirs;
  std::int64_t sourceFiles = 0;
  DirListings* listings = nullptr;  // the names kept by the last scan, if any

  bool excluded(std::string_view rel) const { return !excludes.empty() && shouldExcludeRel(rel, excludes); }

  // Decides from the previous entry whether a file must be sent. The file is opened only when the
  // size is the same and the time differs; in the other cases the metadata settles it.
  void file(std::string_view rel, std::string_view name, const std::string& dirAbs, const struct stat& sb) {
    FileSnap snap{static_cast<std::int64_t>(sb.st_size), mtimeMillis(sb), {}};
    bool changed = false;
    std::string checksum;
    auto abs = [&] {
      std::string a = dirAbs;
      a += '/';
      a += name;
      return a;
    };
    FileSnap old;
    // A new file or a new size needs no hash to count as changed. Its entry keeps an empty hash
    // until SyncOnce fills it in after the upload.
    if (!prev(rel, old) || old.Size != snap.Size) {
      changed = true;
    } else if (old.MTime != snap.MTime) {
      // Same size, other time: the content decides. Without an old hash there is nothing to
      // compare with, and a file that cannot be read counts as changed too, so the problem shows
      // up when it is sent.
      if (old.Hash.empty()) {
        changed = true;
      } else if (auto h = sha256OfFile(ctx, abs()); !h) {
        changed = true;
      } else {
        // Recorded even when the content turns out to be the same, so a file that was merely
        // touched gets its new time into the table and is not hashed again next time.
        snap.Hash = Sha256Sum(*h);
        if (snap.Hash != old.Hash) {
          changed = true;
          // Passed along with the changed file so that the send step does not read the whole file
          // a second time.
          checksum = "sha256:" + *h;
        }
      }
    } else {
      // Carries the known hash over; it may itself be empty if the file was never hashed.
      snap.Hash = old.Hash;
    }
    if (changed)
      out.changed.push_back({abs(), std::string(rel), std::string(name), snap.Size, snap.MTime, std::move(checksum), false});
    // Unchanged files are added as well, because the new table replaces the old one as a whole.
    built.add(rel, snap);
  }

  // The names of the directory open as d, each ending with a '\0', in name
  // order; self is the stat of the open directory. Taken from the names
  // kept by the last scan while the directory is unchanged, else read (into
  // own when they are not kept).
  std::string_view namesOf(DIR* d, const std::string& rel, const struct stat& self, std::string& own) {
    if (listings)
      if (auto kept = listings->take(rel, self)) return *kept;
    std::vector<std::string> names;
    std::size_t bytes = 0;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;  // hidden, "." and ".."
      names.emplace_back(e->d_name);
      // One more byte per name for the '\0' that ends it.
      bytes += names.back().size() + 1;
    }
    // readdir gives no particular order. Sorting makes the walk repeatable and brings it close to
    // the order of the previous table, which the lookups by cursor count on.
    std::sort(names.begin(), names.end());
    own.reserve(bytes);
    for (const auto& n : names) {
      own += n;
      own += '\0';
    }
    if (listings && listings->keeps(self)) listings->keep(rel, self, own);
    // The view points into own, so walk has to keep that string alive until its loop is done.
    return own;
  }

  // Walks the directory open as fd (taken over); self is the stat of that
  // open directory, rel and abs name it, info is its entry in dirs (none for
  // the root).
  void walk(int fd, const struct stat& self, const std::string& rel, const std::string& abs, DirInfo* info) {
    // On success the stream owns fd, and closedir at the end closes it; on failure fd still
    // belongs to this function.
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      return;
    }
    std::string own;
    const std::string_view names = namesOf(d, rel, self, own);
    // One buffer for the relative path of every child.
    std::string childRel = rel;
    // Children of the root have no prefix: "a.txt" at the top, "docs/a.txt" below "docs".
    if (!rel.empty()) childRel += '/';
    const std::size_t base = childRel.size();
    // Steps over the '\0' after each name: for "a\0bc\0" the names start at 0 and 2, and the loop
    // stops at 5.
    for (std::size_t at = 0, end; at < names.size(); at = end + 1) {
      end = names.find('\0', at);
      // The name is already terminated inside the buffer, so it can be passed to the system calls
      // without a copy.
      const char* cname = names.data() + at;
      const std::string_view name(cname, end - at);
      struct stat sb {};
      // Looks at a link itself, not at its target. A name that can no longer be examined, perhaps
      // because it was deleted meanwhile or comes from a kept list, is skipped.
      if (::fstatat(::dirfd(d), cname, &sb, AT_SYMLINK_NOFOLLOW) != 0) continue;
      // Cuts the buffer back to the folder's prefix, since the previous child's name is still in
      // it.
      childRel.resize(base);
      childRel += name;
      // Affects only the key. The path on disk is built from the unchanged name, so the file can
      // still be opened.
      std::replace(childRel.begin() + static_cast<std::ptrdiff_t>(base), childRel.end(), '\\', '/');
      if (S_ISDIR(sb.st_mode)) {
        std::string key = normalizeRelPath(childRel);
        // An excluded folder is neither entered nor counted, so a folder that holds nothing else
        // is treated as empty.
        if (excluded(key)) continue;
        // The reference stays valid during the recursion below, because inserting into a std::map
        // does not move existing elements.
        DirInfo& child = dirs.insert_or_assign(key, DirInfo{mtimeMillis(sb), false, false}).first->second;
        if (info) info->hasSub = true;
        // Opened relative to the parent's descriptor, so renaming a folder further up does not
        // lead the walk elsewhere. O_NOFOLLOW makes the call fail if a link has taken the folder's
        // place since the stat.
        int cfd = ::openat(::dirfd(d), cname, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // The folder opened may not be the one stat'ed a moment ago (renamed
        // or replaced in between): its kept names go by what was opened.
        struct stat opened {};
        if (cfd >= 0 && ::fstat(cfd, &opened) != 0) {
          ::close(cfd);
          cfd = -1;
        }
        if (cfd >= 0) {
          std::string childAbs = abs;
          childAbs += '/';
          childAbs += name;
          // The parent's stream stays open during the call, so the walk uses one descriptor for
          // each level of nesting.
          walk(cfd, opened, key, childAbs, &child);
        }
      } else if (S_ISREG(sb.st_mode)) {
        if (excluded(childRel)) continue;
        ++sourceFiles;
        if (info) info->hasFile = true;
        file(childRel, name, abs, sb);
      } else if (!excluded(childRel)) {
        // Links and special files are neither followed nor sent, but they
        // count as files of the folder.
        ++sourceFiles;
      }
    }
    ::closedir(d);
  }

  // Runs after the walk, when the flags of the folders are complete. Each folder without
  // subfolders or regular files gets a marker entry, a virtual file of size 0, so that it exists
  // on the target too.
  void appendEmptyDirMarkers() {
    for (const auto& [rel, info] : dirs) {
      if (info.hasSub || info.hasFile || excluded(rel)) continue;
      std::string key = rel + "/" + std::string(kEmptyDirMarker);
      if (excluded(key)) continue;
      built.add(key, FileSnap{0, info.mtime, emptyFileSum()});
      FileSnap old;
      // A known marker is not sent again just because the folder's time has changed; the new time
      // still goes into the table above.
      if (prev(key, old) && old.Size == 0 && (old.Hash.empty() || old.Hash == emptyFileSum())) continue;
      out.changed.push_back(
          {"", key, std::string(kEmptyDirMarker), 0, info.mtime, "sha256:" + std::string(kEmptySHA256), true});
    }
  }
};

// ---- helpers of the pass ---------------------------------------------------------------

constexpr std::size_t kMissingBatch = 400;

// One missing files check; the named paths join `missing`.
Status fetchMissingBatch(const Context& ctx, const UploadEnv& env, const SessionData& rec,
                         const std::vector<std::string>& paths, std::unordered_set<std::string>& missing) {
  HttpRequest req;
  req.method = "POST";
  req.url = backendURL(rec.APIBase, fmt::format("/api/folders/{}/missing-live-paths", rec.TargetFolderID));
  addBearer(req.headers, rec.JWT);
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = JsonBody().strings("paths", paths).take();
  req.timeout = std::chrono::seconds(30);
  // Only the first MiB of the reply counts; a failure past it goes unseen.
  constexpr std::size_t kKeep = 1 << 20;
  auto rep = env.client->sendKeeping(ctx, std::move(req), kKeep);
  if (!rep) return fail(rep.error());
  // A reply that broke off within the part that counts is an error, even if its status was fine,
  // because the list in it could be cut short.
  if (rep->brokeWithin(kKeep)) return fail(*rep->bodyError);
  const std::string& body = rep->body;
  if (!rep->ok()) return failf("missing-live-paths {}: {}", rep->status, trim(body));
  auto v = parseJSON(body);
  if (!v) return fail("missing-live-paths: 无法解析应答");
  // A reply without a "missing" list means that nothing is missing; elements that are not text are
  // ignored.
  if (const json* list = v->is_object() ? findKey(*v, "missing") : nullptr; list && list->is_array()) {
    for (const auto& p : *list) {
      if (!p.is_string()) continue;
      // Brought into the same form as the keys that reconcileDeletedTargets looks up, so the two
      // can be compared as plain strings.
      std::string rel = normalizeRelPath(p.get<std::string>());
      if (!rel.empty()) missing.insert(std::move(rel));
    }
  }
  return {};
}

// Builds a queue item from the table alone, without touching the disk. If the entry has no hash
// yet, the checksum stays empty and is worked out before the send.
ChangedFile changedFileFromSnap(const std::string& source, std::string_view key, const FileSnap& s) {
  ChangedFile f;
  f.Abs = joinPathForKey(source, key);
  f.Rel = std::string(key);
  f.Name = lastElement(key);
  f.Size = s.Size;
  f.MTime = s.MTime;
  if (!s.Hash.empty()) f.Checksum = "sha256:" + s.Hash.hex();
  // The walk skips names that begin with a dot, and markers are recognised here by their name
  // alone, since the table has no flag for them.
  f.Virtual = f.Name == kEmptyDirMarker;
  return f;
}

// Best effort: a failure is logged and not returned, so it never stops the pass.
void cleanupOfficeTempOnTarget(const Context& ctx, const UploadEnv& env, const SessionData& rec,
                               const std::vector<std::string>& paths) {
  if (rec.TargetFolderID == 0 || paths.empty()) return;
  HttpRequest req;
  req.method = "POST";
  req.url = backendURL(rec.APIBase, fmt::format("/api/folders/{}/office-temp-cleanup", rec.TargetFolderID));
  addBearer(req.headers, rec.JWT);
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = JsonBody().strings("paths", paths).take();
  req.timeout = 30s;
  // A long error page is cut to its first 64 KiB.
  constexpr std::size_t kKeep = 64 << 10;
  auto rep = env.client->sendKeeping(ctx, std::move(req), kKeep);
  if (!rep) {
    logf("[uploader] 清理目标端 Office 临时文件失败：{}", rep.error().message());
    return;
  }
  if (rep->ok()) return;
  // If the body broke off within the kept part, the log line shows the status without it.
  std::string body = rep->brokeWithin(kKeep) ? std::string() : trim(rep->body);
  logf("[uploader] 清理目标端 Office 临时文件失败：HTTP {} {}", rep->status, body);
}

// Office lock files of the previous table that the new one no longer holds.
std::vector<std::string> vanishedOfficeLocks(const SnapshotTable& prev, const SnapshotTable& next) {
  std::vector<std::string> out;
  for (const auto& [key, snap] : prev) {
    std::string_view name = key;
    if (auto p = name.rfind('/'); p != std::string_view::npos) name.remove_prefix(p + 1);
    // Cheap tests come first and the table lookup last. For example, "docs/~$plan.xlsx" is
    // reported if it was in the previous table and is gone from the new one.
    if (name.rfind("~$", 0) != 0 || !officeTempRealName(name).second || next.contains(key)) continue;
    out.emplace_back(key);
  }
  return out;
}

std::vector<ChangedFile> handleVanishedOfficeTempFiles(const Context& ctx, const UploadEnv& env,
                                                       const SessionData& rec, const std::vector<std::string>& vanished,
                                                       const SnapshotTable& next, std::vector<ChangedFile> changed) {
  // Without versions to keep, neither the clean-up request nor the extra upload takes place.
  if (rec.MaxVersions < 1) return changed;
  // Guards against sending a document twice when the scan has already found it changed.
  std::unordered_set<std::string> queued;
  for (const auto& f : changed) queued.insert(f.Rel);
  std::vector<std::string> cleanup;
  for (const auto& key : vanished) {
    auto [doc, isLock] = officeTempRealName(lastElement(key));
    if (!isLock) continue;
    // Collected before the document is looked at, so the lock file's copy is cleaned up even if no
    // upload follows.
    cleanup.push_back(reportRelativePath(rec.TargetRelativePath, rec.SourcePath, key));
    std::string dir = parentRel(key);
    // "docs/~$plan.xlsx" leads to "docs/plan.xlsx", and a lock file at the top to "plan.xlsx".
    std::string docRel = dir.empty() ? doc : dir + "/" + doc;
    if (queued.count(docRel)) continue;
    const FileSnap* docSnap = next.get(docRel);
    if (!docSnap) continue;
    std::string abs = joinPathForKey(rec.SourcePath, docRel);
    struct stat sb {};
    if (::stat(abs.c_str(), &sb) != 0) continue;
    // The checksum is left empty on purpose, so the content is read afresh before the send; the
    // time comes from the new table.
    changed.push_back({abs, docRel, doc, static_cast<std::int64_t>(sb.st_size), docSnap->MTime, {}, false});
    queued.insert(docRel);
  }
  if (!cleanup.empty()) cleanupOfficeTempOnTarget(ctx, env, rec, cleanup);
  return changed;
}

std::vector<ChangedFile> reconcileDeletedTargets(const Context& ctx, const UploadEnv& env, const SessionData& rec,
                                                 const SnapshotTable& next, std::vector<ChangedFile> changed) {
  // Only a backend with a target folder can be asked. An empty table has no paths to check.
  if (rec.TargetFolderID <= 0 || rec.APIBase.empty() || next.empty()) return changed;
  // The report paths go out batch by batch, so the whole list is never held.
  std::unordered_set<std::string> missing;
  const ReportPaths report(rec.TargetRelativePath, rec.SourcePath);
  std::vector<std::string> batch;
  batch.reserve(kMissingBatch);
  // The iterator is advanced by the inner loop, not here: 1000 entries make batches of 400, 400
  // and 200.
  for (auto it = next.begin(); it != next.end();) {
    batch.clear();
    for (; it != next.end() && batch.size() < kMissingBatch; ++it) batch.push_back(report(it->first));
    if (auto st = fetchMissingBatch(ctx, env, rec, batch, missing); !st) {
      logf("[uploader] 核对目标端失败，本轮仅同步源端变更：{}", st.error().message());
      // One failed batch gives up the whole check. What earlier batches named is dropped, and the
      // list goes back as it came in.
      return changed;
    }
  }
  if (missing.empty()) return changed;
  std::unordered_set<std::string> queued;
  for (const auto& f : changed) queued.insert(f.Rel);
  std::size_t added = 0;
  for (const auto& [key, snap] : next) {
    if (queued.count(std::string(key))) continue;
    // The backend answers in report paths, so each key is turned into its report path again before
    // the lookup.
    if (!missing.count(normalizeRelPath(report(key)))) continue;
    changed.push_back(changedFileFromSnap(rec.SourcePath, key, snap));
    ++added;
  }
  if (added > 0) logf("[uploader] 目标端缺失 {} 个文件，将按同步策略重新上传", added);
  return changed;
}

// True when the path, split at "/" and backslashes after trimming white
// space and outer separators, has an empty, "." or ".." segment.
bool hasDotSegment(std::string_view relPath) {
  std::string p = normalizeRelPath(relPath);
  std::string_view v = p;
  for (;;) {
    auto slash = v.find('/');
    // When no slash is left, substr with npos takes the rest of the text, so the last segment is
    // tested as well before the loop ends. An empty path gives one empty segment and so true.
    std::string_view seg = v.substr(0, slash);
    if (seg.empty() || seg == "." || seg == "..") return true;
    if (slash == std::string_view::npos) return false;
    v.remove_prefix(slash + 1);
  }
}

bool sourceExamined(const std::string& source) {
  struct stat sb {};
  return ::stat(source.c_str(), &sb) == 0;
}

// May change the target path in the record, so callers must copy the record's fields after this
// call. A failure does not stop the pass.
void hydrate(const Context& ctx, const PassEnv& env, const RecordPtr& rec) {
  if (env.uploader) (void)env.uploader->HydrateSessionTargetPath(ctx, rec);
}

// Report and send one file of a backend session.
Status sendToBackend(const Context& ctx, const PassEnv& env, const SessionData& rec, ChangedFile& f,
                     std::string& hex) {
  std::string apiBase = trimRightChars(rec.APIBase, "/");
  if (f.Virtual) {
    // A marker has no file behind it to read; its hash is that of empty content.
    if (hex.empty()) hex = std::string(kEmptySHA256);
    f.Checksum = "sha256:" + hex;
    auto id = reportFile(ctx, env.upload, apiBase, rec, f);
    if (!id) return fail(id.error());
    return uploadFileSingleShot(ctx, env.upload, apiBase, rec, *id, f);
  }
  // hex works both ways: a known hash saves reading the file, and one computed here goes back to
  // the caller, which stores it in the table.
  if (hex.empty()) {
    auto h = sha256OfFile(ctx, f.Abs);
    if (!h) return fail(h.error());
    hex = *h;
  }
  f.Checksum = "sha256:" + hex;
  // Reporting must come first, because the upload needs the id it returns; the checksum must be
  // set before that, since f is passed to the report.
  auto id = reportFile(ctx, env.upload, apiBase, rec, f);
  if (!id) return fail(id.error());
  return uploadFileSmart(ctx, env.upload, apiBase, rec, *id, hex, f);
}

// Send one file of a Netdisk session to its Netdisk path.
Status sendToNetdisk(const Context& ctx, const NetdiskTarget& nd, const std::string& remotePath, bool existed,
                     ChangedFile& f, std::string& hex) {
  if (f.Virtual) {
    if (hex.empty()) hex = std::string(kEmptySHA256);
    f.Checksum = "sha256:" + hex;
    return uploadFileDirect(ctx, *nd.client, remotePath, f);
  }
  if (hex.empty()) {
    auto h = sha256OfFile(ctx, f.Abs);
    if (!h) return fail(h.error());
    hex = *h;
  }
  f.Checksum = "sha256:" + hex;
  // existed says whether the previous table held this file, and so whether the Netdisk may already
  // have a copy to turn into a version.
  return uploadWithVersionRotation(ctx, *nd.client, remotePath, existed, nd.versions, f);
}

}  // namespace

std::string joinPathForKey(std::string_view source, std::string_view key) {
  std::string out(source);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  // "/data/" with an empty key gives "/data", with "a/b" it gives "/data/a/b". The root alone
  // keeps its slash, so "/" with "a" gives "/a" and not "//a".
  if (key.empty()) return out;
  if (out != "/") out += '/';
  out += key;
  return out;
}

ordered_json FileResult::toJson() const {
  ordered_json o;
  o["sourcePath"] = SourcePath;
  o["targetPath"] = TargetPath;
  o["ok"] = OK;
  if (!Error.empty()) o["error"] = Error;
  o["bytes"] = Bytes;
  return o;
}

ordered_json resultsJson(const std::vector<FileResult>& files) {
  ordered_json list = ordered_json::array();
  for (const auto& f : files) list.push_back(f.toJson());
  return list;
}

// "~$plan.xlsx" gives {"plan.xlsx", true}; "~$notes.txt" and a bare "~$" give false.
std::pair<std::string, bool> officeTempRealName(std::string_view name) {
  static constexpr std::array<std::string_view, 15> kOffice = {".doc", ".docx", ".docm", ".dot",  ".dotx",
                                                                ".xls", ".xlsx", ".xlsm", ".xlt",  ".xltx",
                                                                ".ppt", ".pptx", ".pptm", ".pot",  ".potx"};
  if (name.rfind("~$", 0) != 0 || name.size() == 2) return {"", false};
  std::string_view rest = name.substr(2);
  auto dot = rest.rfind('.');
  auto slash = rest.rfind('/');
  // The dot has to belong to the last path segment; a dot in a folder name is not an extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && slash > dot)) return {"", false};
  std::string ext = toLowerASCII(rest.substr(dot));
  if (std::find(kOffice.begin(), kOffice.end(), ext) == kOffice.end()) return {"", false};
  return {std::string(rest), true};
}

// Removes the 7 characters of the prefix if they are there. The result is a view into the argument
// and must not outlive it.
std::string_view hexOf(std::string_view checksum) {
  if (checksum.starts_with("sha256:")) checksum.remove_prefix(7);
  return checksum;
}

Result<std::string> sha256OfFile(const Context& ctx, const std::string& path) {
  return fileDigestHex(ctx, path, Digest::Algo::sha256);
}

namespace {

// expectEntries and expectKeyBytes size the new table (those of the previous
// one), so it is not grown step by step.
Result<ScanResult> scanWith(const Context& ctx, const std::string& source, const PrevLookup& prev,
                            const std::vector<std::string>& excludes, std::size_t expectEntries,
                            std::size_t expectKeyBytes, DirListings* listings) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(source, ec);
  if (ec) return fail(Error(ec.message()));
  // Cleans up the text of the path without asking the disk, so links in it are not resolved.
  std::string root = abs.lexically_normal().string();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  std::vector<std::string> norm = normalizeExcludes(excludes);
  Scanner s{ctx, root, prev, norm, {}, {}};
  // Leaves about 3 percent of slack plus a fixed amount: 3200 expected entries reserve 3316. A
  // first scan expects none and grows as it goes.
  if (expectEntries) s.built.reserve(expectEntries + expectEntries / 32 + 16, expectKeyBytes + expectKeyBytes / 32 + 256);
  // The source folder itself may be a link, as O_NOFOLLOW is left out here; links inside it are
  // not followed.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat self {};
  if (fd >= 0 && ::fstat(fd, &self) == 0) {
    if (listings) {
      // Must come before the walk, whose namesOf calls use the kept lists, and finish() must
      // follow it.
      listings->begin(root, fd);
      s.listings = listings;
    }
    s.walk(fd, self, "", root, nullptr);
    s.out.sourceFiles = s.sourceFiles;
    if (listings) listings->finish();
  } else if (fd >= 0) {
    ::close(fd);
  }
  // Has to stand between the walk, which fills the folder list, and finish(), which ends the
  // building of the table.
  s.appendEmptyDirMarkers();
  s.out.snapshot = s.built.finish();
  s.out.snapshot.shrinkToFit();
  // The explicit move is needed, since a member of a local object is not moved on return by
  // itself.
  return std::move(s.out);
}

}  // namespace

Result<ScanResult> scanDirectory(const Context& ctx, const std::string& source, const SnapshotTable& prev,
                                 const std::vector<std::string>& excludes, DirListings* listings) {
  // The walk meets keys almost in the table's order, so the entry after the
  // last one found is tried before a full lookup.
  std::size_t cursor = 0;
  PrevLookup lookup = [&](std::string_view key, FileSnap& out) {
    const FileSnap* s = prev.findNear(key, cursor);
    if (!s) return false;
    out = *s;
    return true;
  };
  return scanWith(ctx, source, lookup, excludes, prev.size(), prev.keyBytes(), listings);
}

// Sends the paths in batches, like reconcileDeletedTargets, but reports a failed batch to the
// caller instead of carrying on without the answer.
Result<std::unordered_set<std::string>> fetchMissingLivePaths(const Context& ctx, const UploadEnv& env,
                                                              const SessionData& rec,
                                                              const std::vector<std::string>& paths) {
  std::unordered_set<std::string> missing;
  for (std::size_t start = 0; start < paths.size(); start += kMissingBatch) {
    // std::min keeps the last batch within the list: with 1000 paths it runs from 800 to 1000.
    std::vector<std::string> batch(paths.begin() + static_cast<std::ptrdiff_t>(start),
                                   paths.begin() + static_cast<std::ptrdiff_t>(std::min(paths.size(), start + kMissingBatch)));
    if (auto st = fetchMissingBatch(ctx, env, rec, batch, missing); !st) return fail(st.error());
  }
  return missing;
}

// Problems found before the sending starts return an error and no result. A failed or cancelled
// send returns both: the error, and a result with the files handled so far and a table that leaves
// the rest to be done.
PassOutcome SyncOnce(const Context& ctx, const PassEnv& env, const RecordPtr& rec, bool full,
                     const NetdiskTarget& netdisk) {
  PassOutcome out;
  std::string source;
  {
    std::lock_guard g(rec->mapMu);
    source = rec->SourcePath;
  }
  if (source.empty()) {
    out.error = Error(kErrSourcePathEmpty);
    return out;
  }
  hydrate(ctx, env, rec);
  // Checked before the scan, because scanWith returns an empty table for a folder it cannot open,
  // and that would look as if every file had been deleted.
  if (!sourceExamined(source)) {
    out.error = Error(kErrSourceUnreadable + source);
    return out;
  }
  // Taken after hydrate, so a target path it filled in is used. The rest of the pass works with
  // this copy, whatever happens to the record meanwhile.
  const SessionData d = rec->copyWithoutSnapshot();
  const bool toNetdisk = !d.isBackend();
  if (toNetdisk && !netdisk.client) {
    out.error = Error(kErrNoNetdisk);
    return out;
  }

  // The previous table is read in place, one short hold of mapMu per key,
  // instead of being copied whole: a copy of a large table costs as much
  // memory as the new table the scan builds.
  std::size_t cursor = 0;
  PrevLookup lookup = [&rec, &cursor](std::string_view key, FileSnap& snap) {
    std::lock_guard g(rec->mapMu);
    const FileSnap* s = rec->Snapshot.findNear(key, cursor);
    if (!s) return false;
    // Copied while the lock is held; the pointer s may not be used after it is released.
    snap = *s;
    return true;
  };
  std::size_t prevEntries = 0, prevKeyBytes = 0;
  {
    std::lock_guard g(rec->mapMu);
    prevEntries = rec->Snapshot.size();
    prevKeyBytes = rec->Snapshot.keyBytes();
  }
  // Passes of one record run one at a time (its pass lock), and so do the
  // scans that use its kept folder names.
  if (!rec->listings) rec->listings = std::make_shared<DirListings>();
  auto scan = scanWith(ctx, d.SourcePath, lookup, d.ExcludePaths, prevEntries, prevKeyBytes, rec->listings.get());
  if (!scan) {
    out.error = scan.error();
    return out;
  }
  SnapshotTable next = std::move(scan->snapshot);
  std::vector<ChangedFile> changed = std::move(scan->changed);
  std::vector<std::string> vanished;
  {
    std::lock_guard g(rec->mapMu);
    // Compared under the lock, but the keys are copied out, so the request that follows does not
    // hold up other users of the record.
    vanished = vanishedOfficeLocks(rec->Snapshot, next);
  }
  changed = handleVanishedOfficeTempFiles(ctx, env.upload, d, vanished, next, std::move(changed));
  if (full) changed = reconcileDeletedTargets(ctx, env.upload, d, next, std::move(changed));

  // The result starts as the new table; every changed file that is not sent
  // leaves it again below, so the next pass finds it changed.
  SyncResult res;
  std::size_t sent = 0;
  const ReportPaths reportPath(d.TargetRelativePath, d.SourcePath);
  // With more than one file to hash, the next files are hashed while the
  // current one is sent.
  std::optional<HashAhead> ahead;
  // The list has to be complete at this point, since the hashes are fetched by index in the loop
  // below.
  if (std::count_if(changed.begin(), changed.end(), HashAhead::needsHash) > 1) ahead.emplace(ctx, changed);
  for (std::size_t idx = 0; idx < changed.size(); ++idx) {
    ChangedFile& f = changed[idx];
    // Checked between files. The files not reached are treated like a failed one: they stay due
    // for the next pass.
    if (ctx.done()) {
      out.error = ctxError(ctx);
      break;
    }
    std::string report = reportPath(f.Rel);
    FileResult r;
    // A marker has no file on disk, so the result shows its relative path and counts no bytes.
    r.SourcePath = f.Virtual ? f.Rel : f.Abs;
    r.TargetPath = formatTargetPath(d.TargetFolderLabel, d.TargetFolderID, report, d.TargetAbsolutePath);
    r.Bytes = f.Virtual ? 0 : f.Size;
    std::string hex(hexOf(f.Checksum));
    Status st;
    if (ahead) {
      // Asked for each file in turn, also when the scan already supplied a checksum; that checksum
      // is then kept. A failed hash fails the file before anything is sent.
      auto h = ahead->take(idx);
      if (!h)
        st = fail(h.error());
      else if (hex.empty())
        hex = std::move(*h);
    }
    bool existed = false;
    if (st && toNetdisk) {
      {
        std::lock_guard g(rec->mapMu);
        // Asks the record's table, which still describes the previous pass, and not the new table,
        // which already holds this file.
        existed = rec->Snapshot.contains(f.Rel);
      }
      st = sendToNetdisk(ctx, netdisk, r.TargetPath, existed, f, hex);
    } else if (st) {
      st = sendToBackend(ctx, env, d, f, hex);
    }
    if (!st) {
      r.OK = false;
      r.Error = st.error().message();
      res.Files.push_back(std::move(r));
      out.error = st.error();
      // The first failure ends the pass. The failed file appears in the result but is not counted
      // as sent.
      break;
    }
    FileSnap* entry = next.get(f.Rel);
    // Fills the gap the scan left for new and resized files, so the next pass can compare contents
    // when just the time has changed.
    if (entry && entry->Hash.empty()) entry->Hash = Sha256Sum(hex);
    if (toNetdisk && existed && entry && !f.Virtual && netdisk.versions >= 2 && netdisk.stored)
      netdisk.stored(f.Rel, *entry);
    r.OK = true;
    res.Files.push_back(std::move(r));
    ++sent;
  }
  // As the loop stops at the first failure, the files sent are the first ones of the list: if the
  // third of five fails, sent is 2 and the indexes 2 to 4 are unsent.
  if (sent < changed.size()) {
    // Holds views into the paths of changed, which must therefore stay as it is until the table
    // has been cleaned.
    std::unordered_set<std::string_view> unsent;
    for (std::size_t i = sent; i < changed.size(); ++i) unsent.insert(changed[i].Rel);
    if (toNetdisk) {
      // The Netdisk still holds the copy of the previous entry: keeping that
      // entry makes the next pass turn the copy into a history version
      // instead of overwriting it.
      std::lock_guard g(rec->mapMu);
      for (std::size_t i = sent; i < changed.size(); ++i) {
        const FileSnap* old = rec->Snapshot.get(changed[i].Rel);
        // A file without a previous entry stays in unsent and is removed from the table below.
        FileSnap* cur = old ? next.get(changed[i].Rel) : nullptr;
        if (!cur) continue;
        *cur = *old;
        unsent.erase(changed[i].Rel);
      }
    }
    if (!unsent.empty()) next.eraseIf([&](std::string_view key, const FileSnap&) { return unsent.count(key) > 0; });
  }
  res.Snapshot = std::move(next);
  res.SourceFiles = scan->sourceFiles;
  out.result = std::move(res);
  return out;
}

// Sends one file whether or not it has changed. On success the returned table is the record's
// current one with this single entry replaced or added.
PassOutcome SyncOne(const Context& ctx, const PassEnv& env, const RecordPtr& rec, std::string_view relPath,
                    const NetdiskTarget& netdisk) {
  PassOutcome out;
  SessionData d = rec->copyWithoutSnapshot();
  if (d.SourcePath.empty()) {
    out.error = Error(kErrSourcePathEmpty);
    return out;
  }
  std::string rel = normalizeRelPath(relPath);
  if (rel.empty()) {
    out.error = Error(kErrRelPathEmpty);
    return out;
  }
  // A path with an empty, "." or ".." segment could name a file beside an
  // exclusion ("x/../private/a.txt") or outside the folder: refused first.
  if (hasDotSegment(relPath)) {
    out.error = Error(kErrIllegalPath + rel);
    return out;
  }
  // Tested on the normalised path, the same form the scan uses for folders, so an excluded file
  // cannot be sent by naming it directly.
  if (shouldExcludeRel(rel, d.ExcludePaths)) {
    out.error = Error(kErrExcludedFile + rel);
    return out;
  }
  hydrate(ctx, env, rec);
  // Copied a second time because hydrate may have changed the target path since the first copy.
  d = rec->copyWithoutSnapshot();
  if (!sourceExamined(d.SourcePath)) {
    out.error = Error(kErrSourceUnreadable + d.SourcePath);
    return out;
  }
  std::string local = joinPathForKey(d.SourcePath, rel);
  {
    namespace fs = std::filesystem;
    // Compares the two paths as text: an empty result means they are unrelated, and one that is
    // ".." or starts with "../" lies outside the source.
    fs::path relToSource = fs::path(local).lexically_normal().lexically_relative(fs::path(d.SourcePath).lexically_normal());
    std::string r = relToSource.string();
    if (r.empty() || r == ".." || r.rfind("../", 0) == 0) {
      out.error = Error(kErrIllegalPath + rel);
      return out;
    }
  }
  std::string report = reportRelativePath(d.TargetRelativePath, d.SourcePath, rel);
  std::string target = formatTargetPath(d.TargetFolderLabel, d.TargetFolderID, report, d.TargetAbsolutePath);
  // Gives the outcome of a failed send: one file result with the message, and no table, so the
  // caller can tell that there is nothing new to store.
  auto failed = [&](const Error& e, std::int64_t bytes) {
    out.result = SyncResult{std::nullopt, {FileResult{local, target, false, e.message(), bytes}}};
    out.error = e;
    return out;
  };
  struct stat sb {};
  if (::stat(local.c_str(), &sb) != 0) return failed(errnoError("stat", local, errno), 0);
  if (S_ISDIR(sb.st_mode)) {
    out.error = Error(kErrDirectoryFile + rel);
    return out;
  }
  const std::int64_t size = static_cast<std::int64_t>(sb.st_size);
  // Hashed before the target is chosen, so a file that cannot be read fails the same way for both
  // kinds of session.
  auto hex = sha256OfFile(ctx, local);
  if (!hex) return failed(hex.error(), size);
  ChangedFile f{local, rel, lastElement(rel), size, mtimeMillis(sb), "sha256:" + *hex, false};
  std::string h = *hex;
  if (!d.isBackend()) {
    if (!netdisk.client) return failed(Error(kErrNoNetdisk), size);
    bool existed;
    {
      std::lock_guard g(rec->mapMu);
      // As in SyncOnce, the previous table tells whether the Netdisk may hold an older copy.
      existed = rec->Snapshot.contains(rel);
    }
    if (auto st = sendToNetdisk(ctx, netdisk, target, existed, f, h); !st) return failed(st.error(), size);
  } else if (auto st = sendToBackend(ctx, env, d, f, h); !st) {
    return failed(st.error(), size);
  }
  SnapshotTable next;
  {
    std::lock_guard g(rec->mapMu);
    // Copied after the send, so changes made to the table during a long upload are included and
    // not overwritten with an older state.
    next = rec->Snapshot;
  }
  next.set(rel, FileSnap{size, f.MTime, Sha256Sum(h)});
  out.result = SyncResult{std::move(next), {FileResult{local, target, true, {}, size}}};
  return out;
}

}  // namespace ravik::sync
