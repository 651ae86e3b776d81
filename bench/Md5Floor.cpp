// pcm_bench_md5 FILE: prints the MD5 digest of FILE, read in 1 MiB chunks
// and hashed with OpenSSL's EVP MD5 on one thread, as the library hashes a
// transfer's bytes: the floor of a transfer that hashes every byte once.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

struct CtxFree {
  void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};

struct Fd {
  explicit Fd(int value) : fd(value) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int fd;
};

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: pcm_bench_md5 FILE\n");
    return 2;
  }
  const Fd in(::open(argv[1], O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  (void)::posix_fadvise(in.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) {
    std::fprintf(stderr, "pcm_bench_md5: no MD5\n");
    return 1;
  }
  std::vector<unsigned char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in.fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::perror(argv[1]);
      return 1;
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buffer.data(),
                         static_cast<std::size_t>(n)) != 1) {
      return 1;
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) return 1;
  for (unsigned int i = 0; i < size; ++i) std::printf("%02x", digest[i]);
  std::printf("  %s\n", argv[1]);
  return 0;
}
