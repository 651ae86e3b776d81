/*
 * Wraps OpenSSL for one-shot SHA-256, streaming MD5 and random bytes, and encodes the results as
 * hex or URL-safe Base64. The hex helpers serve both directions: digests are written in lower
 * case, while listed digests are read in either case. An Md5 object is ready for input from
 * construction on and again after each FinalHex, so one object can hash several streams in turn.
 * OpenSSL failures in the MD5 and random functions surface as CloudError.
 */
#include "cloudmgr/common/Digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "cloudmgr/common/Errors.h"

namespace cloudmgr {
namespace {

std::string ToHex(const unsigned char *data, std::size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0F]);
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char *>(data.data()), data.size(),
         digest);
  return ToHex(digest, sizeof digest);
}

bool IsSha256Hex(std::string_view text) {
  if (text.size() != 2 * SHA256_DIGEST_LENGTH) return false;
  for (char c : text) {
    if (HexValue(c) < 0) return false;
  }
  return true;
}

bool TokenDigestListed(const std::vector<std::string> &hexDigests,
                       std::string_view token) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char *>(token.data()), token.size(),
         digest);
  bool found = false;
  for (const auto &hex : hexDigests) {
    // Guarantees 64 valid digits, which the decoding below relies on: HexValue gives no -1 and the
    // index stays in range.
    if (!IsSha256Hex(hex)) continue;
    unsigned char listed[SHA256_DIGEST_LENGTH];
    for (std::size_t i = 0; i < sizeof listed; ++i) {
      // Two digits make one byte: "4f" gives 4 << 4 | 15, or 79. Comparing bytes rather than text
      // makes the entry's letter case irrelevant.
      listed[i] = static_cast<unsigned char>(HexValue(hex[2 * i]) << 4 |
                                             HexValue(hex[2 * i + 1]));
    }
    // Every entry is compared, whatever the earlier ones gave.
    if (CRYPTO_memcmp(listed, digest, sizeof digest) == 0) found = true;
  }
  // Used instead of memset, which the compiler may drop for a buffer that is not read again.
  OPENSSL_cleanse(digest, sizeof digest);
  return found;
}

std::vector<unsigned char> RandomBytes(std::size_t count) {
  std::vector<unsigned char> bytes(count);
  if (count > 0 && RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) {
    throw CloudError(E_FAIL, kServerInternal, "no random bytes available");
  }
  return bytes;
}

std::string RandomHex(std::size_t bytes) {
  const auto data = RandomBytes(bytes);
  return ToHex(data.data(), data.size());
}

// Each 3 bytes become 4 characters of 6 bits. A remainder is not padded with '=': "foo" gives
// "Zm9v", "fo" gives "Zm8" and "f" gives "Zg".
std::string Base64Url(const std::vector<unsigned char> &bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  if (bytes.size() - i == 1) {
    const unsigned v = bytes[i] << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (bytes.size() - i == 2) {
    const unsigned v = bytes[i] << 16 | bytes[i + 1] << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

// Owns the OpenSSL context. The free also accepts the null left by a failed allocation, so the
// constructor can throw without cleaning up.
struct Md5::Ctx {
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  ~Ctx() { EVP_MD_CTX_free(ctx); }
};

Md5::Md5() : ctx_(std::make_unique<Ctx>()) {
  if (ctx_->ctx == nullptr) throw std::bad_alloc();
  Reset();
}

// Defined here because the unique_ptr can delete Ctx only where the type is complete.
Md5::~Md5() = default;

void Md5::Reset() {
  if (EVP_DigestInit_ex(ctx_->ctx, EVP_md5(), nullptr) != 1) {
    throw CloudError(E_FAIL, kServerInternal, "MD5 unavailable");
  }
}

void Md5::Update(const void *data, std::size_t size) {
  if (size > 0 && EVP_DigestUpdate(ctx_->ctx, data, size) != 1) {
    throw CloudError(E_FAIL, kServerInternal, "MD5 update failed");
  }
}

std::string Md5::FinalHex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx_->ctx, digest, &size) != 1) {
    throw CloudError(E_FAIL, kServerInternal, "MD5 final failed");
  }
  // A finalised context takes no more data until it is initialised again.
  Reset();
  return ToHex(digest, size);
}

}  // namespace cloudmgr
