/*
 * Computes digests through OpenSSL's EVP interface and draws random bytes. A Digest starts its
 * context in the constructor, takes data through update and yields hex in hexFinal; the string
 * helpers and file readers are built on that sequence. fileDigestHex opens the descriptor and
 * allocates the buffer, then lends both to digestOpenFile, which does the reading.
 */
#include "common/hash.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "common/strings.hpp"

namespace ravik {

struct Digest::Impl {
  EVP_MD_CTX* ctx = nullptr;
  const EVP_MD* md = nullptr;
};

namespace {
const EVP_MD* mdFor(Digest::Algo a) {
  switch (a) {
    case Digest::Algo::sha256: return EVP_sha256();
    case Digest::Algo::sha1: return EVP_sha1();
    case Digest::Algo::md5: return EVP_md5();
  }
  return EVP_sha256();
}
}  // namespace

Digest::Digest(Algo algo) : impl_(std::make_unique<Impl>()), algo_(algo) {
  impl_->ctx = EVP_MD_CTX_new();
  impl_->md = mdFor(algo);
  EVP_DigestInit_ex(impl_->ctx, impl_->md, nullptr);
}
Digest::~Digest() {
  // impl_ is null after a move, so it is tested before ctx is reached.
  if (impl_ && impl_->ctx) EVP_MD_CTX_free(impl_->ctx);
}
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;

void Digest::update(const void* data, std::size_t n) { EVP_DigestUpdate(impl_->ctx, data, n); }

std::string Digest::hexFinal() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, out, &len);
  // Starts a new digest with the same algorithm, because a finished context takes no more data
  // until it is initialised again.
  EVP_DigestInit_ex(impl_->ctx, impl_->md, nullptr);
  return hexEncode(out, len);
}

static std::string oneShot(Digest::Algo a, std::string_view data) {
  Digest d(a);
  d.update(data);
  return d.hexFinal();
}
std::string sha256Hex(std::string_view data) { return oneShot(Digest::Algo::sha256, data); }
std::string md5Hex(std::string_view data) { return oneShot(Digest::Algo::md5, data); }
std::string sha1Hex(std::string_view data) { return oneShot(Digest::Algo::sha1, data); }

Result<std::string> digestOpenFile(const Context& ctx, int fd, const std::string& path, Digest::Algo algo, char* buf,
                                   std::size_t bufSize) {
  Digest d(algo);
  for (;;) {
    // Tested before each read, so once the context ends at most one more block is read and hashed.
    if (auto e = ctx.err()) return fail(*e);
    ssize_t n = ::read(fd, buf, bufSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError("read", path, errno));
    }
    // Zero means end of file. bufSize must be above zero, or read returns 0 at once and the result
    // is the digest of no data.
    if (n == 0) break;
    d.update(buf, static_cast<std::size_t>(n));
  }
  return d.hexFinal();
}

Result<std::string> fileDigestHex(const Context& ctx, const std::string& path, Digest::Algo algo) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errnoError("open", path, errno));
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  constexpr std::size_t kBlock = 1 << 20;
  std::unique_ptr<char[]> buf(new char[kBlock]);
  auto hex = digestOpenFile(ctx, fd, path, algo, buf.get(), kBlock);
  ::close(fd);
  return hex;
}

Result<std::string> randomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    return fail("crypto/rand: random source failed");
  return out;
}

}  // namespace ravik
