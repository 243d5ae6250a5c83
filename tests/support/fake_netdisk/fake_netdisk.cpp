/*
 * Imitates the Baidu Netdisk HTTP interface on a loopback port, so that client code can list,
 * upload, download and authorise without the real service. A connection loop reads each request
 * and passes it to a dispatcher, which names the call, logs it, applies a planned fault if one
 * matches, and otherwise hands it to the token, broker or file handlers. The file tree, recycle
 * bin, pending uploads, tokens, faults and log are shared by the connections and by the public
 * methods a test calls, under one non-recursive mutex. File content sits in blobs that several
 * tree entries can share, so copies and instant uploads move no bytes. With a root folder, the
 * tree and recycle bin are written out after changing calls and read back at construction.
 */
#include "fake_netdisk.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <list>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url.hpp>

#include "common/hash.hpp"
#include "loopback_acceptor.hpp"
#include "common/strings.hpp"

namespace ravik::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
namespace fs = std::filesystem;

namespace {

// Block size, 4 MiB, at which md5Blocks cuts content. A client's precreate can match content added
// through addFile, bulk or importRoot only if it cuts its own blocks at the same size.
constexpr std::int64_t kBlock = 4 << 20;
// Fixed time for the root and for bulk files, in the same unit as nowSeconds(), so that their
// listed times do not depend on when the test runs.
constexpr std::int64_t kBaseTime = 1700000000;

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Plus signs become spaces before percent-decoding, so an encoded plus survives: "a+b%2Bc" gives
// "a b+c". Text with a malformed escape comes back undecoded, apart from the spaces. handle() uses
// this for the path as well, so a literal "+" in a path also reads as a space.
std::string pctDecode(std::string_view s) {
  std::string t(s);
  for (auto& c : t)
    if (c == '+') c = ' ';
  auto r = boost::urls::make_pct_string_view(t);
  if (!r) return t;
  return r->decode();
}

// Splits first and decodes afterwards, so an encoded "&" or "=" stays inside its value:
// "a=1%262&b" gives a = "1&2" and b = "". Empty pieces are skipped and repeated keys are kept.
// Form bodies go through the same function.
std::multimap<std::string, std::string> parseQueryText(std::string_view q) {
  std::multimap<std::string, std::string> out;
  while (!q.empty()) {
    auto amp = q.find('&');
    auto part = q.substr(0, amp);
    if (!part.empty()) {
      auto eq = part.find('=');
      if (eq == std::string_view::npos)
        out.emplace(pctDecode(part), "");
      else
        out.emplace(pctDecode(part.substr(0, eq)), pctDecode(part.substr(eq + 1)));
    }
    // Needed to end the loop: npos + 1 wraps to 0, so remove_prefix would take nothing off and the
    // last piece would be parsed for ever.
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

// A missing key and an empty value give the same result, so handlers treat "dir=" like no dir at
// all.
std::string first(const std::multimap<std::string, std::string>& m, const std::string& k) {
  auto it = m.find(k);
  return it == m.end() ? std::string() : it->second;
}

// def is returned when the text is not a number. Callers pass -1 where 0 is a valid value, such as
// partseq or size, so that a missing parameter is refused instead of being read as 0.
long long toInt(const std::string& s, long long def = 0) {
  auto v = parseInt(s);
  return v ? *v : def;
}

// Normalised absolute path: "/" + segments joined, no trailing "/".
std::string cleanPath(std::string_view p) {
  // "a//b/./c/" becomes "/a/b/c", and "" becomes "/". A ".." segment is kept as an ordinary name.
  // Tree lookups compare whole strings, so a path from a request has to pass through here before
  // it is used as a key.
  std::string out;
  for (auto& seg : split(std::string(p), '/')) {
    if (seg.empty() || seg == ".") continue;
    out += '/';
    out += seg;
  }
  return out.empty() ? "/" : out;
}

// "/a/b" gives "/a", while "/a" and "/" both give "/". That fixed point is what ends the recursion
// in mkdirs.
std::string parentOf(const std::string& p) {
  auto i = p.find_last_of('/');
  if (i == std::string::npos || i == 0) return "/";
  return p.substr(0, i);
}

std::string nameOf(const std::string& p) {
  auto i = p.find_last_of('/');
  return i == std::string::npos ? p : p.substr(i + 1);
}

// The check for '/' right after the prefix keeps "/ab" from counting as below "/a". A folder is
// not below itself, so callers test equality separately.
bool isUnder(const std::string& p, const std::string& dir) {
  if (dir == "/") return p != "/";
  return p.size() > dir.size() && p.compare(0, dir.size(), dir) == 0 && p[dir.size()] == '/';
}

// An empty result means "not an image". That answer also decides category 3, whether filemetas
// offers thumbnail links, and whether the thumbnail path serves the file, so adding a type here
// changes all three.
std::string contentTypeFor(const std::string& name) {
  auto lower = toLowerASCII(name);
  auto ends = [&](const char* s) { return lower.size() >= std::strlen(s) && lower.ends_with(s); };
  if (ends(".png")) return "image/png";
  if (ends(".jpg") || ends(".jpeg")) return "image/jpeg";
  if (ends(".gif")) return "image/gif";
  if (ends(".webp")) return "image/webp";
  if (ends(".bmp")) return "image/bmp";
  return "";
}

// Goes by the extension alone, ignoring case. Folders and files with an unlisted extension both
// end up as 6.
int categoryOf(const std::string& name, bool dir) {
  if (dir) return 6;
  auto ct = contentTypeFor(name);
  if (!ct.empty()) return 3;
  auto lower = toLowerASCII(name);
  for (const char* e : {".mp4", ".mkv", ".mov", ".avi"})
    if (lower.ends_with(e)) return 1;
  for (const char* e : {".mp3", ".flac", ".wav"})
    if (lower.ends_with(e)) return 2;
  for (const char* e : {".txt", ".doc", ".docx", ".pdf", ".xls", ".xlsx", ".ppt", ".pptx", ".md"})
    if (lower.ends_with(e)) return 4;
  return 6;
}

// Content: pieces in memory or in files on disk, shared by copies.
struct Segment {
  // Exactly one source is meant to be used: the bytes in mem, or, when mem is null, the first size
  // bytes of file. save() turns the first form into the second.
  std::shared_ptr<const std::string> mem;
  std::string file;
  std::int64_t size = 0;
};

// size has to equal the sum of the segment sizes, since range checks and Content-Length are taken
// from it. The size and blockMD5s together form the key under which identical content is found
// again.
struct Blob {
  std::vector<Segment> segs;
  std::int64_t size = 0;
  std::vector<std::string> blockMD5s;  // as announced or computed with 4 MiB blocks

  // Calls fn with consecutive pieces of [off, off+len).
  bool read(std::int64_t off, std::int64_t len, const std::function<bool(std::string_view)>& fn) const {
    // pos is the blob offset at which the current segment begins. With segments of 4 and 6 bytes,
    // read(2, 5) takes 2 bytes from offset 2 of the first, then has off = 4 and len = 3 left and
    // takes 3 bytes from the start of the second. A false from fn ends the read at once and is
    // passed on to the caller.
    std::int64_t pos = 0;
    std::string buf;
    for (const auto& s : segs) {
      if (len <= 0) break;
      if (off >= pos + s.size) {
        pos += s.size;
        continue;
      }
      std::int64_t from = off - pos, take = std::min(len, s.size - from);
      if (s.mem) {
        if (!fn(std::string_view(*s.mem).substr(from, take))) return false;
      } else {
        int fd = ::open(s.file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        // One buffer of 1 MiB serves all segments on disk, so large files are never loaded whole
        // here. The view given to fn is therefore valid only during that call.
        buf.resize(1 << 20);
        std::int64_t done = 0;
        while (done < take) {
          auto n = ::pread(fd, buf.data(), std::min<std::int64_t>(buf.size(), take - done), from + done);
          if (n <= 0) break;
          if (!fn(std::string_view(buf.data(), n))) {
            ::close(fd);
            return false;
          }
          done += n;
        }
        ::close(fd);
      }
      off += take;
      len -= take;
      pos += s.size;
    }
    return true;
  }
  std::string all() const {
    std::string out;
    read(0, size, [&](std::string_view p) {
      out.append(p);
      return true;
    });
    return out;
  }
};

// 9 MiB of data gives three entries, for 4, 4 and 1 MiB. Empty data still gives one entry, the MD5
// of nothing, because precreate refuses an empty block list and an empty file must have a key that
// a client can announce.
std::vector<std::string> md5Blocks(std::string_view data) {
  std::vector<std::string> out;
  for (std::size_t off = 0; off < data.size(); off += kBlock) out.push_back(md5Hex(data.substr(off, kBlock)));
  if (out.empty()) out.push_back(md5Hex(""));
  return out;
}

// Joins the size and the block MD5s as "size:md5:md5". The same bytes announced with other block
// boundaries give a different key and so are not recognised as the same content.
std::string rapidKey(std::int64_t size, const std::vector<std::string>& blocks) {
  std::string k = std::to_string(size);
  for (const auto& b : blocks) k += ":" + b;
  return k;
}

// Copied by value into the recycle bin and on copy and move, which is cheap because only the
// pointer to the content is duplicated. Folders have no blob and report size 0.
struct Node {
  std::int64_t fsID = 0;
  bool dir = false;
  std::int64_t ctime = 0, mtime = 0;
  std::shared_ptr<Blob> blob;  // files only
  std::int64_t size() const { return blob ? blob->size : 0; }
};

// Relative paths keep their leading slash: deleting "/a" with "/a/b.txt" inside stores "/b.txt",
// so restore can simply append it to path.
struct RecycleEntry {
  std::string path;
  Node node;
  std::vector<std::pair<std::string, Node>> subtree;  // paths relative to path
  std::int64_t deletedAt = 0;
};

// parts is keyed by the part number counted from 0, the same index as in blocks. Parts may arrive
// in any order, and a part sent again replaces the earlier one.
struct Upload {
  std::string id;
  std::string path;
  std::int64_t size = 0;
  std::vector<std::string> blocks;
  std::map<int, Segment> parts;
};

// Carries the answer together with the way it is to be spoiled, so that handlers stay unaware of
// faults. drop closes the connection with nothing sent. dropAfter cuts only replies that stream a
// blob.
struct Reply {
  int status = 200;
  std::string contentType = "application/json";
  Headers headers;
  std::string body;
  std::shared_ptr<Blob> blob;  // streamed instead of body when set
  std::int64_t blobOff = 0, blobLen = 0;
  bool drop = false;
  std::chrono::milliseconds delay{0};
  std::int64_t dropAfter = -1;  // cut the body after this many bytes (the delay comes there)

  static Reply json(const nlohmann::json& v, int status = 200) {
    Reply r;
    r.status = status;
    r.body = v.dump();
    return r;
  }
};

const char* reasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 413: return "Payload Too Large";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

std::string FakeNetdisk::Request::param(const std::string& k) const { return first(query, k); }
std::string FakeNetdisk::Request::formValue(const std::string& k) const { return first(form, k); }

// Methods marked "mu held" expect the caller to own the mutex, while handlers such as oauth,
// broker, download and superfile2 lock it themselves. The mutex is not recursive, so calling one
// of those, or a public method through self, with mu held would deadlock.
struct FakeNetdisk::Impl {
  FakeNetdiskOptions opts;
  // Reads conns, so it may be called only once the constructor has created the acceptor, which is
  // the case for everything that runs on a connection.
  bool stopping() const { return conns->stopping(); }

  mutable std::mutex mu;  // everything below
  std::map<std::string, Node> tree;
  std::int64_t nextID = 100000;
  std::vector<RecycleEntry> recycle;
  std::map<std::string, Upload> uploads;
  // Weak pointers, so this index does not keep content alive: once the last tree entry, recycle
  // entry or running download lets go, lock() returns null and the content has to be uploaded
  // again.
  std::map<std::string, std::weak_ptr<Blob>> rapid;
  std::int64_t nextUpload = 1;
  bool acceptAny = true;
  std::set<std::string> tokens;
  // Token to the error number it is answered with. This is looked up before any acceptance rule.
  std::map<std::string, long long> refused;
  std::string clientID, clientSecret;
  std::set<std::string> refreshTokens;
  std::map<std::string, std::string> codes;  // code -> redirect URI
  std::map<std::string, std::pair<std::string, std::string>> tickets;  // broker ticket -> tokens
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::int64_t nextToken = 1;
  nlohmann::json userInfo = {{"baidu_name", "fake_user"}, {"netdisk_name", "测试网盘用户"},
                             {"avatar_url", ""},          {"vip_type", 2},
                             {"uk", 1234567890}};
  std::int64_t quotaTotal = 2199023255552;  // 2 TiB
  std::vector<Fault> faults;
  std::vector<Request> log;
  // Children of a folder in listing order (folders first, then by name),
  // built on the first listing and dropped at every change of the tree, so
  // paging through a large folder costs the same for every page.
  std::map<std::string, std::vector<std::string>> kidsCache;

  // ---- tree helpers (mu held)
  // Every change of the set of paths calls this.
  void treeChanged() { kidsCache.clear(); }
  // The root takes ID 1, far below the first value of nextID, so it cannot collide with an ID
  // handed out later.
  void ensureRoot() {
    if (!tree.count("/")) {
      tree["/"] = Node{1, true, kBaseTime, kBaseTime, nullptr};
      treeChanged();
    }
  }
  // Creates the missing ancestors from the top down: "/a/b" in an empty tree adds "/", "/a" and
  // "/a/b". Entries that exist are left alone with their IDs, so it can be called for any parent
  // without a check first.
  void mkdirs(const std::string& dir) {
    ensureRoot();
    if (dir == "/") return;
    mkdirs(parentOf(dir));
    if (!tree.count(dir)) {
      auto t = nowSeconds();
      tree[dir] = Node{nextID++, true, t, t, nullptr};
      treeChanged();
    }
  }
  // Replaces whatever the path held and gives the file a new ID even then. An mtime of 0 means
  // now. The blob's size and blockMD5s must be filled in beforehand, because the key for instant
  // uploads is built from them here.
  std::int64_t putFile(const std::string& path, std::shared_ptr<Blob> blob, std::int64_t mtime) {
    mkdirs(parentOf(path));
    auto t = nowSeconds();
    Node n{nextID++, false, t, mtime ? mtime : t, blob};
    tree[path] = n;
    treeChanged();
    rapid[rapidKey(blob->size, blob->blockMD5s)] = blob;
    return n.fsID;
  }
  // Constant time for a tree that does not change: an index from ID to path,
  // checked against the tree on every use and built again when it is stale.
  mutable std::unordered_map<std::int64_t, std::string> idIndex;
  // Moves and deletes do not update the index. After "/a" with ID 7 is renamed to "/b", the index
  // still says "/a", the check against the tree fails, and the index is rebuilt from the whole
  // tree. An unknown ID costs such a rebuild at every call. The pointer leads into the tree, so it
  // is good only while mu is held and the entry stays.
  const std::pair<const std::string, Node>* byID(std::int64_t id) const {
    if (auto it = idIndex.find(id); it != idIndex.end())
      if (auto kv = tree.find(it->second); kv != tree.end() && kv->second.fsID == id) return &*kv;
    idIndex.clear();
    const std::pair<const std::string, Node>* found = nullptr;
    for (const auto& kv : tree) {
      idIndex[kv.second.fsID] = kv.first;
      if (kv.second.fsID == id) found = &kv;
    }
    return found;
  }
  // The paths below p, in path order: one range of the ordered tree.
  std::vector<std::string> subtreeOf(const std::string& p) const {
    // The trailing slash in the prefix keeps siblings out: for "/a" the range starts at "/a/", so
    // "/a.txt" and "/ab" are not in it. For the root the prefix matches the root itself, which the
    // comparison with p removes. The result is a copy, so callers may change the tree while
    // walking it.
    std::vector<std::string> out;
    const std::string prefix = p == "/" ? "/" : p + "/";
    for (auto it = tree.lower_bound(prefix); it != tree.end() && it->first.starts_with(prefix); ++it)
      if (it->first != p) out.push_back(it->first);
    return out;
  }
  // Visits direct children without walking through their subtrees. With "/d/a", "/d/a/x", "/d/a/y"
  // and "/d/b.txt", it takes "/d/a", sees a further slash in "/d/a/x", jumps to the first key not
  // below "/d/a0" and lands on "/d/b.txt". The reference points into the cache and dies at the
  // next treeChanged().
  const std::vector<std::string>& kidsOf(const std::string& dir) {
    if (auto it = kidsCache.find(dir); it != kidsCache.end()) return it->second;
    const std::string prefix = dir == "/" ? "/" : dir + "/";
    std::vector<std::string> dirs, files;
    auto it = tree.lower_bound(prefix);
    while (it != tree.end() && it->first.starts_with(prefix)) {
      const std::string& p = it->first;
      auto slash = p.find('/', prefix.size());
      if (p.size() == prefix.size()) {
        ++it;  // the root itself
      } else if (slash != std::string::npos) {
        // A deeper path: skip the rest of that child's subtree ('0' follows '/').
        it = tree.lower_bound(p.substr(0, slash) + "0");
      } else {
        (it->second.dir ? dirs : files).push_back(p);
        ++it;
      }
    }
    // Both lists are already in name order, since the tree is sorted by path, so appending the
    // files to the folders gives the listing order without a sort.
    dirs.insert(dirs.end(), std::make_move_iterator(files.begin()), std::make_move_iterator(files.end()));
    return kidsCache[dir] = std::move(dirs);
  }
  // Counts the full size for each path, even where copies share one blob. Content in the recycle
  // bin is not counted.
  std::int64_t used() const {
    std::int64_t u = 0;
    for (const auto& kv : tree) u += kv.second.size();
    return u;
  }
  // The root needs its own case because nameOf("/") is empty.
  nlohmann::json entryJSON(const std::string& path, const Node& n) const {
    auto name = path == "/" ? std::string("/") : nameOf(path);
    nlohmann::json e = {{"fs_id", n.fsID},
                        {"path", path},
                        {"server_filename", name},
                        {"isdir", n.dir ? 1 : 0},
                        {"size", n.size()},
                        {"server_mtime", n.mtime},
                        {"server_ctime", n.ctime},
                        {"local_mtime", n.mtime},
                        {"local_ctime", n.ctime},
                        {"category", categoryOf(name, n.dir)}};
    // This is a hash of the size and the block MD5s, not the MD5 of the content. It is equal for
    // files with the same size and block list, but a client cannot check downloaded bytes against
    // it.
    if (!n.dir && n.blob) e["md5"] = md5Hex(rapidKey(n.blob->size, n.blob->blockMD5s));
    return e;
  }

  // ---- faults and tokens (mu held)
  std::optional<Fault> takeFault(const std::string& api) {
    // Rules are tried in the order they were added, and one call uses at most one fault. A rule
    // that still has calls to skip counts one down and leaves the call to later rules. With skip =
    // 1 and times = 2, the first matching call passes, the second and third get the fault, and the
    // rule is gone. With times at 0 or below it stays until cleared.
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (it->api != "*" && it->api != api) continue;
      if (it->skip > 0) {
        it->skip--;
        continue;
      }
      // Copied first, because the erase below destroys the rule.
      Fault f = *it;
      if (it->times > 0 && --it->times == 0) faults.erase(it);
      return f;
    }
    return std::nullopt;
  }
  // The order matters: a token on the refused list fails even when it was also added or when any
  // token is accepted. An empty token is not let through even in accept-any mode.
  std::optional<long long> tokenProblem(const std::string& tok) const {
    if (auto it = refused.find(tok); it != refused.end()) return it->second;
    if (tok.empty()) return -6;
    if (acceptAny || tokens.count(tok)) return std::nullopt;
    return -6;
  }

  // ---- dispatch
  static std::string apiOf(const std::string& path, const std::multimap<std::string, std::string>& q,
                           const std::multimap<std::string, std::string>& form) {
    // Reduces path and parameters to the short name that the log, the fault rules and the dispatch
    // share. Creating a folder and finishing an upload use the same method on the wire and are
    // told apart by isdir in the form, so tests can fault or count them separately. A name changed
    // here must also change in handle() and platform().
    auto method = first(q, "method");
    if (path == "/rest/2.0/xpan/file") {
      if (method == "filemanager") return first(q, "opera");
      if (method == "create") return first(form, "isdir") == "1" ? "mkdir" : "create";
      return method;
    }
    // Also under the file endpoint, as a client with its file endpoint
    // overridden derives it.
    if (path == "/rest/2.0/xpan/multimedia" || path == "/rest/2.0/xpan/file/multimedia") return method;
    if (path == "/rest/2.0/xpan/nas") return method;
    if (path == "/api/quota") return "quota";
    if (path == "/rest/2.0/pcs/superfile2") return "upload";
    if (path.starts_with("/file/")) return "download";
    if (path.starts_with("/thumb/")) return "thumb";
    if (path == "/oauth/2.0/token") return "token";
    if (path == "/oauth/2.0/authorize") return "authorize";
    if (path == "/oauth/baidu/start") return "broker_start";
    if (path == "/oauth/baidu/redeem") return "redeem";
    if (path == "/oauth/baidu/refresh") return "broker_refresh";
    return "unknown";
  }

  Reply handle(const std::string& method, const std::string& target, const Headers& headers, std::string& body);
  Reply platform(const std::string& api, const std::string& path, const std::multimap<std::string, std::string>& q,
                 const std::multimap<std::string, std::string>& form, const Headers& headers, std::string& body);
  Reply oauth(const std::string& api, const std::multimap<std::string, std::string>& q);
  Reply broker(const std::string& api, const std::multimap<std::string, std::string>& q, const std::string& body);
  // New access and refresh tokens that the platform accepts (mu held).
  std::pair<std::string, std::string> issueTokens() {
    // The counter is shared with authorisation codes and broker tickets, and reset() leaves it
    // running, so values are not reused between tests on one fake. On a new fake, a broker start
    // yields "fake-ticket-1" and then "fake-access-2" with "fake-refresh-2".
    auto n = std::to_string(nextToken++);
    std::string at = "fake-access-" + n, rt = "fake-refresh-" + n;
    tokens.insert(at);
    refreshTokens.insert(rt);
    return {at, rt};
  }
  Reply fileManager(const std::string& opera, const std::multimap<std::string, std::string>& form);
  Reply superfile2(const std::multimap<std::string, std::string>& q, const Headers& headers, std::string& body);
  Reply download(const std::string& path, const Headers& headers, bool thumb);
  Reply admin(const std::string& method, const std::string& path, const std::multimap<std::string, std::string>& q,
              std::string& body);
  // Back pointer for the control calls, which go through the public methods. Those lock mu
  // themselves, so admin() must not hold it when it uses self.
  FakeNetdisk* self = nullptr;

  void serve(std::shared_ptr<tcp::socket> sock);
  // With a root folder the tree survives restarts in root/.fake-netdisk.
  void save();  // mu held
  bool load();
  std::string stateDir() const { return opts.root + "/.fake-netdisk"; }
  bool writeReply(tcp::socket& sock, const Reply& r, bool keepAlive, bool head);
  void pause(std::chrono::milliseconds d) const;  // ends early when the fake stops
  std::vector<std::int64_t> cutSent;  // per body broken off by dropAfter, the bytes sent (under mu)
  void importRoot();

  // Last, so that it is gone (its connection threads joined) before any of
  // the state they serve from.
  std::unique_ptr<test::LoopbackAcceptor> conns;
};

// ---------------------------------------------------------------------------
// Dispatch

Reply FakeNetdisk::Impl::handle(const std::string& method, const std::string& target, const Headers& headers,
                                std::string& body) {
  // The target is cut at the first '?' before anything is decoded, so an encoded question mark
  // stays part of the path.
  auto qpos = target.find('?');
  std::string path = pctDecode(target.substr(0, qpos));
  std::multimap<std::string, std::string> q;
  if (qpos != std::string::npos) q = parseQueryText(std::string_view(target).substr(qpos + 1));
  std::multimap<std::string, std::string> form;
  if (toLowerASCII(headerValue(headers, "Content-Type")).starts_with("application/x-www-form-urlencoded"))
    form = parseQueryText(body);
  // Control calls leave before the log and the faults, so a "*" fault cannot block the call that
  // clears it, and the request counts show only what the client under test sent.
  if (path.starts_with("/__fake/")) return admin(method, path, q, body);
  const std::string api = apiOf(path, q, form);

  std::optional<Fault> fault;
  {
    // Logging and taking the fault happen under one lock, so when requests arrive together the
    // faults are used up in the order of the log. The lock ends with this block because the
    // handlers below take it themselves.
    std::lock_guard g(mu);
    Request rec{api, method, target, path, q, form, headers, body.size(), std::chrono::steady_clock::now()};
    // Bounds the memory of long runs. Beyond this many entries, requests are still served and
    // faults still apply, but count() and requests() no longer grow.
    if (log.size() < 200000) log.push_back(std::move(rec));
    fault = takeFault(api);
  }
  Reply r;
  if (fault) {
    r.delay = fault->delay;
    if (fault->drop) {
      r.drop = true;
      return r;
    }
    // A fault with a body but no status is answered as 500. This returns before any handler runs,
    // so the failed call leaves the stored state as it was.
    if (fault->status != 0 || !fault->body.empty()) {
      r.status = fault->status ? fault->status : 500;
      r.contentType = fault->contentType;
      r.body = fault->body;
      return r;
    }
    if (fault->errnum) {
      // The delay is kept aside because the whole reply is replaced on the next line. An errno
      // fault is sent with HTTP status 200, like the ordinary errno replies.
      auto d = r.delay;
      r = Reply::json({{"errno", *fault->errnum}, {"request_id", 1}});
      r.delay = d;
      return r;
    }
  }
  // A fault that has only a delay or a cut lets the real handler run. The call then takes effect
  // on the tree although its answer comes late or incomplete, which is how a test can create a
  // change the client did not hear about.
  if (fault && fault->dropAfter) r.dropAfter = *fault->dropAfter;
  Reply out;
  if (api == "token" || api == "authorize")
    out = oauth(api, q);
  else if (api == "broker_start" || api == "redeem" || api == "broker_refresh")
    out = broker(api, q, body);
  else
    out = platform(api, path, q, form, headers, body);
  out.delay = r.delay;
  out.dropAfter = r.dropAfter;
  // Calls that can change the tree or the recycle bin. precreate belongs here because known
  // content completes the file at once; upload does not, since a part only joins a pending upload.
  // Saving takes the lock anew, as the handler has released it by now.
  static const std::set<std::string> changing = {"mkdir",  "create", "precreate", "delete",
                                                 "rename", "copy",   "move",      "restore"};
  if (changing.count(api)) {
    std::lock_guard g(mu);
    save();
  }
  return out;
}

Reply FakeNetdisk::Impl::platform(const std::string& api, const std::string& path,
                                  const std::multimap<std::string, std::string>& q,
                                  const std::multimap<std::string, std::string>& form, const Headers& headers,
                                  std::string& body) {
  const std::string token = first(q, "access_token");
  if (api == "thumb") return download(path, headers, true);  // signed links, no token
  {
    std::lock_guard g(mu);
    // Checked in a block of its own, so that the lock is free again before superfile2, download or
    // fileManager take it. A refused download is answered with 403 and error_code, the other calls
    // with status 200 and errno.
    if (auto bad = tokenProblem(token)) {
      if (api == "download" || api == "thumb")
        return Reply::json({{"error_code", 31045}, {"error_msg", "user not exists"}, {"errno", *bad}}, 403);
      return Reply::json({{"errno", *bad}, {"request_id", 1}});
    }
  }
  if (api == "upload") return superfile2(q, headers, body);
  if (api == "download" || api == "thumb") return download(path, headers, api == "thumb");
  if (api == "delete" || api == "rename" || api == "copy" || api == "move") return fileManager(api, form);

  // Held to the end of the function, which keeps the iterators and references into the tree valid
  // in every branch below. save() is left to handle(), so a listing does not write to disk.
  std::lock_guard g(mu);
  ensureRoot();
  using nlohmann::json;
  if (api == "list") {
    auto dir = cleanPath(first(q, "dir").empty() ? "/" : first(q, "dir"));
    auto it = tree.find(dir);
    if (it == tree.end() || !it->second.dir) return Reply::json({{"errno", -9}, {"request_id", 1}});
    const auto& kids = kidsOf(dir);
    // A negative start counts as 0, and a missing or non-positive limit as 1000. With 2500
    // children, start=2000 and limit=1000 return the last 500; a start past the end returns an
    // empty list with errno 0, which tells a paging client to stop.
    auto start = std::max<long long>(0, toInt(first(q, "start")));
    auto limit = toInt(first(q, "limit"), 1000);
    if (limit < 1) limit = 1000;
    json list = json::array();
    for (std::size_t i = start; i < kids.size() && static_cast<long long>(list.size()) < limit; ++i)
      list.push_back(entryJSON(kids[i], tree.at(kids[i])));
    return Reply::json({{"errno", 0}, {"guid", 0}, {"list", list}, {"request_id", 1}});
  }
  if (api == "search") {
    // Matches the name alone, not the folders above it, with ASCII letters compared regardless of
    // case. An empty key matches every name. Hits come in path order.
    auto key = toLowerASCII(first(q, "key"));
    auto dir = cleanPath(first(q, "dir").empty() ? "/" : first(q, "dir"));
    bool recursive = first(q, "recursion") == "1";
    auto num = toInt(first(q, "num"), 500);
    json list = json::array();
    for (const auto& p : subtreeOf(dir)) {
      if (!recursive && parentOf(p) != dir) continue;
      if (toLowerASCII(nameOf(p)).find(key) == std::string::npos) continue;
      if (static_cast<long long>(list.size()) >= num) break;
      list.push_back(entryJSON(p, tree.at(p)));
    }
    return Reply::json({{"errno", 0}, {"has_more", 0}, {"list", list}, {"request_id", 1}});
  }
  if (api == "listall") {
    auto dir = cleanPath(first(q, "path").empty() ? "/" : first(q, "path"));
    auto it = tree.find(dir);
    if (it == tree.end() || !it->second.dir) return Reply::json({{"errno", -9}, {"request_id", 1}});
    auto all = subtreeOf(dir);
    std::sort(all.begin(), all.end());
    if (first(q, "recursion") != "1")
      std::erase_if(all, [&](const std::string& p) { return parentOf(p) != dir; });
    // Pages run in plain path order, unlike list with its folders first. cursor is the index after
    // the last entry returned and serves as the next start: for 2500 paths and limit 1000 the
    // pages end with cursor 1000, 2000 and 2500, and has_more is 0 only on the last.
    auto start = std::max<long long>(0, toInt(first(q, "start")));
    auto limit = toInt(first(q, "limit"), 1000);
    if (limit < 1) limit = 1000;
    json list = json::array();
    std::size_t i = start;
    for (; i < all.size() && static_cast<long long>(list.size()) < limit; ++i) list.push_back(entryJSON(all[i], tree.at(all[i])));
    return Reply::json({{"errno", 0},
                        {"has_more", i < all.size() ? 1 : 0},
                        {"cursor", static_cast<long long>(i)},
                        {"list", list},
                        {"request_id", 1}});
  }
  if (api == "filemetas") {
    // Parsing without exceptions turns bad JSON into a value that is not an array, so it gets
    // errno 2 like any wrong type. IDs may be numbers or numeric strings.
    auto ids = nlohmann::json::parse(first(q, "fsids"), nullptr, false);
    if (!ids.is_array()) return Reply::json({{"errno", 2}, {"request_id", 1}});
    bool dlink = first(q, "dlink") == "1", thumb = first(q, "thumb") == "1";
    json list = json::array();
    for (const auto& idv : ids) {
      long long id = idv.is_number_integer() ? idv.get<long long>() : toInt(idv.is_string() ? idv.get<std::string>() : "");
      auto* kv = byID(id);
      // Unknown IDs are left out rather than failing the call, so the list can be shorter than the
      // request and must be matched by fs_id, not by position.
      if (!kv) continue;
      const auto& [p, n] = *kv;
      json e = {{"fs_id", n.fsID},  {"path", p},        {"filename", nameOf(p)}, {"size", n.size()},
                {"isdir", n.dir ? 1 : 0}, {"server_mtime", n.mtime}, {"category", categoryOf(nameOf(p), n.dir)}};
      // Links lead back to this fake on the port it listens on. The download link carries no
      // access token; the client has to add one, as the token check applies to it. Thumbnail links
      // work without, and the size in them does not change what is served.
      const std::string base = "http://127.0.0.1:" + std::to_string(conns->port());
      if (dlink && !n.dir) e["dlink"] = base + "/file/" + std::to_string(n.fsID) + "?fid=" + std::to_string(n.fsID);
      if (thumb && !n.dir && !contentTypeFor(nameOf(p)).empty()) {
        auto t = base + "/thumb/" + std::to_string(n.fsID) + "?size=";
        e["thumbs"] = {{"url1", t + "c140_u90"}, {"url2", t + "c360_u270"}, {"url3", t + "c850_u580"},
                       {"icon", t + "c60_u60"}};
      }
      list.push_back(e);
    }
    return Reply::json({{"errno", 0}, {"list", list}, {"names", json::object()}, {"request_id", "1"}});
  }
  if (api == "uinfo") {
    auto info = userInfo;
    info["errno"] = 0;
    info["request_id"] = "1";
    return Reply::json(info);
  }
  if (api == "quota") {
    auto u = used();
    return Reply::json({{"errno", 0}, {"total", quotaTotal}, {"used", u}, {"free", quotaTotal - u},
                        {"expire", false}, {"request_id", 1}});
  }
  if (api == "mkdir") {
    auto p = cleanPath(first(form, "path"));
    // The root is refused with -7, and an existing path with -8, be it a file or a folder. A
    // parent that is a file is also -8, while missing parents are created along the way.
    if (p == "/") return Reply::json({{"errno", -7}, {"request_id", 1}});
    if (auto it = tree.find(p); it != tree.end()) return Reply::json({{"errno", -8}, {"request_id", 1}});
    if (auto it = tree.find(parentOf(p)); it != tree.end() && !it->second.dir)
      return Reply::json({{"errno", -8}, {"request_id", 1}});
    mkdirs(p);
    const auto& n = tree.at(p);
    return Reply::json({{"errno", 0}, {"fs_id", n.fsID}, {"path", p}, {"isdir", 1}, {"ctime", n.ctime},
                        {"mtime", n.mtime}, {"category", 6}, {"request_id", 1}});
  }
  if (api == "precreate") {
    auto p = cleanPath(first(form, "path"));
    auto size = toInt(first(form, "size"), -1);
    auto bl = nlohmann::json::parse(first(form, "block_list"), nullptr, false);
    // At least one block is required even for size 0, matching md5Blocks, which lists one MD5 for
    // empty content.
    if (p == "/" || size < 0 || !bl.is_array() || bl.empty()) return Reply::json({{"errno", 2}, {"request_id", 1}});
    std::vector<std::string> blocks;
    for (const auto& b : bl) {
      if (!b.is_string() || b.get<std::string>().size() != 32) return Reply::json({{"errno", 2}, {"request_id", 1}});
      blocks.push_back(b.get<std::string>());
    }
    if (auto it = tree.find(p); it != tree.end() && it->second.dir) return Reply::json({{"errno", -8}, {"request_id", 1}});
    // Content already stored under the same size and block MD5s completes the file at once:
    // return_type 2, no upload ID, and the new path shares the existing blob. If that content has
    // since been freed, lock() fails and the call goes on as an ordinary upload.
    if (auto it = rapid.find(rapidKey(size, blocks)); it != rapid.end()) {
      if (auto blob = it->second.lock()) {
        auto id = putFile(p, blob, 0);
        return Reply::json({{"errno", 0}, {"return_type", 2}, {"fs_id", id}, {"path", p}, {"uploadid", ""},
                            {"block_list", json::array()}, {"request_id", 1}});
      }
    }
    std::string id;
    // A repeated precreate with the same path, size and blocks gets the pending upload's ID back,
    // so the parts stored under it still count when a client resumes.
    for (auto& [uid, up] : uploads)
      if (up.path == p && up.size == size && up.blocks == blocks) id = uid;
    if (id.empty()) {
      id = "N1-" + std::to_string(nextUpload++) + "-fake";
      uploads[id] = Upload{id, p, size, blocks, {}};
    }
    // All block indexes are asked for, even when a resumed upload already holds some of them;
    // sending a part again just replaces it.
    json idx = json::array();
    for (std::size_t i = 0; i < blocks.size(); ++i) idx.push_back(i);
    return Reply::json({{"errno", 0}, {"return_type", 1}, {"path", p}, {"uploadid", id}, {"block_list", idx},
                        {"request_id", 1}});
  }
  if (api == "create") {
    auto p = cleanPath(first(form, "path"));
    auto it = uploads.find(first(form, "uploadid"));
    if (it == uploads.end()) return Reply::json({{"errno", 31365}, {"errmsg", "uploadid not found"}, {"request_id", 1}});
    Upload& up = it->second;
    auto bl = nlohmann::json::parse(first(form, "block_list"), nullptr, false);
    // create has to repeat the path, size and block list of its precreate exactly, including the
    // order of the blocks. Otherwise it is refused and the upload stays pending.
    if (p != up.path || toInt(first(form, "size"), -1) != up.size || bl != nlohmann::json(up.blocks))
      return Reply::json({{"errno", 2}, {"errmsg", "create does not match precreate"}, {"request_id", 1}});
    auto blob = std::make_shared<Blob>();
    // Joins the parts in block order, whatever order they arrived in, by chaining segments without
    // copying bytes.
    for (std::size_t i = 0; i < up.blocks.size(); ++i) {
      auto pit = up.parts.find(static_cast<int>(i));
      if (pit == up.parts.end()) {
        // An empty file has one announced block, but the client need not send it: the loop ends
        // with no segments and size 0, which passes the size check below.
        if (up.size == 0 && up.blocks.size() == 1) break;
        return Reply::json({{"errno", 31363}, {"errmsg", "block miss in superfile2"}, {"request_id", 1}});
      }
      blob->segs.push_back(pit->second);
      blob->size += pit->second.size;
    }
    if (blob->size != up.size) return Reply::json({{"errno", 31363}, {"errmsg", "size mismatch"}, {"request_id", 1}});
    // Checked again here, because a folder may have been created at this path since precreate.
    if (auto t = tree.find(p); t != tree.end() && t->second.dir) return Reply::json({{"errno", -8}, {"request_id", 1}});
    // Has to be copied before the upload is erased on the next line.
    blob->blockMD5s = up.blocks;
    uploads.erase(it);  // `up` is gone from here on
    auto id = putFile(p, blob, 0);
    const auto& n = tree.at(p);
    return Reply::json({{"errno", 0}, {"fs_id", id}, {"path", p}, {"size", n.size()}, {"isdir", 0},
                        {"ctime", n.ctime}, {"mtime", n.mtime}, {"md5", md5Hex(rapidKey(n.size(), blob->blockMD5s))},
                        {"name", p}, {"category", categoryOf(nameOf(p), false)}, {"request_id", 1}});
  }
  if (api == "listrecycle") {
    auto start = std::max<long long>(0, toInt(first(q, "start")));
    auto limit = toInt(first(q, "limit"), 1000);
    json list = json::array();
    std::vector<const RecycleEntry*> order;
    // Deletions are appended to recycle, so reading it backwards lists the newest first. Only the
    // item that was deleted appears, not the contents of a deleted folder.
    for (auto it = recycle.rbegin(); it != recycle.rend(); ++it) order.push_back(&*it);
    for (std::size_t i = start; i < order.size() && static_cast<long long>(list.size()) < limit; ++i) {
      const auto& e = *order[i];
      list.push_back({{"fs_id", e.node.fsID}, {"path", e.path}, {"server_filename", nameOf(e.path)},
                      {"isdir", e.node.dir ? 1 : 0}, {"size", e.node.size()}, {"ctime", e.node.ctime},
                      {"mtime", e.node.mtime}, {"leftTime", 10}, {"category", categoryOf(nameOf(e.path), e.node.dir)}});
    }
    return Reply::json({{"errno", 0}, {"list", list}, {"timestamp", nowSeconds()}, {"request_id", 1}});
  }
  if (api == "restore") {
    auto id = toInt(first(q, "fs_id"));
    auto it = std::find_if(recycle.begin(), recycle.end(), [&](const RecycleEntry& e) { return e.node.fsID == id; });
    if (it == recycle.end()) return Reply::json({{"error_code", 31066}, {"error_msg", "file does not exist"}});
    // A path in use again is not overwritten; the entry then stays in the bin.
    if (tree.count(it->path)) return Reply::json({{"error_code", 31061}, {"error_msg", "file already exists"}});
    // Parents deleted in the meantime are made anew, with new IDs. The restored item and its
    // subtree keep the IDs they had: "/a" with a stored "/b.txt" returns as "/a" and "/a/b.txt".
    mkdirs(parentOf(it->path));
    tree[it->path] = it->node;
    for (auto& [rel, n] : it->subtree) tree[it->path + rel] = n;
    treeChanged();
    recycle.erase(it);
    return Reply::json({{"error_code", 0}, {"error_msg", ""}, {"request_id", 1}});
  }
  return Reply::json({{"errno", 2}, {"errmsg", "unknown method"}, {"request_id", 1}}, 400);
}

Reply FakeNetdisk::Impl::fileManager(const std::string& opera, const std::multimap<std::string, std::string>& form) {
  using nlohmann::json;
  // Only an unreadable or empty list fails the whole call. Otherwise errno is 0 and each item has
  // its own errno in info, in request order. Items are carried out one after another under one
  // lock, so those done before a failing one remain done.
  auto list = json::parse(first(form, "filelist"), nullptr, false);
  if (!list.is_array() || list.empty()) return Reply::json({{"errno", 2}, {"request_id", 1}});
  const std::string ondup = first(form, "ondup").empty() ? "fail" : first(form, "ondup");
  std::lock_guard g(mu);
  ensureRoot();
  json info = json::array();
  // Copies all nodes with their new paths before it touches the tree, so erasing the source cannot
  // lose anything. Moving "/a" to "/b" turns "/a/x" into "/b" plus "/x". A move keeps the IDs, so
  // a client that stored one still finds the file; a copy gets new IDs but shares the content.
  auto moveSubtree = [&](const std::string& from, const std::string& to, bool keep, bool newIDs) {
    std::vector<std::pair<std::string, Node>> items;
    items.emplace_back(to, tree.at(from));
    for (const auto& p : subtreeOf(from)) items.emplace_back(to + p.substr(from.size()), tree.at(p));
    if (!keep) {
      for (const auto& p : subtreeOf(from)) tree.erase(p);
      tree.erase(from);
    }
    for (auto& [p, n] : items) {
      if (newIDs) n.fsID = nextID++;
      tree[p] = n;
    }
    treeChanged();
  };
  for (const auto& item : list) {
    std::string src;
    // Only delete accepts plain strings as items; the other operations need objects. Anything else
    // leaves src empty and is reported as -9 below.
    if (opera == "delete") {
      src = item.is_string() ? item.get<std::string>() : (item.is_object() ? item.value("path", "") : "");
    } else if (item.is_object()) {
      src = item.value("path", "");
    }
    const std::string p = cleanPath(src);
    // Echoes the path as the client sent it, not the cleaned one, so that it can be matched with
    // the request.
    auto reportErr = [&](int e) { info.push_back({{"errno", e}, {"path", src}}); };
    if (src.empty() || p == "/" || !tree.count(p)) {
      reportErr(-9);
      continue;
    }
    if (opera == "delete") {
      // The entry is complete before anything is erased. It holds the blobs, so deleted content
      // still counts as known for instant uploads until the bin lets go of it.
      RecycleEntry e{p, tree.at(p), {}, nowSeconds()};
      for (const auto& s : subtreeOf(p)) e.subtree.emplace_back(s.substr(p.size()), tree.at(s));
      for (const auto& s : subtreeOf(p)) tree.erase(s);
      tree.erase(p);
      treeChanged();
      recycle.push_back(std::move(e));
      reportErr(0);
      continue;
    }
    std::string target;
    if (opera == "rename") {
      auto nn = item.value("newname", "");
      // A new name is a single segment; with a slash in it, rename would turn into a move.
      if (nn.empty() || nn.find('/') != std::string::npos) {
        reportErr(-7);
        continue;
      }
      target = cleanPath(parentOf(p) + "/" + nn);
    } else {
      // The destination folder must exist already; copy and move do not create it. Without newname
      // the item keeps its name.
      auto dest = cleanPath(item.value("dest", "/"));
      auto nn = item.value("newname", nameOf(p));
      auto dit = tree.find(dest);
      if (dit == tree.end() || !dit->second.dir) {
        reportErr(-9);
        continue;
      }
      target = cleanPath(dest + "/" + nn);
    }
    // Renaming or moving an item onto itself succeeds and changes nothing, while copying it onto
    // itself gives -7. Putting a folder somewhere below itself, as "/a" to "/a/b", is also -7,
    // because the source would be part of its own target.
    if (target == p || isUnder(target, p)) {
      reportErr(target == p && opera != "copy" ? 0 : -7);
      continue;
    }
    if (tree.count(target)) {
      // The replaced target is removed outright and gets no entry in the recycle bin.
      if (ondup == "overwrite") {
        for (const auto& s : subtreeOf(target)) tree.erase(s);
        tree.erase(target);
        treeChanged();
      } else if (ondup == "newcopy") {
        // The number goes after the whole name, extension included: "/x.txt" becomes "/x.txt(1)",
        // and "/x.txt(2)" if that is taken too.
        auto base = target;
        for (int k = 1; tree.count(target); ++k) target = base + "(" + std::to_string(k) + ")";
      } else {
        reportErr(-8);
        continue;
      }
    }
    mkdirs(parentOf(target));
    moveSubtree(p, target, opera == "copy", opera == "copy");
    reportErr(0);
  }
  return Reply::json({{"errno", 0}, {"info", info}, {"taskid", 0}, {"request_id", 1}});
}

Reply FakeNetdisk::Impl::superfile2(const std::multimap<std::string, std::string>& q, const Headers& headers,
                                    std::string& body) {
  using nlohmann::json;
  auto ct = headerValue(headers, "Content-Type");
  auto bpos = ct.find("boundary=");
  if (bpos == std::string::npos) return Reply::json({{"error_code", 31023}, {"error_msg", "param error"}}, 400);
  std::string boundary = ct.substr(bpos + 9);
  if (boundary.size() >= 2 && boundary.front() == '"') boundary = boundary.substr(1, boundary.size() - 2);
  const std::string delim = "--" + boundary;
  // The file part: headers up to a blank line, content up to the next delimiter.
  auto start = body.find(delim);
  std::string_view content;
  bool found = false;
  // Walks the multipart body one part at a time. A part's headers end at the blank line and its
  // content at the line break before the next delimiter, so that break is not counted as content.
  // An empty part is found as well, because the search for the delimiter begins right after the
  // blank line.
  while (start != std::string::npos) {
    auto hdrEnd = body.find("\r\n\r\n", start);
    if (hdrEnd == std::string::npos) break;
    std::string_view hdrs(body.data() + start, hdrEnd - start);
    auto next = body.find("\r\n" + delim, hdrEnd + 4);
    if (next == std::string::npos) break;
    if (hdrs.find("name=\"file\"") != std::string_view::npos) {
      content = std::string_view(body.data() + hdrEnd + 4, next - hdrEnd - 4);
      found = true;
      break;
    }
    // Skips the line break, so that start is at a delimiter again, as it was on entering the loop.
    start = next + 2;
  }
  if (!found) return Reply::json({{"error_code", 31023}, {"error_msg", "file part missing"}}, 400);
  const std::string id = first(q, "uploadid");
  const auto seq = toInt(first(q, "partseq"), -1);
  // Hashed before the lock is taken, so that parts sent in parallel do not wait for each other.
  const std::string md5 = md5Hex(content);
  std::string expected;
  {
    std::lock_guard g(mu);
    auto it = uploads.find(id);
    if (it == uploads.end()) return Reply::json({{"errno", 31299}, {"error_msg", "uploadid not found"}});
    if (seq < 0 || seq >= static_cast<long long>(it->second.blocks.size()))
      return Reply::json({{"errno", 31301}, {"error_msg", "partseq out of range"}});
    // Copied out, since the upload can disappear as soon as the lock is released.
    expected = it->second.blocks[seq];
  }
  if (md5 != expected) return Reply::json({{"errno", 31352}, {"error_msg", "block md5 does not match precreate"}});
  Segment seg;
  seg.size = static_cast<std::int64_t>(content.size());
  if (!opts.root.empty()) {
    auto dir = opts.root + "/.fake-netdisk/parts";
    std::error_code ec;
    fs::create_directories(dir, ec);
    // Upload ID, part number and MD5 make the name unique per content, so a part sent again writes
    // the same bytes to the same file. The folder is below the state folder, which importRoot
    // leaves out of the tree.
    seg.file = dir + "/" + id + "-" + std::to_string(seq) + "-" + md5;
    std::ofstream f(seg.file, std::ios::binary | std::ios::trunc);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!f) return Reply::json({{"errno", 31024}, {"error_msg", "cannot store block"}}, 500);
  } else {
    // Keep only the block's bytes; the request body is dropped afterwards.
    seg.mem = std::make_shared<const std::string>(content);
  }
  {
    std::lock_guard g(mu);
    // Looked up again because a create, a reset or dropPendingUploads may have removed the upload
    // while the part was being hashed and stored.
    auto it = uploads.find(id);
    if (it == uploads.end()) return Reply::json({{"errno", 31299}, {"error_msg", "uploadid not found"}});
    it->second.parts[static_cast<int>(seq)] = std::move(seg);
  }
  return Reply::json({{"md5", md5}, {"partseq", std::to_string(seq)}, {"uploadid", id}, {"request_id", 1}});
}

Reply FakeNetdisk::Impl::download(const std::string& path, const Headers& headers, bool thumb) {
  // Cuts off "/file/" (6 characters) or "/thumb/" (7), leaving the ID. Text that is not a number
  // becomes -1, which no entry has, and so ends in the 404 below.
  auto rest = path.substr(thumb ? 7 : 6);
  auto id = toInt(rest, -1);
  std::shared_ptr<Blob> blob;
  std::string name;
  {
    std::lock_guard g(mu);
    auto* kv = byID(id);
    if (!kv || kv->second.dir)
      return Reply::json({{"error_code", 31066}, {"error_msg", "file does not exist"}}, 404);
    // The shared pointer keeps the content alive after the lock is released, so deleting the file
    // does not break a download in progress.
    blob = kv->second.blob ? kv->second.blob : std::make_shared<Blob>();
    name = nameOf(kv->first);
  }
  Reply r;
  if (thumb) {
    auto ct = contentTypeFor(name);
    if (ct.empty()) return Reply::json({{"error_code", 31066}, {"error_msg", "no thumbnail"}}, 404);
    r.contentType = ct;
    r.blob = blob;
    r.blobLen = blob->size;
    return r;
  }
  // The header must match exactly; a client that forgets to set it for downloads fails here even
  // with a good token.
  if (headerValue(headers, "User-Agent") != "pan.baidu.com")
    return Reply::json({{"error_code", 31326}, {"error_msg", "user is not authorized, hitcode:119"}}, 403);
  r.contentType = "application/octet-stream";
  r.headers.emplace_back("Content-Disposition", "attachment;filename=\"" + name + "\"");
  r.headers.emplace_back("Accept-Ranges", "bytes");
  r.blob = blob;
  r.blobLen = blob->size;
  auto range = headerValue(headers, "Range");
  if (range.starts_with("bytes=")) {
    auto want = range.substr(6);
    auto dash = want.find('-');
    auto a = toInt(want.substr(0, dash), -1);
    auto b = dash == std::string::npos || dash + 1 >= want.size() ? blob->size - 1 : toInt(want.substr(dash + 1), -1);
    if (a < 0 || a >= blob->size || b < a) {
      Reply bad;
      bad.status = 416;
      bad.contentType = "text/plain";
      bad.headers.emplace_back("Content-Range", "bytes */" + std::to_string(blob->size));
      return bad;
    }
    b = std::min<std::int64_t>(b, blob->size - 1);
    r.status = 206;
    r.blobOff = a;
    r.blobLen = b - a + 1;
    r.headers.emplace_back("Content-Range",
                           "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" + std::to_string(blob->size));
  }
  return r;
}

Reply FakeNetdisk::Impl::oauth(const std::string& api, const std::multimap<std::string, std::string>& q) {
  std::lock_guard g(mu);
  if (api == "authorize") {
    auto redirect = first(q, "redirect_uri");
    if (redirect.empty() || first(q, "response_type") != "code")
      return Reply::json({{"error", "invalid_request"}, {"error_description", "missing redirect_uri"}}, 400);
    // The code is remembered with its redirect URI, because the exchange must name the same one.
    std::string code = "fakecode" + std::to_string(nextToken++);
    codes[code] = redirect;
    Reply r;
    r.status = 302;
    r.contentType = "text/html; charset=utf-8";
    // A redirect URI that already has a query gets the code appended with "&" instead of a second
    // "?". state is handed back as received, so the client can tell which login the answer belongs
    // to.
    std::string loc = redirect + (redirect.find('?') == std::string::npos ? "?" : "&") + "code=" +
                      escapeQueryValue(code) + "&state=" + escapeQueryValue(first(q, "state"));
    r.headers.emplace_back("Location", loc);
    r.body = "<html><body>redirecting</body></html>";
    return r;
  }
  auto grant = first(q, "grant_type");
  // Client credentials are checked only once a client ID has been set. This comes before the grant
  // is looked at, so a refused client does not use up its code or refresh token.
  if (!clientID.empty() && (first(q, "client_id") != clientID || first(q, "client_secret") != clientSecret))
    return Reply::json({{"error", "invalid_client"}, {"error_description", "unknown client id"}}, 401);
  if (grant == "authorization_code") {
    auto it = codes.find(first(q, "code"));
    if (it == codes.end() || it->second != first(q, "redirect_uri"))
      return Reply::json({{"error", "invalid_grant"}, {"error_description", "Invalid authorization code"}}, 400);
    // A code works once. It is erased only after the redirect URI matched, so a wrong URI leaves
    // it usable.
    codes.erase(it);
  } else if (grant == "refresh_token") {
    auto it = refreshTokens.find(first(q, "refresh_token"));
    if (it == refreshTokens.end())
      return Reply::json({{"error", "expired_token"}, {"error_description", "refresh token has been used"}}, 400);
    // Refresh tokens are used up as well. The reply holds the next one, and a client that fails to
    // store it cannot refresh again.
    refreshTokens.erase(it);
  } else {
    return Reply::json({{"error", "unsupported_grant_type"}, {"error_description", "unsupported grant type"}}, 400);
  }
  auto [at, rt] = issueTokens();
  return Reply::json({{"access_token", at},
                      {"refresh_token", rt},
                      {"expires_in", 2592000},
                      {"scope", "basic netdisk"},
                      {"session_key", ""},
                      {"session_secret", ""}});
}

// The authorisation broker: start authorises at once (no login page) and
// sends the browser back with a ticket; redeem trades a ticket, once, for
// tokens; refresh trades a refresh token, once, for new tokens.
Reply FakeNetdisk::Impl::broker(const std::string& api, const std::multimap<std::string, std::string>& q,
                                const std::string& body) {
  std::lock_guard g(mu);
  auto refuse = [](const std::string& why) { return Reply::json({{"ok", false}, {"error", why}}, 400); };
  auto grant = [](const std::pair<std::string, std::string>& t) {
    return Reply::json({{"ok", true}, {"accessToken", t.first}, {"refreshToken", t.second}, {"expiresIn", 2592000}});
  };
  if (api == "broker_start") {
    auto back = first(q, "return_to");
    if (back.empty()) return refuse("missing return_to");
    std::string ticket = "fake-ticket-" + std::to_string(nextToken++);
    // The tokens exist from this point on and wait under the ticket until it is redeemed.
    tickets[ticket] = issueTokens();
    Reply r;
    r.status = 302;
    r.contentType = "text/html; charset=utf-8";
    r.headers.emplace_back("Location", back + (back.find('?') == std::string::npos ? "?" : "&") +
                                           "ticket=" + escapeQueryValue(ticket));
    r.body = "<html><body>redirecting</body></html>";
    return r;
  }
  if (api == "redeem") {
    auto it = tickets.find(first(q, "ticket"));
    if (it == tickets.end()) return refuse("invalid ticket");
    // Copied before the erase that makes the ticket single-use.
    auto t = it->second;
    tickets.erase(it);
    return grant(t);
  }
  auto v = nlohmann::json::parse(body, nullptr, false);
  if (!v.is_object() || !v.contains("refreshToken") || !v["refreshToken"].is_string())
    return refuse("missing refreshToken");
  auto it = refreshTokens.find(v["refreshToken"].get<std::string>());
  if (it == refreshTokens.end()) return refuse("invalid refresh token");
  refreshTokens.erase(it);
  return grant(issueTokens());
}

// ---------------------------------------------------------------------------
// Persistence

namespace {

// Writes only the file name and size of each segment, not bytes held in memory. save() therefore
// moves content to disk before it calls this.
nlohmann::json nodeJSON(const Node& n) {
  nlohmann::json segs = nlohmann::json::array();
  if (n.blob)
    for (const auto& s : n.blob->segs) segs.push_back({{"file", s.file}, {"size", s.size}});
  return {{"fsId", n.fsID},
          {"dir", n.dir},
          {"ctime", n.ctime},
          {"mtime", n.mtime},
          {"segs", segs},
          {"blocks", n.blob ? nlohmann::json(n.blob->blockMD5s) : nlohmann::json::array()}};
}

Node nodeFrom(const nlohmann::json& j, std::map<std::string, std::shared_ptr<Blob>>& shared) {
  Node n;
  n.fsID = j.value("fsId", std::int64_t{0});
  n.dir = j.value("dir", false);
  n.ctime = j.value("ctime", std::int64_t{0});
  n.mtime = j.value("mtime", std::int64_t{0});
  if (!n.dir) {
    auto key = j["segs"].dump() + j["blocks"].dump();
    // Nodes with the same segment files and blocks produce the same key and get one blob, so
    // copies loaded from disk do not multiply the content. Without this map each copy would have a
    // blob of its own.
    auto& blob = shared[key];  // copies share their content again
    if (!blob) {
      blob = std::make_shared<Blob>();
      for (const auto& s : j["segs"]) {
        blob->segs.push_back(Segment{nullptr, s.value("file", ""), s.value("size", std::int64_t{0})});
        blob->size += blob->segs.back().size;
      }
      blob->blockMD5s = j["blocks"].get<std::vector<std::string>>();
    }
    n.blob = blob;
  }
  return n;
}

}  // namespace

void FakeNetdisk::Impl::save() {
  if (opts.root.empty()) return;
  std::error_code ec;
  fs::create_directories(stateDir() + "/blobs", ec);
  // Content held in memory goes to disk first.
  auto persist = [&](const Node& n) {
    // Moves content from memory into a file named after the node's ID and the MD5 of the segment.
    // As copies share the blob, the first node visited writes it and the rest find nothing left to
    // do; later saves skip it too. If writing fails, the bytes stay in memory and the next save
    // tries again.
    if (!n.blob) return;
    for (auto& seg : n.blob->segs) {
      if (!seg.mem) continue;
      auto file = stateDir() + "/blobs/" + std::to_string(n.fsID) + "-" + md5Hex(*seg.mem);
      std::ofstream f(file, std::ios::binary | std::ios::trunc);
      f.write(seg.mem->data(), static_cast<std::streamsize>(seg.mem->size()));
      if (!f) continue;
      seg.file = file;
      seg.mem.reset();
    }
  };
  nlohmann::json nodes = nlohmann::json::array(), bin = nlohmann::json::array();
  for (const auto& [p, n] : tree) {
    persist(n);
    auto j = nodeJSON(n);
    j["path"] = p;
    nodes.push_back(std::move(j));
  }
  for (const auto& e : recycle) {
    persist(e.node);
    nlohmann::json sub = nlohmann::json::array();
    for (const auto& [rel, n] : e.subtree) {
      persist(n);
      sub.push_back({{"rel", rel}, {"node", nodeJSON(n)}});
    }
    bin.push_back({{"path", e.path}, {"deletedAt", e.deletedAt}, {"node", nodeJSON(e.node)}, {"subtree", sub}});
  }
  // Pending uploads, tokens, tickets and faults are not saved, so they end with the process.
  nlohmann::json doc = {{"nextID", nextID}, {"nextUpload", nextUpload}, {"nodes", nodes}, {"recycle", bin}};
  // Written to a second file and then renamed over the old one, so a crash or a full disk halfway
  // leaves the previous tree.json readable.
  auto tmp = stateDir() + "/tree.json.tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << doc.dump(1);
    if (!f) return;
  }
  fs::rename(tmp, stateDir() + "/tree.json", ec);
}

bool FakeNetdisk::Impl::load() {
  // False means there is no usable saved state, and the constructor then builds the tree from the
  // files in the root folder instead.
  std::ifstream f(stateDir() + "/tree.json");
  if (!f) return false;
  auto doc = nlohmann::json::parse(f, nullptr, false);
  if (!doc.is_object()) return false;
  std::lock_guard g(mu);
  // One map for both the tree and the recycle bin, so a deleted file shares its content with a
  // surviving copy again.
  std::map<std::string, std::shared_ptr<Blob>> shared;
  tree.clear();
  treeChanged();
  for (const auto& j : doc["nodes"]) {
    tree[j.value("path", "/")] = nodeFrom(j, shared);
    const auto& n = tree[j.value("path", "/")];
    // Fills the index for instant uploads, which is not saved. Only files in the tree are entered,
    // not those in the recycle bin.
    if (n.blob) rapid[rapidKey(n.blob->size, n.blob->blockMD5s)] = n.blob;
  }
  for (const auto& j : doc["recycle"]) {
    RecycleEntry e{j.value("path", ""), nodeFrom(j["node"], shared), {}, j.value("deletedAt", std::int64_t{0})};
    for (const auto& s : j["subtree"]) e.subtree.emplace_back(s.value("rel", ""), nodeFrom(s["node"], shared));
    recycle.push_back(std::move(e));
  }
  // Continues the saved counters, so that new entries do not repeat IDs already in the tree or the
  // bin, nor upload IDs used in the names of part files.
  nextID = doc.value("nextID", nextID);
  nextUpload = doc.value("nextUpload", nextUpload);
  ensureRoot();
  return true;
}

// Control calls for tests that run the fake as a separate process.
Reply FakeNetdisk::Impl::admin(const std::string& method, const std::string& path,
                               const std::multimap<std::string, std::string>& q, std::string& body) {
  using nlohmann::json;
  auto bad = [](std::string why) { return Reply::json({{"error", std::move(why)}}, 400); };
  if (path == "/__fake/reset" && method == "POST") {
    // reset() locks mu itself, so the lock for save() is taken only afterwards.
    self->reset();
    std::lock_guard g(mu);
    save();
    return Reply::json({{"ok", true}});
  }
  if (path == "/__fake/faults" && method == "DELETE") {
    self->clearFaults();
    return Reply::json({{"ok", true}});
  }
  if (path == "/__fake/faults" && method == "POST") {
    auto v = json::parse(body, nullptr, false);
    // A single object is accepted as a list of one. Entries are added as they are read, so those
    // before an invalid one stay in force although the call answers 400.
    if (v.is_object()) v = json::array({v});
    if (!v.is_array()) return bad("faults must be a JSON object or array");
    for (const auto& f : v) {
      if (!f.is_object()) return bad("each fault must be an object");
      Fault x;
      // Without further fields a fault hits the next call of any kind, once.
      x.api = f.value("api", "*");
      x.times = f.value("times", 1);
      x.skip = f.value("skip", 0);
      if (f.contains("errno")) x.errnum = f["errno"].get<long long>();
      x.status = f.value("status", 0);
      x.body = f.value("body", "");
      x.contentType = f.value("contentType", x.contentType);
      x.delay = std::chrono::milliseconds(f.value("delayMs", 0));
      x.drop = f.value("drop", false);
      if (f.contains("dropAfter")) x.dropAfter = f["dropAfter"].get<std::int64_t>();
      self->addFault(std::move(x));
    }
    return Reply::json({{"ok", true}});
  }
  if (path == "/__fake/requests" && method == "GET") {
    json out = json::array();
    for (const auto& r : self->requests(first(q, "api")))
      out.push_back({{"api", r.api},
                     {"method", r.method},
                     {"target", r.target},
                     {"bodySize", r.bodySize},
                     {"atMs", std::chrono::duration_cast<std::chrono::milliseconds>(r.at - started).count()}});
    return Reply::json(out);
  }
  if (path == "/__fake/tree" && method == "GET") {
    std::lock_guard g(mu);
    json out = json::array();
    for (const auto& [p, n] : tree)
      out.push_back({{"fsId", n.fsID}, {"path", p}, {"dir", n.dir}, {"size", n.size()}, {"mtime", n.mtime}});
    return Reply::json(out);
  }
  if (path == "/__fake/files" && (method == "PUT" || method == "POST")) {
    auto p = first(q, "path");
    if (p.empty() || p == "/") return bad("path required");
    // addFile and addDir change memory only; the save below is what makes the entry survive a
    // restart.
    auto id = first(q, "dir") == "1" ? self->addDir(p) : self->addFile(p, std::move(body), toInt(first(q, "mtime")));
    std::lock_guard g(mu);
    save();
    return Reply::json({{"fsId", id}});
  }
  if (path == "/__fake/bulk" && method == "POST") {
    auto dir = first(q, "dir");
    auto n = toInt(first(q, "count"));
    if (dir.empty() || dir == "/" || n < 1 || n > 1000000) return bad("dir and count (1 to 1000000) required");
    // Every file of one call shares one content of `size` bytes.
    auto size = std::max<long long>(0, toInt(first(q, "size")));
    auto blob = std::make_shared<Blob>();
    // Capped at 64 MiB whatever size was asked for. The lock is taken only after this content has
    // been built and hashed.
    std::string content(static_cast<std::size_t>(std::min<long long>(size, 64 << 20)), 'x');
    blob->blockMD5s = md5Blocks(content);
    blob->size = static_cast<std::int64_t>(content.size());
    blob->segs.push_back(Segment{std::make_shared<const std::string>(std::move(content)), "", blob->size});
    std::lock_guard g(mu);
    mkdirs(dir);
    for (long long i = 0; i < n; ++i) {
      char name[32];
      // Seven digits cover the largest count allowed, so names sort in numeric order:
      // "/f0000000.txt", "/f0000001.txt" and so on. A second call for the same folder starts at 0
      // again and replaces the files there.
      std::snprintf(name, sizeof name, "/f%07lld.txt", i);
      // Set directly instead of through putFile, so the listing cache is dropped once after the
      // loop rather than per file.
      tree[dir + name] = Node{nextID++, false, kBaseTime, kBaseTime, blob};
    }
    treeChanged();
    save();
    return Reply::json({{"ok", true}});
  }
  if (path == "/__fake/ticket" && method == "POST") return Reply::json({{"ticket", self->issueTicket()}});
  if (path == "/__fake/tokens" && method == "POST") {
    auto tok = first(q, "token");
    if (tok.empty()) return bad("token required");
    // With refuse=<number> the token fails with that error number, or with 111 if the text is not
    // a number. only=1 turns accept-any mode off, so that only tokens added or issued pass.
    if (first(q, "refuse").empty())
      self->addToken(tok);
    else
      self->refuseToken(tok, toInt(first(q, "refuse"), 111));
    if (first(q, "only") == "1") self->setAcceptAnyToken(false);
    return Reply::json({{"ok", true}});
  }
  return Reply::json({{"error", "unknown control call"}}, 404);
}

// ---------------------------------------------------------------------------
// Transport

bool FakeNetdisk::Impl::writeReply(tcp::socket& sock, const Reply& r, bool keepAlive, bool head) {
  // Returns whether the connection can carry another request. The length announced is that of the
  // full content even when dropAfter will cut it, so the reader notices that bytes are missing.
  std::int64_t len = r.blob ? r.blobLen : static_cast<std::int64_t>(r.body.size());
  std::string h = "HTTP/1.1 " + std::to_string(r.status) + " " + reasonOf(r.status) + "\r\n";
  h += "Content-Type: " + r.contentType + "\r\n";
  for (const auto& [k, v] : r.headers) h += k + ": " + v + "\r\n";
  h += "Content-Length: " + std::to_string(len) + "\r\n";
  h += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  beast::error_code ec;
  asio::write(sock, asio::buffer(h), ec);
  if (ec || head) return !ec;
  if (!r.blob) {
    asio::write(sock, asio::buffer(r.body), ec);
    return !ec;
  }
  if (r.dropAfter >= 0) {
    // The body breaks off: its first bytes, the fault's wait, then the close.
    // With a wait, a reader that stops taking bytes does not hold the close
    // back: the sending gives up once the wait has passed since the body began.
    auto deadline = std::chrono::steady_clock::now() + r.delay;
    std::int64_t sent = 0;
    bool late = false;
    // Non-blocking only when there is a wait to enforce. Without one, write_some may block until
    // the reader takes more bytes.
    sock.non_blocking(r.delay.count() > 0, ec);
    r.blob->read(r.blobOff, std::min(r.blobLen, r.dropAfter), [&](std::string_view piece) {
      while (!piece.empty() && !ec && !late && !stopping()) {
        auto n = sock.write_some(asio::buffer(piece.data(), piece.size()), ec);
        // The send buffer is full. It waits for room in steps of at most 50 ms: with 120 ms left
        // it polls for 50, then looks at the deadline and stopping() again. Once no time is left,
        // late ends the sending.
        if (ec == asio::error::would_block) {
          ec.clear();
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
          pollfd p{sock.native_handle(), POLLOUT, 0};
          // Short polls, so that a stopping fake is not held up.
          late = left.count() <= 0 || ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 50))) < 0;
          continue;
        }
        sent += static_cast<std::int64_t>(n);
        piece.remove_prefix(n);
      }
      return !ec && !late && !stopping();
    });
    // When the bytes went out in time, the connection stays open and silent for the delay before
    // it closes. When the sending was late, that wait has already passed.
    if (!late) pause(r.delay);
    std::lock_guard g(mu);
    cutSent.push_back(sent);
    return false;
  }
  return r.blob->read(r.blobOff, r.blobLen, [&](std::string_view piece) {
    asio::write(sock, asio::buffer(piece.data(), piece.size()), ec);
    return !ec && !stopping();
  });
}

// Sleeps in steps of 5 ms, so stopping the fake does not have to wait for a long fault delay.
void FakeNetdisk::Impl::pause(std::chrono::milliseconds d) const {
  auto until = std::chrono::steady_clock::now() + d;
  while (!stopping() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void FakeNetdisk::Impl::serve(std::shared_ptr<tcp::socket> sock) {
  // Lives outside the loop because a read may already take in the start of the next request, which
  // would be lost with a new buffer. The parser, in contrast, handles one message and is made anew
  // each time.
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(opts.maxBody);
    parser.header_limit(1 << 20);
    beast::error_code ec;
    http::read_header(*sock, buf, parser, ec);
    // A client that sent this header may hold its body back until it gets the interim answer, so
    // that has to go out before the body is read.
    if (!ec && toLowerASCII(std::string(parser.get()[http::field::expect])) == "100-continue") {
      static const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::write(*sock, asio::buffer(cont), ec);
    }
    if (!ec && !parser.is_done()) http::read(*sock, buf, parser, ec);
    // The rest of the oversized body is still unread on the connection, so no further request
    // could be found there; it is answered 413 and closed.
    if (ec == http::error::body_limit) {
      Reply r = Reply::json({{"error_code", 31024}, {"error_msg", "request too large"}}, 413);
      writeReply(*sock, r, false, false);
      break;
    }
    if (ec) break;
    auto& msg = parser.get();
    Headers headers;
    for (const auto& f : msg) headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    std::string body = std::move(msg.body());
    const std::string method(msg.method_string());
    bool keepAlive = msg.keep_alive();
    Reply r;
    // Handlers read JSON fields that can throw when a type is wrong. Caught here, this costs one
    // 500 answer instead of ending the program from a connection thread.
    try {
      r = handle(method, std::string(msg.target()), headers, body);
    } catch (const std::exception& e) {
      r = Reply::json({{"errno", 2}, {"errmsg", e.what()}}, 500);
    }
    // Frees the request body before a delay or a long download, as upload parts can be large and
    // many connections may be waiting at once.
    body.clear();
    body.shrink_to_fit();
    // Replies with a cut do their waiting in writeReply, at the point where the body breaks off,
    // so they must not wait here too.
    if (r.delay.count() > 0 && r.dropAfter < 0) pause(r.delay);
    if (r.drop || stopping()) break;
    if (!writeReply(*sock, r, keepAlive, method == "HEAD") || !keepAlive) break;
  }
}

void FakeNetdisk::Impl::importRoot() {
  std::error_code ec;
  fs::recursive_directory_iterator it(opts.root, fs::directory_options::skip_permission_denied, ec), end;
  std::lock_guard g(mu);
  ensureRoot();
  for (; !ec && it != end; it.increment(ec)) {
    auto rel = fs::relative(it->path(), opts.root, ec).generic_string();
    // The fake's own state must not show up as user files, so its folder is not entered.
    if (rel.starts_with(".fake-netdisk")) {
      it.disable_recursion_pending();
      continue;
    }
    auto p = cleanPath("/" + rel);
    if (it->is_directory(ec)) {
      mkdirs(p);
      continue;
    }
    if (!it->is_regular_file(ec)) continue;
    auto blob = std::make_shared<Blob>();
    auto size = static_cast<std::int64_t>(it->file_size(ec));
    // Points at the file where it lies and copies nothing, so files in the root folder should not
    // be changed from outside while the fake uses them.
    blob->segs.push_back(Segment{nullptr, it->path().string(), size});
    blob->size = size;
    // Block MD5s so that uploading the same content completes at once.
    std::string all = blob->all();
    blob->blockMD5s = md5Blocks(all);
    auto mt = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::file_clock::to_sys(it->last_write_time(ec)).time_since_epoch())
                  .count();
    putFile(p, blob, mt);
  }
}

// ---------------------------------------------------------------------------
// Public surface

FakeNetdisk::FakeNetdisk(FakeNetdiskOptions opts) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(opts);
  impl_->self = this;
  {
    std::lock_guard g(impl_->mu);
    impl_->ensureRoot();
  }
  // Saved state wins over the files in the folder, which are imported only when there is none. The
  // save right after keeps the IDs just assigned for the next start.
  if (!impl_->opts.root.empty() && !impl_->load()) {
    impl_->importRoot();
    std::lock_guard g(impl_->mu);
    impl_->save();
  }
  // Comes last because requests can arrive as soon as start() runs, and the handlers need the
  // tree, the options and self by then.
  impl_->conns = std::make_unique<test::LoopbackAcceptor>(
      impl_->opts.port, [this](const std::shared_ptr<tcp::socket>& s) { impl_->serve(s); }, true);
  impl_->conns->start();
}

FakeNetdisk::~FakeNetdisk() { stop(); }

int FakeNetdisk::port() const { return impl_->conns->port(); }
std::string FakeNetdisk::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

// Also called from the destructor, so after an explicit stop() the acceptor is told to stop a
// second time.
void FakeNetdisk::stop() { impl_->conns->stop(); }

std::size_t FakeNetdisk::cutShort() const {
  std::lock_guard g(impl_->mu);
  return impl_->cutSent.size();
}
std::vector<std::int64_t> FakeNetdisk::cutShortSent() const {
  std::lock_guard g(impl_->mu);
  return impl_->cutSent;
}

std::int64_t FakeNetdisk::addFile(const std::string& path, std::string content, std::int64_t mtime) {
  auto blob = std::make_shared<Blob>();
  // The MD5s and the size are taken before content is moved into the segment below. All of this
  // happens outside the lock.
  blob->blockMD5s = md5Blocks(content);
  blob->size = static_cast<std::int64_t>(content.size());
  blob->segs.push_back(Segment{std::make_shared<const std::string>(std::move(content)), "", blob->size});
  std::lock_guard g(impl_->mu);
  return impl_->putFile(cleanPath(path), blob, mtime);
}

std::int64_t FakeNetdisk::addDir(const std::string& path) {
  std::lock_guard g(impl_->mu);
  auto p = cleanPath(path);
  // An existing path is left as it is, and the ID returned is the one it already had.
  impl_->mkdirs(p);
  return impl_->tree.at(p).fsID;
}

std::optional<FakeNetdisk::Entry> FakeNetdisk::stat(const std::string& path) const {
  std::lock_guard g(impl_->mu);
  auto p = cleanPath(path);
  auto it = impl_->tree.find(p);
  if (it == impl_->tree.end()) return std::nullopt;
  const auto& n = it->second;
  return Entry{n.fsID, p, n.dir, n.size(), n.ctime, n.mtime};
}

std::optional<std::string> FakeNetdisk::content(const std::string& path) const {
  std::shared_ptr<Blob> blob;
  {
    std::lock_guard g(impl_->mu);
    auto it = impl_->tree.find(cleanPath(path));
    if (it == impl_->tree.end() || it->second.dir) return std::nullopt;
    blob = it->second.blob;
  }
  // Read after the lock is released, so fetching a large file does not hold up requests. The
  // shared pointer keeps the content alive.
  return blob->all();
}

std::vector<FakeNetdisk::Entry> FakeNetdisk::recycleBin() const {
  std::lock_guard g(impl_->mu);
  std::vector<Entry> out;
  // Oldest deletion first, the reverse of what the listrecycle call returns.
  for (const auto& e : impl_->recycle)
    out.push_back(Entry{e.node.fsID, e.path, e.node.dir, e.node.size(), e.node.ctime, e.node.mtime});
  return out;
}

// Tokens, refresh tokens, codes, tickets, the OAuth client, user info, quota and the record of cut
// bodies are kept, so a test that depends on them has to set them itself. The ID counters run on,
// so an ID from before the reset does not come to mean another file.
void FakeNetdisk::reset() {
  std::lock_guard g(impl_->mu);
  impl_->tree.clear();
  impl_->treeChanged();
  impl_->recycle.clear();
  impl_->uploads.clear();
  impl_->rapid.clear();
  impl_->faults.clear();
  impl_->log.clear();
  impl_->refused.clear();
  impl_->acceptAny = true;
  impl_->ensureRoot();
}

std::string FakeNetdisk::issueTicket() {
  std::lock_guard g(impl_->mu);
  std::string ticket = "fake-ticket-" + std::to_string(impl_->nextToken++);
  impl_->tickets[ticket] = impl_->issueTokens();
  return ticket;
}

void FakeNetdisk::dropPendingUploads() {
  std::lock_guard g(impl_->mu);
  // A client that goes on with an old upload ID gets "uploadid not found" for both parts and
  // create, which lets a test check that it starts over.
  impl_->uploads.clear();
}

void FakeNetdisk::setAcceptAnyToken(bool any) {
  std::lock_guard g(impl_->mu);
  // When false, only tokens from addToken or issued by the token and broker calls are accepted.
  impl_->acceptAny = any;
}
void FakeNetdisk::addToken(const std::string& token) {
  std::lock_guard g(impl_->mu);
  impl_->tokens.insert(token);
}
void FakeNetdisk::refuseToken(const std::string& token, long long errnum) {
  std::lock_guard g(impl_->mu);
  impl_->refused[token] = errnum;
}
void FakeNetdisk::setOAuthClient(const std::string& id, const std::string& secret) {
  std::lock_guard g(impl_->mu);
  impl_->clientID = id;
  impl_->clientSecret = secret;
}
void FakeNetdisk::addRefreshToken(const std::string& token) {
  std::lock_guard g(impl_->mu);
  impl_->refreshTokens.insert(token);
}
void FakeNetdisk::setUserInfo(const json& info) {
  std::lock_guard g(impl_->mu);
  // Goes through text, so it does not matter whether the json type of the interface is the same as
  // the one stored here.
  impl_->userInfo = nlohmann::json::parse(info.dump());
}
void FakeNetdisk::setQuotaTotal(std::int64_t total) {
  std::lock_guard g(impl_->mu);
  impl_->quotaTotal = total;
}

void FakeNetdisk::addFault(Fault f) {
  std::lock_guard g(impl_->mu);
  // Appended, so of several rules matching one call the one added first is used first.
  impl_->faults.push_back(std::move(f));
}
void FakeNetdisk::clearFaults() {
  std::lock_guard g(impl_->mu);
  impl_->faults.clear();
}

std::vector<FakeNetdisk::Request> FakeNetdisk::requests(const std::string& api) const {
  std::lock_guard g(impl_->mu);
  // Returns a copy taken under the lock, so a test can look through it while further requests are
  // being logged.
  if (api.empty()) return impl_->log;
  std::vector<Request> out;
  for (const auto& r : impl_->log)
    if (r.api == api) out.push_back(r);
  return out;
}

std::size_t FakeNetdisk::count(const std::string& api) const {
  std::lock_guard g(impl_->mu);
  return static_cast<std::size_t>(
      std::count_if(impl_->log.begin(), impl_->log.end(), [&](const Request& r) { return r.api == api; }));
}

void FakeNetdisk::clearRequests() {
  std::lock_guard g(impl_->mu);
  impl_->log.clear();
}

}  // namespace ravik::test
