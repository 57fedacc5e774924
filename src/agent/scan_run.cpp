// One scan run: walk, synchronise, baseline, fingerprints, and the log line.

#include "agent/scan_run.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <memory>

#include "util/encoding.h"
#include "util/paths.h"

namespace quillmoss {
namespace {

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads up to n bytes (fewer at the end of the file) into the digest.
Result<> feed(int fd, EVP_MD_CTX* md, int64_t n, const std::string& path) {
  char buf[kSampleBytes];
  while (n > 0) {
    ssize_t r = ::read(fd, buf, static_cast<size_t>(std::min<int64_t>(n, sizeof buf)));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error(errnoText("read", path, errno));
    }
    if (r == 0) break;
    EVP_DigestUpdate(md, buf, static_cast<size_t>(r));
    n -= r;
  }
  return {};
}

}  // namespace

Result<std::string> sampleHash(const std::string& path, int64_t size) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
  if (f.fd < 0) return Error(errnoText("open", path, errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return Error("sha256: init failed");
  std::string sz = std::to_string(size);
  EVP_DigestUpdate(md.get(), sz.data(), sz.size());
  if (auto r = feed(f.fd, md.get(), kSampleBytes, path); !r) return r.error();
  if (size > kSampleEndAbove) {
    if (::lseek(f.fd, -kSampleBytes, SEEK_END) < 0) return Error(errnoText("seek", path, errno));
    if (auto r = feed(f.fd, md.get(), INT64_MAX, path); !r) return r.error();
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  return hexLower(std::string_view(reinterpret_cast<char*>(digest), 16));
}

}  // namespace quillmoss
