#include "scan/duplicates.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "store/store.h"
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

class Sha256 {
 public:
  Sha256() : md_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    ok_ = md_ && EVP_DigestInit_ex(md_.get(), EVP_sha256(), nullptr) == 1;
  }
  bool ok() const { return ok_; }
  void add(const void* p, size_t n) { EVP_DigestUpdate(md_.get(), p, n); }
  // The first 16 bytes as 32 lower-case hex digits.
  std::string fingerprint() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(md_.get(), digest, &len);
    return hexLower(std::string_view(reinterpret_cast<char*>(digest), 16));
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md_;
  bool ok_ = false;
};

// Opens without blocking on a named pipe that took a file's place since the walk.
Result<int> openForReading(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd >= 0) return fd;
  const int err = errno;
  if (err == ENOENT || err == ENOTDIR) return Error(Errc::not_found, errnoText("open", path, err));
  return Error(errnoText("open", path, err));
}

// Reads up to n bytes (fewer at the end of the file) into the digest; the number read.
Result<int64_t> feed(int fd, Sha256& md, int64_t n, char* buf, size_t bufSize,
                     const std::string& path, const StopCheck* stop = nullptr) {
  int64_t total = 0;
  while (n > 0) {
    if (stop && *stop && (*stop)()) return Error(Errc::cancelled, "stopped");
    ssize_t r = ::read(fd, buf, static_cast<size_t>(std::min<int64_t>(n, bufSize)));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error(errnoText("read", path, errno));
    }
    if (r == 0) break;
    md.add(buf, static_cast<size_t>(r));
    n -= r;
    total += r;
  }
  return total;
}

// Runs `one` over every candidate on two threads, since reading and digesting dominate, and
// writes what it yields about once a second: fingerprints land in an index ordered by the
// fingerprint itself, so every commit rewrites pages all over it, and a stop still keeps
// what was written before it.
template <class One, class Write>
int64_t forEach(const std::vector<Store::HashCandidate>& all, const StopCheck& stop,
                      One one, Write write) {
  std::atomic<size_t> next{0};
  std::atomic<int64_t> read{0};
  std::mutex mu;
  std::vector<Store::HashUpdate> pending;
  auto lastWrite = std::chrono::steady_clock::now();
  auto work = [&] {
    for (;;) {
      if (stop && stop()) return;
      const size_t i = next.fetch_add(1);
      if (i >= all.size()) return;
      std::optional<Store::HashUpdate> u = one(all[i]);
      if (!u) continue;
      ++read;
      std::lock_guard lk(mu);
      pending.push_back(std::move(*u));
      if (std::chrono::steady_clock::now() - lastWrite >= std::chrono::seconds(1)) {
        // A failed write leaves its files candidates for the next scan.
        (void)write(pending);
        pending.clear();
        lastWrite = std::chrono::steady_clock::now();
      }
    }
  };
  std::thread helper(work);
  work();
  helper.join();
  if (!pending.empty()) (void)write(pending);
  return read.load();
}

std::string errorFingerprint(int64_t id) { return "err:" + std::to_string(id); }

}  // namespace

Result<std::string> sampleHash(const std::string& path, int64_t size) {
  auto fd = openForReading(path);
  if (!fd) return fd.error();
  Fd f{*fd};
  Sha256 md;
  if (!md.ok()) return Error("sha256: init failed");
  const std::string sz = std::to_string(size);
  md.add(sz.data(), sz.size());
  char buf[kSampleBytes];
  if (auto r = feed(f.fd, md, kSampleBytes, buf, sizeof buf, path); !r) return r.error();
  if (size > kSampleEndAbove) {
    if (::lseek(f.fd, -kSampleBytes, SEEK_END) < 0) return Error(errnoText("seek", path, errno));
    if (auto r = feed(f.fd, md, INT64_MAX, buf, sizeof buf, path); !r) return r.error();
  }
  return md.fingerprint();
}

Result<std::string> contentHash(const std::string& path, int64_t size, const StopCheck& stop) {
  auto fd = openForReading(path);
  if (!fd) return fd.error();
  Fd f{*fd};
  (void)::posix_fadvise(f.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  Sha256 md;
  if (!md.ok()) return Error("sha256: init failed");
  const std::string sz = std::to_string(size);
  md.add(sz.data(), sz.size());
  constexpr size_t kChunk = 1 << 20;
  std::unique_ptr<char[]> buf(new char[kChunk]);
  // One byte past the size tells a file that grew since the walk from one that did not.
  auto n = feed(f.fd, md, size + 1, buf.get(), kChunk, path, &stop);
  if (!n) return n.error();
  if (*n != size) return Error(path + ": changed while it was read");
  return md.fingerprint();
}

int64_t sampleCandidates(Store& store, const StopCheck& stop) {
  auto all = store.hashCandidateFiles();
  if (!all) return 0;
  return forEach(
      *all, stop,
      [](const Store::HashCandidate& c) -> std::optional<Store::HashUpdate> {
        auto h = sampleHash(c.path, c.size);
        // An unreadable file gets a value of its own, so that it is never anyone's duplicate
        // and is not read again until it changes.
        return Store::HashUpdate{c.id, h ? *h : errorFingerprint(c.id), c.mtime};
      },
      [&](const std::vector<Store::HashUpdate>& u) { return store.setSamples(u); });
}

int64_t verifyCandidates(Store& store, const StopCheck& stop) {
  auto all = store.verifyCandidateFiles();
  if (!all) return 0;
  return forEach(
      *all, stop,
      [&](const Store::HashCandidate& c) -> std::optional<Store::HashUpdate> {
        // The sample of a file this small read all of it.
        if (c.size <= kSampleBytes) return Store::HashUpdate{c.id, c.sample, c.mtime};
        auto h = contentHash(c.path, c.size, stop);
        if (h) return Store::HashUpdate{c.id, *h, c.mtime};
        // Stopped half-way, or moved away by a decision since the list was read: left for a
        // later pass.
        if (h.error().is(Errc::cancelled) || h.error().is(Errc::not_found)) return std::nullopt;
        return Store::HashUpdate{c.id, errorFingerprint(c.id), c.mtime};
      },
      [&](const std::vector<Store::HashUpdate>& u) { return store.setHashes(u); });
}

}  // namespace quillmoss
