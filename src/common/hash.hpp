#pragma once
// Streaming digests (OpenSSL): SHA-256, SHA-1 and MD5 as lower-case hex.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/context.hpp"
#include "common/error.hpp"

namespace ravik {

class Digest {
 public:
  enum class Algo { sha256, sha1, md5 };
  explicit Digest(Algo algo);
  ~Digest();
  Digest(Digest&&) noexcept;
  Digest& operator=(Digest&&) noexcept;

  void update(const void* data, std::size_t n);
  void update(std::string_view s) { update(s.data(), s.size()); }
  // Lower-case hex of the digest; the object is reset afterwards.
  std::string hexFinal();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  Algo algo_;
};

std::string sha256Hex(std::string_view data);
std::string md5Hex(std::string_view data);
std::string sha1Hex(std::string_view data);

// Digest of a whole file read in large blocks, never held in memory at once.
// Checks ctx between blocks.
Result<std::string> fileDigestHex(const Context& ctx, const std::string& path, Digest::Algo algo);
// The same over a file already open, from its current offset to its end,
// through the caller's buffer; `path` names the file in errors. The
// descriptor stays open.
Result<std::string> digestOpenFile(const Context& ctx, int fd, const std::string& path, Digest::Algo algo, char* buf,
                                   std::size_t bufSize);

// Bytes from the system's cryptographic random source.
Result<std::string> randomBytes(std::size_t n);

}  // namespace ravik
