// Writes a deterministic home-like folder tree for walk and duplicate benchmarks.
//
//   gen_tree OUT [files=200000] [folders=10000] [seed=1]
//   gen_tree --near-copies OUT [pairs=500] [seed=1]
//
// Under OUT: the folders Desktop, Documents, Downloads, Pictures, Movies and Music, about
// `folders` folders below them up to depth 8, `files` small files (0-8 KiB) with varied
// names and extensions, and 2,000 large files (64 KiB-2 MiB) of which a fifth are exact copies
// of others. The same arguments always give the same names, sizes, contents and times.
//
// With --near-copies: under OUT/a and OUT/b, `pairs` pairs of files of one size each
// (128 KiB-2 MiB) that are equal in their first and last 64 KiB and differ in one byte in
// the middle: no pair is a duplicate, and only reading the whole of both can tell.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

struct Folder {
  std::string path;
  int depth;
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "gen_tree: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

void makeDir(const std::string& p) {
  if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) die("mkdir " + p);
}

// Fast deterministic bytes; the content only has to differ between files.
void fill(std::vector<char>& buf, size_t n, uint64_t seed) {
  buf.resize(n);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < n; i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(buf.data() + i, &x, std::min<size_t>(8, n - i));
  }
}

void writeFile(const std::string& p, const std::vector<char>& data, size_t n, int64_t mtime) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die("open " + p);
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::write(fd, data.data() + done, n - done);
    if (w < 0) die("write " + p);
    done += static_cast<size_t>(w);
  }
  struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
  if (::futimens(fd, ts) != 0) die("futimens " + p);
  ::close(fd);
}

const char* kFolderWords[] = {"Projects", "Trip", "invoices", "misc",   "old stuff", "Client",
                              "2021",     "2022", "2023",     "photos", "Work",      "notes",
                              "backup",   "src",  "assets",   "export", "Taxes",     "drafts"};

// Name patterns by rough frequency in a home folder; %u is a counter that keeps names unique.
const char* kFilePatterns[] = {"IMG_%04u.JPG",
                               "IMG_%04u.HEIC",
                               "photo %u.jpg",
                               "DSC%05u.jpg",
                               "Screenshot 2024-03-%02u at 10.12.00.png",
                               "Screen Shot %u.png",
                               "Report %u.pdf",
                               "Invoice_%05u.pdf",
                               "notes-%u.txt",
                               "Document %u.docx",
                               "Budget %u.xlsx",
                               "song %u.mp3",
                               "voice %u.m4a",
                               "clip%u.mov",
                               "archive-%u.zip",
                               "setup-%u.dmg",
                               "data-%u.csv",
                               "todo %u.md",
                               "README%u",
                               "script%u.py",
                               "config-%u.json",
                               ".hidden%u",
                               "~$temp%u.docx",
                               "slides %u.key",
                               "scan %u.tiff",
                               "sketch %u.svg",
                               "backup %u.tar.gz"};

const char* kLargePatterns[] = {"video-%u.mp4", "Photo Export %u.jpg", "backup-%u.zip",
                                "scan-%u.pdf", "recording %u.wav"};

std::string format(const char* pattern, unsigned n) {
  char buf[128];
  std::snprintf(buf, sizeof buf, pattern, n);
  return buf;
}

int nearCopies(const std::string& out, long pairs, unsigned seed) {
  std::mt19937_64 rng(seed);
  makeDir(out);
  makeDir(out + "/a");
  makeDir(out + "/b");
  std::vector<char> buf;
  for (long i = 0; i < pairs; ++i) {
    const size_t size = 131073 + rng() % (2 * 1024 * 1024 - 131072);
    fill(buf, size, seed * 104729u + static_cast<uint64_t>(i));
    const std::string name = format("take %u.mov", static_cast<unsigned>(i));
    writeFile(out + "/a/" + name, buf, size, 1'700'000'000 - i);
    buf[size / 2] ^= 1;
    writeFile(out + "/b/" + name, buf, size, 1'700'000'000 - i);
  }
  std::fprintf(stderr, "gen_tree: %ld near-copy pairs under %s\n", pairs, out.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--near-copies") == 0) {
    return nearCopies(argv[2], argc > 3 ? std::atol(argv[3]) : 500,
                      argc > 4 ? static_cast<unsigned>(std::atol(argv[4])) : 1);
  }
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s OUT [files=200000] [folders=10000] [seed=1]\n"
                 "       %s --near-copies OUT [pairs=500] [seed=1]\n",
                 argv[0], argv[0]);
    return 2;
  }
  const std::string out = argv[1];
  const long files = argc > 2 ? std::atol(argv[2]) : 200000;
  const long folders = argc > 3 ? std::atol(argv[3]) : 10000;
  const unsigned seed = argc > 4 ? static_cast<unsigned>(std::atol(argv[4])) : 1;
  std::mt19937_64 rng(seed);
  auto pick = [&](uint64_t n) { return rng() % n; };
  const int64_t now = 1'700'000'000;
  auto mtime = [&] { return now - static_cast<int64_t>(pick(3 * 365 * 86400)); };

  makeDir(out);
  std::vector<Folder> all;
  for (const char* root : {"Desktop", "Documents", "Downloads", "Pictures", "Movies", "Music"}) {
    all.push_back({out + "/" + root, 0});
    makeDir(all.back().path);
  }
  // Half of the parents are recent folders, which gives deep chains as well as wide levels.
  for (long i = 0; i < folders; ++i) {
    const Folder* parent;
    do {
      size_t k =
          pick(2) ? all.size() - 1 - pick(std::min<size_t>(all.size(), 40)) : pick(all.size());
      parent = &all[k];
    } while (parent->depth >= 8);
    std::string name =
        std::string(kFolderWords[pick(std::size(kFolderWords))]) + " " + std::to_string(i);
    all.push_back({parent->path + "/" + name, parent->depth + 1});
    makeDir(all.back().path);
  }

  std::vector<char> buf;
  for (long i = 0; i < files; ++i) {
    const Folder& f = all[pick(all.size())];
    std::string name =
        format(kFilePatterns[pick(std::size(kFilePatterns))], static_cast<unsigned>(i));
    size_t size = pick(8193);
    fill(buf, size, seed * 1000003u + i);
    writeFile(f.path + "/" + name, buf, size, mtime());
    if (i % 20000 == 0) std::fprintf(stderr, "gen_tree: %ld files\n", i);
  }

  struct Large {
    size_t size;
    uint64_t contentSeed;
  };
  std::vector<Large> originals;
  for (unsigned i = 0; i < 2000; ++i) {
    Large l;
    std::string name;
    if (i % 5 == 4 && !originals.empty()) {
      l = originals[pick(originals.size())];
      name = format("copy %u of ", i) + format(kLargePatterns[l.contentSeed % 5], i);
    } else {
      l = {65536 + pick(2 * 1024 * 1024 - 65536 + 1), seed * 7919u + i};
      originals.push_back(l);
      name = format(kLargePatterns[l.contentSeed % 5], i);
    }
    fill(buf, l.size, l.contentSeed);
    writeFile(all[pick(all.size())].path + "/" + name, buf, l.size, mtime());
  }
  std::fprintf(stderr, "gen_tree: %zu folders, %ld small and 2000 large files under %s\n",
               all.size(), files, out.c_str());
  return 0;
}
