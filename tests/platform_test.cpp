#include "platform/platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

#include "support/test_support.h"

namespace quillmoss {
namespace {

namespace fs = std::filesystem;
using testing::readFileText;
using testing::ScopedEnv;
using testing::TempDir;
using testing::waitFor;
using testing::writeFile;

void writeScript(const std::string& path, const std::string& body) {
  writeFile(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

// The record is written under another name and renamed, so a reader never sees half.
std::string recordArgs(const std::string& out) {
  return "{ echo \"argc=$#\"; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; } > '" + out +
         ".part' && mv '" + out + ".part' '" + out + "'\n";
}

std::string waitAndRead(const std::string& path) {
  EXPECT_TRUE(waitFor([&] { return fs::exists(path); })) << path << " never appeared";
  return readFileText(path);
}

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
  writeScript(exe,
              "stat=$(cat /proc/$$/stat)\n"
              "in=$(readlink /proc/$$/fd/0); o=$(readlink /proc/$$/fd/1); e=$(readlink "
              "/proc/$$/fd/2)\n"
              "{ echo \"argc=$#\"; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done;\n"
              "  echo \"self=$0\"; echo \"pid=$$\";\n"
              "  echo \"pgrp=$(echo \"$stat\" | cut -d' ' -f5)\";\n"
              "  echo \"sid=$(echo \"$stat\" | cut -d' ' -f6)\";\n"
              "  echo \"stdin=$in\"; echo \"stdout=$o\"; echo \"stderr=$e\";\n"
              "  echo \"probe=$QM_SPAWN_PROBE\"; } > '" +
                  out + ".part' && mv '" + out + ".part' '" + out + "'\n");
  ScopedEnv probe("QM_SPAWN_PROBE", "inherited");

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

}  // namespace
}  // namespace quillmoss
