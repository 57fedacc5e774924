#pragma once
// Desktop operations under test: a home folder, an applications folder and stub tools first
// on PATH that record how they were called, so both backends run here without the tools
// they drive.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform_macos.h"
#include "support/test_support.h"

namespace quillmoss::testing {

namespace fs = std::filesystem;

inline void writeScript(const std::string& path, const std::string& body) {
  writeFile(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

// The record is written under another name and renamed, so a reader never sees half.
inline std::string recordArgs(const std::string& out) {
  return "{ echo \"argc=$#\"; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; } > '" + out +
         ".part' && mv '" + out + ".part' '" + out + "'\n";
}

inline std::string waitAndRead(const std::string& path) {
  EXPECT_TRUE(waitFor([&] { return fs::exists(path); })) << path << " never appeared";
  return readFileText(path);
}

// For tools that are waited for: every call appends its arguments, each ended by a record
// separator and the call by a group separator, so that arguments holding line breaks or
// quotes come back exactly.
inline std::string appendArgs(const std::string& out) {
  return "{ for a in \"$@\"; do printf '%s\\036' \"$a\"; done; printf '\\035'; } >> '" + out +
         "'\n";
}

using Call = std::vector<std::string>;

inline std::vector<Call> callsIn(const std::string& log) {
  std::vector<Call> calls;
  if (!fs::exists(log)) return calls;
  std::string text = readFileText(log);
  size_t start = 0;
  for (size_t end; (end = text.find('\035', start)) != std::string::npos; start = end + 1) {
    Call call;
    std::string_view rec(text.data() + start, end - start);
    for (size_t sep; (sep = rec.find('\036')) != std::string_view::npos; rec.remove_prefix(sep + 1))
      call.emplace_back(rec.substr(0, sep));
    calls.push_back(std::move(call));
  }
  return calls;
}

// The arguments as the one-shot record of `recordArgs` writes them.
inline std::string argsRecord(const Call& args) {
  std::string out = "argc=" + std::to_string(args.size()) + "\n";
  for (const auto& a : args) out += "[" + a + "]\n";
  return out;
}

inline mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

inline std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename());
  return names;
}

// The first failure among the per-path results of a trash, or success when every path went.
inline Result<> firstFailure(const std::vector<Result<>>& results) {
  for (const auto& r : results)
    if (!r) return r;
  return {};
}

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

using Maker = std::unique_ptr<Platform> (*)(PlatformOptions);

// A home folder, an applications folder, and stub tools first on PATH.
class PlatformTest : public ::testing::Test {
 protected:
  TempDir home, tools, apps;
  ScopedEnv path{"PATH", (tools.path() + ":" + std::getenv("PATH")).c_str()};
  ScopedEnv dataHome{"XDG_DATA_HOME", nullptr};
  ScopedEnv configHome{"XDG_CONFIG_HOME", nullptr};
  std::string exe = "/Applications/Quillmoss.app/Contents/MacOS/quillmoss";

  PlatformOptions options() {
    return {home.path(), [this] { return exe; }, apps.path(), nullptr};
  }
  std::unique_ptr<MacPlatform> mac() { return std::make_unique<MacPlatform>(options()); }

  void stub(const std::string& tool, const std::string& body) { writeScript(tools / tool, body); }
  // A waited-for tool that records every call, then runs `then`.
  void recordingStub(const std::string& tool, const std::string& then = "exit 0\n") {
    stub(tool, appendArgs(log(tool)) + then);
  }
  std::string log(const std::string& tool) const { return tools / (tool + ".log"); }
};

}  // namespace quillmoss::testing
