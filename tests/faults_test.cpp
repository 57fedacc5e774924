// A full disk under the bin, the settings and the preview cache: each write fails with a
// clear error, leaves no half file behind, and the agent goes on serving.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "config/config.h"
#include "preview/render.h"
#include "preview/render_vips.h"
#include "preview/thumbs.h"
#include "support/agent_fixture.h"
#include "support/small_disk.h"
#include "util/json.h"

namespace quillmoss {
namespace {

namespace fs = std::filesystem;
using namespace testing;

class FullDiskAgent : public AgentFixture {
 protected:
  void SetUp() override {
    writeFile(home / "Downloads/big.iso", std::string(1 << 20, 'i'));
    writeFile(home / "Downloads/note.txt", "a note");
    AgentFixture::SetUp();
    agent->Scan();
  }
  int64_t idOf(const std::string& name) {
    auto reply = Json::parse(call("GET", "/api/queue?deck=all&n=30").body);
    for (const auto& it : reply["items"])
      if (it["name"] == name) return it["id"].get<int64_t>();
    ADD_FAILURE() << name << " is not in the deck";
    return 0;
  }
  http::Response decide(const std::string& name) {
    Json body = {{"id", idOf(name)}, {"action", "bin"}};
    return call("POST", "/api/decide", "127.0.0.1:50000", "127.0.0.1:4848",
                {{"X-Quillmoss", "1"}, {"Content-Type", "application/json"}}, body.dump());
  }
};

TEST_F(FullDiskAgent, BinningOntoAFullVolumeFailsCleanlyAndTheAgentGoesOn) {
  // The bin on a volume of its own with room for the small file only.
  SmallDisk bin(home / "Quillmoss Bin", 256 * 1024);
  REQUIRE_MOUNTED(bin);

  auto r = decide("big.iso");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("couldn't move the file: "), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("No space left on device"), std::string::npos) << r.body;
  EXPECT_EQ(fs::file_size(home / "Downloads/big.iso"), 1u << 20) << "the original is whole";
  EXPECT_EQ(bin.names(), std::vector<std::string>{}) << "no half copy, no log line";

  r = decide("note.txt");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(fs::exists(home / "Quillmoss Bin/note.txt"));
  EXPECT_FALSE(fs::exists(home / "Downloads/note.txt"));
  EXPECT_EQ(call("GET", "/api/status").status, 200);
  EXPECT_EQ(Json::parse(call("GET", "/api/queue?deck=all&n=30").body)["items"].size(), 1u)
      << "the big file is still a card";
}

TEST(FullDisk, SavingSettingsKeepsTheFileAndLeavesNoTemporary) {
  TempDir home;
  SmallDisk data(home / "data", 64 * 1024);
  REQUIRE_MOUNTED(data);
  auto cfg = LoadConfig(home / "data", home.path());
  ASSERT_TRUE(cfg.ok()) << cfg.error().message;
  const std::string before = readFileText(home / "data/config.json");
  data.fill();

  // Long enough that the new file cannot fit in what the old one's blocks left.
  auto r = (*cfg)->Update([](Config& c) { c.Settings.Roots.assign(200, std::string(200, 'x')); });
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("config.json"), std::string::npos) << r.error().message;
  EXPECT_NE(r.error().message.find("No space left on device"), std::string::npos)
      << r.error().message;
  EXPECT_EQ(readFileText(home / "data/config.json"), before);
  EXPECT_EQ(data.names(), std::vector<std::string>{"config.json"});

  data.unfill();
  EXPECT_TRUE((*cfg)->Update([](Config& c) { c.Settings.Roots = {"Downloads"}; }).ok());
}

TEST(FullDisk, APreviewThatCannotBeWrittenLeavesNoPartFile) {
  TempDir home;
  SmallDisk cache(home / "previews", 4 << 20);
  REQUIRE_MOUNTED(cache);
  ensureVips();
  // Noise does not compress: its preview takes far more than the room left.
  const std::string photo = home / "noise.jpg";
  vips::VImage::gaussnoise(1600, 1200).cast(VIPS_FORMAT_UCHAR).jpegsave(photo.c_str());
  Item it;
  it.ID = 1;
  it.Name = "noise.jpg";
  it.Path = photo;
  it.Kind = "photo";
  it.Ext = "jpg";
  it.Size = static_cast<int64_t>(fs::file_size(photo));
  it.Mtime = 1'700'000'000;

  ThumbRenderers builtinOnly;
  builtinOnly.builtin = renderBuiltin;
  auto clock = std::chrono::steady_clock::now();
  builtinOnly.now = [&] { return clock; };
  Thumbs thumbs(home / "previews", builtinOnly);
  cache.fill();
  auto got = thumbs.Get(it);
  EXPECT_FALSE(got.ok());
  EXPECT_EQ(cache.names(), std::vector<std::string>{});

  cache.unfill();
  clock += kRetryFailedAfter;  // a failed picture waits a while before its next try
  got = thumbs.Get(it);
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_GT(fs::file_size(*got), 0u);
}

}  // namespace
}  // namespace quillmoss
