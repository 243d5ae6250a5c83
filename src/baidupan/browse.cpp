// Read operations: folder listing, search, recursive walks, account
// information, quota, metadata, thumbnails and download streams.

#include <cstdint>

#include "baidupan/client.hpp"
#include "baidupan/decode.hpp"
#include "common/json_escape.hpp"
#include "common/settings.hpp"
#include "common/strings.hpp"

namespace ravik::baidupan {

using namespace std::chrono_literals;
using detail::Reader;

namespace {

constexpr int kListPage = 1000;
// Upper bound on the pages of one walkAll. At up to 1000 entries per page that is 500,000 entries,
// folders included.
constexpr int kListAllPages = 500;

// Ordinary decoding of one entry. ListScanner::list fills the same fields by hand, so the name
// taken from the path and the isdir test have to stay alike in both; otherwise a result would
// depend on which of the two read the reply.
RemoteFile toRemoteFile(Reader& r, const json& e) {
  RemoteFile f;
  if (!r.begin(e, "list")) return f;
  f.FsID = r.i64(e, "fs_id");
  f.Path = r.str(e, "path");
  f.Name = r.str(e, "server_filename");
  if (f.Name.empty()) f.Name = baseName(f.Path);
  f.Dir = r.i64(e, "isdir") == 1;
  f.Size = r.i64(e, "size");
  f.MTime = r.millis(e, "server_mtime");
  return f;
}

struct ListReply {
  long long errnum = 0;
  std::vector<RemoteFile> list;
};

// The decoder holds a reference to out, which must outlive it, and appends to the list without
// clearing it, so List makes a new ListReply for each page.
Decoder listDecoder(ListReply& out) {
  return [&out](const json& v) -> Status {
    Reader r;
    if (r.begin(v)) {
      out.errnum = r.i64(v, "errno");
      if (auto* l = r.arr(v, "list"))
        for (const auto& e : *l) out.list.push_back(toRemoteFile(r, e));
    }
    return r.status();
  };
}

// Reads a list or search reply in one pass over its text, without building
// the document: the members it needs go straight into the records. It takes
// only replies of the ordinary shape (an object; an integer "errno"; "list"
// an array of objects whose known members have their proper types, each at
// most once) and declines everything else, which then goes through
// listDecoder and gets its usual result or error. What it takes it checks as
// strictly as the ordinary parser: JSON grammar, escapes, well-formed UTF-8.
class ListScanner {
 public:
  ListScanner(std::string_view text, ListReply& out) : p_(text.data()), end_(text.data() + text.size()), out_(out) {}

  // Reads the whole reply. False means declined, not necessarily malformed, and the output may
  // then hold part of the entries. Only white space may follow the closing brace. Keys are
  // compared after unescaping, so an escaped spelling of errno is found too.
  bool run() {
    ws();
    if (!object([&](std::string_view key) {
          if (key == "errno") return once(kErrno) && integer(out_.errnum);
          if (key == "list") return once(kList) && list();
          return skip(0);
        }))
      return false;
    ws();
    return p_ == end_;
  }

 private:
  enum : unsigned { kErrno = 1, kList = 2 };
  // Bounds the recursion of skip, so deeply nested input cannot use up the stack; deeper values
  // are declined.
  static constexpr int kMaxDepth = 256;

  bool once(unsigned bit) {
    if (seen_ & bit) return false;  // a repeated member: the ordinary parse keeps the last
    seen_ |= bit;
    return true;
  }
  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  // Skips white space, then takes c if it is next. On a mismatch p_ has still moved past the white
  // space, which does no harm because JSON allows it between any two tokens.
  bool lit(char c) {
    ws();
    if (p_ < end_ && *p_ == c) return ++p_, true;
    return false;
  }

  // "{" members "}", calling member(key) with p_ at each value.
  template <class Member>
  bool object(Member&& member) {
    if (!lit('{')) return false;
    if (lit('}')) return true;
    std::string key;
    for (;;) {
      ws();
      if (!string(key) || !lit(':')) return false;
      ws();
      if (!member(std::string_view(key))) return false;
      // After a comma the loop insists on another key, so a trailing comma is declined.
      if (lit(',')) continue;
      return lit('}');
    }
  }

  bool list() {
    if (!lit('[')) return false;
    if (lit(']')) return true;
    for (;;) {
      ws();
      RemoteFile f;
      std::int64_t isdir = 0, mtime = 0;
      unsigned seen = 0;
      auto first = [&](unsigned bit) {
        if (seen & bit) return false;
        seen |= bit;
        return true;
      };
      if (!object([&](std::string_view key) {
            // The length narrows each key to at most two comparisons. Keys that match none leave
            // the switch, and their values are skipped, though still checked.
            switch (key.size()) {
              case 4:
                if (key == "path") return first(1) && string(f.Path);
                if (key == "size") return first(2) && integer(f.Size);
                break;
              case 5:
                if (key == "fs_id") return first(4) && integer(f.FsID);
                if (key == "isdir") return first(8) && integer(isdir);
                break;
              case 12:
                if (key == "server_mtime") return first(16) && integer(mtime);
                break;
              case 15:
                if (key == "server_filename") return first(32) && string(f.Name);
                break;
            }
            return skip(0);
          }))
        return false;
      // Has to wait until the entry is read to its end, since path and server_filename may come in
      // either order.
      if (f.Name.empty()) f.Name = baseName(f.Path);
      f.Dir = isdir == 1;
      // Seconds to milliseconds: 1700000000 becomes 1700000000000. A product outside int64 is set
      // to the nearest limit, chosen by the sign of mtime.
      if (__builtin_mul_overflow(mtime, std::int64_t{1000}, &f.MTime)) f.MTime = mtime < 0 ? INT64_MIN : INT64_MAX;
      out_.list.push_back(std::move(f));
      if (lit(',')) continue;
      return lit(']');
    }
  }

  // An integer that fits int64 (no fraction, no exponent); anything else,
  // null included, is left to the ordinary decoding.
  bool integer(auto& out) {
    // Works on a copy of the position; p_ and out change only when the whole number is accepted.
    const char* q = p_;
    bool neg = q < end_ && *q == '-';
    if (neg) ++q;
    if (q >= end_ || *q < '0' || *q > '9') return false;
    // JSON allows no leading zeros, so 0 and -0 pass and 01 does not.
    if (*q == '0' && q + 1 < end_ && q[1] >= '0' && q[1] <= '9') return false;
    std::uint64_t v = 0;
    for (; q < end_ && *q >= '0' && *q <= '9'; ++q) {
      // With v at most (UINT64_MAX - 9) / 10, v * 10 + 9 still fits in 64 bits. That limit is
      // 1844674407370955160, above the 922337203685477580 that INT64_MAX needs before its last
      // digit, so no int64 value is lost here.
      if (v > (UINT64_MAX - 9) / 10) return false;
      v = v * 10 + static_cast<unsigned>(*q - '0');
    }
    if (q < end_ && (*q == '.' || *q == 'e' || *q == 'E')) return false;
    // The negative side reaches one further: 9223372036854775808 is accepted only with a minus.
    // Negating in unsigned arithmetic then gives INT64_MIN without signed overflow.
    if (neg ? v > static_cast<std::uint64_t>(INT64_MAX) + 1 : v > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out = neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
    p_ = q;
    return true;
  }

  // A JSON string into out (unescaped, checked to be well-formed UTF-8).
  bool string(std::string& out) {
    if (p_ >= end_ || *p_ != '"') return false;
    ++p_;
    out.clear();
    for (;;) {
      // Copies plain text a run at a time, up to a quote, backslash or control character. Those
      // are single ASCII bytes, which do not occur inside a multibyte UTF-8 sequence, so checking
      // each run separately cannot split a well-formed character.
      const char* run = p_;
      while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
      if (!validUTF8(std::string_view(run, static_cast<std::size_t>(p_ - run)))) return false;
      out.append(run, p_);
      if (p_ >= end_ || static_cast<unsigned char>(*p_) < 0x20) return false;
      if (*p_ == '"') return ++p_, true;
      if (++p_ >= end_) return false;  // after the backslash
      char e = *p_++;
      if (e != 'u') {
        if (!appendShortEscape(e, out)) return false;
        continue;
      }
      std::uint32_t cp = 0;
      if (!hex4(cp)) return false;
      if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        std::uint32_t lo = 0;
        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
        p_ += 2;
        if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
        // Joins the surrogate pair. D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200, which is
        // 0x1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
      }
      appendUTF8(out, cp);
    }
  }
  // Shifts four hex digits into cp, so cp must be zero on entry: 00e9 gives 0xE9. After a failure
  // p_ may stand midway, which is fine because the whole reply is then declined.
  bool hex4(std::uint32_t& cp) {
    if (end_ - p_ < 4) return false;
    for (int i = 0; i < 4; ++i) {
      char c = *p_++;
      cp <<= 4;
      if (c >= '0' && c <= '9') cp |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') cp |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') cp |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return false;
    }
    return true;
  }
  // Any value of a member nobody reads, checked but not kept.
  bool skip(int depth) {
    if (depth > kMaxDepth) return false;
    ws();
    if (p_ >= end_) return false;
    switch (*p_) {
      case '{':
        return object([&](std::string_view) { return skip(depth + 1); });
      case '[': {
        ++p_;
        if (lit(']')) return true;
        do {
          if (!skip(depth + 1)) return false;
        } while (lit(','));
        return lit(']');
      }
      case '"': {
        // The text is decoded just to check its escapes and UTF-8, then thrown away.
        std::string sink;
        return string(sink);
      }
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      default: return number();
    }
  }
  bool word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }
  // -? (0 | [1-9][0-9]*) (.[0-9]+)? ([eE][+-]?[0-9]+)?
  bool number() {
    auto digits = [&] {
      const char* s = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      return p_ > s;
    };
    if (p_ < end_ && *p_ == '-') ++p_;
    // After a leading 0 no further digit is taken, so 01 leaves the 1 behind and the caller's
    // search for a comma or closing bracket fails.
    if (p_ < end_ && *p_ == '0') {
      ++p_;
    } else if (!digits()) {
      return false;
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (!digits()) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
    }
    return true;
  }

  const char* p_;
  const char* end_;
  ListReply& out_;
  unsigned seen_ = 0;
};

// Scans into a local reply and moves it to out only on success. After a decline out is untouched,
// so listDecoder, which appends, does not add to half-read entries.
RawDecoder listScanner(ListReply& out) {
  return [&out](std::string_view body) {
    ListReply got;
    if (!ListScanner(body, got).run()) return false;
    out = std::move(got);
    return true;
  };
}

// One loop for FolderStats and ListAllRecursive.
// onPageEnd (when given) runs after the files of each page.
Status walkAll(const Client& c, const Context& ctx, std::string_view dir, const std::string& label,
               const std::function<void(std::int64_t fsID, const std::string& path, std::int64_t size)>& onFile,
               const std::function<void()>& onPageEnd = {}) {
  // Files are passed on page by page as replies arrive. When a later page fails, earlier files
  // have already reached onFile, so callers must discard them or accept a partial walk.
  std::string path = trim(dir);
  if (path.empty()) path = "/";
  std::int64_t cursor = 0;
  for (int page = 0; page < kListAllPages; ++page) {
    // The first two pages go out without a pause, then each further one waits 400 ms; a failed
    // wait ends the walk with its status.
    if (page >= 2) {
      if (auto st = sleepOrCancel(ctx, 400ms, c.waitClock()); !st) return st;
    }
    const std::string url = withQuery(c.multimediaAPI(), {{"method", "listall"},
                                                          {"access_token", c.AccessToken},
                                                          {"path", path},
                                                          {"recursion", "1"},
                                                          {"web", "1"},
                                                          {"limit", "1000"},
                                                          {"start", std::to_string(cursor)}});
    struct Entry {
      std::int64_t fsID, size, isdir;
      std::string path;
    };
    long long errnum = 0, hasMore = 0;
    std::int64_t next = 0;
    std::vector<Entry> entries;
    for (int attempt = 1;; ++attempt) {
      // Each attempt starts clean, since an earlier one may have filled these before it failed.
      errnum = hasMore = next = 0;
      entries.clear();
      auto st = c.getJSON(ctx, url, [&](const json& v) -> Status {
        Reader r;
        if (r.begin(v)) {
          errnum = r.i64(v, "errno");
          hasMore = r.i64(v, "has_more");
          next = r.i64(v, "cursor");
          if (auto* l = r.arr(v, "list"))
            for (const auto& e : *l) {
              Entry x{};
              if (r.begin(e, "list")) {
                x.fsID = r.i64(e, "fs_id");
                x.path = r.str(e, "path");
                x.isdir = r.i64(e, "isdir");
                x.size = r.i64(e, "size");
              }
              entries.push_back(std::move(x));
            }
        }
        return r.status();
      });
      // Code 31034 can arrive in two ways, as a failed status from getJSON or as errnum in a
      // decoded reply. Both become one Error here, so that the retry below treats them alike.
      std::optional<Error> err;
      if (!st)
        err = st.error();
      else if (errnum == 31034)
        err = apiError(errnum, label);
      if (!err) break;
      auto* api = asAPIError(*err);
      // Only 31034 is tried again, up to four tries in all; other errors return at once.
      if (!api || api->code() != 31034 || attempt >= 4) return fail(*err);
      // 2, 4, 8 seconds after the first, second and third try.
      if (auto w = sleepOrCancel(ctx, std::chrono::seconds(1LL << attempt), c.waitClock()); !w) return w;
    }
    // Other non-zero codes in a decoded reply leave the loop without an Error and are reported
    // here, not retried.
    if (errnum != 0) return fail(apiError(errnum, label));
    for (const auto& e : entries)
      if (e.isdir != 1) onFile(e.fsID, e.path, e.size);
    if (onPageEnd) onPageEnd();
    // An empty page ends the walk even if has_more is set, so a reply that brings nothing cannot
    // keep the loop asking.
    if (hasMore == 0 || entries.empty()) break;
    cursor = next;
  }
  return {};
}

}  // namespace

Result<std::vector<RemoteFile>> Client::List(const Context& ctx, std::string_view dir) const {
  std::string path = trim(dir);
  if (path.empty()) path = "/";
  std::vector<RemoteFile> all;
  // Offsets run 0, 1000, 2000. A folder of 2300 entries takes three requests with 1000, 1000 and
  // 300 entries; one of exactly 1000 needs a second, empty page to end. A failing page discards
  // what was gathered.
  for (std::int64_t start = 0;; start += kListPage) {
    const std::string url = withQuery(fileAPI(), {{"method", "list"},
                                                  {"access_token", AccessToken},
                                                  {"dir", path},
                                                  {"limit", std::to_string(kListPage)},
                                                  {"order", "name"},
                                                  {"start", std::to_string(start)}});
    ListReply page;
    if (auto st = getJSON(ctx, url, listDecoder(page), listScanner(page)); !st) return fail(st.error());
    if (page.errnum != 0) return fail(apiError(page.errnum, "百度目录列表"));
    const auto n = page.list.size();
    for (auto& f : page.list) all.push_back(std::move(f));
    if (n < static_cast<std::size_t>(kListPage)) break;
  }
  return all;
}

Result<std::vector<RemoteFile>> Client::Search(const Context& ctx, std::string_view key, int num) const {
  std::string text = trim(key);
  if (text.empty()) return std::vector<RemoteFile>{};
  // Out of range falls back to 20 and is not clamped: 100 stays 100, 101 becomes 20.
  if (num < 1 || num > 100) num = 20;
  const std::string url = withQuery(fileAPI(), {{"method", "search"},
                                                {"access_token", AccessToken},
                                                {"key", text},
                                                {"recursion", "1"},
                                                {"num", std::to_string(num)}});
  ListReply reply;
  if (auto st = getJSON(ctx, url, listDecoder(reply), listScanner(reply)); !st) return fail(st.error());
  if (reply.errnum != 0) return fail(apiError(reply.errnum, "搜索文件"));
  return std::move(reply.list);
}

// Totals cover files, not folders, as walkAll leaves folders out, and are returned only if the
// whole walk succeeds.
Result<FolderStatsResult> Client::FolderStats(const Context& ctx, std::string_view dir) const {
  FolderStatsResult out;
  auto st = walkAll(*this, ctx, dir, "统计文件夹大小", [&](std::int64_t, const std::string&, std::int64_t size) {
    out.files++;
    out.bytes += size;
  });
  if (!st) return fail(st.error());
  return out;
}

// Collects the pages of the callback overload into one vector, moving the records; a failed walk
// returns the error and no partial list.
Result<std::vector<RecursiveFile>> Client::ListAllRecursive(const Context& ctx, std::string_view dir) const {
  std::vector<RecursiveFile> out;
  auto st = ListAllRecursive(ctx, dir, [&](std::vector<RecursiveFile>&& page) {
    out.insert(out.end(), std::make_move_iterator(page.begin()), std::make_move_iterator(page.end()));
  });
  if (!st) return fail(st.error());
  return out;
}

Status Client::ListAllRecursive(const Context& ctx, std::string_view dir,
                                const std::function<void(std::vector<RecursiveFile>&&)>& onPage) const {
  std::vector<RecursiveFile> page;
  return walkAll(
      *this, ctx, dir, "列出文件夹内容",
      [&](std::int64_t id, const std::string& path, std::int64_t size) {
        // Entries without a positive ID are left out here, though FolderStats counts them.
        if (id > 0) page.push_back({id, path, size});
      },
      [&] {
        // Hands the page over and leaves an empty vector for the next one. onPage is not called
        // when a page has no files to give.
        if (!page.empty()) onPage(std::exchange(page, {}));
      });
}

Result<UserInfoResult> Client::UserInfo(const Context& ctx) const {
  const std::string url =
      withQuery(baiduAPIBase() + "/rest/2.0/xpan/nas", {{"method", "uinfo"}, {"access_token", AccessToken}});
  long long errnum = 0;
  UserInfoResult out;
  std::string netdiskName, baiduName;
  std::int64_t uk = 0;
  auto st = getJSON(ctx, url, [&](const json& v) -> Status {
    Reader r;
    if (r.begin(v)) {
      errnum = r.i64(v, "errno");
      netdiskName = r.str(v, "netdisk_name");
      baiduName = r.str(v, "baidu_name");
      uk = r.i64(v, "uk");
      out.avatarURL = r.str(v, "avatar_url");
      out.vipType = r.i64(v, "vip_type");
    }
    return r.status();
  });
  if (!st) return fail(st.error());
  if (errnum != 0) return fail(apiError(errnum, "获取百度账号"));
  // The netdisk name has precedence; trimming first makes a blank one count as missing.
  out.name = trim(netdiskName);
  if (out.name.empty()) out.name = trim(baiduName);
  // With a uk of zero, out.uk keeps its initial value instead of becoming the text 0.
  if (uk != 0) out.uk = std::to_string(uk);
  return out;
}

// All three figures are taken from the reply as they are; free is not worked out from total and
// used.
Result<QuotaResult> Client::Quota(const Context& ctx) const {
  const std::string url = withQuery(baiduAPIBase() + "/api/quota",
                                    {{"checkfree", "1"}, {"checkexpire", "1"}, {"access_token", AccessToken}});
  long long errnum = 0;
  QuotaResult out;
  auto st = getJSON(ctx, url, [&](const json& v) -> Status {
    Reader r;
    if (r.begin(v)) {
      errnum = r.i64(v, "errno");
      out.total = r.i64(v, "total");
      out.used = r.i64(v, "used");
      out.free = r.i64(v, "free");
    }
    return r.status();
  });
  if (!st) return fail(st.error());
  if (errnum != 0) return fail(apiError(errnum, "获取网盘空间"));
  return out;
}

Result<DownloadMeta> Client::FileMeta(const Context& ctx, std::int64_t fsID) const {
  // The ID is sent as a JSON array written as text, so 42 goes out as [42].
  const std::string url = withQuery(multimediaAPI(), {{"method", "filemetas"},
                                                      {"access_token", AccessToken},
                                                      {"fsids", "[" + std::to_string(fsID) + "]"},
                                                      {"dlink", "1"}});
  long long errnum = 0;
  std::optional<DownloadMeta> first;
  auto st = getJSON(ctx, url, [&](const json& v) -> Status {
    Reader r;
    if (r.begin(v)) {
      errnum = r.i64(v, "errno");
      if (auto* l = r.arr(v, "list"))
        for (const auto& e : *l) {
          DownloadMeta m;
          if (r.begin(e, "list")) {
            m.FsID = r.i64(e, "fs_id");
            m.Filename = r.str(e, "filename");
            m.Size = r.i64(e, "size");
            m.Dlink = r.str(e, "dlink");
          }
          if (!first) first = m;
        }
    }
    return r.status();
  });
  if (!st) return fail(st.error());
  if (errnum != 0) return fail(apiError(errnum, "获取下载地址"));
  // An entry without a link fails just like an empty list, so a successful result has a non-empty
  // Dlink.
  if (!first || first->Dlink.empty()) return fail("没有下载地址");
  if (first->Filename.empty()) first->Filename = std::to_string(first->FsID);
  return *first;
}

Result<std::string> Client::FileThumbURL(const Context& ctx, std::int64_t fsID) const {
  const std::string url = withQuery(multimediaAPI(), {{"access_token", AccessToken},
                                                      {"method", "filemetas"},
                                                      {"fsids", "[" + std::to_string(fsID) + "]"},
                                                      {"thumb", "1"},
                                                      {"dlink", "0"}});
  long long errnum = 0;
  bool haveFirst = false;
  std::string chosen;
  auto st = getJSON(ctx, url, [&](const json& v) -> Status {
    Reader r;
    if (r.begin(v)) {
      errnum = r.i64(v, "errno");
      if (auto* l = r.arr(v, "list"))
        for (const auto& e : *l) {
          std::string urls[4];
          if (r.begin(e, "list"))
            if (auto* t = r.obj(e, "thumbs"); t && r.begin(*t, "thumbs")) {
              // Order of preference: the first address that is not blank wins, so icon is used
              // only when url3, url2 and url1 are all blank.
              urls[0] = r.str(*t, "url3");
              urls[1] = r.str(*t, "url2");
              urls[2] = r.str(*t, "url1");
              urls[3] = r.str(*t, "icon");
            }
          if (haveFirst) continue;
          // Set even when the first entry has no address, so a later entry is never used in its
          // place.
          haveFirst = true;
          for (const auto& u : urls)
            if (!trimView(u).empty()) {
              chosen = u;
              break;
            }
        }
    }
    return r.status();
  });
  if (!st) return fail(st.error());
  if (errnum != 0) return fail(apiError(errnum, "获取缩略图"));
  if (chosen.empty()) return fail("没有缩略图");
  return chosen;
}

// Falls back to the whole file when no thumbnail address is found or the answer is outside 2xx. A
// failure to open the thumbnail request is returned at once, without the fallback.
Result<ThumbStream> Client::OpenThumb(const Context& ctx, std::int64_t fsID) const {
  auto thumbURL = FileThumbURL(ctx, fsID);
  if (thumbURL) {
    HttpRequest req;
    req.url = *thumbURL;
    req.headers = {{"User-Agent", kBaiduUserAgent}};
    auto s = httpClient().open(ctx, std::move(req));
    if (!s) return fail(s.error());
    if ((*s)->status() >= 200 && (*s)->status() < 300) {
      ThumbStream out;
      // The header must be read before the stream is moved into the result, which leaves *s empty.
      out.contentType = (*s)->header("Content-Type");
      if (out.contentType.empty()) out.contentType = "image/jpeg";
      out.body = std::move(*s);
      return out;
    }
    // Not a usable thumbnail: close it and fall back to the whole file.
  }
  auto dl = OpenDownload(ctx, fsID);
  // If no thumbnail address was found, that first error is reported, not the one from the
  // download.
  if (!dl) return fail(thumbURL ? dl.error() : thumbURL.error());
  return ThumbStream{std::move(*dl), "image/jpeg"};
}

Result<std::unique_ptr<HttpStream>> Client::OpenDownload(const Context& ctx, std::int64_t fsID,
                                                         DownloadMeta* metaOut) const {
  auto meta = FileMeta(ctx, fsID);
  if (!meta) return fail(meta.error());
  // Filled before the stream is opened, so the caller has the metadata even when the download then
  // fails.
  if (metaOut) *metaOut = *meta;
  std::string link = meta->Dlink;
  // A link that already carries a token is left as it is, so the parameter is not added twice.
  if (link.find("access_token=") == std::string::npos) link = withQuery(link, {{"access_token", AccessToken}});
  HttpRequest req;
  req.url = link;
  req.headers = {{"User-Agent", kBaiduUserAgent}};
  auto s = httpClient().open(ctx, std::move(req));
  if (!s) return fail(s.error());
  if ((*s)->status() < 200 || (*s)->status() >= 300) {
    int status = (*s)->status();
    // Up to 4096 bytes of the body go into the error text; if they cannot be read, the status
    // stands alone.
    auto body = (*s)->readUpTo(4096);
    return failf("下载 HTTP {}: {}", status, trim(body ? *body : std::string()));
  }
  return std::move(*s);
}

}  // namespace ravik::baidupan
