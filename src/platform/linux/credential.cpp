/*
 * Encrypts short secrets with AES-256-GCM under a random key kept in a file in the user's
 * configuration folder. protect joins a fresh IV, the ciphertext and the tag, encodes them as
 * base64 and puts a prefix in front; unprotect undoes these steps in reverse and fails if the tag
 * does not match. Both get the key from userKey, so a stored value can be read only while that key
 * file is kept.
 */
#include "platform/credential.hpp"

#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "common/files.hpp"
#include "platform/sysinfo.hpp"

namespace ravik::platform {
namespace {

constexpr std::string_view kPrefix = "enc:v1:";
// These sizes fix the layout of stored values: 5 bytes of text give 12 + 5 + 16 = 33 bytes, 44
// base64 characters, and 51 with the prefix. Changing one makes existing values unreadable.
constexpr std::size_t kKeyLen = 32, kIvLen = 12, kTagLen = 16;

std::string base64(std::string_view in) {
  // Base64 writes 4 characters for each started group of 3 bytes. EVP_EncodeBlock also writes a
  // closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> unbase64(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out(3 * in.size() / 4, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes, so they are cut off here. "QUI=" decodes to 3
  // bytes, less 1 for the "=", which leaves "AB". Left in, they would shift the tag, which is read
  // from the end.
  std::size_t pad = 0;
  if (!in.empty() && in.back() == '=') ++pad;
  if (in.size() > 1 && in[in.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// Keeps threads of this process from creating the key at the same time; the exclusive open below
// deals with other processes.
std::mutex keyMu;

// The per-user key, created on first use. Read anew each time so a key file
// made by another process (or a test's fresh folder) is honoured.
Result<std::string> userKey() {
  std::lock_guard g(keyMu);
  std::string dir = configHome() + "/ravik";
  std::string path = dir + "/credential.key";
  // A file of any other length does not count as a key.
  if (auto k = readFile(path); k && k->size() == kKeyLen) return *k;
  if (auto st = makeDirs(dir, 0700); !st) return fail(st.error());
  std::string key(kKeyLen, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(kKeyLen)) != 1)
    return fail("crypto/rand: random source failed");
  // Created exclusively so two processes never write different keys.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    // The open also fails when another process created the file after the first read, so its key
    // is tried before anything is replaced.
    if (auto k = readFile(path); k && k->size() == kKeyLen) return *k;
    // A broken key file: nothing protected with it can be read anyway.
    if (auto st = writeFileAtomic(path, key, 0600); !st) return fail(st.error());
    return key;
  }
  // The key must reach the disk before a value encrypted with it is stored, or a crash could leave
  // that value unreadable.
  bool ok = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) return fail("写入凭据密钥失败");
  return key;
}

}  // namespace

bool isProtected(std::string_view stored) { return stored.starts_with(kPrefix); }

// There is no test for the prefix: a value that is already protected gets a second layer, and
// unprotect removes one layer per call.
Result<std::string> protect(std::string_view plain) {
  if (plain.empty()) return std::string();
  auto key = userKey();
  if (!key) return fail(key.error());
  unsigned char iv[kIvLen];
  // GCM must not reuse an IV under the same key. A new one for each call also makes equal texts
  // give different stored values.
  if (RAND_bytes(iv, kIvLen) != 1) return fail("crypto/rand: random source failed");
  std::string ct(plain.size(), '\0');
  unsigned char tag[kTagLen];
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0, total = 0;
  // The cipher is chosen first without key or IV, because the IV length has to be set before the
  // IV is loaded. GCM output is as long as its input, so ct needs no spare block.
  bool ok = EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, kIvLen, nullptr) == 1 &&
            EVP_EncryptInit_ex(c, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key->data()), iv) == 1 &&
            EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(ct.data()), &len,
                              reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) == 1;
  total = len;
  ok = ok && EVP_EncryptFinal_ex(c, reinterpret_cast<unsigned char*>(ct.data()) + total, &len) == 1;
  // The tag exists only after the final step.
  ok = ok && EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, kTagLen, tag) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) return fail("加密凭据失败");
  std::string blob(reinterpret_cast<char*>(iv), kIvLen);
  blob += ct;
  blob.append(reinterpret_cast<char*>(tag), kTagLen);
  return std::string(kPrefix) + base64(blob);
}

Result<std::string> unprotect(std::string_view stored) {
  if (!isProtected(stored)) return std::string(stored);
  auto blob = unbase64(stored.substr(kPrefix.size()));
  // Checked before the subtraction below, which would wrap around for a blob shorter than 28
  // bytes. Exactly 28 passes and means an empty ciphertext.
  if (!blob || blob->size() < kIvLen + kTagLen) return fail("解密凭据失败：格式无效");
  auto key = userKey();
  if (!key) return fail(key.error());
  const auto* iv = reinterpret_cast<const unsigned char*>(blob->data());
  std::size_t ctLen = blob->size() - kIvLen - kTagLen;
  const auto* ct = iv + kIvLen;
  std::string tag = blob->substr(kIvLen + ctLen);
  std::string plain(ctLen, '\0');
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  // The text is written to plain before the tag is checked in the final step, so it must not be
  // used until ok is known. A wrong key or a changed byte shows up there.
  bool ok = EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, kIvLen, nullptr) == 1 &&
            EVP_DecryptInit_ex(c, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key->data()), iv) == 1 &&
            EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(plain.data()), &len, ct, static_cast<int>(ctLen)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(c, reinterpret_cast<unsigned char*>(plain.data()) + len, &len) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) return fail("解密凭据失败：密钥不匹配或数据已损坏");
  return plain;
}

}  // namespace ravik::platform
