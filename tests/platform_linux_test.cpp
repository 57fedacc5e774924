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

#include "support/platform_fixture.h"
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
  Result<> r = platform()->MoveToTrash(paths);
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
  ASSERT_TRUE(platform()->MoveToTrash({home / "Desktop/a.png"}).ok());
  writeFile(home / "Downloads/a.png", "from Downloads");
  // Left behind by other programs: an item without its record, a record without its item.
  writeFile(trash + "/files/b.txt", "orphan item");
  writeFile(trash + "/info/c.txt.trashinfo", "orphan record");
  writeFile(home / "Downloads/b.txt", "b");
  writeFile(home / "Downloads/c.txt", "c");

  Result<> r = platform()->MoveToTrash(
      {home / "Downloads/a.png", home / "Downloads/b.txt", home / "Downloads/c.txt"});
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
  ASSERT_TRUE(platform()->MoveToTrash({home / "Projects/old/"}).ok());
  EXPECT_FALSE(fs::exists(home / "Projects/old"));
  EXPECT_EQ(readFileText(trash + "/files/old/src/main.c"), "int main;");
  EXPECT_EQ(readFileText(trash + "/files/old/README"), "readme");
  EXPECT_EQ(fs::read_symlink(trash + "/files/old/link"), "src/main.c");
  EXPECT_EQ(info("old"), record(home / "Projects/old"));
}

TEST_F(LinuxTrashTest, AFailureStopsThereAndLeavesNoRecord) {
  writeFile(home / "first.txt", "1");
  writeFile(home / "last.txt", "3");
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
    Result<> r = platform()->MoveToTrash({home / "first.txt", c.bad, home / "last.txt"});
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find(c.bad), std::string::npos) << r.error().message;
    EXPECT_EQ(namesIn(trash + "/info"), std::set<std::string>{"first.txt.trashinfo"});
    EXPECT_EQ(namesIn(trash + "/files"), std::set<std::string>{"first.txt"});
    EXPECT_TRUE(fs::exists(home / "last.txt"));
    fs::remove(trash + "/info/first.txt.trashinfo");
    fs::rename(trash + "/files/first.txt", home / "first.txt");
  }
}

TEST_F(LinuxTrashTest, NothingToTrashTouchesNothing) {
  EXPECT_TRUE(platform()->MoveToTrash({}).ok());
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
    ASSERT_TRUE(platform()->MoveToTrash({home / "x.txt"}).ok());
    EXPECT_EQ(readFileText(where + "/files/x.txt"), "x");
    EXPECT_EQ(readFileText(where + "/info/x.txt.trashinfo"), record(home / "x.txt"));
    fs::remove_all(where);
  }
}

TEST_F(LinuxTrashTest, AnItemOnAnotherVolumeIsCopiedThenRemoved) {
  OtherVolume other(home.path());
  if (other.path().empty()) GTEST_SKIP() << "no second file system at /dev/shm";
  writeFile(other.path() + "/photo.jpg", "jpeg bytes");
  writeFile(other.path() + "/Album/one.jpg", "one");
  Result<> r = platform()->MoveToTrash({other.path() + "/photo.jpg", other.path() + "/Album"});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(readFileText(trash + "/files/photo.jpg"), "jpeg bytes");
  EXPECT_EQ(readFileText(trash + "/files/Album/one.jpg"), "one");
  EXPECT_TRUE(namesIn(other.path()).empty());
  EXPECT_EQ(info("photo.jpg"), record(other.path() + "/photo.jpg"));
  EXPECT_EQ(namesIn(trash + "/files"), (std::set<std::string>{"photo.jpg", "Album"}))
      << "no temporary copy left behind";
}

using LinuxTest = PlatformTest;

TEST_F(LinuxTest, AutostartEntryFollowsTheDesktopEntryRules) {
  struct Case {
    std::string exe;
    std::string exec;  // the Exec line as written
  };
  const Case cases[] = {
      {"/usr/bin/quillmoss", "Exec=/usr/bin/quillmoss --background"},
      {"/opt/My Apps/quillmoss", R"(Exec="/opt/My Apps/quillmoss" --background)"},
      // Inside quotes " ` $ \ take a backslash, and the key file doubles every backslash.
      {R"(/opt/say "hi"/quillmoss)", R"(Exec="/opt/say \\"hi\\"/quillmoss" --background)"},
      {R"(/opt/back\slash/quillmoss)", R"(Exec="/opt/back\\\\slash/quillmoss" --background)"},
      {"/opt/$HOME `x`/quillmoss", R"(Exec="/opt/\\$HOME \\`x\\`/quillmoss" --background)"},
      {"/opt/it's/quillmoss", R"(Exec="/opt/it's/quillmoss" --background)"},
      // A lone % would start a field code.
      {"/opt/100%/quillmoss", "Exec=/opt/100%%/quillmoss --background"},
  };
  const std::string file = home / ".config/autostart/quillmoss.desktop";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe);
    exe = c.exe;
    ASSERT_TRUE(makeLinuxPlatform(options())->SetAutostart(true).ok());
    EXPECT_EQ(readFileText(file), "[Desktop Entry]\nType=Application\nName=Quillmoss\n" + c.exec +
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
