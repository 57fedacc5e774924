#include "platform/platform_macos.h"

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
#include "support/platform_fixture.h"
#include "util/paths.h"

namespace quillmoss {
namespace {

namespace fs = std::filesystem;
using namespace testing;  // NOLINT: the fixture's helpers

TEST(MacPlatform, AppleScriptQuote) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"/Users/me/a b.png", R"("/Users/me/a b.png")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"\\\"", R"("\\\"")"},
      {"two\nlines", R"("two\nlines")"},
      {"tab\there\rcr", R"("tab\there\rcr")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"bell\a del\x7f", R"("bell\a del\x7f")"},
      {"café ünïcode", R"("café ünïcode")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(appleScriptQuote(in), want) << in;
}

using MacTest = PlatformTest;

TEST_F(MacTest, TrashAsksFinderInBatchesOfFifty) {
  recordingStub("osascript");
  std::vector<std::string> paths;
  for (int i = 0; i < 120; ++i)
    paths.push_back("/Users/me/Quillmoss Bin/shot " + std::to_string(i) + ".png");
  Result<> r = firstFailure(mac()->MoveToTrash(paths));
  ASSERT_TRUE(r.ok()) << r.error().message;

  std::vector<Call> calls = callsIn(log("osascript"));
  ASSERT_EQ(calls.size(), 3u);
  const size_t sizes[] = {50, 50, 20};
  size_t next = 0;
  for (size_t c = 0; c < 3; ++c) {
    std::string script = "tell application \"Finder\" to delete {";
    for (size_t k = 0; k < sizes[c]; ++k, ++next)
      script += (k ? ", " : "") + std::string("POSIX file \"") + paths[next] + "\"";
    script += "}";
    EXPECT_EQ(calls[c], (Call{"-e", script})) << "batch " << c;
  }
}

TEST_F(MacTest, TrashQuotesEachPathForAppleScript) {
  recordingStub("osascript");
  ASSERT_TRUE(
      firstFailure(mac()->MoveToTrash({"/Users/me/say \"hi\" \\ bye.txt", "/Users/me/b.txt"}))
          .ok());
  const std::string script = R"(tell application "Finder" to delete {POSIX file )"
                             R"("/Users/me/say \"hi\" \\ bye.txt", POSIX file "/Users/me/b.txt"})";
  EXPECT_EQ(callsIn(log("osascript")), (std::vector<Call>{Call{"-e", script}}));
}

TEST_F(MacTest, TrashOfNothingRunsNothing) {
  recordingStub("osascript");
  EXPECT_TRUE(mac()->MoveToTrash({}).empty());
  EXPECT_TRUE(callsIn(log("osascript")).empty());
}

// Finder refuses when the user has not allowed the automation, and is absent outside a
// desktop session: the items still go to the Trash folder, never over what lies there.
TEST_F(MacTest, TrashFallsBackToTheTrashFolderUnderAFreeName) {
  const std::pair<const char*, std::string> finders[] = {
      {"Finder refuses", "echo 'Not authorised to send Apple events to Finder.' >&2; exit 1\n"},
      {"no osascript", ""},
  };
  for (const auto& [name, body] : finders) {
    SCOPED_TRACE(name);
    fs::remove_all(home / ".Trash");
    fs::remove(tools / "osascript");
    if (!body.empty()) stub("osascript", body);
    writeFile(home / ".Trash/a.png", "already in the Trash");
    writeFile(home / "Quillmoss Bin/a.png", "binned");
    writeFile(home / "Quillmoss Bin/Folder/inner.txt", "inner");

    Result<> r = firstFailure(
        mac()->MoveToTrash({home / "Quillmoss Bin/a.png", home / "Quillmoss Bin/Folder"}));
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(readFileText(home / ".Trash/a.png"), "already in the Trash");
    EXPECT_EQ(readFileText(home / ".Trash/a (2).png"), "binned");
    EXPECT_EQ(readFileText(home / ".Trash/Folder/inner.txt"), "inner");
    EXPECT_TRUE(namesIn(home / "Quillmoss Bin").empty());
  }
}

TEST_F(MacTest, TrashFallbackFailureNamesBothCauses) {
  stub("osascript", "printf '  execution error: Finder got an error. (-1743)\\n\\n'; exit 1\n");
  const std::string item = home / "x.png";
  writeFile(item, "x");
  // No Trash folder to fall back on.
  Result<> r = firstFailure(mac()->MoveToTrash({item}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message,
            "trash: exit status 1 (execution error: Finder got an error. (-1743)); fallback: "
            "rename " +
                item + " " + home / ".Trash/x.png" + ": " + std::strerror(ENOENT));
  EXPECT_TRUE(fs::exists(item));
}

TEST_F(MacTest, AFailedFallbackLeavesThatPathAndTheOthersStillGo) {
  // Finder takes the first item of the second batch, then fails on the rest.
  recordingStub("osascript", "case \"$2\" in *f50*) rm -f '" + home / "Bin/f50" +
                                 "';; esac; exit 1\n");
  fs::create_directories(home / ".Trash");
  std::vector<std::string> paths;
  for (int i = 0; i < 53; ++i) {
    // The Trash folder cannot be moved into itself.
    paths.push_back(i == 51 ? home / ".Trash" : home / ("Bin/f" + std::to_string(i)));
    if (i != 51) writeFile(paths.back(), "x");
  }
  auto results = mac()->MoveToTrash(paths);
  ASSERT_EQ(results.size(), paths.size());
  EXPECT_EQ(callsIn(log("osascript")).size(), 2u);
  for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(results[i].ok(), i != 51) << i;
  EXPECT_NE(results[51].error().message.find(paths[51]), std::string::npos)
      << results[51].error().message;
  EXPECT_EQ(namesIn(home / ".Trash").size(), 51u) << "every file but the one Finder took";
  EXPECT_TRUE(namesIn(home / "Bin").empty());
}

TEST_F(MacTest, LaunchAgentFileHasTheEightLinesWithTheEscapedPath) {
  ScopedUmask mask(022);
  exe = "/Applications/Q&A <Tools>.app/Contents/MacOS/quillmoss";
  auto m = mac();
  const std::string file = home / "Library/LaunchAgents/com.quillmoss.agent.plist";
  EXPECT_EQ(m->launchAgentPath(), file);
  ASSERT_TRUE(m->SetAutostart(true).ok());
  EXPECT_EQ(readFileText(file),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\"><dict>\n"
            "  <key>Label</key><string>com.quillmoss.agent</string>\n"
            "  <key>ProgramArguments</key><array><string>/Applications/Q&amp;A "
            "&lt;Tools&gt;.app/Contents/MacOS/quillmoss</string><string>--background</string>"
            "</array>\n"
            "  <key>RunAtLoad</key><true/>\n"
            "  <key>ProcessType</key><string>Interactive</string>\n"
            "</dict></plist>\n");
  EXPECT_EQ(modeOf(file), 0644u);
  EXPECT_EQ(modeOf(home / "Library/LaunchAgents"), 0755u);
  EXPECT_EQ(modeOf(home / "Library"), 0755u);
}

TEST_F(MacTest, InstallLocationAndAutostartFromPlacesToMoveAwayFrom) {
  struct Case {
    std::string exe;
    bool needsMove;
  };
  const Case cases[] = {
      {"/Volumes/Quillmoss/Quillmoss.app/Contents/MacOS/quillmoss", true},
      {"/private/var/folders/xy/T/AppTranslocation/5A1B/d/Quillmoss.app/Contents/MacOS/quillmoss",
       true},
      {"/Applications/Quillmoss.app/Contents/MacOS/quillmoss", false},
      // Downloads without translocation can stay where it is.
      {"/Users/me/Downloads/Quillmoss.app/Contents/MacOS/quillmoss", false},
      {"/VolumesOld/Quillmoss.app/Contents/MacOS/quillmoss", false},
      {"/Users/me/Volumes/Quillmoss.app/Contents/MacOS/quillmoss", false},
  };
  auto m = mac();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe);
    exe = c.exe;
    EXPECT_EQ(m->InstallLocation(), (std::pair<std::string, bool>{c.exe, c.needsMove}));
    Result<> on = m->SetAutostart(true);
    EXPECT_EQ(on.ok(), !c.needsMove);
    EXPECT_EQ(m->AutostartEnabled(), !c.needsMove);
    if (c.needsMove) {
      EXPECT_EQ(on.error().message, "move Quillmoss to Applications first");
      EXPECT_FALSE(fs::exists(home / "Library")) << "nothing is written";
    }
    ASSERT_TRUE(m->SetAutostart(false).ok());
  }
}

// A bundle as the system runs it: an executable inside Contents/MacOS, and a copy of an
// older version already in Applications.
class MacInstallTest : public PlatformTest {
 protected:
  TempDir volume;
  std::string bundle = volume / "AppTranslocation/5A1B/d/Quillmoss.app";

  MacInstallTest() {
    exe = bundle + "/Contents/MacOS/quillmoss";
    writeFile(exe, "new program");
    writeFile(bundle + "/Contents/Info.plist", "info");
    writeFile(apps / "Quillmoss.app/Contents/MacOS/old-helper", "old");
    recordingStub("ditto", "cp -R \"$1\" \"$2\"\n");
    recordingStub("xattr");
  }
};

TEST_F(MacInstallTest, SelfInstallReplacesTheOldCopyAndReturnsTheSameInnerPath) {
  Result<std::string> r = mac()->SelfInstall();
  ASSERT_TRUE(r.ok()) << r.error().message;
  const std::string dest = apps / "Quillmoss.app";
  EXPECT_EQ(*r, dest + "/Contents/MacOS/quillmoss");
  EXPECT_EQ(readFileText(*r), "new program");
  EXPECT_FALSE(fs::exists(dest + "/Contents/MacOS/old-helper"))
      << "the old bundle is removed, not merged into";
  EXPECT_EQ(callsIn(log("ditto")), (std::vector<Call>{{bundle, dest}}));
  EXPECT_EQ(callsIn(log("xattr")), (std::vector<Call>{{"-dr", "com.apple.quarantine", dest}}));
}

TEST_F(MacInstallTest, SelfInstallFailures) {
  struct Case {
    const char* name;
    std::string exe;
    std::string ditto;  // the stub's body; "" for no ditto at all
    std::string want;   // the whole message, or its beginning when it ends with "…"
  };
  const std::string copy = "cp -R \"$1\" \"$2\"\n";
  const Case cases[] = {
      {"no executable path", "", copy, "cannot find executable path"},
      {"not in a bundle", "/usr/local/bin/quillmoss", copy, "not running from an app bundle"},
      {"copy fails", exe, "echo 'ditto: No space left on device'; exit 1\n",
       "copy to Applications: exit status 1: ditto: No space left on device\n"},
      {"no ditto", exe, "", "copy to Applications: exec: \"ditto\"…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exe = c.exe;
    fs::remove(tools / "ditto");
    if (!c.ditto.empty()) stub("ditto", c.ditto);
    Result<std::string> r = mac()->SelfInstall();
    ASSERT_FALSE(r.ok());
    if (c.want.ends_with("…"))
      EXPECT_EQ(r.error().message.rfind(c.want.substr(0, c.want.size() - 3), 0), 0u)
          << r.error().message;
    else
      EXPECT_EQ(r.error().message, c.want);
  }
  EXPECT_TRUE(callsIn(log("xattr")).empty()) << "nothing to unquarantine after a failure";
}

TEST_F(MacInstallTest, SelfInstallIgnoresAFailedQuarantineRemoval) {
  recordingStub("xattr", "exit 1\n");
  Result<std::string> r = mac()->SelfInstall();
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(callsIn(log("xattr")).size(), 1u);
}

// The running bundle already is the destination: removing it first would delete the
// program that is running and leave nothing to copy.
TEST_F(MacInstallTest, SelfInstallNeverRemovesTheRunningBundle) {
  TempDir other;
  fs::create_symlink(apps.path(), other / "Applications");
  const std::pair<const char*, std::string> spellings[] = {
      {"same path", apps.path()},
      {"through a link", other / "Applications"},
  };
  exe = apps / "Quillmoss.app/Contents/MacOS/quillmoss";
  writeFile(exe, "installed program");
  for (const auto& [name, dir] : spellings) {
    SCOPED_TRACE(name);
    PlatformOptions o = options();
    o.applicationsDir = dir;
    Result<std::string> r = MacPlatform(o).SelfInstall();
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(*r, exe);
    EXPECT_EQ(readFileText(exe), "installed program");
  }
  EXPECT_TRUE(callsIn(log("ditto")).empty());
}

}  // namespace
}  // namespace quillmoss

namespace quillmoss {
namespace {

using namespace testing;  // NOLINT: the fixture's helpers

// The system renderer on macOS, with `sips` and `qlmanage` as recording stubs and the
// temporary folder in a place the test can watch.
class OsThumbMac : public PlatformTest {
 protected:
  TempDir tmp;
  ScopedEnv tmpdir{"TMPDIR", tmp.path().c_str()};
  std::string out = home / "thumb.jpg";

  static Call sipsDirect(const std::string& src, const std::string& out, const char* size) {
    return {"-s", "format", "jpeg", "-s", "formatOptions", "80", "-Z", size, src, "--out", out};
  }
  static Call sipsFromPng(const std::string& png, const std::string& out) {
    return {"-s", "format", "jpeg", "-s", "formatOptions", "80", png, "--out", out};
  }
  // Quick Look writes "<name>.png" into the folder after "-o".
  void quickLookWrites() {
    recordingStub("qlmanage", "echo png > \"$5/$(basename \"$6\").png\"\n");
  }
  // A direct conversion (the one with "-Z") fails; converting a PNG works only when that PNG
  // is there while it runs.
  void sipsOnlyFromPng() {
    recordingStub("sips", "case \" $* \" in *\" -Z \"*) exit 1;; esac\ntest -f \"$7\"\n");
  }
};

TEST_F(OsThumbMac, SipsConvertsWhatItReadsDirectly) {
  recordingStub("sips");
  quickLookWrites();
  for (const char* name :
       {"a.heic", "b.HEIF", "c.avif", "d.tif", "e.tiff", "f.png", "g.jpg", "h.jpeg"}) {
    std::string src = home / name;
    ::unlink(log("sips").c_str());
    Result<> r = mac()->osThumb(src, out, 1200, renderWithLoaders);
    ASSERT_TRUE(r.ok()) << name << ": " << r.error().message;
    EXPECT_EQ(callsIn(log("sips")), (std::vector<Call>{sipsDirect(src, out, "1200")})) << name;
  }
  EXPECT_TRUE(callsIn(log("qlmanage")).empty());
  EXPECT_TRUE(namesIn(tmp.path()).empty());
}

// Documents, videos and a photo that `sips` could not read all go through Quick Look; its
// PNG is converted at the size it was made, and the scratch folder goes afterwards.
TEST_F(OsThumbMac, QuickLookMakesTheRestThroughAScratchFolder) {
  sipsOnlyFromPng();
  quickLookWrites();
  const std::pair<const char*, bool> cases[] = {
      {"Report 2024.pdf", false}, {"clip.mov", false}, {"IMG_1.heic", true}, {"no-ext", false}};
  for (const auto& [name, triedDirect] : cases) {
    SCOPED_TRACE(name);
    ::unlink(log("sips").c_str());
    ::unlink(log("qlmanage").c_str());
    std::string src = home / name;
    Result<> r = mac()->osThumb(src, out, 640, renderWithLoaders);
    ASSERT_TRUE(r.ok()) << r.error().message;

    std::vector<Call> ql = callsIn(log("qlmanage"));
    ASSERT_EQ(ql.size(), 1u);
    ASSERT_EQ(ql[0].size(), 6u);
    std::string dir = ql[0][4];
    EXPECT_EQ(ql[0], (Call{"-t", "-s", "640", "-o", dir, src}));
    EXPECT_EQ(dirName(dir), tmp.path());
    EXPECT_TRUE(baseName(dir).starts_with("qmql")) << dir;

    std::vector<Call> want;
    if (triedDirect) want.push_back(sipsDirect(src, out, "640"));
    want.push_back(sipsFromPng(dir + "/" + name + ".png", out));
    EXPECT_EQ(callsIn(log("sips")), want);
    EXPECT_TRUE(namesIn(tmp.path()).empty()) << "scratch folder left behind";
  }
}

TEST_F(OsThumbMac, FailuresStopBeforeTheConversionAndCleanUp) {
  sipsOnlyFromPng();
  struct Case {
    const char* name;
    const char* quickLook;
    bool noPreview;
  };
  const Case cases[] = {
      {"Quick Look makes nothing", "exit 0\n", true},
      {"Quick Look fails", "echo 'no generator' >&2\nexit 3\n", false},
      {"picture under another name", "echo png > \"$5/other.png\"\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(log("sips").c_str());
    recordingStub("qlmanage", c.quickLook);
    Result<> r = mac()->osThumb(home / "slides.key", out, 1200, renderWithLoaders);
    ASSERT_FALSE(r.ok());
    if (c.noPreview)
      EXPECT_EQ(r.error().message, kNoPreview);
    else
      EXPECT_NE(r.error().message, kNoPreview);
    EXPECT_TRUE(callsIn(log("sips")).empty());
    EXPECT_TRUE(namesIn(tmp.path()).empty()) << "scratch folder left behind";
  }
}

}  // namespace
}  // namespace quillmoss
