// Chunked upload: announce the block MD5s (precreate), send the blocks the
// platform asks for, commit (create). Blocks confirmed under the same upload
// ID are remembered in the resume store and skipped by a later attempt.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "baidupan/client.hpp"
#include "baidupan/decode.hpp"
#include "common/files.hpp"
#include "common/hash.hpp"
#include "common/settings.hpp"
#include "common/strings.hpp"

namespace ravik::baidupan {

using namespace std::chrono_literals;
using detail::Reader;

namespace {

// uploadPart stops reading a reply at this size, which bounds the memory it can take.
constexpr std::size_t kPartReplyCap = 8192;
// Limits a single attempt at a part, not all its attempts together.
constexpr auto kPartTimeout = 600s;
// Counts the first try, so a part has at most four pauses between attempts.
constexpr int kPartAttempts = 5;

// Attempt 1 gives 400 ms, attempt 2 gives 800 ms, attempt 4 gives 3.2 s. Numbers outside 1 to 64
// give no pause.
std::chrono::nanoseconds defaultBackoff(int attempt) {
  if (attempt < 1 || attempt > 64) return 0ns;
  // 400 ms × 2^(attempt−1), saturating instead of overflowing.
  constexpr long long base = 400'000'000;
  // Keeps the shift below 40 bits. The product passes INT64_MAX earlier, at attempt 36 (4e8 × 2^35
  // is about 1.37e19); the comparison in long double below catches that before the cast back.
  if (attempt - 1 >= 40) return std::chrono::nanoseconds(INT64_MAX);
  long double v = static_cast<long double>(base) * static_cast<long double>(1LL << (attempt - 1));
  if (v >= static_cast<long double>(INT64_MAX)) return std::chrono::nanoseconds(INT64_MAX);
  return std::chrono::nanoseconds(static_cast<long long>(v));
}

std::mutex gBackoffMu;
BackoffFunc gBackoff;

// Owns fd and closes it on every return path. One descriptor must have only one of these, since a
// copy would close it twice.
struct FileCloser {
  int fd;
  ~FileCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads exactly n bytes at off (fewer only at the end of the file).
Result<std::size_t> preadFull(int fd, char* buf, std::size_t n, std::int64_t off) {
  // A short read does not mean the end of the file, so the loop goes on until it has n bytes or a
  // read returns 0. pread takes its own offset, so hashing the file first does not disturb the
  // later reads of single parts.
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, off + static_cast<std::int64_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError("read", "", errno));
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

std::string blocksJSON(const std::vector<std::string>& blocks) { return json(blocks).dump(); }

}  // namespace

void setPartRetryBackoff(BackoffFunc f) {
  std::lock_guard g(gBackoffMu);
  gBackoff = std::move(f);
}

// The function is copied under the lock and called after it is released, so a slow backoff
// function, or one that calls setPartRetryBackoff, cannot block on gBackoffMu.
std::chrono::nanoseconds partRetryBackoff(int attempt) {
  BackoffFunc f;
  {
    std::lock_guard g(gBackoffMu);
    f = gBackoff;
  }
  return f ? f(attempt) : defaultBackoff(attempt);
}

// With a size of 10 MiB and blocks of 4 MiB, indexes 0 to 3 give 4, 4, 2 and 0 MiB: the last part
// is the remainder, and an index past the end has no bytes.
std::int64_t partLen(std::int64_t index, std::int64_t size, std::int64_t blockSize) {
  if (size <= 0 || blockSize <= 0) return 0;
  std::int64_t start = index * blockSize;
  if (start >= size) return 0;
  return std::min(blockSize, size - start);
}

Result<std::vector<std::string>> blockMD5s(const Context& ctx, int fd, std::int64_t size, std::int64_t blockSize,
                                           std::string& buf) {
  if (blockSize < 1) blockSize = 4194304;
  buf.resize(static_cast<std::size_t>(blockSize));
  std::vector<std::string> out;
  std::int64_t off = 0;
  for (;;) {
    if (auto e = ctx.err()) return fail(*e);
    auto n = preadFull(fd, buf.data(), buf.size(), off);
    if (!n) return fail(n.error());
    // Reached when the file is empty or its length is an exact multiple of the block size: the
    // last full block does not show that the end has come, so one more read is needed.
    if (*n == 0) break;
    out.push_back(md5Hex(std::string_view(buf.data(), *n)));
    off += static_cast<std::int64_t>(*n);
    if (*n < buf.size()) break;
  }
  // An empty file still counts as one block, the MD5 of no bytes, so the list is never empty and
  // the upload has a part 0.
  if (out.empty()) out.push_back(md5Hex(""));
  return out;
}

// Resizes buf to the exact length of the part, so the caller can send the whole buffer. The single
// part of an empty file succeeds with an empty buffer.
Status readPart(int fd, std::int64_t index, std::int64_t size, std::int64_t blockSize, std::string& buf) {
  auto len = partLen(index, size, blockSize);
  buf.resize(static_cast<std::size_t>(std::max<std::int64_t>(len, 0)));
  if (len < 1) return {};
  auto n = preadFull(fd, buf.data(), buf.size(), index * blockSize);
  if (!n) return fail(n.error());
  // The file has become shorter since its size was taken. Sending what is left would not match the
  // MD5 announced for this block.
  if (*n < buf.size()) return fail("unexpected EOF");
  return {};
}

// A list from the platform decides; without one, all blocks not yet done are sent. With n = 4,
// platform {3, 1, 1, 7} and done {3}, the result is {1}: 3 is done, the second 1 is a duplicate
// and 7 is out of range.
std::vector<int> partsToUpload(int n, long long returnType, const std::vector<int>& platform,
                               const std::set<int>& done) {
  if (n < 1) n = 1;
  std::vector<int> out;
  if (!platform.empty()) {
    std::set<int> taken;
    for (int i : platform) {
      if (i < 0 || i >= n || done.count(i) || taken.count(i)) continue;
      taken.insert(i);
    }
    return {taken.begin(), taken.end()};
  }
  // This return type without a list means that nothing is left to send.
  if (returnType == 2) return out;
  for (int i = 0; i < n; ++i)
    if (!done.count(i)) out.push_back(i);
  return out;
}

// Takes integers and strings holding integers, and skips other elements: [0, "2", 1.5] gives 0 and
// 2. Text that is not an array gives an empty list, which partsToUpload treats as no list at all.
std::vector<int> parseBlockIndexList(std::string_view raw) {
  std::string text = trim(raw);
  std::vector<int> out;
  if (text.empty() || text == "null") return out;
  auto v = parseJSON(text);
  if (!v || !v->is_array()) return out;
  for (const auto& e : *v) {
    if (e.is_number_integer()) {
      auto x = e.get<long long>();
      // Checked before the cast, since a value too large for int could otherwise turn into a valid
      // but wrong block index.
      if (x >= INT32_MIN && x <= INT32_MAX) out.push_back(static_cast<int>(x));
    } else if (e.is_string()) {
      if (auto x = parseInt(e.get<std::string>()); x && *x >= INT32_MIN && *x <= INT32_MAX)
        out.push_back(static_cast<int>(*x));
    }
  }
  return out;
}

// Another try cannot help once the caller has cancelled or the token is invalid; all other errors
// are worth repeating.
bool retryablePartErr(const Error& err) {
  if (err.is(ErrorKind::cancelled)) return false;
  return !IsTokenInvalid(err);
}

Result<Client::Precreated> Client::precreate(const Context& ctx, const std::string& remotePath, std::int64_t size,
                                             const std::vector<std::string>& blocks) const {
  // The decoding callback fills these by reference during postForm, and they are used only once it
  // has succeeded.
  long long errnum = 0;
  Precreated out;
  std::string rawBlockList;
  auto st = postForm(ctx, withQuery(fileAPI(), {{"method", "precreate"}, {"access_token", AccessToken}}),
                     {{"path", remotePath},
                      {"size", std::to_string(size)},
                      {"isdir", "0"},
                      {"autoinit", "1"},
                      {"rtype", "3"},
                      {"block_list", blocksJSON(blocks)}},
                     [&](const json& v) -> Status {
                       Reader r;
                       if (r.begin(v)) {
                         errnum = r.i64(v, "errno");
                         out.uploadID = r.str(v, "uploadid");
                         out.returnType = r.i64(v, "return_type");
                         out.fsID = r.i64(v, "fs_id");
                         // Kept as text and parsed after the reply is accepted, so an odd block
                         // list ends as an empty one instead of failing the whole call.
                         if (auto it = v.find("block_list"); it != v.end()) rawBlockList = it->dump();
                       }
                       return r.status();
                     });
  if (!st) return fail(st.error());
  if (errnum != 0) return fail(apiError(errnum, "百度 precreate"));
  out.blockList = parseBlockIndexList(rawBlockList);
  return out;
}

// Makes one attempt at one part. bytes is only a view, so the caller's buffer must stay unchanged
// until this returns.
Status Client::uploadPart(const Context& ctx, const std::string& remotePath, const std::string& uploadID, int index,
                          std::string_view bytes) const {
  // Retries pass through here as well, so each attempt waits for the limiter again.
  if (auto st = waitLimiter(ctx); !st) return st;
  const std::string url = withQuery(pcsAPI(), {{"method", "upload"},
                                               {"type", "tmpfile"},
                                               {"access_token", AccessToken},
                                               {"path", remotePath},
                                               {"uploadid", uploadID},
                                               {"partseq", std::to_string(index)}});
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"User-Agent", kBaiduUserAgent}};
  // The block goes out as the form's file part without being copied.
  req.form = {FormPart{"file", "part", "application/octet-stream", bytes}};
  // Covers sending the block and reading the reply. It derives from ctx, so the caller's
  // cancellation or an earlier deadline still ends the request.
  auto rctx = ctx.withTimeout(kPartTimeout);
  auto s = httpClient().open(rctx, std::move(req));
  if (!s) {
    rctx.cancel();
    return fail(s.error());
  }
  // Saved now because the stream is released before the status is judged.
  int status = (*s)->status();
  std::string body;
  {
    std::string tmp(kPartReplyCap, '\0');
    while (body.size() < kPartReplyCap) {
      auto n = (*s)->read(tmp.data(), kPartReplyCap - body.size());
      if (!n || *n == 0) break;
      body.append(tmp.data(), *n);
    }
  }
  s->reset();
  rctx.cancel();
  // Runs before the status check, so the body is examined for a rate limit whatever HTTP status
  // came with it.
  checkRateLimitErrno(body);
  if (status < 200 || status >= 300) return failf("百度分片上传 HTTP {}: {}", status, trim(body));
  // An HTTP success can still carry an error number in its body. A body without a nonzero integer
  // errno counts as success.
  if (auto v = parseJSON(body); v && v->is_object()) {
    auto it = v->find("errno");
    if (it != v->end() && it->is_number_integer() && it->get<long long>() != 0)
      return fail(apiError(it->get<long long>(), "百度分片上传"));
  }
  return {};
}

// Returns the last attempt's error once the attempts run out or the error is not retryable. With
// the default backoff the pauses are 0.4, 0.8, 1.6 and 3.2 s, 6 s in total.
Status Client::uploadPartWithRetry(const Context& ctx, const std::string& remotePath, const std::string& uploadID,
                                   int index, std::string_view bytes) const {
  for (int attempt = 1;; ++attempt) {
    auto st = uploadPart(ctx, remotePath, uploadID, index, bytes);
    if (st) return st;
    if (!retryablePartErr(st.error()) || attempt >= kPartAttempts) return st;
    auto d = partRetryBackoff(attempt);
    // A backoff function may return zero, which means trying again at once.
    if (d > 0ns) {
      if (auto w = sleepOrCancel(ctx, std::chrono::duration_cast<Clock::duration>(d), waitClock()); !w) return w;
    }
  }
}

// Joins the parts sent under uploadID into the file and returns its fs_id. blocks must be the full
// list given to precreate, including blocks that an earlier attempt sent.
Result<std::int64_t> Client::create(const Context& ctx, const std::string& remotePath, std::int64_t size,
                                    const std::string& uploadID, const std::vector<std::string>& blocks) const {
  long long errnum = 0;
  std::int64_t fsID = 0;
  auto st = postForm(ctx, withQuery(fileAPI(), {{"method", "create"}, {"access_token", AccessToken}}),
                     {{"path", remotePath},
                      {"size", std::to_string(size)},
                      {"isdir", "0"},
                      {"rtype", "3"},
                      {"uploadid", uploadID},
                      {"block_list", blocksJSON(blocks)}},
                     [&](const json& v) -> Status {
                       Reader r;
                       if (r.begin(v)) {
                         errnum = r.i64(v, "errno");
                         fsID = r.i64(v, "fs_id");
                       }
                       return r.status();
                     });
  if (!st) return fail(st.error());
  if (errnum != 0) return fail(apiError(errnum, "百度 create"));
  return fsID;
}

// Reads the file twice, first to hash all its blocks and then to send the parts still needed. An
// error after the resume record is saved leaves it in place for the next attempt.
Result<UploadResult> Client::UploadFile(const Context& ctx, const std::string& localPath,
                                        const std::string& remotePath, const ProgressFunc& progress) const {
  int fd = ::open(localPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errnoError("open", localPath, errno));
  FileCloser closer{fd};
  struct stat stbuf {};
  if (::fstat(fd, &stbuf) != 0) return fail(errnoError("stat", localPath, errno));
  // Taken once and used for precreate, part lengths, progress and create, which must all agree on
  // it.
  const std::int64_t size = stbuf.st_size;
  const std::int64_t block = partBytes();
  auto report = [&](std::int64_t done) {
    if (progress) progress(done, size);
  };

  // One block-sized buffer serves hashing and sending.
  std::string buf;
  auto blocks = blockMD5s(ctx, fd, size, block, buf);
  if (!blocks) return fail(blocks.error());

  auto pre = precreate(ctx, remotePath, size, *blocks);
  if (!pre) return fail(pre.error());

  // The platform already has the content: no part is sent, progress jumps to the full size, and a
  // resume record for this file has no further use.
  if (pre->returnType == 2 && pre->fsID != 0) {
    if (Resume) Resume->Clear(localPath, remotePath, size, *blocks);
    report(size);
    return UploadResult{pre->fsID, true};
  }
  if (pre->uploadID.empty()) return fail("百度 precreate 未返回 uploadid");

  std::set<int> done;
  if (Resume) {
    auto rec = Resume->Load(localPath, remotePath, size, *blocks);
    // Confirmed parts belong to one upload ID. Under a new ID the old set must be dropped, or
    // blocks the platform does not have would be skipped; the Save below then stores the new ID
    // with the set that applies.
    if (rec.uploadID == pre->uploadID) done = std::move(rec.done);
    Resume->Save(localPath, remotePath, size, *blocks, pre->uploadID, done);
  }

  const int n = static_cast<int>(blocks->size());
  auto todo = partsToUpload(n, pre->returnType, pre->blockList, done);
  // Counts down from the full size, so skipped blocks show as done from the start. For 10 MiB in 4
  // MiB blocks with only part 2 to send, the first report is 8 MiB.
  std::int64_t doneBytes = size;
  for (int i : todo) doneBytes -= partLen(i, size, block);
  report(doneBytes);

  for (int i : todo) {
    if (auto st = readPart(fd, i, size, block, buf); !st) return fail(st.error());
    if (auto st = uploadPartWithRetry(ctx, remotePath, pre->uploadID, i, buf); !st) return fail(st.error());
    // Marked only after the upload succeeded, and saved after each part, so an interruption costs
    // at most the part in progress.
    done.insert(i);
    if (Resume) Resume->Save(localPath, remotePath, size, *blocks, pre->uploadID, done);
    doneBytes += partLen(i, size, block);
    report(doneBytes);
  }

  auto id = create(ctx, remotePath, size, pre->uploadID, *blocks);
  if (!id) return fail(id.error());
  // Cleared only after the commit: if create fails, the next attempt can still reuse the parts
  // under the same upload ID.
  if (Resume) Resume->Clear(localPath, remotePath, size, *blocks);
  return UploadResult{*id, false};
}

}  // namespace ravik::baidupan
