#include "scan/duplicates.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "domain/kinds.h"
#include "store/store.h"
#include "util/encoding.h"
#include "util/fd.h"
#include "util/filetime.h"
#include "util/paths.h"
#include "util/process.h"

namespace quillmoss {
namespace {

// Fetched once: naming the digest on every file makes OpenSSL look it up under its
// providers' lock each time, which a scan sampling tens of thousands of small files felt.
const EVP_MD* sha256Digest() {
  static const EVP_MD* const md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched ? fetched : EVP_sha256();
  }();
  return md;
}

class Sha256 {
 public:
  Sha256() : md_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    ok_ = md_ && EVP_DigestInit_ex(md_.get(), sha256Digest(), nullptr) == 1;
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

#ifdef O_PATH
constexpr int kFolderLookup = O_PATH;  // only names are looked up in it
#else
constexpr int kFolderLookup = O_RDONLY;
#endif

// Reads exactly n bytes from `at`; false on an error or a file shorter than that.
bool readFullAt(int fd, char* buf, size_t n, int64_t at) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(at + static_cast<int64_t>(got)));
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) {
      errno = EIO;
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

// Reads up to n bytes (fewer at the end of the file) into the digest.
Result<> feed(int fd, Sha256& md, int64_t n, char* buf, size_t bufSize, const std::string& path) {
  while (n > 0) {
    ssize_t r = ::read(fd, buf, static_cast<size_t>(std::min<int64_t>(n, bufSize)));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error(errnoText("read", path, errno));
    }
    if (r == 0) break;
    md.add(buf, static_cast<size_t>(r));
    n -= r;
  }
  return {};
}

// SHA-256 over the decimal size and the samples of an open file, as sampleHash describes.
// With `exact`, the file is taken to be `size` bytes long (the caller checks that it still is
// once read), so that each sample is one read instead of reads up to the end of the file.
Result<std::string> sampleOf(int fd, int64_t size, const std::string& path, bool exact = false) {
  Sha256 md;
  if (!md.ok()) return Error("sha256: init failed");
  const std::string sz = std::to_string(size);
  md.add(sz.data(), sz.size());
  char buf[kSampleBytes];
  const int64_t head = exact ? std::min(size, kSampleBytes) : kSampleBytes;
  if (auto r = feed(fd, md, head, buf, sizeof buf, path); !r) return r.error();
  if (size > kSampleEndAbove) {
    if (exact) {
      if (!readFullAt(fd, buf, kSampleBytes, size - kSampleBytes))
        return Error(errnoText("read", path, errno));
      md.add(buf, kSampleBytes);
      return md.fingerprint();
    }
    if (::lseek(fd, -kSampleBytes, SEEK_END) < 0) return Error(errnoText("seek", path, errno));
    if (auto r = feed(fd, md, INT64_MAX, buf, sizeof buf, path); !r) return r.error();
  }
  return md.fingerprint();
}

// Runs `one` over work items 0..n-1 on two threads, since reading dominates, and writes
// the values it hands out about once a second: fingerprints land in an index ordered by the
// fingerprint itself, so every commit rewrites pages all over it, and a stop still keeps
// what was written before it.
template <class One, class Write>
int64_t forEach(size_t n, const StopCheck& stop, One one, Write write) {
  std::atomic<size_t> next{0};
  std::atomic<int64_t> done{0};
  std::mutex mu;
  std::vector<Store::HashUpdate> pending;
  auto lastWrite = std::chrono::steady_clock::now();
  auto work = [&] {
    std::vector<Store::HashUpdate> out;
    for (;;) {
      if (stop && stop()) return;
      const size_t i = next.fetch_add(1);
      if (i >= n) return;
      out.clear();
      one(i, out);
      if (out.empty()) continue;
      done += static_cast<int64_t>(out.size());
      std::lock_guard lk(mu);
      pending.insert(pending.end(), std::make_move_iterator(out.begin()),
                     std::make_move_iterator(out.end()));
      if (std::chrono::steady_clock::now() - lastWrite >= std::chrono::seconds(1)) {
        // A failed write leaves its files candidates for the next scan.
        (void)write(pending);
        pending.clear();
        lastWrite = std::chrono::steady_clock::now();
      }
    }
  };
  std::thread helper([&] {
    runInBackground();
    work();
  });
  work();
  helper.join();
  if (!pending.empty()) (void)write(pending);
  return done.load();
}

std::string errorFingerprint(int64_t id) { return "err:" + std::to_string(id); }

// How comparing a file with another ended.
enum class Outcome { same, differ, stopped, gone, unreadable, changed };

FileIdent identOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
          static_cast<int64_t>(st.st_size), nanosOf(mtimeOf(st)), nanosOf(ctimeOf(st))};
}

// Whether the file at `c.path` is still the regular file of the size and age its row
// records. A file changed since it was sampled is compared once a scan has sampled it anew.
Outcome asRecorded(const Store::HashCandidate& c, const struct stat& st) {
  if (!S_ISREG(st.st_mode) || st.st_size != c.size || st.st_mtime != c.mtime)
    return Outcome::changed;
  return Outcome::same;
}

// A file opened for a comparison, usable only while `bad` is `same`.
struct Opened {
  Fd f;
  Outcome bad = Outcome::same;
  FileIdent ident;

  explicit Opened(const Store::HashCandidate& c) {
    auto fd = openForReading(c.path);
    if (!fd) {
      bad = fd.error().is(Errc::not_found) ? Outcome::gone : Outcome::unreadable;
      return;
    }
    f = Fd(*fd);
    struct stat st;
    if (::fstat(f.get(), &st) != 0) {
      bad = Outcome::unreadable;
      return;
    }
    bad = asRecorded(c, st);
    ident = identOf(st);
    // The file is read front to back; macOS takes no such advice and reads ahead by itself.
#ifdef POSIX_FADV_SEQUENTIAL
    (void)::posix_fadvise(f.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  }
  // Still who it was when opened: nothing wrote to it while it was read.
  bool unchanged() const {
    struct stat st;
    return ::fstat(f.get(), &st) == 0 && identOf(st) == ident;
  }
};

// Reads exactly n bytes unless the file ends first; false on a read error or a short file.
bool readFull(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

constexpr size_t kChunk = 1 << 20;

// What one verification pass shares between its threads.
struct VerifyRun {
  const StopCheck& stop;
  const ComparePoints& earlier;  // where the last pass stopped
  std::mutex mu;
  ComparePoints* stopped;  // where this pass stops; guarded by mu
};

// Compares `file` with `ref`, both of `file.size` bytes, reading both only as far as the
// first difference; `buf` holds two chunks. `refBad` says that the outcome is about the
// reference, which could not be read as its row describes it.
Outcome compareFiles(const Store::HashCandidate& file, const Store::HashCandidate& ref,
                     VerifyRun& run, char* buf, bool& refBad) {
  refBad = false;
  Opened a(file);
  if (a.bad != Outcome::same) return a.bad;
  Opened b(ref);
  if (b.bad != Outcome::same) {
    refBad = true;
    return b.bad;
  }
  int64_t at = 0;
  const auto key = std::make_pair(file.id, ref.id);
  if (auto it = run.earlier.find(key);
      it != run.earlier.end() && it->second.file == a.ident && it->second.ref == b.ident &&
      ::lseek(a.f.get(), it->second.offset, SEEK_SET) >= 0 &&
      ::lseek(b.f.get(), it->second.offset, SEEK_SET) >= 0) {
    at = it->second.offset;
  } else if (::lseek(a.f.get(), 0, SEEK_SET) < 0 || ::lseek(b.f.get(), 0, SEEK_SET) < 0) {
    return Outcome::unreadable;
  }
  char* bufA = buf;
  char* bufB = buf + kChunk;
  while (at < file.size) {
    if (run.stop && run.stop()) {
      if (run.stopped) {
        std::lock_guard lk(run.mu);
        (*run.stopped)[key] = {a.ident, b.ident, at};
      }
      return Outcome::stopped;
    }
    const size_t n = static_cast<size_t>(std::min<int64_t>(file.size - at, kChunk));
    if (!readFull(a.f.get(), bufA, n)) return Outcome::changed;
    if (!readFull(b.f.get(), bufB, n)) {
      refBad = true;
      return Outcome::changed;
    }
    if (std::memcmp(bufA, bufB, n) != 0) return Outcome::differ;
    at += static_cast<int64_t>(n);
  }
  // Equal only if neither was written to while it was read.
  if (!a.unchanged()) return Outcome::changed;
  if (!b.unchanged()) {
    refBad = true;
    return Outcome::changed;
  }
  return Outcome::same;
}

std::string newSetValue() { return hexLower(secureRandomBytes(16)); }

// One group of files that share a sample. Files already compared form the sets (by their
// value); every other file joins the first set whose member holds the same bytes, or starts
// a set of its own.
void compareGroup(std::span<const Store::HashCandidate> group, VerifyRun& run,
                  std::vector<Store::HashUpdate>& out) {
  struct Set {
    std::string value;
    std::vector<const Store::HashCandidate*> members;  // references, the first usable one is read
  };
  std::vector<Set> sets;
  std::unique_ptr<char[]> buf;
  for (const auto& c : group) {
    if (c.hash.empty()) continue;
    auto it = std::find_if(sets.begin(), sets.end(), [&](const Set& s) { return s.value == c.hash; });
    if (it == sets.end()) it = sets.insert(sets.end(), Set{c.hash, {}});
    it->members.push_back(&c);
  }
  for (const auto& c : group) {
    if (!c.hash.empty()) continue;
    if (run.stop && run.stop()) return;
    if (c.size <= kSampleBytes) {
      // The sample of a file this small covered every byte of it, as long as it is still
      // the file that was sampled.
      struct stat st;
      if (::lstat(c.path.c_str(), &st) != 0 || asRecorded(c, st) != Outcome::same) continue;
      if (sets.empty()) sets.push_back({newSetValue(), {}});
      sets.front().members.push_back(&c);
      out.push_back({c.id, sets.front().value, c.mtime});
      continue;
    }
    Set* joined = nullptr;
    Outcome o = Outcome::differ;
    for (auto& set : sets) {
      o = Outcome::differ;
      for (auto ref = set.members.begin(); ref != set.members.end();) {
        bool refBad = false;
        if (!buf) buf.reset(new char[2 * kChunk]);
        o = compareFiles(c, **ref, run, buf.get(), refBad);
        if (!refBad) break;
        // A member that changed or went away since it was compared speaks for no one now.
        ref = set.members.erase(ref);
        o = Outcome::differ;
      }
      if (o == Outcome::same) joined = &set;
      if (o != Outcome::differ) break;
    }
    switch (o) {
      case Outcome::stopped:
        return;
      case Outcome::gone:
      case Outcome::changed:
        continue;  // compared again once a scan has found it as it is now
      case Outcome::unreadable:
        out.push_back({c.id, errorFingerprint(c.id), c.mtime});
        continue;
      case Outcome::same:
      case Outcome::differ:
        break;
    }
    if (!joined) joined = &sets.emplace_back(Set{newSetValue(), {}});
    joined->members.push_back(&c);
    out.push_back({c.id, joined->value, c.mtime});
  }
}

}  // namespace

Result<std::string> sampleHash(const std::string& path, int64_t size) {
  auto fd = openForReading(path);
  if (!fd) return fd.error();
  Fd f(*fd);
  return sampleOf(f.get(), size, path);
}

struct WalkSampler::Impl {
  struct Job {
    size_t finding;
    std::string path;
    int64_t size, mtime;
  };
  // The only finding of its size so far; its path is kept only while it needs a sample.
  struct Alone {
    size_t finding;
    int64_t mtime;
    std::string path;  // empty: its row holds a current sample already
  };

  explicit Impl(StopCheck s) : stop(std::move(s)), helper([this] {
          runInBackground();
          work(helperOut);
        }) {}
  ~Impl() {
    {
      std::lock_guard lk(mu);
      closing = true;
      jobs.clear();
    }
    cv.notify_all();
    if (helper.joinable()) helper.join();
  }

  void queue(size_t finding, std::string path, int64_t size, int64_t mtime) {
    pending.push_back({finding, std::move(path), size, mtime});
  }

  // Hands the jobs of one batch over at once: one lock and one wake-up per batch.
  void publish() {
    if (pending.empty()) return;
    {
      std::lock_guard lk(mu);
      for (Job& j : pending) jobs.push_back(std::move(j));
    }
    pending.clear();
    cv.notify_one();
  }

  void work(std::vector<WalkSample>& out) {
    // Files come in walk order, mostly several from one folder: each is opened relative to
    // its folder rather than looked up again from the root.
    std::string folder;
    Fd dir;
    for (;;) {
      Job job;
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return closing || !jobs.empty(); });
        if (jobs.empty()) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      if (stop && stop()) {
        std::lock_guard lk(mu);
        jobs.clear();
        return;
      }
      const size_t slash = job.path.rfind('/');
      if (slash == std::string::npos) continue;
      const std::string_view parent(job.path.data(), slash == 0 ? 1 : slash);
      if (dir.get() < 0 || parent != folder) {
        folder = parent;
        dir = Fd(::open(folder.c_str(), kFolderLookup | O_DIRECTORY | O_CLOEXEC));
        if (dir.get() < 0) continue;  // the later pass decides what an unreadable file gets
      }
      Fd f(::openat(dir.get(), job.path.c_str() + slash + 1,
                    O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
      if (f.get() < 0) continue;
      auto value = sampleOf(f.get(), job.size, job.path, true);
      struct stat st;
      // Read as the walk found it, and not written to while it was read.
      if (!value || ::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != job.size ||
          st.st_mtime != job.mtime)
        continue;
      if (value->size() != 32) continue;
      WalkSample& w = out.emplace_back(WalkSample{job.finding, job.size, job.mtime, {}});
      std::copy(value->begin(), value->end(), w.value.begin());
    }
  }

  StopCheck stop;
  std::unordered_map<int64_t, std::optional<Alone>> sizes;  // disengaged: shared already
  std::vector<Job> pending;                                 // of the batch being seen
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Job> jobs;               // guarded by mu
  bool closing = false;               // guarded by mu
  std::vector<WalkSample> helperOut;  // the helper's own until it is joined
  std::thread helper;                 // last: started once everything it uses exists
};

WalkSampler::WalkSampler(StopCheck stop) : impl_(std::make_unique<Impl>(std::move(stop))) {}
WalkSampler::~WalkSampler() = default;

void WalkSampler::see(const std::vector<Found>& batch, size_t first,
                      const std::function<bool(const Found&)>& sampled) {
  Impl& m = *impl_;
  for (size_t i = 0; i < batch.size(); ++i) {
    const Found& f = batch[i];
    if (f.Cloud || f.Size < kFingerprintMinSize || f.Kind == kind::project ||
        f.Kind == kind::folder)
      continue;
    const bool needs = !sampled(f);
    auto [it, fresh] = m.sizes.try_emplace(f.Size);
    if (fresh) {
      it->second = Impl::Alone{first + i, f.Mtime, needs ? f.Path : std::string()};
      continue;
    }
    if (it->second) {
      // The second of its size: the first becomes a candidate too.
      if (!it->second->path.empty())
        m.queue(it->second->finding, std::move(it->second->path), f.Size, it->second->mtime);
      it->second.reset();
    }
    if (needs) m.queue(first + i, f.Path, f.Size, f.Mtime);
  }
  m.publish();
}

std::vector<WalkSample> WalkSampler::finish() {
  Impl& m = *impl_;
  m.publish();
  {
    std::lock_guard lk(m.mu);
    m.closing = true;
  }
  m.cv.notify_all();
  std::vector<WalkSample> out;
  m.work(out);
  if (m.helper.joinable()) m.helper.join();
  out.insert(out.end(), std::make_move_iterator(m.helperOut.begin()),
             std::make_move_iterator(m.helperOut.end()));
  m.helperOut.clear();
  return out;
}

int64_t sampleCandidates(Store& store, const StopCheck& stop) {
  auto all = store.hashCandidateFiles();
  if (!all) return 0;
  return forEach(
      all->size(), stop,
      [&](size_t i, std::vector<Store::HashUpdate>& out) {
        const auto& c = (*all)[i];
        auto h = sampleHash(c.path, c.size);
        // An unreadable file gets a value of its own, so that it is never anyone's duplicate
        // and is not read again until it changes.
        out.push_back({c.id, h ? *h : errorFingerprint(c.id), c.mtime});
      },
      [&](const std::vector<Store::HashUpdate>& u) { return store.setSamples(u); });
}

int64_t verifyCandidates(Store& store, const StopCheck& stop, ComparePoints* resume) {
  const ComparePoints earlier = resume ? std::exchange(*resume, {}) : ComparePoints{};
  VerifyRun run{stop, earlier, {}, resume};
  auto all = store.verifyCandidateFiles();
  if (!all) return 0;
  // The groups: runs of one sample.
  std::vector<std::pair<size_t, size_t>> groups;
  for (size_t i = 0; i < all->size();) {
    size_t j = i + 1;
    while (j < all->size() && (*all)[j].sample == (*all)[i].sample) ++j;
    groups.emplace_back(i, j);
    i = j;
  }
  return forEach(
      groups.size(), stop,
      [&](size_t g, std::vector<Store::HashUpdate>& out) {
        compareGroup({all->data() + groups[g].first, all->data() + groups[g].second}, run, out);
      },
      [&](const std::vector<Store::HashUpdate>& u) { return store.setHashes(u); });
}

}  // namespace quillmoss
