/*
 * Encrypts short texts for storage with AES-256-GCM under a key kept in a file, and opens them
 * again. A protected value is a text mark followed by the base64 of nonce, ciphertext and tag, in
 * that order; sealing and opening must agree on this layout. Both directions fetch the key from
 * the file on every call, and it is created when the file does not exist yet. Damaged values or
 * key files raise ProtectionError, while failing system calls and failing encryption raise
 * std::runtime_error.
 */
#include "platform/data_protection.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace talvo::platform {

namespace {

// The mark and the sizes below define the stored form; changing one makes values already stored
// unreadable.
constexpr std::string_view kMark = "v1:";
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

// Frees the cipher context on every way out, the throwing ones included.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

std::string base64(const std::string& bytes) {
  // Four characters for each started group of three bytes, plus one for the terminating NUL that
  // EVP_EncodeBlock writes: 28 bytes need 40 + 1. The returned count leaves out the NUL, so the
  // resize drops it.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string unbase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) throw ProtectionError("protected value is damaged");
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) throw ProtectionError("protected value is damaged");
  // EVP_DecodeBlock counts padding as zero bytes, so they are taken off by hand: "QQ==" yields 3,
  // less 2 for the padding, leaving one byte.
  std::size_t pad = 0;
  if (text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::string read_all(int fd) {
  std::string data;
  char buf[256];
  for (;;) {
    const auto n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error(std::string("cannot read the key file: ") + std::strerror(errno));
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    // A key file is 32 bytes, so reading stops soon after 4096; the caller's size check refuses
    // such a file anyway.
    if (data.size() > 4096) break;
  }
  return data;
}

}  // namespace

// substr clamps to the text's length, so a text shorter than the mark simply compares unequal.
bool DataProtection::is_protected(std::string_view stored) { return stored.substr(0, kMark.size()) == kMark; }

std::string DataProtection::load_or_create_key() const {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::open(key_file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      std::string key = read_all(fd);
      ::close(fd);
      if (key.size() != kKeyBytes) throw ProtectionError("the key file " + key_file_.string() + " is damaged");
      return key;
    }
    // Only a missing file leads to a new key. Creating one after another error, such as denied
    // access, could replace a key that existing values still depend on.
    if (errno != ENOENT) throw std::runtime_error("cannot open the key file " + key_file_.string() + ": " + std::strerror(errno));
    std::error_code ec;
    // The error code is not examined because a directory that could not be made shows up as a
    // failure of the open below.
    if (key_file_.has_parent_path()) std::filesystem::create_directories(key_file_.parent_path(), ec);
    // Made once: a writer that loses the race reads the winner's key on the next round.
    const int out = ::open(key_file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
      if (errno == EEXIST) continue;
      throw std::runtime_error("cannot create the key file " + key_file_.string() + ": " + std::strerror(errno));
    }
    std::string key(kKeyBytes, '\0');
    bool good = RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(kKeyBytes)) == 1;
    // The steps are chained so that a failed random draw is never written. fchmod sets the exact
    // mode whatever the umask removed, and fsync pushes the key to disk before a value is sealed
    // with it.
    good = good && ::fchmod(out, 0600) == 0 && ::write(out, key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
           ::fsync(out) == 0;
    ::close(out);
    // A partly written file left behind would be reported as damaged on every later call, so it is
    // removed.
    if (!good) {
      ::unlink(key_file_.c_str());
      throw std::runtime_error("cannot write the key file " + key_file_.string());
    }
    return key;
  }
  // Reached when both rounds found no file to read and yet could not create one because the name
  // exists, as with a dangling symbolic link.
  throw std::runtime_error("cannot read the key file " + key_file_.string());
}

std::string DataProtection::protect(std::string_view plain) const {
  const std::string key = load_or_create_key();
  // A fresh nonce for each call: GCM loses its protection when a nonce repeats under one key. It
  // also makes equal texts give different results.
  std::string nonce(kNonceBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), static_cast<int>(kNonceBytes)) != 1)
    throw std::runtime_error("no random bytes for a nonce");
  Ctx ctx(EVP_CIPHER_CTX_new());
  std::string sealed(plain.size() + 16, '\0');
  int len = 0, fin = 0;
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* iv = reinterpret_cast<const unsigned char*>(nonce.data());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k, iv) != 1 ||
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(sealed.data()), &len,
                        reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(sealed.data()) + len, &fin) != 1)
    throw std::runtime_error("encryption failed");
  sealed.resize(static_cast<std::size_t>(len + fin));
  std::string tag(kTagBytes, '\0');
  // The tag exists only once EVP_EncryptFinal_ex has run, so it is fetched after it.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), tag.data()) != 1)
    throw std::runtime_error("encryption failed");
  return std::string(kMark) + base64(nonce + sealed + tag);
}

std::string DataProtection::unprotect(std::string_view stored) const {
  // Text without the mark is returned unchanged, without touching the key file.
  if (!is_protected(stored)) return std::string(stored);
  const std::string raw = unbase64(stored.substr(kMark.size()));
  // An empty plaintext still has a nonce and a tag, so 28 bytes is the least possible. The check
  // also keeps the subtraction for `body` from wrapping; 33 bytes leave a body of 5.
  if (raw.size() < kNonceBytes + kTagBytes) throw ProtectionError("protected value is damaged");
  const std::string key = load_or_create_key();
  const std::size_t body = raw.size() - kNonceBytes - kTagBytes;
  std::string plain(body + 16, '\0');
  std::string tag = raw.substr(kNonceBytes + body);
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0, fin = 0;
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* iv = reinterpret_cast<const unsigned char*>(raw.data());
  // The tag has to be set before EVP_DecryptFinal_ex, which verifies it. Until that succeeds the
  // bytes in `plain` are unverified, so a failure throws and none of them reach the caller.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k, iv) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                        reinterpret_cast<const unsigned char*>(raw.data()) + kNonceBytes, static_cast<int>(body)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &fin) != 1)
    throw ProtectionError("protected value does not open under this installation's key");
  plain.resize(static_cast<std::size_t>(len + fin));
  return plain;
}

}  // namespace talvo::platform
