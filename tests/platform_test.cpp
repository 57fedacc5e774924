#include "platform/platform.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "support/platform_fixture.h"
#include "util/fd.h"
#include "util/paths.h"

namespace quillmoss {
namespace {

namespace fs = std::filesystem;
using namespace testing;  // NOLINT: the fixture's helpers

TEST(Platform, OpenURLRunsTheDesktopToolWithTheUrlAlone) {
  struct Case {
    const char* os;
    std::unique_ptr<Platform> (*make)(PlatformOptions);
    const char* tool;
  };
  const Case cases[] = {
      {"Linux", makeLinuxPlatform, "xdg-open"},
      {"macOS", makeMacPlatform, "open"},
  };
  // Characters that a shell would split or expand must reach the tool untouched.
  const std::string url = "http://127.0.0.1:4848/?a=1&b=two words;$HOME";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.os);
    TempDir bin;
    // Both stubs are present; each writes its own record, so the wrong tool never
    // produces the record that is waited for.
    for (const char* tool : {"xdg-open", "open"})
      writeScript(bin / tool, recordArgs(bin / (std::string(tool) + ".args")));
    ScopedEnv path("PATH", (bin.path() + ":" + std::getenv("PATH")).c_str());

    auto platform = c.make({bin.path(), nullptr});
    EXPECT_EQ(platform->osName(), c.os);
    platform->OpenURL(url);
    EXPECT_EQ(waitAndRead(bin / (std::string(c.tool) + ".args")), "argc=1\n[" + url + "]\n");
  }
}

TEST(Platform, OpenURLWithoutTheToolIsQuiet) {
  TempDir empty;
  ScopedEnv path("PATH", empty.path().c_str());
  for (auto make : {makeLinuxPlatform, makeMacPlatform}) {
    auto platform = make({empty.path(), nullptr});
    platform->OpenURL("http://127.0.0.1:4848/");  // nothing to check but that it returns
  }
}

std::map<std::string, std::string> keyValues(const std::string& text) {
  std::map<std::string, std::string> kv;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos && line[0] != '[') kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return kv;
}

TEST(Platform, SpawnDetachedStartsOwnExecutableInNewSession) {
  TempDir dir;
  std::string out = dir / "spawned";
  std::string exe = dir / "fake-quillmoss";
  // What the child sees of itself is read before any redirection of its own streams.
#ifdef __APPLE__
  // Without /proc, ps tells the process group and whether the process leads its session (an
  // "s" in its state), and lsof what the standard streams are open on.
  const std::string self =
      "state=$(/bin/ps -o stat= -p $$); pgrp=$(/bin/ps -o pgid= -p $$ | tr -d ' ')\n"
      "case \"$state\" in *s*) sid=$$;; *) sid=\"not a leader: $state\";; esac\n"
      "fdname() { /usr/sbin/lsof -a -p $$ -d \"$1\" -Fn 2>/dev/null | sed -n 's/^n//p'; }\n"
      "in=$(fdname 0); o=$(fdname 1); e=$(fdname 2); leak=$(fdname $QM_LEAK_FD)\n";
#else
  const std::string self =
      "stat=$(cat /proc/$$/stat)\n"
      "pgrp=$(echo \"$stat\" | cut -d' ' -f5); sid=$(echo \"$stat\" | cut -d' ' -f6)\n"
      "in=$(readlink /proc/$$/fd/0); o=$(readlink /proc/$$/fd/1); e=$(readlink "
      "/proc/$$/fd/2); leak=$(readlink /proc/$$/fd/$QM_LEAK_FD)\n";
#endif
  writeScript(exe,
              self +
                  "{ echo \"argc=$#\"; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done;\n"
                  "  echo \"self=$0\"; echo \"pid=$$\"; echo \"pgrp=$pgrp\"; echo \"sid=$sid\";\n"
                  "  echo \"stdin=$in\"; echo \"stdout=$o\"; echo \"stderr=$e\";\n"
                  "  echo \"probe=$QM_SPAWN_PROBE\"; echo \"leak=$leak\"; } > '" +
                  out + ".part' && mv '" + out + ".part' '" + out + "'\n");
  ScopedEnv probe("QM_SPAWN_PROBE", "inherited");
  // A descriptor this process inherited without close-on-exec (a caller's `5>&1`) must not
  // reach the agent, which would hold it open for its whole life.
  const std::string leakPath = dir / "held-open";
  Fd leak(::open(leakPath.c_str(), O_CREAT | O_WRONLY, 0600));
  ASSERT_GE(leak.get(), 0);
  ScopedEnv leakFd("QM_LEAK_FD", std::to_string(leak.get()).c_str());

  for (auto make : {makeLinuxPlatform, makeMacPlatform}) {
    fs::remove(out);
    auto platform = make({dir.path(), [exe] { return exe; }});
    auto r = platform->SpawnDetached({"--background", "--open", "two words", "", "*", "$HOME"});
    ASSERT_TRUE(r.ok()) << r.error().message;

    std::string text = waitAndRead(out);
    EXPECT_NE(text.find("argc=6\n[--background]\n[--open]\n[two words]\n[]\n[*]\n[$HOME]\n"),
              std::string::npos)
        << text;
    auto kv = keyValues(text);
    EXPECT_EQ(kv["self"], exe);
    // The relaunched agent must outlive the terminal that started the launcher.
    EXPECT_EQ(kv["sid"], kv["pid"]) << text;
    EXPECT_EQ(kv["pgrp"], kv["pid"]) << text;
    EXPECT_NE(kv["sid"], std::to_string(::getsid(0)));
    EXPECT_EQ(kv["stdin"], "/dev/null");
    EXPECT_EQ(kv["stdout"], "/dev/null");
    EXPECT_EQ(kv["stderr"], "/dev/null");
    EXPECT_EQ(kv["probe"], "inherited");
    // (Its number may be taken again by the shell's own pipes.)
    EXPECT_NE(kv["leak"], leakPath) << text;
  }
}

TEST(Platform, SpawnDetachedReportsWhatCannotStart) {
  TempDir dir;
  writeFile(dir / "not-executable", "#!/bin/sh\nexit 0\n");
  ::chmod((dir / "not-executable").c_str(), 0644);
  struct Case {
    const char* name;
    std::function<std::string()> exePath;
    std::string wantInMessage;
  };
  const Case cases[] = {
      {"no way to find the path", nullptr, "cannot find executable path"},
      {"path unknown", [] { return std::string(); }, "cannot find executable path"},
      {"missing file", [&] { return dir / "gone"; }, dir / "gone"},
      // execve needs an execute bit even for root.
      {"not executable", [&] { return dir / "not-executable"; }, dir / "not-executable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto platform = makeLinuxPlatform({dir.path(), c.exePath});
    auto r = platform->SpawnDetached({"--background"});
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find(c.wantInMessage), std::string::npos) << r.error().message;
  }
  EXPECT_EQ(makeLinuxPlatform({dir.path(), nullptr})->SpawnDetached({}).error().message,
            "cannot find executable path");
}

// ---- Both backends -----------------------------------------------------------------------

TEST_F(PlatformTest, RevealShowsTheEnclosingFolder) {
  struct Case {
    const char* os;
    Maker make;
    const char* tool;
    Call want;
  };
  const std::string bin = home / "Quillmoss Bin";
  const Case cases[] = {
      // Finder opens the home folder with the bin selected.
      {"macOS", makeMacPlatform, "open", {"-R", bin}},
      {"Linux", makeLinuxPlatform, "xdg-open", {home.path()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.os);
    for (std::string tool : {"xdg-open", "open"}) {
      fs::remove(tools / (tool + ".args"));
      writeScript(tools / tool, recordArgs(tools / (tool + ".args")));
    }
    c.make(options())->Reveal(bin);
    EXPECT_EQ(waitAndRead(tools / (std::string(c.tool) + ".args")), argsRecord(c.want));
  }
}

TEST_F(PlatformTest, NotifyRunsTheToolAndReportsItsFailure) {
  const std::string title = "Quillmoss";
  const std::string message = "3 files\nto \"sort\" \\ today";
  struct Case {
    const char* os;
    Maker make;
    std::string tool;
    Call want;
  };
  const Case cases[] = {
      {"macOS",
       makeMacPlatform,
       "osascript",
       {"-e", R"(display notification "3 files\nto \"sort\" \\ today" with title "Quillmoss")"}},
      {"Linux", makeLinuxPlatform, "notify-send", {"--app-name=Quillmoss", "--", title, message}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.os);
    auto platform = c.make(options());
    recordingStub(c.tool);
    Result<> r = platform->Notify(title, message);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(callsIn(log(c.tool)), std::vector<Call>{c.want});

    recordingStub(c.tool, "echo 'no notification service' >&2; exit 2\n");
    r = platform->Notify(title, message);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find("exit status 2"), std::string::npos) << r.error().message;

    fs::remove(tools / c.tool);
    EXPECT_FALSE(platform->Notify(title, message).ok()) << "a missing tool is a failure";
  }
}

TEST_F(PlatformTest, AutostartOnOffAndOffAgain) {
  struct Case {
    const char* os;
    Maker make;
    std::string entry;
  };
  const Case cases[] = {
      {"macOS", makeMacPlatform, home / "Library/LaunchAgents/com.quillmoss.agent.plist"},
      {"Linux", makeLinuxPlatform, home / ".config/autostart/quillmoss.desktop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.os);
    auto platform = c.make(options());
    EXPECT_FALSE(platform->AutostartEnabled());

    ASSERT_TRUE(platform->SetAutostart(true).ok());
    EXPECT_TRUE(platform->AutostartEnabled());
    EXPECT_TRUE(platform->AutostartCurrent());
    EXPECT_EQ(modeOf(c.entry), 0644u);
    EXPECT_NE(readFileText(c.entry).find(exe), std::string::npos) << readFileText(c.entry);

    // A moved program finds the entry naming its old place, and writes its new path over it.
    exe = "/Applications/Other.app/Contents/MacOS/quillmoss";
    EXPECT_TRUE(platform->AutostartEnabled());
    EXPECT_FALSE(platform->AutostartCurrent());
    ASSERT_TRUE(platform->SetAutostart(true).ok());
    EXPECT_TRUE(platform->AutostartCurrent());
    EXPECT_NE(readFileText(c.entry).find(exe), std::string::npos);
    EXPECT_EQ(namesIn(dirName(c.entry)), std::set<std::string>{baseName(c.entry)})
        << "no temporary left beside the entry";

    for (int i = 1; i <= 2; ++i) {
      Result<> off = platform->SetAutostart(false);
      ASSERT_TRUE(off.ok()) << "off #" << i << ": " << off.error().message;
      EXPECT_FALSE(fs::exists(c.entry));
      EXPECT_FALSE(platform->AutostartEnabled());
      EXPECT_FALSE(platform->AutostartCurrent());
    }

    // Without its own path the program cannot point the session at itself.
    exe.clear();
    Result<> on = platform->SetAutostart(true);
    ASSERT_FALSE(on.ok());
    EXPECT_EQ(on.error().message, "cannot find executable path");
    EXPECT_FALSE(fs::exists(c.entry));
    EXPECT_EQ(platform->InstallLocation(), (std::pair<std::string, bool>{"", false}));

    // Only a missing entry counts as off already; anything else is reported.
    fs::create_directories(c.entry + "/in-the-way");
    EXPECT_FALSE(platform->SetAutostart(false).ok());
    fs::remove_all(c.entry);
    exe = "/Applications/Quillmoss.app/Contents/MacOS/quillmoss";
  }
}

TEST_F(PlatformTest, RelaunchStartsTheInstalledCopy) {
  TempDir where;
  // A program that records how it was started, at a path inside and one outside a bundle.
  const std::string inBundle = where / "Quillmoss.app/Contents/MacOS/quillmoss";
  const std::string loose = where / "quillmoss";
  for (const std::string& p : {inBundle, loose}) {
    fs::create_directories(dirName(p));
    writeScript(p, recordArgs(p + ".args"));
  }
  writeScript(tools / "open", recordArgs(tools / "open.args"));
  struct Case {
    const char* name;
    Maker make;
    std::string path;
    std::string record;
    Call want;
  };
  const Case cases[] = {
      // A new instance of the bundle, through Launch Services.
      {"macOS bundle",
       makeMacPlatform,
       inBundle,
       tools / "open.args",
       {"-n", where / "Quillmoss.app"}},
      {"macOS loose file", makeMacPlatform, loose, loose + ".args", {}},
      {"Linux", makeLinuxPlatform, inBundle, inBundle + ".args", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& p : {tools / "open.args", inBundle + ".args", loose + ".args"})
      fs::remove(p);
    Result<> r = c.make(options())->Relaunch(c.path);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(waitAndRead(c.record), argsRecord(c.want));
  }
  for (Maker make : {makeMacPlatform, makeLinuxPlatform})
    EXPECT_FALSE(make(options())->Relaunch(where / "gone").ok());
}

TEST(Platform, XmlEscapeReplacesTheMarkupCharacters) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"/Applications/Quillmoss.app", "/Applications/Quillmoss.app"},
      {"Q&A", "Q&amp;A"},
      {"<a href=\"x\">", "&lt;a href=&quot;x&quot;&gt;"},
      {"it's", "it's"},
      // One pass from left to right: an existing entity is escaped again.
      {"&amp;", "&amp;amp;"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(xmlEscape(in), want) << in;
}

}  // namespace
}  // namespace quillmoss
