#include "transfers/downloads_netdisk.hpp"

#include <unistd.h>

#include <array>
#include <filesystem>
#include <thread>
#include <unordered_set>

#include "common/files.hpp"
#include "common/http_client.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/settings.hpp"
#include "common/strings.hpp"
#include "events/hub.hpp"
#include "netdisk/names.hpp"
#include "platform/open.hpp"
#include "platform/picker.hpp"
#include "transfers/downloads_paths.hpp"
#include "transfers/transfer_manager.hpp"

namespace ravik::transfers {

namespace {

namespace fs = std::filesystem;

constexpr const char* kSaveTitle = "选择保存位置";

std::string extensionOf(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return toLowerASCII(name.substr(dot));
}

constexpr std::size_t kPiece = 256 * 1024;

// How often a broken-off connection is opened again without a byte in between,
// and the first wait before that (doubled each time).
constexpr int kReconnects = 4;
constexpr std::chrono::milliseconds kReconnectWait{250};

constexpr const char* kErrClientGone = "客户端已断开";
constexpr const char* kErrCutShort = "下载连接提前结束";
constexpr const char* kStalled = "下载停滞：长时间未收到数据";

// The download link as the platform wants it: with the access token.
std::string linkWithToken(const baidupan::Client& c, std::string link) {
  if (link.find("access_token=") == std::string::npos) {
    link += link.find('?') == std::string::npos ? '?' : '&';
    link += "access_token=" + escapeQueryValue(c.AccessToken);
  }
  return link;
}

// Opens a download link from byte `from` on. A ranged request must be
// answered with that range, so a resumed file never gets bytes twice.
Result<std::unique_ptr<HttpStream>> openLink(const Context& ctx, const baidupan::Client& c, const std::string& dlink,
                                             std::int64_t from) {
  HttpRequest req;
  req.url = linkWithToken(c, dlink);
  req.headers = {{"User-Agent", kBaiduUserAgent}};
  if (from > 0) req.headers.emplace_back("Range", fmt::format("bytes={}-", from));
  auto s = c.httpClient().open(ctx, std::move(req));
  if (!s) return fail(s.error());
  int status = (*s)->status();
  if (status < 200 || status >= 300) {
    auto body = (*s)->readUpTo(4096);
    return failf("下载 HTTP {}: {}", status, trim(body ? *body : std::string()));
  }
  if (from > 0 && (status != 206 || !(*s)->header("Content-Range").starts_with(fmt::format("bytes {}-", from))))
    return failf("下载无法从第 {} 字节续传", from);
  return std::move(*s);
}

// The content of one Netdisk file from its download link. A connection that
// breaks off before the end (the platform closes idle and long connections)
// is opened again from where it stopped, up to kReconnects times in a row
// without a byte in between; a cancelled context ends it at once.
class LinkReader {
 public:
  LinkReader(baidupan::Client c, std::string dlink, std::int64_t size, std::unique_ptr<HttpStream> s, Context ctx)
      : c_(std::move(c)), dlink_(std::move(dlink)), size_(size), ctx_(std::move(ctx)), s_(std::move(s)) {}

  // Up to n bytes; 0 at the end.
  Result<std::size_t> read(char* buf, std::size_t n) {
    int failures = 0;
    Error last(kErrCutShort);
    for (;;) {
      if (s_) {
        auto k = s_->read(buf, n);
        if (k && (*k > 0 || !resumable() || off_ >= size_)) {
          off_ += static_cast<std::int64_t>(*k);
          return k;
        }
        last = k ? Error(kErrCutShort) : k.error();
        s_.reset();
      }
      if (ctx_.done() || !resumable() || failures >= kReconnects) return fail(last);
      if (!ctx_.sleepFor(kReconnectWait * (1 << failures))) return fail(last);
      ++failures;
      if (auto s = openLink(ctx_, c_, dlink_, off_))
        s_ = std::move(*s);
      else
        last = s.error();
    }
  }
  // Fills buf as far as the file goes; an error after some bytes is kept
  // for the next call.
  Result<std::size_t> readFull(std::span<char> buf) {
    if (pending_) return fail(*std::exchange(pending_, std::nullopt));
    std::size_t got = 0;
    while (got < buf.size()) {
      auto k = read(buf.data() + got, buf.size() - got);
      if (!k) {
        if (got == 0) return k;
        pending_ = k.error();
        break;
      }
      if (*k == 0) break;
      got += *k;
    }
    return got;
  }

 private:
  bool resumable() const { return size_ > 0 && !dlink_.empty(); }

  baidupan::Client c_;  // keeps the HTTP client of the stream alive
  std::string dlink_;
  std::int64_t size_;
  Context ctx_;
  std::int64_t off_ = 0;
  std::optional<Error> pending_;
  std::unique_ptr<HttpStream> s_;  // after c_: closed before it goes
};

// Opens a file through its metadata (OpenDownload, once more after a token
// refresh), as a reader that resumes a broken-off connection.
Result<std::unique_ptr<LinkReader>> openFile(const Context& ctx, const netdisk::ClientSource& src, baidupan::Client& c,
                                             std::int64_t fsID, baidupan::DownloadMeta* meta) {
  auto s = netdisk::callWithRetry(ctx, src, c, [&](const baidupan::Client& cl) {
    return cl.OpenDownload(ctx, fsID, meta);
  });
  if (!s) return fail(s.error());
  return std::make_unique<LinkReader>(c, meta->Dlink, meta->Size, std::move(*s), ctx);
}

// The outcome of a single-file transfer, given exactly once: "cancelled" when
// the transfer was cancelled, else "error" with the error, else "success".
class TrackedTransfer {
 public:
  TrackedTransfer(TransferManager* tm, std::string id, std::shared_ptr<TransferControl> ctl)
      : tm_(tm), id_(std::move(id)), ctl_(std::move(ctl)) {}
  TrackedTransfer(const TrackedTransfer&) = delete;
  TrackedTransfer& operator=(const TrackedTransfer&) = delete;
  ~TrackedTransfer() {
    if (!finished_) finish(fail(Error(kErrClientGone)));
  }
  static std::unique_ptr<TrackedTransfer> start(TransferManager* tm, const std::string& id, const std::string& name,
                                                const std::string& path, std::int64_t total) {
    if (!tm || id.empty()) return nullptr;
    return std::make_unique<TrackedTransfer>(tm, id, tm->Start(id, "download", name, path, total));
  }
  // Start and Finish at once, for a download that ends before it begins.
  static void endAtOnce(TransferManager* tm, const std::string& id, const std::string& name, const std::string& path,
                        std::int64_t total, const std::string& status, const Error& err) {
    if (!tm || id.empty()) return;
    tm->Start(id, "download", name, path, total);
    tm->Finish(id, status, err);
  }

  const std::shared_ptr<TransferControl>& control() const { return ctl_; }
  void progress(std::int64_t done, std::int64_t total) { tm_->Progress(id_, done, total); }
  void finish(const Status& outcome) {
    if (std::exchange(finished_, true)) return;
    if (ctl_->isCancelled())
      tm_->Finish(id_, status::cancelled, std::nullopt);
    else if (!outcome)
      tm_->Finish(id_, status::error, outcome.error());
    else
      tm_->Finish(id_, status::success, std::nullopt);
  }

 private:
  TransferManager* tm_;
  std::string id_;
  std::shared_ptr<TransferControl> ctl_;
  bool finished_ = false;
};

// The cheap look before every read; only a pause or a cancel costs a wait.
bool pausedOrCancelled(const TransferControl& ctl) { return ctl.isPaused() || ctl.isCancelled(); }

// What a copy into a local file answers to: the transfer's pause and cancel
// (a pause wait also ends with `stop`), a stall watch, progress reports.
struct CopyHooks {
  TrackedTransfer* transfer = nullptr;
  Context stop = Context::background();
  StallWatchdog::Watch* watch = nullptr;
  std::int64_t total = 0;
};

// Writes pieces to a ".part" file on a thread of its own, so the disk write
// of one piece runs beside the network read of the next (two pieces: one
// being filled, one being written).
class PieceWriter {
 public:
  explicit PieceWriter(PartFile& out) : out_(out), thread_([this] { loop(); }) {}
  ~PieceWriter() { (void)finish(); }

  std::span<char> piece() { return bufs_[cur_]; }
  // Hands the filled piece over (waits while the other is still being written).
  Status put(std::size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !busy_; });
    if (err_) return fail(*err_);
    busy_ = true;
    idx_ = cur_;
    n_ = n;
    cur_ ^= 1;
    cv_.notify_all();
    return {};
  }
  // Waits for the last write; its error, if any.
  Status finish() {
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return !busy_; });
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (err_) return fail(*err_);
    return {};
  }

 private:
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return busy_ || stop_; });
      if (!busy_) return;
      lk.unlock();
      auto st = out_.write(std::string_view(bufs_[idx_].data(), n_));
      lk.lock();
      if (!st && !err_) err_ = st.error();
      busy_ = false;
      cv_.notify_all();
    }
  }

  PartFile& out_;
  std::vector<char> bufs_[2] = {std::vector<char>(kPiece), std::vector<char>(kPiece)};
  int cur_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false, stop_ = false;
  int idx_ = 0;
  std::size_t n_ = 0;
  std::optional<Error> err_;
  std::thread thread_;  // last: started once the members above exist
};

// Files at least this large write beside their reads; small ones write in place.
constexpr std::int64_t kOverlapFrom = 4 << 20;

Status copyToPart(LinkReader& in, PartFile& out, const CopyHooks& h) {
  thread_local std::vector<char> buf(kPiece);
  std::optional<PieceWriter> writer;
  if (h.total >= kOverlapFrom) writer.emplace(out);
  // Whole pieces: few large writes instead of one per network read.
  ProgressReader pr([&](std::span<char> b) { return in.readFull(b); }, nullptr,
                    h.transfer ? std::function<void(std::int64_t)>(
                                     [&h](std::int64_t done) { h.transfer->progress(done, h.total); })
                               : nullptr);
  for (;;) {
    if (h.transfer && pausedOrCancelled(*h.transfer->control())) {
      const auto& ctl = h.transfer->control();
      if (h.watch) h.watch->hold(true);
      bool go = ctl->waitIfPaused(h.stop);
      if (h.watch) h.watch->hold(false);
      if (!go) return fail(ctl->isCancelled() ? transferCancelledError() : h.stop.err().value_or(Error::cancelled()));
    }
    std::span<char> piece = writer ? writer->piece() : std::span<char>(buf);
    auto n = pr.read(piece);
    if (!n) return fail(n.error());
    if (*n == 0) return writer ? writer->finish() : Status();
    if (h.watch) h.watch->progress();
    noteDownloadProgress();
    if (auto st = writer ? writer->put(*n) : out.write(std::string_view(piece.data(), *n)); !st) return st;
  }
}

// Download links of up to 100 files in one request; files the platform gave
// no link for (or all of them, when the request fails) are left out.
using Links = std::map<std::int64_t, baidupan::DownloadMeta>;
Links fetchLinks(const Context& ctx, const netdisk::ClientSource& src, baidupan::Client& c,
                 const std::vector<std::int64_t>& ids) {
  std::string list = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) list += (i > 0 ? "," : "") + std::to_string(ids[i]);
  list += "]";
  Links got;
  auto st = netdisk::callWithRetry(ctx, src, c, [&](const baidupan::Client& cl) -> Status {
    got.clear();
    long long errnum = 0;
    auto url = baidupan::withQuery(cl.multimediaAPI(), {{"method", "filemetas"},
                                                        {"access_token", cl.AccessToken},
                                                        {"fsids", list},
                                                        {"dlink", "1"}});
    auto r = cl.getJSON(ctx, url, [&](const json& v) -> Status {
      if (!v.is_object()) return {};
      if (auto e = v.find("errno"); e != v.end() && e->is_number_integer()) errnum = e->get<long long>();
      auto l = v.find("list");
      if (l == v.end() || !l->is_array()) return {};
      for (const auto& e : *l) {
        if (!e.is_object()) continue;
        baidupan::DownloadMeta m;
        if (auto f = e.find("fs_id"); f != e.end() && f->is_number_integer()) m.FsID = f->get<std::int64_t>();
        if (auto f = e.find("size"); f != e.end() && f->is_number_integer()) m.Size = f->get<std::int64_t>();
        if (auto f = e.find("filename"); f != e.end() && f->is_string()) m.Filename = f->get<std::string>();
        if (auto d = e.find("dlink"); d != e.end() && d->is_string()) m.Dlink = d->get<std::string>();
        if (m.FsID > 0 && !m.Dlink.empty()) got[m.FsID] = std::move(m);
      }
      return {};
    });
    if (!r) return r;
    if (errnum != 0) return fail(baidupan::apiError(errnum, "获取下载地址"));
    return {};
  });
  if (!st) got.clear();
  return got;
}

// The files of a folder download as the listing finds them, each with its
// download link. The listing walks on one thread, handing over every page as
// it comes in; the links are asked for on another, kBatch at a time as soon
// as a batch's worth of files (or the last few) is known. The request
// limiter's tokens are few (a burst, then a steady rate), so links are asked
// for well ahead of the downloads: up to kAheadFiles files or kAheadBytes of
// content beyond the file being downloaded, whichever comes first (links age,
// so a folder of large files is never linked long before it downloads). So
// the first files download while the listing's pauses and the limiter's
// pacing go on beside them. A file whose batch got no link asks for its own.
class FolderFeed {
 public:
  static constexpr std::size_t kBatch = 100;
  static constexpr std::size_t kAheadFiles = 3000;
  static constexpr std::int64_t kAheadBytes = std::int64_t(1) << 30;

  struct Item {
    baidupan::RecursiveFile file;
    std::optional<baidupan::DownloadMeta> link;
  };

  FolderFeed(const Context& ctx, netdisk::ClientSource src, const baidupan::Client& c, std::string dir)
      : ctx_(ctx.withCancel()), src_(std::move(src)), latest_(c) {
    lister_ = std::jthread([this, c, dir = std::move(dir)]() mutable { list(std::move(c), dir); });
    linker_ = std::jthread([this, c]() mutable { link(std::move(c)); });
  }
  ~FolderFeed() { ctx_.cancel(); }  // wakes both threads; the members join them
  FolderFeed(const FolderFeed&) = delete;
  FolderFeed& operator=(const FolderFeed&) = delete;

  // File i (in listing order; i grows by one from 0), waiting for the listing
  // and for its batch of links. Nothing once the listing ended before it; the
  // listing's error; the cancellation error when `wait` ends first.
  Result<std::optional<Item>> next(const Context& wait, std::size_t i) {
    std::unique_lock lk(mu_);
    if (at_ != i) {
      bool held = !aheadOK();
      at_ = i;
      // The linker waits for the download to move on, or (caught up) for a
      // whole batch that this file need not wait for.
      if ((held && aheadOK()) || i >= linked_) cv_.notify_all();
    }
    bool ready = wait.waitUntil(cv_, lk, [&] {
      return listErr_ || (listed_ && i >= files_.size()) || (i < files_.size() && (linked_ > i || linkerDone_));
    });
    if (!ready) return fail(wait.err().value_or(Error::cancelled()));
    if (listErr_) return fail(*listErr_);
    if (i >= files_.size()) return std::optional<Item>();
    Item it{files_[i], std::nullopt};
    if (auto m = links_.find(it.file.FsID); m != links_.end()) {
      it.link = std::move(m->second);
      links_.erase(m);
    }
    return std::optional<Item>(std::move(it));
  }

  // Files found so far, and whether that is all of them.
  std::pair<std::size_t, bool> known() {
    std::lock_guard g(mu_);
    return {files_.size(), listed_ && !listErr_};
  }

  // Brings c up to the client of the latest token refresh that any user of
  // the feed made; seen counts the refreshes c has caught up with.
  void refresh(baidupan::Client& c, int& seen) {
    std::lock_guard g(mu_);
    if (seen == refreshes_) return;
    seen = refreshes_;
    c = latest_;
  }
  // Tells the feed the client after a call that may have refreshed its token.
  void noteClient(const baidupan::Client& c) {
    std::lock_guard g(mu_);
    if (c.AccessToken != latest_.AccessToken) {
      latest_ = c;
      ++refreshes_;
    }
  }

 private:
  // Whether the next batch lies near enough to the download (mu_ held).
  bool aheadOK() const {
    if (linked_ < at_) return true;
    return linked_ - at_ < kAheadFiles && sizes_[std::min(linked_, files_.size())] - sizes_[at_] < kAheadBytes;
  }

  void list(baidupan::Client c, const std::string& dir) {
    auto st = netdisk::callWithRetry(ctx_, src_, c, [&](const baidupan::Client& cl) {
      return cl.ListAllRecursive(ctx_, dir, [&](std::vector<baidupan::RecursiveFile>&& page) {
        std::lock_guard g(mu_);
        // A walk started over after a token refresh hands over its first pages again.
        for (auto& f : page)
          if (seen_.insert(f.FsID).second) {
            sizes_.push_back(sizes_.back() + std::max<std::int64_t>(f.Size, 0));
            files_.push_back(std::move(f));
          }
        cv_.notify_all();
      });
    });
    noteClient(c);
    std::lock_guard g(mu_);
    listed_ = true;
    if (!st) listErr_ = st.error();
    cv_.notify_all();
  }

  void link(baidupan::Client c) {
    struct Done {
      FolderFeed& f;
      ~Done() {
        std::lock_guard g(f.mu_);
        f.linkerDone_ = true;
        f.cv_.notify_all();
      }
    } done{*this};
    for (;;) {
      std::vector<std::int64_t> ids;
      {
        std::unique_lock lk(mu_);
        // A short batch goes when the listing has ended, or when the
        // download waits for one of its files (a page held back a few).
        bool ready = ctx_.waitUntil(cv_, lk, [&] {
          bool wanted = at_ >= linked_ && at_ < files_.size();
          return (listed_ || wanted || files_.size() >= linked_ + kBatch) && aheadOK();
        });
        if (!ready || linked_ >= files_.size()) return;
        for (std::size_t i = linked_; i < std::min(files_.size(), linked_ + kBatch); ++i) ids.push_back(files_[i].FsID);
      }
      auto got = fetchLinks(ctx_, src_, c, ids);
      noteClient(c);
      std::lock_guard g(mu_);
      links_.merge(got);
      linked_ += ids.size();
      cv_.notify_all();
    }
  }

  Context ctx_;
  netdisk::ClientSource src_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<baidupan::RecursiveFile> files_;
  std::unordered_set<std::int64_t> seen_;
  bool listed_ = false;
  std::optional<Error> listErr_;
  std::vector<std::int64_t> sizes_{0};  // sizes_[i]: bytes of the files before file i
  std::size_t at_ = 0;      // the file the download waits for or works on
  std::size_t linked_ = 0;  // files whose batch of links has been asked for
  bool linkerDone_ = false;
  Links links_;
  baidupan::Client latest_;
  int refreshes_ = 0;
  std::jthread lister_, linker_;  // last: joined before the members above go
};

// The body of a Netdisk download as a reply stream, tracked as a transfer
// when the client named one. Each piece is filled before it goes out, so
// the listener writes few large pieces.
class NetdiskBody : public http::BodySource {
 public:
  NetdiskBody(std::unique_ptr<LinkReader> in, std::unique_ptr<TrackedTransfer> transfer, Context stop,
              std::int64_t total)
      : in_(std::move(in)),
        transfer_(std::move(transfer)),
        stop_(std::move(stop)),
        total_(total),
        pr_([this](std::span<char> b) { return in_->readFull(b); }, nullptr,
            transfer_ ? std::function<void(std::int64_t)>([this](std::int64_t d) { transfer_->progress(d, total_); })
                      : nullptr) {}

  Result<std::size_t> read(std::span<char> buf) override {
    if (transfer_ && pausedOrCancelled(*transfer_->control())) {
      const auto& ctl = transfer_->control();
      if (!ctl->waitIfPaused(stop_)) {
        Error e = ctl->isCancelled() ? transferCancelledError() : Error(kErrClientGone);
        transfer_->finish(fail(e));
        return fail(e);
      }
    }
    auto n = pr_.read(buf);
    if (transfer_ && (!n || *n == 0)) transfer_->finish(n ? Status() : Status(fail(n.error())));
    return n;
  }

 private:
  std::unique_ptr<LinkReader> in_;
  std::unique_ptr<TrackedTransfer> transfer_;
  Context stop_;
  std::int64_t total_;
  ProgressReader pr_;
};

std::optional<std::int64_t> fsIdOf(std::string_view text) {
  auto v = parseInt(trim(text));
  if (!v || *v == 0) return std::nullopt;
  return *v;
}

// The body of "/api/baidu/download-local" and "/api/baidu/open-local".
struct LocalFileArgs {
  std::optional<std::int64_t> fsID;  // "fsId": a decimal number written as a JSON text; none when it is not
  std::string name;                  // trimmed
  std::string path;                  // as sent
  std::string transferID;            // as sent
  std::string targetDir;             // trimmed; read only withTarget (open-local has none)
};

// Nothing when the body is not a JSON object or a key has the wrong type.
std::optional<LocalFileArgs> decodeLocalFileArgs(std::string_view body, bool withTarget) {
  auto v = parseJSON(body);
  if (!v || !v->is_object()) return std::nullopt;
  std::string err;
  LocalFileArgs a;
  std::string idText = getString(*v, "fsId", &err);
  a.name = trim(getString(*v, "name", &err));
  a.path = getString(*v, "path", &err);
  a.transferID = getString(*v, "transferId", &err);
  if (withTarget) a.targetDir = trim(getString(*v, "targetDir", &err));
  if (!err.empty()) return std::nullopt;
  if (auto id = parseInt(trim(idText))) a.fsID = *id;
  return a;
}

// The next file of a folder download. A pause lets the wait for the listing
// go on; a cancel ends it.
Result<std::optional<FolderFeed::Item>> nextFile(const Context& ctx, DownloadTask& task, FolderFeed& feed,
                                                 std::size_t i) {
  for (;;) {
    Context wait = ctx.withCancel();
    if (!task.setCurrentCancel([wait] { wait.cancel(); })) {
      if (!task.waitUntilRunnable()) return fail(Error::cancelled());
      continue;
    }
    auto item = feed.next(wait, i);
    task.clearCurrentCancel();
    (void)task.takePauseAbort();
    if (task.state().second || ctx.done()) return fail(Error::cancelled());
    if (item || !wait.done()) return item;
    if (!task.waitUntilRunnable()) return fail(Error::cancelled());
  }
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

NetdiskDownloads::NetdiskDownloads(NetdiskDownloadDeps deps)
    : deps_(std::move(deps)), watchdog_(deps_.stallLimit) {
  if (!deps_.openFile) deps_.openFile = platform::openLocalFile;
  if (!deps_.pickDirectory) deps_.pickDirectory = platform::pickDirectory;
}

NetdiskDownloads::~NetdiskDownloads() { Stop(); }

void NetdiskDownloads::Stop(std::chrono::milliseconds deadline) { background_.Stop(deadline); }

std::vector<http::Route> NetdiskDownloads::routes() {
  auto bind = [this](http::Reply (NetdiskDownloads::*h)(http::Request&)) {
    return [this, h](http::Request& r) { return (this->*h)(r); };
  };
  std::vector<http::Route> out = {
      {"/api/baidu/download", bind(&NetdiskDownloads::handleDownload), {.methods = http::Methods::get}},
      {"/api/baidu/open-local", bind(&NetdiskDownloads::handleOpenLocal), {.methods = http::Methods::post}},
      {"/api/baidu/pick-download-dir", bind(&NetdiskDownloads::handlePickDownloadDir),
       {.methods = http::Methods::post}},
      {"/api/baidu/download-folder", bind(&NetdiskDownloads::handleDownloadFolder), {.methods = http::Methods::post}},
  };
  if (deps_.transfers)
    out.push_back({"/api/baidu/download-local", bind(&NetdiskDownloads::handleDownloadLocal),
                   {.methods = http::Methods::post}});
  return out;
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

  // Files download in listing order while the listing goes on; the total is
  // the number of files found so far until the listing ends.
  FolderFeed feed(ctx, deps_.source, c, base);
  int refreshesSeen = 0;
  const std::string prefix = (base == "/" ? std::string() : base) + "/";
  NameClaims claims;
  std::string madeDir;  // the last folder made, so a flat folder is not made again for every file
  int written = 0, failed = 0, n = 0;
  for (;; ++n) {
    if (!task->waitUntilRunnable()) return std::unexpected(Error::cancelled());
    auto item = nextFile(ctx, *task, feed, static_cast<std::size_t>(n));
    if (!item) return std::unexpected(item.error());
    if (!*item) break;
    const auto& f = (*item)->file;
    auto& link = (*item)->link;
    feed.refresh(c, refreshesSeen);
    std::string rel = f.Path.starts_with(prefix) ? f.Path.substr(prefix.size()) : f.Path;
    auto joined = safeJoinRelative(local, rel);
    if (!joined) {
      logf("[download] 跳过「{}」：{}", f.Path, joined.error().message());
      ++failed;
    } else {
      std::string dest = claims.claim(*joined);
      auto ran = deps_.tasks->runFile(ctx, task, [&](const Context& fileCtx) -> Status {
        std::unique_ptr<LinkReader> in;
        std::int64_t size = f.Size;
        if (link) {
          auto s = openLink(fileCtx, c, link->Dlink, 0);
          if (s) in = std::make_unique<LinkReader>(c, link->Dlink, link->Size, std::move(*s), fileCtx);
          link.reset();  // an aged link: a second try asks for a fresh one
        }
        if (!in) {
          baidupan::DownloadMeta meta;
          auto opened = openFile(fileCtx, deps_.source, c, f.FsID, &meta);
          feed.noteClient(c);
          if (!opened) return fail(opened.error());
          in = std::move(*opened);
          size = meta.Size;
        }
        noteDownloadProgress();
        auto parent = fs::path(dest).parent_path().string();
        if (parent != madeDir) {
          if (auto st = makeDirs(parent, 0755); !st) return st;
          madeDir = parent;
        }
        auto part = PartFile::create(dest);
        if (!part) return fail(part.error());
        if (auto st = copyToPart(*in, *part, {.total = size}); !st) return st;
        auto done = part->commit(CommitMode::replace);
        if (!done) return fail(done.error());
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
    auto [known, all] = feed.known();
    task->setProgress("running", n + 1, static_cast<int>(known), written, failed, local, all);
    // Skipped files send no event of their own; the next one includes them.
    if (joined) deps_.tasks->broadcastDownloadTaskInfo(taskID, task);
  }
  if (n == 0) return DownloadFilesResult{local, 0, 0, 0};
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
  const std::string transferID = trim(r.query("transferId"));
  // A cancel of the transfer aborts the stream in flight; the request's end does too.
  Context dl = r.ctx.withCancel();
  baidupan::DownloadMeta meta;
  auto in = openFile(dl, deps_.source, *c, *id, &meta);
  if (!in) return http::jsonError(502, in.error().message());
  auto transfer = TrackedTransfer::start(deps_.transfers, transferID, meta.Filename, r.query("path"), meta.Size);
  if (transfer) transfer->control()->setCancelFunc([dl] { dl.cancel(); });
  std::optional<std::uint64_t> length;
  if (meta.Size > 0) length = static_cast<std::uint64_t>(meta.Size);
  auto reply = http::streamReply(200, netdisk::contentTypeForName(meta.Filename),
                                 std::make_shared<NetdiskBody>(std::move(*in), std::move(transfer), r.ctx, meta.Size),
                                 length);
  reply.setHeader("Content-Disposition", "attachment; filename*=UTF-8''" + netdisk::urlQueryEscapePath(meta.Filename));
  return reply;
}

http::Reply NetdiskDownloads::handleDownloadLocal(http::Request& r) {
  http::Reply unbound;
  auto c = client(r.ctx, &unbound);
  if (!c) return unbound;
  auto a = decodeLocalFileArgs(r.body, true);
  if (!a) return http::jsonError(400, "参数无效");
  if (!a->fsID || *a->fsID <= 0) return http::jsonError(400, "缺少 fsId");
  std::string transferID = trim(a->transferID);
  if (transferID.empty()) return http::jsonError(400, "缺少 transferId");
  if (a->name.empty()) a->name = "download";
  bool started = background_.Spawn([this, c = std::move(*c), id = *a->fsID, name = a->name, path = a->path, transferID,
                                    target = a->targetDir](const Context& ctx) mutable {
    downloadBaiduFileToLocal(ctx, std::move(c), id, name, path, transferID, target);
  });
  if (!started) return http::jsonError(503, "下载任务过多，请稍后再试");
  return http::jsonReply(200, json{{"ok", true}, {"transferId", transferID}});
}

void NetdiskDownloads::downloadBaiduFileToLocal(const Context& ctx, baidupan::Client c, std::int64_t fileID,
                                                const std::string& name, const std::string& path,
                                                const std::string& transferID, const std::string& targetIn) {
  TransferManager* tm = deps_.transfers;
  if (!tm) return;
  std::string target = trim(targetIn);
  if (target.empty()) {
    auto picked = deps_.pickDirectory(ctx, kSaveTitle);
    if (picked && trim(*picked).empty()) picked = std::unexpected(platform::pickerCancelled());
    if (!picked) {
      bool cancelled = platform::isPickerCancelled(picked.error());
      TrackedTransfer::endAtOnce(tm, transferID, name, path, 0, cancelled ? status::cancelled : status::error,
                                 picked.error());
      return;
    }
    target = trim(*picked);
  }
  // The place is held until the download ends, paused or not.
  downloadGate_.acquire(deps_.concurrencyLimit ? deps_.concurrencyLimit() : 2);
  struct Release {
    ConcurrencyGate& g;
    ~Release() { g.release(); }
  } release{downloadGate_};
  if (ctx.done()) return;  // shutting down while it waited

  Context dl = ctx.withCancel();
  baidupan::DownloadMeta meta;
  auto in = openFile(dl, deps_.source, c, fileID, &meta);
  if (!in) return TrackedTransfer::endAtOnce(tm, transferID, name, path, 0, status::error, in.error());
  auto dest = safeJoinRelative(target, name);
  if (!dest) return TrackedTransfer::endAtOnce(tm, transferID, name, path, meta.Size, status::error, dest.error());

  auto transfer = TrackedTransfer::start(tm, transferID, name, path, meta.Size);
  transfer->control()->setCancelFunc([dl] { dl.cancel(); });
  if (auto st = makeDirs(fs::path(*dest).parent_path().string(), 0755); !st) return transfer->finish(st);
  // The free name is taken by creating its ".part" file exclusively, so two
  // downloads of one name never share a file.
  auto part = PartFile::reserveFree(*dest);
  if (!part) return transfer->finish(fail(part.error()));
  auto watch = watchdog_.watch(dl);
  Status copied = copyToPart(**in, *part, {.transfer = transfer.get(), .stop = ctx, .watch = watch.get(),
                                           .total = meta.Size});
  in->reset();
  if (!copied && watch->stalled()) copied = fail(Error(kStalled, ErrorKind::deadline));
  if (!copied || transfer->control()->isCancelled()) {
    part->discard();
    return transfer->finish(copied);
  }
  // Never replaces a file: a name taken meanwhile moves on to the next "(n)".
  auto finalName = part->commit(CommitMode::noReplace);
  if (!finalName) return transfer->finish(fail(finalName.error()));
  transfer->finish({});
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
                                                      const std::string& cachePath, const std::string& name,
                                                      const std::string& path, const std::string& transferID,
                                                      std::string* platformName) {
  Context dl = ctx.withCancel();
  baidupan::DownloadMeta meta;
  auto in = openFile(dl, deps_.source, c, fsID, &meta);
  if (!in) return {502, fail(in.error())};
  *platformName = meta.Filename;
  auto part = PartFile::create(cachePath);
  if (!part) return {500, fail(part.error())};
  auto transfer = TrackedTransfer::start(deps_.transfers, transferID, name, path, meta.Size);
  if (transfer) transfer->control()->setCancelFunc([dl] { dl.cancel(); });
  Status copied = copyToPart(**in, *part, {.transfer = transfer.get(), .stop = ctx, .total = meta.Size});
  if (copied) {
    if (auto done = part->commit(CommitMode::replace); !done) copied = fail(done.error());
  }
  if (transfer) transfer->finish(copied);
  if (!copied) return {500, copied};
  return {200, {}};
}

http::Reply NetdiskDownloads::handleOpenLocal(http::Request& r) {
  http::Reply unbound;
  auto c = client(r.ctx, &unbound);
  if (!c) return unbound;
  auto a = decodeLocalFileArgs(r.body, false);
  if (!a || !a->fsID || *a->fsID == 0) return http::jsonError(400, "参数无效");
  const auto id = a->fsID;
  std::string name = a->name;
  const std::string& path = a->path;
  const std::string& transferID = a->transferID;  // as sent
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
    auto [status, st] = fetchToCache(r.ctx, *c, *id, cachePath, name, path, transferID, &platformName);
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
