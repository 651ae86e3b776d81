// Digests and random values (OpenSSL).
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace cloudmgr {

// Lower-case hex SHA-256 of the bytes.
std::string Sha256Hex(std::string_view data);

// True when the SHA-256 of `token` equals one of the listed hex digests. The
// digests are compared with a constant-time comparison; entries that are not
// 64 hex digits never match.
bool TokenDigestListed(const std::vector<std::string> &hexDigests,
                       std::string_view token);

// True for a 64-digit hex SHA-256 text (either case).
bool IsSha256Hex(std::string_view text);

// Cryptographically random bytes; throws CloudError when none are available.
std::vector<unsigned char> RandomBytes(std::size_t count);
std::string RandomHex(std::size_t bytes);
std::string Base64Url(const std::vector<unsigned char> &bytes);

// A streaming MD5.
class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5 &) = delete;
  Md5 &operator=(const Md5 &) = delete;

  void Reset();
  void Update(const void *data, std::size_t size);
  std::string FinalHex();  // lower-case hex; the digest is then reset

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

}  // namespace cloudmgr
