#include "scan/scan.h"
#include "util/paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "support/test_support.h"

namespace quillmoss {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr int64_t kNow = 1'700'000'000;
constexpr int64_t kOld = 1'600'000'000;

void setMtime(const std::string& path, int64_t mtime) {
  struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A home folder with helpers that build trees; paths in results are shown relative to it.
class Tree {
 public:
  const std::string& home() const { return tmp_.path(); }
  std::string at(std::string_view rel) const { return tmp_ / rel; }

  std::string file(std::string_view rel, size_t size = 1, int64_t mtime = kOld) {
    std::string p = at(rel);
    testing::writeFile(p, std::string(size, 'x'));
    setMtime(p, mtime);
    return p;
  }
  std::string dir(std::string_view rel) {
    std::string p = at(rel);
    fs::create_directories(p);
    return p;
  }
  std::string rel(const std::string& path) const {
    return path.substr(std::min(path.size(), home().size() + 1));
  }
  std::vector<std::string> rels(const std::vector<Found>& found) const {
    std::vector<std::string> out;
    for (const Found& f : found) out.push_back(rel(f.Path));
    return out;
  }

 private:
  TempDir tmp_;
};

const Found* findPath(const std::vector<Found>& found, const std::string& path) {
  for (const Found& f : found)
    if (f.Path == path) return &f;
  return nullptr;
}

// Every walk test runs twice: with the calling thread alone, and with the helper thread that
// reads folders ahead; the results must not differ.
class ScanTest : public ::testing::TestWithParam<bool> {
 protected:
  std::vector<Found> scan(std::vector<std::string> roots, ScanInputs in = {},
                          WalkTuning tuning = {}) {
    in.roots = std::move(roots);
    if (in.scanTime == 0) in.scanTime = kNow;
    tuning.helperThread = GetParam();
    Scanner sc(std::move(in), progress, cancel, std::move(tuning));
    std::vector<Found> out = sc.Scan();
    report = sc.report();
    return out;
  }

  Tree t;
  Progress progress;
  CancelToken cancel;
  WalkReport report;
};

INSTANTIATE_TEST_SUITE_P(Threads, ScanTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Helper" : "Alone"; });

TEST_P(ScanTest, RecordsFilesInNameOrderAndPassesOverIgnoredNames) {
  t.file("Documents/b.txt", 3, kOld + 1);
  t.file("Documents/a.pdf", 5, kOld + 2);
  t.file("Documents/sub/c.jpg", 7);
  t.file("Documents/Z.md");
  for (const char* ignored :
       {".DS_Store", "Icon\r", "~$Report.docx", "_moved.csv", "desktop.ini", ".hidden.txt"})
    t.file(std::string("Documents/") + ignored);
  t.file("Documents/.config/x.txt");
  t.file("Documents/Library/x.txt");
  t.file("Documents/library/y.txt");
  t.file("Documents/node_modules/z.js");
  ASSERT_EQ(::mkfifo(t.at("Documents/pipe").c_str(), 0600), 0);

  auto found = scan({t.at("Documents")});

  EXPECT_EQ(t.rels(found),
            (std::vector<std::string>{"Documents/Z.md", "Documents/a.pdf", "Documents/b.txt",
                                      "Documents/library/y.txt", "Documents/sub/c.jpg"}));
  const Found* a = findPath(found, t.at("Documents/a.pdf"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Root, "Documents");
  EXPECT_EQ(a->Kind, "document");
  EXPECT_EQ(a->Size, 5);
  EXPECT_EQ(a->Mtime, kOld + 2);
  EXPECT_FALSE(a->Cloud);
  EXPECT_FALSE(a->Project);
  EXPECT_EQ(findPath(found, t.at("Documents/sub/c.jpg"))->Kind, "photo");
  EXPECT_EQ(progress.Files.load(), 5);
  EXPECT_EQ(progress.Root.load(), "Documents");
  EXPECT_TRUE(report.unreadable.empty());
  EXPECT_FALSE(report.truncated);
}

TEST_P(ScanTest, ScreenCaptureSetTurnsPhotosAndVideosIntoScreenshots) {
  std::string shot = t.file("Pictures/IMG_1.png");
  std::string clip = t.file("Pictures/IMG_2.mov");
  std::string doc = t.file("Pictures/IMG_3.pdf");
  std::string other = t.file("Pictures/IMG_4.png");
  ScanInputs in;
  in.screenCaptures = {shot, clip, doc};

  auto found = scan({t.at("Pictures")}, in);

  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(findPath(found, shot)->Kind, "screenshot");
  EXPECT_EQ(findPath(found, clip)->Kind, "screenshot");
  EXPECT_EQ(findPath(found, doc)->Kind, "document");
  EXPECT_EQ(findPath(found, other)->Kind, "photo");
}

TEST_P(ScanTest, PackagesAndBundles) {
  // A bundle counts the regular files in it, hidden ones too, and their latest time.
  t.file("Downloads/a/b/Tool.app/Contents/Info.plist", 10, kOld + 5);
  t.file("Downloads/a/b/Tool.app/Contents/.hidden", 20, kOld + 9);
  t.file("Downloads/a/b/Tool.app/Contents/MacOS/tool", 30, kOld + 7);
  // Enough pictures that "a" is walked into rather than taken as one loose folder.
  for (int i = 0; i < 8; ++i) t.file("Downloads/a/p" + std::to_string(i) + ".jpg");
  t.file("Desktop/Game.app/x", 4);
  t.dir("Desktop/Empty.app");
  t.file("Documents/Tool.app/Contents/Info.plist");
  t.file("Documents/Essay.pages/index.xml", 6, kOld + 3);
  t.file("Documents/Notes.RTFD/TXT.rtf", 2);
  t.file("Pictures/Photos Library.photoslibrary/db.sqlite");
  t.file("Pictures/Kit.Framework/lib.dylib");

  auto found = scan({t.at("Desktop"), t.at("Documents"), t.at("Downloads"), t.at("Pictures")});

  struct Want {
    std::string rel;
    std::string kind;
    int64_t size;
    int64_t mtime;
  };
  const Want want[] = {
      {"Desktop/Empty.app", "installer", 0, 0},
      {"Desktop/Game.app", "installer", 4, kOld},
      {"Documents/Essay.pages", "document", 6, kOld + 3},
      {"Documents/Notes.RTFD", "document", 2, kOld},
      {"Downloads/a/b/Tool.app", "installer", 60, kOld + 9},
  };
  for (const Want& w : want) {
    const Found* f = findPath(found, t.at(w.rel));
    ASSERT_TRUE(f) << w.rel;
    EXPECT_EQ(f->Kind, w.kind) << w.rel;
    EXPECT_EQ(f->Size, w.size) << w.rel;
    EXPECT_EQ(f->Mtime, w.mtime) << w.rel;
    EXPECT_FALSE(f->Project) << w.rel;
  }
  // Nothing inside a package, a bundle or a library appears, and an app outside Desktop and
  // Downloads is passed over entirely.
  for (const Found& f : found) {
    std::string r = t.rel(f.Path);
    EXPECT_EQ(r.find(".app/"), std::string::npos) << r;
    EXPECT_EQ(r.find(".pages/"), std::string::npos) << r;
    EXPECT_EQ(r.find("Documents/Tool.app"), std::string::npos) << r;
    EXPECT_EQ(r.find("Pictures/"), std::string::npos) << r;
  }
  EXPECT_EQ(found.size(), 5u + 8u);
  // Bundles are not files: the progress count leaves them out.
  EXPECT_EQ(progress.Files.load(), 8);
}

TEST_P(ScanTest, BundleMeasurementStopsAtItsEntryLimit) {
  // With a limit of 5 the bundle folder and four entries are visited: three files of the
  // top level and the folder "d"; nothing inside "d" is reached.
  t.file("Downloads/Big.app/a", 1);
  t.file("Downloads/Big.app/b", 2);
  t.file("Downloads/Big.app/c", 4);
  t.file("Downloads/Big.app/d/e", 8);
  t.file("Downloads/Big.app/f", 16);
  WalkTuning tuning;
  tuning.bundleEntries = 5;

  auto found = scan({t.at("Downloads")}, {}, tuning);

  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Size, 1 + 2 + 4);

  DirStats whole = dirStats(t.at("Downloads/Big.app"), 20000);
  EXPECT_EQ(whole.bytes, 31);
  EXPECT_EQ(whole.files, 5);
  EXPECT_FALSE(whole.limitReached);
  DirStats cut = dirStats(t.at("Downloads/Big.app"), 5);
  EXPECT_EQ(cut.bytes, 7);
  EXPECT_TRUE(cut.limitReached);
}

TEST_P(ScanTest, LooseFoldersInDesktopAndDownloads) {
  auto fill = [&](const std::string& folder, int pictures, int others) {
    for (int i = 0; i < pictures; ++i)
      t.file(folder + "/p" + std::to_string(i) + (i % 2 ? ".jpg" : ".HEIC"), 10, kOld + i);
    for (int i = 0; i < others; ++i) t.file(folder + "/d" + std::to_string(i) + ".txt", 1, kOld);
  };
  fill("Downloads/seven", 7, 3);
  fill("Downloads/six", 6, 4);
  fill("Desktop/six", 6, 4);
  fill("Documents/six", 6, 4);
  // Screen captures count as pictures.
  fill("Downloads/shots", 0, 3);
  for (int i = 0; i < 7; ++i) t.file("Downloads/shots/Screenshot " + std::to_string(i) + ".png");
  // Hidden files do not count; a folder with no visible files is walked into.
  t.file("Downloads/hidden/.a");
  t.file("Downloads/hidden/.b");
  t.dir("Downloads/empty");
  // Two levels down a folder is never one item.
  fill("Downloads/pics", 8, 0);
  fill("Downloads/pics/deeper", 0, 3);

  auto found = scan({t.at("Desktop"), t.at("Documents"), t.at("Downloads")});

  std::map<std::string, int> perFolder;
  for (const Found& f : found) {
    if (f.Kind == "folder") continue;
    perFolder[t.rel(f.Path.substr(0, f.Path.rfind('/')))]++;
  }
  EXPECT_EQ(perFolder, (std::map<std::string, int>{{"Documents/six", 10},
                                                   {"Downloads/pics", 8},
                                                   {"Downloads/pics/deeper", 3},
                                                   {"Downloads/seven", 10},
                                                   {"Downloads/shots", 10}}));

  for (std::string rel : {"Desktop/six", "Downloads/six"}) {
    const Found* f = findPath(found, t.at(rel));
    ASSERT_TRUE(f) << rel;
    EXPECT_EQ(f->Kind, "folder");
    EXPECT_EQ(f->Size, 64);
    EXPECT_EQ(f->Mtime, kOld + 5);
    ASSERT_TRUE(f->Project);
    ProjectInfo want;
    want.Files = 10;
    want.Bytes = 64;
    want.LastChange = kOld + 5;
    want.Measured = kNow;
    EXPECT_EQ(*f->Project, want);
  }
  EXPECT_EQ(findPath(found, t.at("Downloads/hidden")), nullptr);
  EXPECT_EQ(findPath(found, t.at("Downloads/empty")), nullptr);
}

TEST_P(ScanTest, LooseFolderDetails) {
  // Files dated at the epoch leave the folder's own time as the last change.
  t.file("Downloads/old/a.txt", 1, 0);
  setMtime(t.at("Downloads/old"), kOld + 42);
  // Hidden folders are measured too, and links are neither followed nor counted.
  t.file("Downloads/deep/.cache/x.txt", 3, kOld + 1);
  t.file("Downloads/deep/y.txt", 4, kOld);
  t.file("outside/big.bin", 1000);
  fs::create_directory_symlink(t.at("outside"), t.at("Downloads/deep/link"));

  auto found = scan({t.at("Downloads")});

  const Found* old = findPath(found, t.at("Downloads/old"));
  ASSERT_TRUE(old && old->Project);
  EXPECT_EQ(old->Project->LastChange, kOld + 42);
  EXPECT_EQ(old->Mtime, kOld + 42);
  const Found* deep = findPath(found, t.at("Downloads/deep"));
  ASSERT_TRUE(deep && deep->Project);
  EXPECT_EQ(deep->Project->Files, 2);
  EXPECT_EQ(deep->Project->Bytes, 7);
  EXPECT_EQ(deep->Project->LastChange, kOld + 1);
  EXPECT_FALSE(deep->Project->Partial);
}

TEST_P(ScanTest, LooseFolderMeasurementStopsAtItsEntryLimit) {
  for (int i = 0; i < 6; ++i) t.file("Downloads/many/f" + std::to_string(i) + ".txt", 1);
  WalkTuning tuning;
  tuning.measureEntries = 4;  // the folder itself and three files

  auto found = scan({t.at("Downloads")}, {}, tuning);

  ASSERT_EQ(found.size(), 1u);
  ASSERT_TRUE(found[0].Project);
  EXPECT_EQ(found[0].Project->Files, 3);
  EXPECT_TRUE(found[0].Project->Partial);
}

TEST_P(ScanTest, ProjectsAreRecognisedBelowRootsOnly) {
  t.file("Downloads/tool/go.mod");
  t.file("Downloads/tool/main.go");
  for (int i = 0; i < 5; ++i) {
    t.file("Documents/py5/m" + std::to_string(i) + ".py");
    t.file("Documents/py5/n" + std::to_string(i) + ".txt");
  }
  for (int i = 0; i < 4; ++i) t.file("Documents/py4/m" + std::to_string(i) + ".py");
  for (int i = 0; i < 5; ++i) {
    t.file("Documents/py5x/m" + std::to_string(i) + ".py");
    t.file("Documents/py5x/n" + std::to_string(i) + ".txt");
  }
  t.file("Documents/py5x/one-more.txt");
  t.file("Documents/sln/App.sln");
  t.file("Documents/gitfile/.git");
  t.file("Documents/lower/makefile");
  t.file("Site/package.json");
  t.file("Site/index.js");

  auto found = scan({t.at("Documents"), t.at("Downloads"), t.at("Site")});

  std::map<std::string, std::string> kinds;
  for (const Found& f : found) kinds[t.rel(f.Path)] = f.Kind;
  for (std::string rel : {"Downloads/tool", "Documents/py5", "Documents/sln", "Documents/gitfile"})
    EXPECT_EQ(kinds[rel], "project") << rel;
  EXPECT_EQ(kinds.count("Documents/py4"), 0u);
  EXPECT_EQ(kinds["Documents/py4/m0.py"], "code");
  EXPECT_EQ(kinds.count("Documents/py5x"), 0u);
  EXPECT_EQ(kinds["Documents/lower/makefile"], "other");
  // A root holding a marker is walked like any other root.
  EXPECT_EQ(kinds["Site/package.json"], "code");
  EXPECT_EQ(kinds["Site/index.js"], "code");
  EXPECT_EQ(kinds.count("Site"), 0u);
}

TEST_P(ScanTest, ProjectMeasurement) {
  t.file("Documents/app/package.json", 10, kOld + 10);
  t.file("Documents/app/src/index.js", 20, kOld + 20);
  t.file("Documents/app/.git/HEAD", 5, kOld + 900);  // counts, but not for the last change
  t.file("Documents/app/.git/objects/ab/cd", 7, kOld + 800);
  t.file("Documents/app/node_modules/lib/x.js", 100, kOld + 700);
  t.file("Documents/app/src/build/out.o", 50, kOld + 600);  // a dependency folder at any depth
  t.file("Documents/app/dist/.hidden", 3, kOld + 500);
  t.file("Documents/elsewhere/big.bin", 1000, kOld + 999);
  fs::create_directory_symlink(t.at("Documents/elsewhere"), t.at("Documents/app/link"));
  fs::create_symlink(t.at("Documents/elsewhere/big.bin"), t.at("Documents/app/big.bin"));

  auto found = scan({t.at("Documents")});

  const Found* app = findPath(found, t.at("Documents/app"));
  ASSERT_TRUE(app);
  EXPECT_EQ(app->Kind, "project");
  ProjectInfo want;
  want.Files = 4;
  want.Bytes = 10 + 20 + 5 + 7 + 100 + 50 + 3;
  want.DepsBytes = 153;
  want.LastChange = kOld + 20;
  want.Git = true;
  want.Measured = kNow;
  ASSERT_TRUE(app->Project);
  EXPECT_EQ(*app->Project, want);
  EXPECT_EQ(app->Size, want.Bytes);
  EXPECT_EQ(app->Mtime, want.LastChange);
  for (const Found& f : found) EXPECT_EQ(f.Path.find("/app/"), std::string::npos) << f.Path;
}

TEST_P(ScanTest, ProjectWithoutFilesTakesItsFolderTime) {
  t.dir("Documents/bare/.git");
  t.dir("Documents/bare/src/empty");
  setMtime(t.at("Documents/bare"), kOld + 77);

  auto found = scan({t.at("Documents")});

  ASSERT_EQ(found.size(), 1u);
  ASSERT_TRUE(found[0].Project);
  EXPECT_EQ(found[0].Project->Files, 0);
  EXPECT_EQ(found[0].Project->LastChange, kOld + 77);
  EXPECT_TRUE(found[0].Project->Git);
}

TEST_P(ScanTest, ProjectMeasurementStopsAtItsEntryLimit) {
  t.file("Documents/p/Makefile", 1);
  t.file("Documents/p/a/x", 2);
  t.file("Documents/p/a/y", 4);
  t.file("Documents/p/b/z", 8);
  WalkTuning tuning;
  // The limit is tested when a folder's visit begins: "a" starts at 2 entries and is read
  // whole (4 entries then), so "b" is skipped.
  tuning.measureEntries = 3;

  auto found = scan({t.at("Documents")}, {}, tuning);

  ASSERT_EQ(found.size(), 1u);
  ASSERT_TRUE(found[0].Project);
  EXPECT_EQ(found[0].Project->Bytes, 7);
  EXPECT_TRUE(found[0].Project->Partial);
}

TEST_P(ScanTest, StoredProjectMeasurementIsReusedForADay) {
  t.file("Documents/p/Makefile", 1, kOld);
  std::string p = t.at("Documents/p");
  ProjectInfo stored;
  stored.Files = 99;
  stored.Bytes = 12345;
  stored.DepsBytes = 45;
  stored.LastChange = kOld - 1;
  stored.Partial = true;

  struct Case {
    int64_t age;
    bool reused;
  };
  for (Case c : {Case{23 * 3600, true}, Case{86399, true}, Case{86400, false},
                 Case{25 * 3600, false}, Case{-3600, true}}) {
    stored.Measured = kNow - c.age;
    ScanInputs in;
    in.known = {{p, stored}, {p + "/other", ProjectInfo{}}};
    auto found = scan({t.at("Documents")}, in);
    ASSERT_EQ(found.size(), 1u);
    ASSERT_TRUE(found[0].Project);
    if (c.reused) {
      EXPECT_EQ(*found[0].Project, stored) << c.age;
      EXPECT_EQ(found[0].Size, 12345) << c.age;
      EXPECT_EQ(found[0].Mtime, kOld - 1) << c.age;
    } else {
      EXPECT_EQ(found[0].Project->Files, 1) << c.age;
      EXPECT_EQ(found[0].Project->Measured, kNow) << c.age;
    }
  }
}

TEST_P(ScanTest, DepthLimit) {
  std::string rel = "Documents";
  for (int d = 1; d <= 13; ++d) {
    rel += "/d" + std::to_string(d);
    t.file(rel + "/f.txt");
  }
  auto found = scan({t.at("Documents")});

  // Depth first: the deepest file comes first, and nothing below d12 appears.
  ASSERT_EQ(found.size(), 12u);
  EXPECT_TRUE(found.front().Path.ends_with("/d12/f.txt")) << found.front().Path;
  for (const Found& f : found) EXPECT_EQ(f.Path.find("/d13/"), std::string::npos);
}

TEST_P(ScanTest, OverlappingRootsKeepTheEarlierLabel) {
  t.file("Documents/Work/a.txt");
  t.file("Documents/b.txt");

  auto outerFirst = scan({t.at("Documents"), t.at("Documents/Work")});
  EXPECT_EQ(t.rels(outerFirst),
            (std::vector<std::string>{"Documents/Work/a.txt", "Documents/b.txt"}));
  for (const Found& f : outerFirst) EXPECT_EQ(f.Root, "Documents");

  auto innerFirst = scan({t.at("Documents/Work/"), t.at("Documents")});
  EXPECT_EQ(t.rels(innerFirst),
            (std::vector<std::string>{"Documents/Work/a.txt", "Documents/b.txt"}));
  EXPECT_EQ(innerFirst[0].Root, "Work");
  EXPECT_EQ(innerFirst[1].Root, "Documents");
}

TEST_P(ScanTest, SymbolicLinksInsideARootAreNeverFollowed) {
  t.file("outside/secret.txt");
  t.file("Documents/real.txt");
  fs::create_directory_symlink(t.at("outside"), t.at("Documents/to-folder"));
  fs::create_symlink(t.at("Documents/real.txt"), t.at("Documents/to-file.txt"));
  fs::create_symlink(t.at("nowhere"), t.at("Documents/dangling.txt"));
  // A root that is itself a link is read through it, under the link's own path.
  fs::create_directory_symlink(t.at("Documents"), t.at("Docs"));

  auto found = scan({t.at("Documents"), t.at("Docs")});

  EXPECT_EQ(t.rels(found), (std::vector<std::string>{"Documents/real.txt", "Docs/real.txt"}));
  EXPECT_EQ(found[1].Root, "Docs");
}

TEST_P(ScanTest, BinFolderIsNeverWalked) {
  t.file("Trash-Bin/binned.txt");
  t.file("Documents/kept.txt");
  ScanInputs in;
  in.binDir = t.home() + "/./trash-bin/";

  auto found = scan({t.home()}, in);

  EXPECT_EQ(t.rels(found), (std::vector<std::string>{"Documents/kept.txt"}));
}

TEST_P(ScanTest, ItemLimitStopsTheWalk) {
  for (int i = 0; i < 5; ++i) t.file("A/f" + std::to_string(i) + ".txt");
  t.file("B/g.txt");

  ScanInputs in;
  in.itemLimit = 3;
  auto cut = scan({t.at("A"), t.at("B")}, in);
  EXPECT_EQ(t.rels(cut), (std::vector<std::string>{"A/f0.txt", "A/f1.txt", "A/f2.txt"}));
  EXPECT_TRUE(report.truncated);
  EXPECT_EQ(progress.Root.load(), "A");

  in.itemLimit = 0;  // the default
  auto all = scan({t.at("A"), t.at("B")}, in);
  EXPECT_EQ(all.size(), 6u);
  EXPECT_FALSE(report.truncated);
}

TEST_P(ScanTest, CancelledWalkStopsAndCallsItselfTruncated) {
  t.file("A/f.txt");
  CancelSource src;
  src.cancel();
  cancel = src.token();

  auto found = scan({t.at("A")});

  EXPECT_TRUE(found.empty());
  EXPECT_TRUE(report.truncated);
}

TEST_P(ScanTest, FoldersThatCannotBeListedAreReported) {
  t.file("Documents/locked/a.txt");
  t.file("Documents/vanished/b.txt");
  t.file("Documents/open/c.txt");
  t.file("Pictures/d.jpg");
  t.file("Desktop/e.txt");
  WalkTuning tuning;
  const std::string locked = t.at("Documents/locked"), vanished = t.at("Documents/vanished"),
                    pictures = t.at("Pictures");
  tuning.failList = [=](const std::string& path) {
    if (path == locked || path == pictures) return EACCES;
    if (path == vanished) return ENOENT;
    return 0;
  };

  auto found =
      scan({t.at("Missing"), t.at("Pictures"), t.at("Documents"), t.at("Desktop")}, {}, tuning);

  EXPECT_EQ(t.rels(found), (std::vector<std::string>{"Documents/open/c.txt", "Desktop/e.txt"}));
  // A missing root may be an unplugged drive; a folder that is gone below a root is not news.
  EXPECT_EQ(report.unreadable, (std::vector<std::string>{t.at("Missing"), pictures, locked}));
  EXPECT_FALSE(report.truncated);
}

TEST_P(ScanTest, SinkReceivesEverythingInOrderInBatches) {
  for (int i = 0; i < 2500; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "A/d%02d/f%04d.txt", i / 100, i);
    t.file(name);
  }
  ScanInputs in;
  in.roots = {t.at("A")};
  in.scanTime = kNow;
  WalkTuning tuning;
  tuning.helperThread = GetParam();
  Scanner sc(in, progress, {}, tuning);
  std::vector<size_t> sizes;
  std::vector<Found> all;
  WalkReport r = sc.Scan([&](std::vector<Found>&& b) {
    sizes.push_back(b.size());
    for (Found& f : b) all.push_back(std::move(f));
  });

  EXPECT_EQ(sizes, (std::vector<size_t>{2000, 500}));
  ASSERT_EQ(all.size(), 2500u);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(),
                             [](const Found& a, const Found& b) { return a.Path < b.Path; }));
  EXPECT_FALSE(r.truncated);
  EXPECT_EQ(progress.Files.load(), 2500);
}

// A random tree with every kind of folder the walk treats specially, walked by one thread and
// by two: the order, the limits and the measurements must be the same.
TEST(ScanOrderTest, HelperThreadChangesNothing) {
  Tree t;
  std::mt19937 rng(20240501);
  auto pick = [&](int n) { return static_cast<int>(rng() % n); };
  const char* specialFolders[] = {"Library",           "node_modules", "Tool.app", "Essay.pages",
                                  "Lib.photoslibrary", ".hidden",      "build"};
  const char* fileNames[] = {"a.txt", "B.jpg", "Screenshot 1.png", "c.py", ".hid", "~$x.docx",
                             "z.mov", "notes", "Makefile",         "w.md"};
  std::function<void(const std::string&, int)> grow = [&](const std::string& folder, int depth) {
    int files = 1 + pick(6);
    for (int i = 0; i < files; ++i) {
      std::string name = fileNames[pick(std::size(fileNames))];
      // Markers are rare, so that most folders are walked rather than measured.
      if (name == "Makefile" && pick(16) != 0) name = "makefile";
      t.file(folder + "/" + std::to_string(i) + "-" + name, pick(100), kOld + pick(1000));
      if (name == "Makefile") t.file(folder + "/Makefile");
    }
    int subs = depth == 0 ? 4 : depth < 3 ? 1 + pick(3) : depth < 15 ? pick(3) : 0;
    for (int i = 0; i < subs; ++i) {
      std::string name =
          pick(6) == 0 ? specialFolders[pick(std::size(specialFolders))] : "d" + std::to_string(i);
      std::string sub = folder + "/" + name;
      t.dir(sub);
      grow(sub, depth + 1);
    }
  };
  for (const char* root : {"Work", "Downloads", "Documents"}) grow(root, 0);

  auto walk = [&](bool helper, int64_t limit) {
    ScanInputs in;
    in.roots = {t.at("Work"), t.at("Downloads"), t.at("Documents"), t.at("Work/0a.txt")};
    in.itemLimit = limit;
    in.scanTime = kNow;
    Progress progress;
    WalkTuning tuning;
    tuning.helperThread = helper;
    Scanner sc(in, progress, {}, tuning);
    auto found = sc.Scan();
    std::vector<std::string> lines;
    for (const Found& f : found)
      lines.push_back(f.Path + " " + f.Root + " " + f.Kind + " " + std::to_string(f.Size) + " " +
                      std::to_string(f.Mtime) + " " +
                      (f.Project ? f.Project->toJson().dump() : ""));
    lines.push_back("truncated=" + std::to_string(sc.report().truncated) +
                    " unreadable=" + std::to_string(sc.report().unreadable.size()) +
                    " files=" + std::to_string(progress.Files.load()));
    return lines;
  };
  auto alone = walk(false, 0);
  ASSERT_GT(alone.size(), 200u) << "the tree should exercise the walk, not only measurements";
  for (int run = 0; run < 5; ++run) EXPECT_EQ(walk(true, 0), alone);
  for (int64_t limit : {1, 17, 60}) EXPECT_EQ(walk(true, limit), walk(false, limit)) << limit;
}

TEST(RootLabelTest, KnownFoldersGetFixedLabels) {
  struct Case {
    std::string path, label;
  };
  const Case cases[] = {
      {"/h/Movies", "Videos"},       {"/h/videos", "Videos"},
      {"/h/DESKTOP/", "Desktop"},    {"/h/Pictures", "Pictures"},
      {"/h/documents", "Documents"}, {"/h/x/../Downloads", "Downloads"},
      {"/h/Projects", "Projects"},   {"/h/\u00dcbung", "\u00dcbung"},
      {"/h/Desktop 2", "Desktop 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(rootLabel(c.path), c.label) << c.path;
}

TEST(SamePathTest, CleanedAndCaseInsensitive) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const Case cases[] = {
      {"/h/Quillmoss Bin", "/h/quillmoss bin/", true},
      {"/h/./a//b", "/h/a/b", true},
      {"/h/a/../b", "/h/b", true},
      {"/h/\u00c4", "/h/\u00e4", true},
      {"/h/a", "/h/ab", false},
      {"/h/a", "h/a", false},
  };
  for (const Case& c : cases) EXPECT_EQ(samePath(c.a, c.b), c.same) << c.a << " / " << c.b;
}

TEST(ProjectSignsTest, MarkersAndCodeShare) {
  auto entries = [](std::initializer_list<std::pair<const char*, EntryType>> list) {
    std::vector<DirEntry> out;
    for (auto& [n, ty] : list) out.push_back({n, ty});
    return out;
  };
  auto repeat = [](std::vector<DirEntry> v, const std::string& stem, const std::string& ext, int n,
                   EntryType ty = EntryType::file) {
    for (int i = 0; i < n; ++i) v.push_back({stem + std::to_string(i) + ext, ty});
    return v;
  };
  constexpr auto F = EntryType::file, D = EntryType::folder, L = EntryType::link;

  EXPECT_TRUE(isProject(entries({{"a.txt", F}, {".git", F}})));
  EXPECT_TRUE(isProject(entries({{".git", D}})));
  EXPECT_TRUE(isProject(entries({{"App.xcodeproj", D}})));
  EXPECT_TRUE(isProject(entries({{"Tool.sln", L}})));
  EXPECT_FALSE(isProject(entries({{"makefile", F}, {"App.SLN", F}, {"go.sum", F}})));

  struct Case {
    std::vector<DirEntry> entries;
    bool code;
    const char* what;
  };
  auto py5 = repeat({}, "m", ".py", 5);
  const Case cases[] = {
      {repeat(py5, "t", ".txt", 5), true, "5 py + 5 txt"},
      {repeat(py5, "t", ".txt", 6), false, "5 py + 6 txt"},
      {repeat({}, "m", ".py", 4), false, "4 py"},
      {repeat(py5, ".h", ".txt", 20), true, "hidden files do not count"},
      {repeat(py5, "d", "", 20, D), true, "folders do not count"},
      {repeat(py5, "l", ".txt", 6, L), false, "links count as non-folders"},
      {repeat({}, "m", ".PY", 5), true, "extension in any case"},
  };
  for (const Case& c : cases) EXPECT_EQ(looksLikeCode(c.entries), c.code) << c.what;
}

}  // namespace
}  // namespace quillmoss
