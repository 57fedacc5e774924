// Thumbnails of camera photos through the preview cache, side by side with vipsthumbnail and
// ImageMagick's mogrify on the same files, and the renderer's peak memory.
//
//   thumb_bench DIR            generate the photos once under DIR, then measure
//   thumb_bench --one SRC OUT  render one file (the memory figures run this as a child)
//
// The photos are twenty 4000 × 3000 JPEGs at quality 90, every fourth with EXIF
// orientation 6; their pages are read once before timing so every tool meets a warm cache.
// Each timed figure is the median of three runs.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "preview/render.h"
#include "preview/render_vips.h"
#include "preview/thumbs.h"
#include "util/cancel.h"
#include "util/process.h"

using namespace quillmoss;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPhotos = 20;
constexpr int kRuns = 3;

// Smooth light and shade with sensor-like grain: it compresses and decodes like a photo,
// unlike flat colour (too easy) or pure noise (too hard).
void makePhoto(const std::string& path, int seed, int orientation) {
  using vips::VImage;
  VImage xyz = VImage::xyz(4000, 3000);
  VImage x = xyz.extract_band(0), y = xyz.extract_band(1);
  VImage r = x * (150.0 / 4000) + y * (60.0 / 3000) + (20 + seed * 3);
  VImage g = (x * 0.013 + seed).sin() * 40 + y * (100.0 / 3000) + 60;
  VImage b = ((x + y) * 0.004 + seed * 0.3).cos() * 50 + 110;
  VImage grain = VImage::gaussnoise(4000, 3000, VImage::option()->set("sigma", 9.0)) - 128;
  VImage img = (r + grain).bandjoin(g + grain).bandjoin(b + grain).cast(VIPS_FORMAT_UCHAR);
  if (orientation) img.set("orientation", orientation);
  img.jpegsave(path.c_str(), VImage::option()->set("Q", 90));
}

void makeBigPng(const std::string& path) {
  using vips::VImage;
  // 100 megapixels of almost one colour: cheap to write, and would take 300 MB decoded.
  VImage img = VImage::black(10000, 10000, VImage::option()->set("bands", 3))
                   .new_from_image({200, 210, 220});
  img = img.insert(VImage::black(500, 500, VImage::option()->set("bands", 3)), 100, 100);
  img.cast(VIPS_FORMAT_UCHAR).pngsave(path.c_str(), VImage::option()->set("compression", 1));
}

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

template <class F>
double median(F&& run) {
  std::vector<double> t;
  for (int i = 0; i < kRuns; ++i) t.push_back(run());
  std::sort(t.begin(), t.end());
  return t[kRuns / 2];
}

void warm(const std::vector<std::string>& files) {
  std::vector<char> buf(1 << 20);
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size()))) {
    }
  }
}

void freshDir(const std::string& d) {
  fs::remove_all(d);
  fs::create_directories(d);
}

bool runTool(const std::vector<std::string>& argv) {
  auto r = runProcess(argv, std::chrono::minutes(10), CancelToken());
  if (!r || r->exitStatus != 0) {
    std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(),
                 r ? r->output.c_str() : r.error().message.c_str());
    return false;
  }
  return true;
}

// Through the preview cache, as the phone's requests go: `callers` threads ask for the
// pictures at once, and the cache's own render slots bound how many are made together.
double ours(const std::vector<std::string>& files, const std::string& outDir, int callers) {
  freshDir(outDir);
  std::vector<Item> items(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    items[i].ID = static_cast<int64_t>(i + 1);
    items[i].Path = files[i];
    items[i].Kind = "photo";
    items[i].Ext = "jpg";
    items[i].Size = static_cast<int64_t>(fs::file_size(files[i]));
    items[i].Mtime = 1700000000;
  }
  ThumbRenderers r;
  r.builtin = renderBuiltin;
  r.system = [](const std::string&, const std::string&, int) -> Result<> {
    return Error(std::string(kNoPreview));
  };
  Thumbs thumbs(outDir, std::move(r));
  std::atomic<size_t> next{0};
  std::atomic<int> failed{0};
  auto t0 = Clock::now();
  std::vector<std::thread> workers;
  for (int s = 0; s < callers; ++s)
    workers.emplace_back([&] {
      for (size_t i; (i = next++) < items.size();) {
        if (!thumbs.Get(items[i])) ++failed;
      }
    });
  for (auto& w : workers) w.join();
  auto t1 = Clock::now();
  if (failed) std::fprintf(stderr, "%d renders failed\n", failed.load());
  return seconds(t0, t1);
}

// `groups` vipsthumbnail processes at once, each given every groups-th file.
double vipsthumbnail(const std::vector<std::string>& files, const std::string& outDir, int groups) {
  freshDir(outDir);
  std::vector<std::vector<std::string>> argvs(groups, {"vipsthumbnail"});
  for (size_t i = 0; i < files.size(); ++i) argvs[i % groups].push_back(files[i]);
  for (auto& a : argvs) a.insert(a.end(), {"-s", "1200", "-o", outDir + "/%s.jpg[Q=80]"});
  auto t0 = Clock::now();
  std::vector<std::thread> procs;
  for (auto& a : argvs) procs.emplace_back([&a] { runTool(a); });
  for (auto& p : procs) p.join();
  return seconds(t0, Clock::now());
}

double mogrify(const std::vector<std::string>& files, const std::string& copyDir) {
  freshDir(copyDir);
  std::vector<std::string> argv{"/usr/bin/mogrify", "-thumbnail", "1200x1200", "-quality", "80"};
  for (const auto& f : files) {
    std::string c = copyDir + "/" + fs::path(f).filename().string();
    fs::copy_file(f, c);
    argv.push_back(c);
  }
  warm(std::vector<std::string>(argv.begin() + 5, argv.end()));
  auto t0 = Clock::now();
  if (!runTool(argv)) return -1;
  return seconds(t0, Clock::now());
}

// The process's own high-water mark of resident memory, in MB. Read from inside: the
// rusage a parent gets back counts the pages it shared with the child before exec.
std::string peakMegabytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.1f", std::stod(line.substr(6)) / 1024.0);
      return buf;
    }
  return "?";
}

// A fresh copy of this program, run with `args`: its peak memory in MB and what it said.
std::pair<std::string, std::string> child(const std::vector<std::string>& args) {
  std::vector<std::string> argv{fs::read_symlink("/proc/self/exe").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = runProcess(argv, std::chrono::minutes(5), CancelToken());
  if (!r) return {"?", r.error().message};
  std::string said = r->output;
  // libvips's warnings share the stream; the answer is the last line.
  while (!said.empty() && said.back() == '\n') said.pop_back();
  said = said.substr(said.rfind('\n') == std::string::npos ? 0 : said.rfind('\n') + 1);
  size_t sp = said.find(' ');
  if (sp == std::string::npos) return {said, ""};
  return {said.substr(0, sp), said.substr(sp + 1)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--one") {
    Result<> r =
        renderBuiltin(argv[2], fs::path(argv[2]).extension() == ".jpg" ? "jpg" : "png", argv[3]);
    std::printf("%s %s\n", peakMegabytes().c_str(), r ? "ok" : r.error().message.c_str());
    return 0;
  }
  if (argc == 2 && std::string(argv[1]) == "--idle") {
    ensureVips();
    std::printf("%s\n", peakMegabytes().c_str());
    return 0;
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: thumb_bench DIR | thumb_bench --one SRC OUT\n");
    return 2;
  }
  ensureVips();
  std::string dir = fs::absolute(argv[1]).string();
  std::string src = dir + "/photos";
  std::vector<std::string> files;
  for (int i = 0; i < kPhotos; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "IMG_%04d.jpg", i + 1);
    files.push_back(src + "/" + name);
  }
  if (!fs::exists(src + "/.complete")) {
    std::fprintf(stderr, "generating %d photos in %s\n", kPhotos, src.c_str());
    freshDir(src);
    for (int i = 0; i < kPhotos; ++i) makePhoto(files[i], i, i % 4 == 0 ? 6 : 0);
    std::ofstream(src + "/.complete").put('\n');
  }
  std::string big = dir + "/big-100mp.png";
  if (!fs::exists(big)) makeBigPng(big);
  warm(files);

  unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  int slots = std::max(2, static_cast<int>(cpus / 2));
  std::string out = dir + "/out";

  double one = 0, vone = 0, many = 0, vtwo = 0;
  one = median([&] { return ours(files, out + "-ours", 1); });
  vone = median([&] { return vipsthumbnail(files, out + "-vips", 1); });
  many = median([&] { return ours(files, out + "-ours", slots); });
  vtwo = median([&] { return vipsthumbnail(files, out + "-vips", 2); });
  double mog = mogrify(files, dir + "/mogrify");

  auto [peak, said] = child({"--one", files[0], out + "-one.jpg"});
  auto [bigPeak, bigSaid] = child({"--one", big, out + "-big.jpg"});
  auto [floor, idle] = child({"--idle"});

  std::printf("photos                 %d x 4000x3000 JPEG q90 (%d with orientation 6)\n", kPhotos,
              (kPhotos + 3) / 4);
  std::printf("ours, 1 slot           %.3f s\n", one);
  std::printf("vipsthumbnail, 1 proc  %.3f s   ratio %.2f (target <= 1.0)\n", vone, one / vone);
  std::printf("ours, %d slots          %.3f s\n", slots, many);
  std::printf("vipsthumbnail, 2 procs %.3f s   ratio %.2f (target <= 1.0)\n", vtwo, many / vtwo);
  if (mog > 0)
    std::printf("mogrify                %.3f s   ours %.1fx faster (target >= 5)\n", mog,
                mog / one);
  std::printf("peak RSS, one photo    %s MB (%s; target < 150)\n", peak.c_str(), said.c_str());
  std::printf("peak RSS, 100 MP PNG   %s MB (%s)\n", bigPeak.c_str(), bigSaid.c_str());
  std::printf("peak RSS, libvips only %s MB\n", floor.c_str());
  return 0;
}
