#include "platform/platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "preview/render.h"
#include "preview/render_vips.h"
#include "support/platform_fixture.h"
#include "support/small_disk.h"
#include "util/paths.h"

namespace quillmoss {
namespace {

namespace fs = std::filesystem;
using namespace testing;  // NOLINT: the fixture's helpers

// 2024-03-05 07:08:09 UTC, which is 10:08:09 on the wall clock of the zone below.
constexpr std::chrono::seconds kDeletedAt{1709622489};

// The freedesktop home Trash, in a zone three hours east of UTC so that a record written in
// UTC shows.
class LinuxTrashTest : public PlatformTest {
 protected:
  ScopedZone zone{"QMT-3"};
  std::string trash = home / ".local/share/Trash";

  std::unique_ptr<Platform> platform() {
    PlatformOptions o = options();
    o.now = [] { return std::chrono::system_clock::time_point(kDeletedAt); };
    return makeLinuxPlatform(std::move(o));
  }
  std::string info(const std::string& name) const {
    return readFileText(trash + "/info/" + name + ".trashinfo");
  }
  static std::string record(const std::string& escapedPath) {
    return "[Trash Info]\nPath=" + escapedPath + "\nDeletionDate=2024-03-05T10:08:09\n";
  }
  void SetUp() override {
    // The expected records below leave the home folder's own path unescaped.
    ASSERT_EQ(home.path().find_first_not_of(
                  "/abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~"),
              std::string::npos);
  }
};

TEST_F(LinuxTrashTest, RecordsTheOriginalPathPercentEncoded) {
  const std::pair<const char*, const char*> cases[] = {
      {"plain.txt", "plain.txt"},         {"two words.png", "two%20words.png"},
      {"100%.txt", "100%25.txt"},         {"café.jpg", "caf%C3%A9.jpg"},
      {"#1 notes.md", "%231%20notes.md"}, {"a&b=c+d;e'(f).txt", "a%26b%3Dc%2Bd%3Be%27%28f%29.txt"},
      {"line\nbreak", "line%0Abreak"},
  };
  std::vector<std::string> paths;
  for (const auto& [name, escaped] : cases) {
    paths.push_back(home / (std::string("My Desktop/") + name));
    writeFile(paths.back(), name);
  }
  Result<> r = firstFailure(platform()->MoveToTrash(paths));
  ASSERT_TRUE(r.ok()) << r.error().message;
  for (const auto& [name, escaped] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(readFileText(trash + "/files/" + name), name);
    EXPECT_EQ(info(name), record(home.path() + "/My%20Desktop/" + escaped));
  }
  EXPECT_TRUE(namesIn(home / "My Desktop").empty());
  // Owner only: the names of trashed files say as much as the files.
  EXPECT_EQ(modeOf(trash + "/files"), 0700u);
  EXPECT_EQ(modeOf(trash + "/info"), 0700u);
}

TEST_F(LinuxTrashTest, TakenNamesAreSteppedOverInBothFolders) {
  writeFile(home / "Desktop/a.png", "from Desktop");
  ASSERT_TRUE(firstFailure(platform()->MoveToTrash({home / "Desktop/a.png"})).ok());
  writeFile(home / "Downloads/a.png", "from Downloads");
  // Left behind by other programs: an item without its record, a record without its item.
  writeFile(trash + "/files/b.txt", "orphan item");
  writeFile(trash + "/info/c.txt.trashinfo", "orphan record");
  writeFile(home / "Downloads/b.txt", "b");
  writeFile(home / "Downloads/c.txt", "c");

  Result<> r = firstFailure(platform()->MoveToTrash(
      {home / "Downloads/a.png", home / "Downloads/b.txt", home / "Downloads/c.txt"}));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(readFileText(trash + "/files/a.png"), "from Desktop");
  EXPECT_EQ(readFileText(trash + "/files/a (2).png"), "from Downloads");
  EXPECT_EQ(info("a.png"), record(home / "Desktop/a.png"));
  EXPECT_EQ(info("a (2).png"), record(home / "Downloads/a.png"));
  EXPECT_EQ(readFileText(trash + "/files/b.txt"), "orphan item");
  EXPECT_EQ(info("b (2).txt"), record(home / "Downloads/b.txt"));
  EXPECT_EQ(info("c.txt"), "orphan record");
  EXPECT_EQ(readFileText(trash + "/files/c (2).txt"), "c");
  EXPECT_EQ(namesIn(trash + "/files"),
            (std::set<std::string>{"a.png", "a (2).png", "b.txt", "b (2).txt", "c (2).txt"}));
}

TEST_F(LinuxTrashTest, FoldersGoWhole) {
  writeFile(home / "Projects/old/src/main.c", "int main;");
  writeFile(home / "Projects/old/README", "readme");
  fs::create_symlink("src/main.c", home / "Projects/old/link");
  ASSERT_TRUE(firstFailure(platform()->MoveToTrash({home / "Projects/old/"})).ok());
  EXPECT_FALSE(fs::exists(home / "Projects/old"));
  EXPECT_EQ(readFileText(trash + "/files/old/src/main.c"), "int main;");
  EXPECT_EQ(readFileText(trash + "/files/old/README"), "readme");
  EXPECT_EQ(fs::read_symlink(trash + "/files/old/link"), "src/main.c");
  EXPECT_EQ(info("old"), record(home / "Projects/old"));
}

TEST_F(LinuxTrashTest, AFailureLeavesThatPathAloneAndTheOthersStillGo) {
  struct Case {
    const char* name;
    std::string bad;
  };
  const Case cases[] = {
      {"gone", home / "gone.txt"},
      // A folder cannot be moved into itself: its record is written before the move fails.
      {"holds the Trash", home / ".local"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(home / "first.txt", "1");
    writeFile(home / "last.txt", "3");
    auto results = platform()->MoveToTrash({home / "first.txt", c.bad, home / "last.txt"});
    ASSERT_EQ(results.size(), 3u);
    EXPECT_TRUE(results[0].ok());
    ASSERT_FALSE(results[1].ok());
    EXPECT_NE(results[1].error().message.find(c.bad), std::string::npos)
        << results[1].error().message;
    EXPECT_TRUE(results[2].ok());
    EXPECT_EQ(namesIn(trash + "/info"),
              (std::set<std::string>{"first.txt.trashinfo", "last.txt.trashinfo"}));
    EXPECT_EQ(namesIn(trash + "/files"), (std::set<std::string>{"first.txt", "last.txt"}));
    for (const char* n : {"first.txt", "last.txt"}) {
      fs::remove(trash + "/info/" + n + ".trashinfo");
      fs::remove(trash + "/files/" + n);
    }
  }
}

// The info file's name adds ".trashinfo" to the item's: a name near the file system's limit
// takes a shortened name in the Trash, and its record keeps the whole original path.
TEST_F(LinuxTrashTest, ANameTooLongForItsRecordIsShortenedKeepingTheExtension) {
  const std::string longStem(246, 'n');
  // A two-byte character right where the cut falls must not be split.
  const std::string accented = std::string(241, 'e') + "\xc3\xa9" + "tail";
  struct Case {
    std::string name;
    std::string trashed;
    std::string recorded;  // the name as the record writes it
  };
  const Case cases[] = {
      {longStem + ".txt", std::string(241, 'n') + ".txt", longStem + ".txt"},
      {std::string(250, 'x'), std::string(245, 'x'), std::string(250, 'x')},
      {accented + ".md", std::string(241, 'e') + ".md", std::string(241, 'e') + "%C3%A9tail.md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.size());
    writeFile(home / c.name, "long");
    ASSERT_TRUE(firstFailure(platform()->MoveToTrash({home / c.name})).ok());
    EXPECT_EQ(readFileText(trash + "/files/" + c.trashed), "long");
    EXPECT_EQ(info(c.trashed), record(home / c.recorded));
  }
  // A second one of the same name is numbered within the same room.
  writeFile(home / (longStem + ".txt"), "again");
  ASSERT_TRUE(firstFailure(platform()->MoveToTrash({home / (longStem + ".txt")})).ok());
  EXPECT_EQ(readFileText(trash + "/files/" + std::string(237, 'n') + " (2).txt"), "again");
}

TEST_F(LinuxTrashTest, NothingToTrashTouchesNothing) {
  EXPECT_TRUE(platform()->MoveToTrash({}).empty());
  EXPECT_FALSE(fs::exists(home / ".local"));
}

TEST_F(LinuxTrashTest, TheTrashFollowsAnAbsoluteDataHome) {
  TempDir data;
  const std::pair<std::string, std::string> cases[] = {
      {data.path(), data / "Trash"},
      // Relative values are to be ignored.
      {"relative/data", trash},
  };
  for (const auto& [value, where] : cases) {
    SCOPED_TRACE(value);
    ScopedEnv env("XDG_DATA_HOME", value.c_str());
    writeFile(home / "x.txt", "x");
    ASSERT_TRUE(firstFailure(platform()->MoveToTrash({home / "x.txt"})).ok());
    EXPECT_EQ(readFileText(where + "/files/x.txt"), "x");
    EXPECT_EQ(readFileText(where + "/info/x.txt.trashinfo"), record(home / "x.txt"));
    fs::remove_all(where);
  }
}

// On another volume an item goes to that volume's own Trash by a rename, with its path in
// the record relative to the volume's top.
TEST_F(LinuxTrashTest, AnItemOnAnotherVolumeGoesToThatVolumesOwnTrash) {
  const std::string top = home / "Volume";
  SmallDisk disk(top, 4 << 20);
  REQUIRE_MOUNTED(disk);
  writeFile(top + "/photo.jpg", "jpeg bytes");
  writeFile(top + "/Album/one.jpg", "one");
  Result<> r = firstFailure(platform()->MoveToTrash({top + "/photo.jpg", top + "/Album"}));
  ASSERT_TRUE(r.ok()) << r.error().message;
  const std::string own = top + "/.Trash-" + std::to_string(::getuid());
  EXPECT_EQ(readFileText(own + "/files/photo.jpg"), "jpeg bytes");
  EXPECT_EQ(readFileText(own + "/files/Album/one.jpg"), "one");
  EXPECT_EQ(readFileText(own + "/info/photo.jpg.trashinfo"), record("photo.jpg"));
  EXPECT_EQ(modeOf(own), 0700u);
  EXPECT_EQ(namesIn(top), std::set<std::string>{".Trash-" + std::to_string(::getuid())});
  EXPECT_TRUE(namesIn(trash + "/files").empty()) << "nothing was copied into the home Trash";
}

// Where the volume has no Trash of ours (here a file holds its name), the item is copied
// into the home Trash and then removed, leaving no temporary copy.
TEST_F(LinuxTrashTest, WithoutATrashOfItsOwnAVolumesItemIsCopiedHome) {
  const std::string top = home / "Volume";
  SmallDisk disk(top, 4 << 20);
  REQUIRE_MOUNTED(disk);
  writeFile(top + "/.Trash-" + std::to_string(::getuid()), "not a folder");
  writeFile(top + "/photo.jpg", "jpeg bytes");
  Result<> r = firstFailure(platform()->MoveToTrash({top + "/photo.jpg"}));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(readFileText(trash + "/files/photo.jpg"), "jpeg bytes");
  EXPECT_EQ(info("photo.jpg"), record(top + "/photo.jpg"));
  EXPECT_FALSE(fs::exists(top + "/photo.jpg"));
  EXPECT_EQ(namesIn(trash + "/files"), std::set<std::string>{"photo.jpg"})
      << "no temporary copy left behind";
}

using LinuxTest = PlatformTest;

TEST_F(LinuxTest, AutostartEntryFollowsTheDesktopEntryRules) {
  struct Case {
    std::string exe;
    std::string exec;  // the Exec line as written
    std::string tryExec;
  };
  // TryExec is a plain value: only the key file's own escapes apply to it.
  const Case cases[] = {
      {"/usr/bin/quillmoss", "Exec=/usr/bin/quillmoss --background",
       "TryExec=/usr/bin/quillmoss"},
      {"/opt/My Apps/quillmoss", R"(Exec="/opt/My Apps/quillmoss" --background)",
       "TryExec=/opt/My Apps/quillmoss"},
      // Inside quotes " ` $ \ take a backslash, and the key file doubles every backslash.
      {R"(/opt/say "hi"/quillmoss)", R"(Exec="/opt/say \\"hi\\"/quillmoss" --background)",
       R"(TryExec=/opt/say "hi"/quillmoss)"},
      {R"(/opt/back\slash/quillmoss)", R"(Exec="/opt/back\\\\slash/quillmoss" --background)",
       R"(TryExec=/opt/back\\slash/quillmoss)"},
      {"/opt/$HOME `x`/quillmoss", R"(Exec="/opt/\\$HOME \\`x\\`/quillmoss" --background)",
       "TryExec=/opt/$HOME `x`/quillmoss"},
      {"/opt/it's/quillmoss", R"(Exec="/opt/it's/quillmoss" --background)",
       "TryExec=/opt/it's/quillmoss"},
      // A lone % would start a field code.
      {"/opt/100%/quillmoss", "Exec=/opt/100%%/quillmoss --background",
       "TryExec=/opt/100%/quillmoss"},
  };
  const std::string file = home / ".config/autostart/quillmoss.desktop";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe);
    exe = c.exe;
    ASSERT_TRUE(makeLinuxPlatform(options())->SetAutostart(true).ok());
    EXPECT_EQ(readFileText(file), "[Desktop Entry]\nType=Application\nName=Quillmoss\n" + c.exec +
                                      "\n" + c.tryExec +
                                      "\nX-GNOME-Autostart-enabled=true\nNoDisplay=true\n");
  }
}

// The session's own launcher reads the entry back into the same program path.
TEST_F(LinuxTest, AutostartEntryStartsTheProgramThroughGio) {
  if (::system("command -v gio >/dev/null 2>&1") != 0) GTEST_SKIP() << "no gio";
  TempDir where;
  exe = where / R"(My "odd" $dir\ `x` (2)/quillmoss)";
  fs::create_directories(dirName(exe));
  const std::string out = where / "started";
  writeScript(exe,
              "{ echo \"self=$0\"; echo \"argc=$#\"; for a in \"$@\"; do printf '[%s]\\n' "
              "\"$a\"; done; } > '" +
                  out + ".part' && mv '" + out + ".part' '" + out + "'\n");
  ASSERT_TRUE(makeLinuxPlatform(options())->SetAutostart(true).ok());
  const std::string entry = home / ".config/autostart/quillmoss.desktop";
  std::string cmd = "gio launch '" + entry + "' >/dev/null 2>&1";
  ASSERT_EQ(::system(cmd.c_str()), 0) << readFileText(entry);
  EXPECT_EQ(waitAndRead(out), "self=" + exe + "\nargc=1\n[--background]\n");
}

TEST_F(LinuxTest, AutostartEntryFollowsAnAbsoluteConfigHome) {
  TempDir config;
  const std::pair<std::string, std::string> cases[] = {
      {config.path(), config / "autostart/quillmoss.desktop"},
      {"relative/config", home / ".config/autostart/quillmoss.desktop"},
  };
  for (const auto& [value, entry] : cases) {
    SCOPED_TRACE(value);
    ScopedEnv env("XDG_CONFIG_HOME", value.c_str());
    auto platform = makeLinuxPlatform(options());
    ASSERT_TRUE(platform->SetAutostart(true).ok());
    EXPECT_TRUE(fs::exists(entry));
    EXPECT_TRUE(platform->AutostartEnabled());
    ASSERT_TRUE(platform->SetAutostart(false).ok());
    EXPECT_FALSE(fs::exists(entry));
  }
}

TEST_F(LinuxTest, NoMoveToApplications) {
  exe = "/Volumes/Quillmoss/Quillmoss.app/Contents/MacOS/quillmoss";
  auto platform = makeLinuxPlatform(options());
  EXPECT_EQ(platform->InstallLocation(), (std::pair<std::string, bool>{exe, false}));
  Result<std::string> r = platform->SelfInstall();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "moving to Applications is only available on macOS");
}

}  // namespace
}  // namespace quillmoss

namespace quillmoss {
namespace {

using namespace testing;  // NOLINT: the fixture's helpers

// The system renderer on Linux: thumbnailer entries in a data folder of the test's own, a
// stub thumbnailer that records its arguments and hands back a generated PNG, and the
// temporary folder in a place the test can watch.
class OsThumbLinux : public PlatformTest {
 protected:
  TempDir share, tmp;
  ScopedEnv dataDirs{"XDG_DATA_DIRS", share.path().c_str()};
  ScopedEnv tmpdir{"TMPDIR", tmp.path().c_str()};
  std::string out = home / "thumb.jpg";
  std::string fixture = tools / "made.png";

  void SetUp() override {
    ensureVips();
    // 500 × 300, a red block in the top-left corner.
    vips::VImage base = vips::VImage::black(500, 300, vips::VImage::option()->set("bands", 3))
                            .new_from_image({20, 140, 40});
    vips::VImage red = vips::VImage::black(50, 50, vips::VImage::option()->set("bands", 3))
                           .new_from_image({255, 0, 0});
    base.insert(red, 0, 0).cast(VIPS_FORMAT_UCHAR).pngsave(fixture.c_str());
  }
  void entry(const std::string& name, const std::string& body) {
    writeFile(share / ("thumbnailers/" + name), body);
  }
  // Copies the fixture to the path after "--out", when `works`.
  void thumbnailerStub(const std::string& tool, bool works = true) {
    recordingStub(tool, works ? "while [ $# -gt 1 ]; do [ \"$1\" = --out ] && cp '" + fixture +
                                    "' \"$2\"; shift; done\nexit 0\n"
                              : "exit 1\n");
  }
};

TEST_F(OsThumbLinux, RunsTheThumbnailerThatClaimsTheTypeAndConvertsItsPng) {
  thumbnailerStub("fakethumb");
  entry("fake.thumbnailer",
        "# comment\n[Thumbnailer Entry]\nTryExec=fakethumb\n"
        "Exec=fakethumb -s %s \"--in\" %i --uri %u --out %o 100%% %x\n"
        "MimeType=application/x-other;video/mp4;\n[Other Group]\nExec=wrong\n");
  std::string src = home / "Holiday clip #1.mp4";
  writeFile(src, "not really a video");
  Result<> r = makeLinuxPlatform(options())->osThumb(src, out, 200, renderWithLoaders);
  ASSERT_TRUE(r.ok()) << r.error().message;

  std::vector<Call> calls = callsIn(log("fakethumb"));
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].size(), 9u);
  std::string png = calls[0][7];
  EXPECT_EQ(calls[0],
            (Call{"-s", "200", "--in", src, "--uri",
                  "file://" + home.path() + "/Holiday%20clip%20%231.mp4", "--out", png, "100%"}));
  EXPECT_EQ(dirName(dirName(png)), tmp.path());
  EXPECT_TRUE(baseName(dirName(png)).starts_with("qmth")) << png;
  EXPECT_TRUE(namesIn(tmp.path()).empty()) << "scratch folder left behind";

  vips::VImage img = vips::VImage::new_from_file(out.c_str());
  EXPECT_EQ(std::string(vips_foreign_find_load(out.c_str())), "VipsForeignLoadJpegFile");
  EXPECT_EQ(img.width(), 200);
  EXPECT_EQ(img.height(), 120);
  std::vector<double> corner = img.getpoint(5, 5), middle = img.getpoint(150, 80);
  EXPECT_GT(corner[0], 200);
  EXPECT_LT(corner[1], 60);
  EXPECT_LT(middle[0], 60);
  EXPECT_EQ(modeOf(out), 0600u);
}

TEST_F(OsThumbLinux, WithoutAWorkingThumbnailerThereIsNoPicture) {
  struct Case {
    const char* name;
    std::string entry;
    bool works;
    bool noPreview;
  };
  const std::string group = "[Thumbnailer Entry]\n";
  const Case cases[] = {
      {"no entry claims the type", group + "Exec=fakethumb %i %o\nMimeType=image/x-other;\n", true,
       true},
      {"its program is missing",
       group + "TryExec=/nonexistent/thumb\nExec=fakethumb --out %o\nMimeType=video/mp4\n", true,
       true},
      {"keys outside the entry group",
       "[Desktop Entry]\nExec=fakethumb --out %o\nMimeType=video/mp4\n", true, true},
      {"the thumbnailer fails", group + "Exec=fakethumb --out %o\nMimeType=video/mp4\n", false,
       false},
      {"it writes nothing", group + "Exec=fakethumb --elsewhere %o\nMimeType=video/mp4\n", true,
       false},
  };
  std::string src = home / "clip.mp4";
  writeFile(src, "not really a video");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    thumbnailerStub("fakethumb", c.works);
    entry("fake.thumbnailer", c.entry);
    ::unlink(out.c_str());
    Result<> r = makeLinuxPlatform(options())->osThumb(src, out, 1200, renderWithLoaders);
    ASSERT_FALSE(r.ok());
    if (c.noPreview) {
      EXPECT_EQ(r.error().message, kNoPreview);
    }
    EXPECT_FALSE(pathExists(out));
    EXPECT_TRUE(namesIn(tmp.path()).empty()) << "scratch folder left behind";
  }
  // A type outside the table never reaches a thumbnailer, even one claiming everything.
  thumbnailerStub("fakethumb");
  entry("fake.thumbnailer", group + "Exec=fakethumb --out %o\nMimeType=application/octet-stream\n");
  writeFile(home / "data.xyz", "bytes");
  Result<> r = makeLinuxPlatform(options())->osThumb(home / "data.xyz", out, 1200, renderWithLoaders);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, kNoPreview);
}

// libvips reads SVG itself: no thumbnailer is asked, and the picture fits the size asked for.
TEST_F(OsThumbLinux, LibvipsLoadersComeFirst) {
  thumbnailerStub("fakethumb");
  entry("fake.thumbnailer",
        "[Thumbnailer Entry]\nExec=fakethumb --out %o\nMimeType=image/svg+xml;\n");
  std::string src = home / "logo.svg";
  writeFile(src,
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"400\" height=\"200\">"
            "<rect width=\"400\" height=\"200\" fill=\"#0000ff\"/></svg>");
  Result<> r = makeLinuxPlatform(options())->osThumb(src, out, 100, renderWithLoaders);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(callsIn(log("fakethumb")).empty());
  vips::VImage img = vips::VImage::new_from_file(out.c_str());
  EXPECT_EQ(img.width(), 100);
  EXPECT_EQ(img.height(), 50);
  EXPECT_GT(img.getpoint(50, 25)[2], 200);
}

}  // namespace
}  // namespace quillmoss
