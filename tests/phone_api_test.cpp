/*
 * Drives the phone's HTTP API against an agent and checks three things together: the reply, the
 * row in the store and the file on disk. Except for the host name test, each test runs on the
 * PhoneApi fixture: seed puts items in place and gives back their ids in the order listed, api and
 * decide send requests, and bodyOf and errorOf read the answers. Decisions need a seeded item
 * first, and undo and restore need a decision that recorded an action. Failure cases usually also
 * check that files and rows stayed as they were.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "api/phone_api.h"
#include "preview/thumbs.h"
#include "support/phone_fixture.h"
#include "util/json.h"

namespace quillmoss {
namespace {

using testing::AgentFixture;
using testing::bodyOf;
using testing::errorOf;
using testing::lastElementOf;
using testing::PhoneApi;
using testing::ScopedEnv;
using testing::waitFor;
using testing::writeFile;
using testing::writeSparseFile;
namespace fs = std::filesystem;

TEST(PhoneApiHost, LocalSuffixIsTrimmedOnlyAtTheEnd) {
  // The dot is part of the suffix, so "local" stays whole while ".local" becomes empty. The match
  // is case-sensitive and looks only at the end, which is why "studio.LOCAL" and "a.local.b" come
  // back unchanged.
  const std::pair<const char*, const char*> cases[] = {{"studio.local", "studio"},
                                                       {"studio", "studio"},
                                                       {".local", ""},
                                                       {"local", "local"},
                                                       {"studio.lan", "studio.lan"},
                                                       {"a.local.b", "a.local.b"},
                                                       {"studio.LOCAL", "studio.LOCAL"}};
  for (auto [in, want] : cases) EXPECT_EQ(trimLocalSuffix(in), want) << in;
}

TEST_F(PhoneApi, StatusListsEveryMemberInOrder) {
  auto ids = seed({{"a.pdf", "document", 100}, {"b.png", "photo", 50}});
  // Binning the 50-byte photo takes it out of the deck counts and into the bin totals, so the
  // checks below expect one pending document and one binned file of 50 bytes.
  ASSERT_EQ(decide(ids[1], "bin").status, 200);
  // Stored as a string, but the status must give it back as a number.
  ASSERT_TRUE(agent->store().SetMeta("last_scan", "1700000123").ok());
  auto r = api("GET", "/api/status");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  Json j = bodyOf(r);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The vectors are compared in order, so a field that is added, dropped or moved in the status
  // reply fails here. The list has to change together with the reply.
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "device", "os", "totals", "counts", "decks",
                                            "scanning", "scan_files", "scan_root", "last_scan",
                                            "baseline", "linked", "relay", "bin_bytes", "bin_count",
                                            "ai_snippets", "snoozed", "can_undo"}));
  EXPECT_EQ(j["version"], "1.0.0");
  EXPECT_EQ(j["device"], deviceName());
  EXPECT_EQ(j["os"], "Linux");
  EXPECT_EQ(j["counts"]["all"], 1);
  EXPECT_EQ(j["counts"]["documents"], 1);
  EXPECT_EQ(j["decks"].size(), deckList().size());
  // The reply must keep the order of deckList, so the first entry is checked as well as the
  // length.
  EXPECT_EQ(j["decks"][0].get<std::string>(), std::string(deckList()[0]));
  EXPECT_EQ(j["last_scan"], 1700000123);
  EXPECT_EQ(j["baseline"], 0);
  EXPECT_EQ(j["scanning"], false);
  EXPECT_EQ(j["linked"], false);
  EXPECT_EQ(j["relay"], false);
  EXPECT_EQ(j["bin_count"], 1);
  EXPECT_EQ(j["bin_bytes"], 50);
  EXPECT_EQ(j["totals"]["pending"], 1) << j["totals"];
}

// The phone's header leaves out the cards put off with "later", and its empty deck says when
// the first comes back; its Undo button stays while a decision can be taken back.
TEST_F(PhoneApi, StatusCountsSnoozedCardsAndSaysWhetherUndoCan) {
  auto ids = seed({{"a.pdf", "document", 100}, {"b.pdf", "document", 50}, {"c.pdf", "document", 10}});
  // Asks for a fresh status each time, so each check sees the effect of the decision just before
  // it.
  auto status = [&] {
    auto r = api("GET", "/api/status");
    EXPECT_EQ(r.status, 200) << r.body;
    return bodyOf(r);
  };
  Json j = status();
  // With nothing snoozed, first_back is 0 and the object is still present, so a reader needs no
  // test for a missing field.
  EXPECT_EQ(j["snoozed"], Json({{"count", 0}, {"first_back", 0}}));
  EXPECT_EQ(j["can_undo"], false);

  // Taken before the decisions so that the return time can be bracketed. Three days are 259200
  // seconds, and first_back must lie between this moment plus 259200 and the time of the check
  // plus 259200, however slowly the test runs.
  const int64_t before = std::time(nullptr);
  ASSERT_EQ(decide(ids[0], "later").status, 200);
  ASSERT_EQ(decide(ids[1], "later").status, 200);
  j = status();
  EXPECT_EQ(j["snoozed"]["count"], 2);
  const int64_t back = j["snoozed"]["first_back"].get<int64_t>();
  EXPECT_GE(back, before + 3 * 86400) << "a \"later\" card is back after three days";
  EXPECT_LE(back, std::time(nullptr) + 3 * 86400);
  // Of three seeded cards two are put off, so the deck shows 1 while the pending total below
  // remains 3.
  EXPECT_EQ(j["counts"]["all"], 1);
  EXPECT_EQ(j["totals"]["pending"], 3) << "still to be sorted, only not yet";
  EXPECT_EQ(j["can_undo"], false) << "\"later\" moves nothing";

  ASSERT_EQ(decide(ids[2], "keep").status, 200);
  j = status();
  EXPECT_EQ(j["counts"]["all"], 0);
  EXPECT_EQ(j["can_undo"], true) << "the last card was decided";
  // The keep is the only recorded action, since the two "later" decisions left none. One undo
  // therefore uses up the history and can_undo turns false again.
  ASSERT_EQ(api("POST", "/api/undo", "{}").status, 200);
  EXPECT_EQ(status()["can_undo"], false) << "nothing left to take back";
}

TEST_F(PhoneApi, QueueCardsAreDecorated) {
  auto ids = seed({{"notes.txt", "document", 100}, {"tool", "project", 300}});
  auto r = api("GET", "/api/queue?deck=all&n=30");
  ASSERT_EQ(r.status, 200) << r.body;
  auto items = bodyOf(r)["items"];
  ASSERT_EQ(items.size(), 2u);
  for (const auto& it : items) {
    // The full path and the hash must not go out to the phone. It gets a shortened folder instead,
    // with the home folder written as "~".
    EXPECT_FALSE(it.contains("path")) << it;
    EXPECT_FALSE(it.contains("hash")) << it;
    EXPECT_EQ(it["folder"], "~/Downloads");
    EXPECT_TRUE(it.contains("suggest")) << it;
    // Cards are told apart by id, so the test does not depend on the order in which the queue
    // returns them.
    if (it["id"] == ids[0]) {
      EXPECT_EQ(it["name"], "notes.txt");
      EXPECT_EQ(it["ext"], "txt");
      EXPECT_EQ(it["preview"], "text");
    } else {
      EXPECT_EQ(it["name"], "tool");
      EXPECT_EQ(it["ext"], "");
      EXPECT_EQ(it["preview"], "none");
    }
  }
}

TEST_F(PhoneApi, QueueLimitFollowsN) {
  std::vector<Seed> files;
  // Twelve files are more than the default of 8 and fewer than the maximum of 30, so the two
  // outcomes give different sizes.
  for (int i = 0; i < 12; ++i) files.push_back({"f" + std::to_string(i) + ".txt", "document"});
  seed(files);
  // Values from 1 to 30 are accepted; anything else falls back to 8 and is not clamped, so n=31
  // gives 8 cards, not 30. The whole text must be a number: "3x" gives 8, not 3. When n is
  // repeated the first one counts, so "?n=5&n=2" gives 5.
  const std::pair<const char*, size_t> cases[] = {
      {"", 8},       {"?n=31", 8}, {"?n=0", 8}, {"?n=-5", 8}, {"?n=ten", 8},
      {"?n=30", 12}, {"?n=1", 1},  {"?n=3", 3}, {"?n=3x", 8}, {"?n=5&n=2", 5}};
  for (auto [q, want] : cases) EXPECT_EQ(queueIDs(q).size(), want) << q;
}

TEST_F(PhoneApi, QueueExcludeSkipsBadEntriesAndStopsAt200) {
  std::vector<Seed> files;
  for (int i = 0; i < 10; ++i) files.push_back({"f" + std::to_string(i) + ".txt", "document"});
  auto ids = seed(files);
  auto has = [](const std::vector<int64_t>& v, int64_t id) {
    return std::find(v.begin(), v.end(), id) != v.end();
  };
  // The list holds two real ids with an empty entry and an "x" between them. The bad entries are
  // skipped without ending the parsing, so the second id is still excluded and 10 - 2 = 8 cards
  // remain.
  std::string mixed = "?n=30&exclude=" + std::to_string(ids[4]) + ",,x," + std::to_string(ids[6]);
  auto got = queueIDs(mixed);
  EXPECT_EQ(got.size(), 8u);
  EXPECT_FALSE(has(got, ids[4]));
  EXPECT_FALSE(has(got, ids[6]));

  // 200 ids that match nothing, then two real ones: those two are past the cap.
  std::string many = "?n=30&exclude=";
  // The filler ids run from 100000 to 100199, far from the ids of ten seeded files. They fill the
  // cap without hiding a card, so all 10 cards come back.
  for (int i = 0; i < 200; ++i) many += std::to_string(100000 + i) + ",";
  many += std::to_string(ids[0]) + "," + std::to_string(ids[1]);
  got = queueIDs(many);
  EXPECT_EQ(got.size(), 10u);
  EXPECT_TRUE(has(got, ids[0]));

  // Invalid entries do not use up the cap.
  std::string junk = "?n=30&exclude=";
  // 250 bad entries are more than the cap of 200. If they were counted, the real id after them
  // would be ignored and its card would show up.
  for (int i = 0; i < 250; ++i) junk += "x,";
  junk += std::to_string(ids[0]);
  EXPECT_FALSE(has(queueIDs(junk), ids[0]));
}

TEST_F(PhoneApi, QueueDeckNamesAndEmptyResult) {
  seed({{"a.txt", "document"}});
  // An empty deck name means the full queue, and an unknown sort is tolerated. An unknown deck is
  // refused with 400, as shown below.
  EXPECT_EQ(queueIDs("?deck=").size(), 1u);
  EXPECT_EQ(queueIDs("?deck=all&sort=nonsense").size(), 1u);
  auto r = api("GET", "/api/queue?deck=nope");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(errorOf(r), "unknown deck \"nope\"");
  r = api("GET", "/api/queue?deck=photos");
  EXPECT_EQ(r.status, 200);
  // A known deck without cards is a success. The body is compared as text to make sure that items
  // is an empty array, not null or left out.
  EXPECT_EQ(r.body, "{\"items\":[]}\n");
}

TEST_F(PhoneApi, ThumbnailIsAStaticFile) {
  auto ids = seed({{"pic.png", "photo"}, {"doc.pdf", "document"}});
  auto r = api("GET", "/api/thumb/" + std::to_string(ids[0]));
  ASSERT_EQ(r.status, 200) << r.body;
  // The text "jpeg-bytes" stands for a generated thumbnail in these tests, so a body equal to it
  // shows that the thumbnail was served and not the original file.
  EXPECT_EQ(r.body, "jpeg-bytes");
  EXPECT_EQ(r.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(r.header("Cache-Control"), "private, max-age=86400");
  std::string lastModified = r.header("Last-Modified");
  ASSERT_FALSE(lastModified.empty());

  // Sends the server's own Last-Modified value back. An unchanged thumbnail must then answer 304
  // with no body, which lets the phone reuse its copy.
  auto notModified =
      api("GET", "/api/thumb/" + std::to_string(ids[0]), "", {{"If-Modified-Since", lastModified}});
  EXPECT_EQ(notModified.status, 304);
  EXPECT_EQ(notModified.body, "");

  // Both ends of a byte range are included, so 0-3 is four bytes: "jpeg" out of "jpeg-bytes".
  auto part = api("GET", "/api/thumb/" + std::to_string(ids[0]), "", {{"Range", "bytes=0-3"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "jpeg");

  struct Case {
    std::string target;
    int status;
    const char* error;
  };
  // The three kinds of refusal differ: an id that is not wholly numeric is a 400, a numeric id
  // without a row is a 404 "not found", and a real item of the wrong type is a 404 that names the
  // missing preview. "12x" makes sure that a leading number is not enough.
  const Case cases[] = {
      {"/api/thumb/abc", 400, "bad id"},
      {"/api/thumb/12x", 400, "bad id"},
      {"/api/thumb/99999", 404, "not found"},
      {"/api/thumb/" + std::to_string(ids[1]), 404, "no preview"},
      {"/api/full/" + std::to_string(ids[1]), 404, "no preview"},
      {"/api/text/abc", 400, "bad id"},
      {"/api/text/99999", 404, "not found"},
      {"/api/text/" + std::to_string(ids[0]), 404, "no text preview"},
  };
  for (const auto& c : cases) {
    auto got = api("GET", c.target);
    EXPECT_EQ(got.status, c.status) << c.target;
    EXPECT_EQ(errorOf(got), c.error) << c.target;
  }
}

TEST_F(PhoneApi, FullImageOnlyForSmallPendingImages) {
  // The file is 30 * 1048576 = 31457280 bytes, the same size the row below is seeded with. Writing
  // it sparsely avoids filling it with real data.
  writeSparseFile(downloads + "/big.png", 30 * 1048576, 1'700'000'000);
  auto ids = seed({{"small.png", "photo", 64},
                   {"small.jpg", "photo", 64},
                   {"binned.jpg", "photo", 64},
                   {"big.png", "photo", 30 * 1048576}});
  int64_t bigID = ids[3];
  // A small picture that has left the pending state must no longer be served as the original, so
  // this one is expected to give the thumbnail.
  ASSERT_EQ(decide(ids[2], "bin").status, 200);

  struct Case {
    int64_t id;
    const char* type;
    const char* cache;
    bool original;
  };
  // An original may be cached for an hour and a thumbnail for a day. The big file and the binned
  // one fall back to the thumbnail with status 200 instead of failing.
  const Case cases[] = {
      {ids[0], "image/png", "private, max-age=3600", true},
      {ids[1], "image/jpeg", "private, max-age=3600", true},
      {bigID, "image/jpeg", "private, max-age=86400", false},
      {ids[2], "image/jpeg", "private, max-age=86400", false},
  };
  for (const auto& c : cases) {
    auto r = api("GET", "/api/full/" + std::to_string(c.id));
    ASSERT_EQ(r.status, 200) << c.id << r.body;
    EXPECT_EQ(r.header("Content-Type"), c.type) << c.id;
    EXPECT_EQ(r.header("Cache-Control"), c.cache) << c.id;
    // The content type cannot tell a small original JPEG from a thumbnail, so the body decides.
    // The body must equal the thumbnail text exactly when no original is expected.
    EXPECT_EQ(r.body == "jpeg-bytes", !c.original) << c.id;
  }
}

TEST_F(PhoneApi, VanishedOriginalIsAPlain404) {
  auto id = seed({{"gone.png", "photo"}})[0];
  // Only the file goes; the row stays pending, so the request gets past the lookup and fails when
  // the file is opened.
  fs::remove(downloads + "/gone.png");
  auto r = api("GET", "/api/full/" + std::to_string(id));
  EXPECT_EQ(r.status, 404);
  // The max-age meant for a picture must not stay on the error, or a client could go on using the
  // cached 404.
  EXPECT_EQ(r.header("Cache-Control"), "");
}

TEST_F(PhoneApi, TextPreviewHasNoSizeLimitButTheCardDoes) {
  std::string log = downloads + "/big.log";
  {
    // Each line is 16 bytes, so 655360 of them make 10485760 bytes. The enclosing block closes the
    // stream, which flushes it before the size is read below.
    std::ofstream f(log);
    for (int i = 0; i < 10 * 1048576 / 16; ++i) f << "line of the log\n";
  }
  auto size = static_cast<int64_t>(fs::file_size(log));
  auto id = seed({{"big.log", "document", size}})[0];
  auto r = api("GET", "/api/text/" + std::to_string(id));
  ASSERT_EQ(r.status, 200) << r.body;
  std::string text = bodyOf(r)["text"];
  // Searching backwards from position 0 can only match at the start, so this is a prefix check
  // that does not scan the whole text.
  EXPECT_EQ(text.rfind("line of the log\n", 0), 0u);
  // The same file shows no preview on its card, though a direct request for its text succeeds. The
  // limit belongs to the card alone.
  auto card = bodyOf(api("GET", "/api/queue"))["items"][0];
  EXPECT_EQ(card["preview"], "none");
}

TEST_F(PhoneApi, RescanRunsInTheBackground) {
  // The file is written without seed, so it has no row yet. Only a real scan can make it appear in
  // the queue.
  writeFile(downloads + "/fresh.txt", "hello");
  auto r = api("POST", "/api/rescan");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  // The reply comes back without waiting for the scan. Not running is also true before the scan
  // has begun, so the wait also needs a non-zero last_scan to know that one has finished.
  EXPECT_TRUE(
      waitFor([&] { return agent->store().metaInt("last_scan") != 0 && !agent->progress().Running; }));
  auto items = bodyOf(api("GET", "/api/queue"))["items"];
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["name"], "fresh.txt");
}

TEST_F(PhoneApi, DecideMovesTheFileThenRecords) {
  auto ids = seed({{"keep.txt", "document"},
                   {"bin.txt", "document"},
                   {"file.txt", "document"},
                   {"later.txt", "document"}});
  ASSERT_EQ(decide(ids[0], "keep").status, 200);
  // Keeping changes only the status; the file stays where it was.
  EXPECT_EQ(agent->store().Get(ids[0])->Status, "kept");
  EXPECT_TRUE(fs::exists(downloads + "/keep.txt"));

  ASSERT_EQ(decide(ids[1], "bin").status, 200);
  EXPECT_EQ(agent->store().Get(ids[1])->Status, "binned");
  EXPECT_FALSE(fs::exists(downloads + "/bin.txt"));
  EXPECT_TRUE(fs::exists(home / "Quillmoss Bin/bin.txt"));

  // The destination is relative to the home folder, and its missing folders are created on the
  // way.
  ASSERT_EQ(decide(ids[2], "file", "Documents/Notes").status, 200);
  EXPECT_EQ(agent->store().Get(ids[2])->Status, "filed");
  EXPECT_TRUE(fs::exists(home / "Documents/Notes/file.txt"));
  auto filed = agent->store().LastAction();
  ASSERT_TRUE(filed.ok());
  EXPECT_EQ(filed->Action, "filed");
  EXPECT_EQ(filed->ToPath, home / "Documents/Notes/file.txt");

  auto r = decide(ids[3], "later");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_EQ(agent->store().Get(ids[3])->Status, "pending");
  // Three cards are decided and the fourth is snoozed, so the queue is empty even though the
  // fourth is still pending.
  EXPECT_TRUE(queueIDs("?n=30").empty());
  // "later" records no action: the undo after it reverses the filing.
  EXPECT_EQ(agent->store().LastAction()->ID, filed->ID);
}

TEST_F(PhoneApi, DecideRefusals) {
  fs::create_directories(home / "Elsewhere");
  // The last one lies outside the scan folders (a root removed since it was found).
  auto ids = seed({{"a.txt", "document"},
                   {"b.txt", "document"},
                   {"c.txt", "document"},
                   {"d.txt", "document"},
                   {"o.txt", "document", 10, home / "Elsewhere"}});
  int64_t outsideID = ids[4];
  // Decided beforehand, so that the bin request in the table meets an item that is already sorted.
  ASSERT_EQ(decide(ids[1], "keep").status, 200);
  fs::remove(downloads + "/c.txt");

  struct Case {
    std::string body;
    int status;
    const char* error;
  };
  auto req = [](int64_t id, const char* action, const char* dest = "") {
    return encodeJson(Json{{"id", id}, {"action", action}, {"dest", dest}});
  };
  // The unknown action and the bad destinations use ids[0], which is pending, on disk and inside a
  // scan folder, so no other refusal can hide the one being tested. One destination is absolute
  // and the other climbs out of the home folder with "..".
  const Case cases[] = {
      {"not json", 400, "bad request"},
      {"{\"id\":\"seven\",\"action\":\"keep\"}", 400, "bad request"},
      {req(99999, "keep"), 404, "not found"},
      {req(ids[1], "bin"), 409, "already sorted"},
      {req(outsideID, "keep"), 410, "outside the folders Quillmoss scans"},
      {req(ids[2], "keep"), 410, "the file isn't there any more"},
      {req(ids[0], "shred"), 400, "unknown action"},
      {req(ids[0], "file", "/etc"), 400,
       "destination must be a normal folder inside your home folder"},
      {req(ids[0], "file", "../../x"), 400,
       "destination must be a normal folder inside your home folder"},
  };
  for (const auto& c : cases) {
    auto r = api("POST", "/api/decide", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(errorOf(r), c.error) << c.body;
  }
  // Nothing moved or changed by the refusals, and the vanished file's row is gone.
  EXPECT_TRUE(fs::exists(downloads + "/a.txt"));
  EXPECT_EQ(agent->store().Get(ids[0])->Status, "pending");
  EXPECT_FALSE(agent->store().Get(ids[2]).ok());
  EXPECT_EQ(agent->store().Get(ids[1])->Status, "kept");
  // Field names match without regard to case.
  EXPECT_EQ(
      api("POST", "/api/decide", "{\"ID\":" + std::to_string(ids[3]) + ",\"Action\":\"keep\"}")
          .status,
      200);
}

TEST_F(PhoneApi, FileWithoutDestinationTakesTheAdvice) {
  auto ids = seed({{"bill.pdf", "document"}, {"plain.xyz", "other"}});
  // Advice stored on the item takes the place of the missing destination, so the bill lands in
  // Documents/Bills though the request names no folder.
  Suggestion ai{.Action = "file", .Dest = "Documents/Bills", .Reason = "r", .Source = "ai"};
  ASSERT_TRUE(agent->store().SetAI(ids[0], ai).ok());
  ASSERT_EQ(decide(ids[0], "file").status, 200);
  EXPECT_TRUE(fs::exists(home / "Documents/Bills/bill.pdf"));
  auto act = agent->store().LastAction();
  ASSERT_TRUE(act.ok());
  EXPECT_EQ(act->Action, "filed");

  // Whether a card without advice has a filing suggestion is the rules' business: either it
  // is followed, or the phone is asked for a folder.
  Item card = *agent->store().Get(ids[1]);
  // Works out the card's suggestion with the agent's own rules before deciding. The expected
  // result follows from it, so a change in the rules does not break this test.
  decorate(agent->routes(), card, agent->nowUnix());
  auto r = decide(ids[1], "file");
  if (card.Suggest && card.Suggest->Action == "file") {
    EXPECT_EQ(r.status, 200);
  } else {
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(errorOf(r), "choose a folder");
    EXPECT_EQ(agent->store().Get(ids[1])->Status, "pending");
  }
}

TEST_F(PhoneApi, FilingIntoItsOwnFolderMovesNothing) {
  auto id = seed({{"here.txt", "document"}})[0];
  // Downloads is the folder the file is already in. The decision counts as filed, but there is
  // nothing to move, and it must not fail because the target name exists.
  ASSERT_EQ(decide(id, "file", "Downloads").status, 200);
  EXPECT_TRUE(fs::exists(downloads + "/here.txt"));
  auto act = agent->store().LastAction();
  ASSERT_TRUE(act.ok());
  EXPECT_EQ(act->Action, "filed");
  // An empty ToPath marks an action that moved nothing. The undo below must then only reset the
  // status and not try to move a file back.
  EXPECT_EQ(act->ToPath, "");
  auto u = api("POST", "/api/undo");
  ASSERT_EQ(u.status, 200) << u.body;
  EXPECT_TRUE(fs::exists(downloads + "/here.txt"));
  EXPECT_EQ(agent->store().Get(id)->Status, "pending");
}

TEST_F(PhoneApi, UndoWalksBackNewestFirst) {
  auto ids = seed({{"a.txt", "document"}, {"b.txt", "document"}});
  // One decision leaves its file in place and the other moves it, so the walk back covers both
  // kinds.
  ASSERT_EQ(decide(ids[0], "keep").status, 200);
  ASSERT_EQ(decide(ids[1], "bin").status, 200);

  auto r = api("POST", "/api/undo");
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = bodyOf(r);
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["item"]["id"], ids[1]);
  EXPECT_EQ(j["item"]["status"], "pending");
  EXPECT_EQ(j["item"]["folder"], "~/Downloads");
  EXPECT_TRUE(fs::exists(downloads + "/b.txt"));

  // The first undo used up the bin action, so this one reaches the older keep. A third finds
  // nothing and answers 404.
  r = api("POST", "/api/undo");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(bodyOf(r)["item"]["id"], ids[0]);

  r = api("POST", "/api/undo");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(errorOf(r), "nothing to undo");
}

TEST_F(PhoneApi, UndoRefusesWhenTheOldPlaceIsTaken) {
  auto id = seed({{"a.txt", "document"}})[0];
  ASSERT_EQ(decide(id, "bin").status, 200);
  // A new file takes the old name while the original is in the bin. The undo has to refuse,
  // because moving back would overwrite it.
  writeFile(downloads + "/a.txt", "newcomer");
  auto r = api("POST", "/api/undo");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(errorOf(r), "a file already exists at the original location");
  EXPECT_EQ(testing::readFileText(downloads + "/a.txt"), "newcomer");
  EXPECT_TRUE(fs::exists(home / "Quillmoss Bin/a.txt"));
  auto act = agent->store().LastAction();
  ASSERT_TRUE(act.ok());
  // The refused undo leaves its action as the latest one, so it can be tried again once the place
  // is free.
  EXPECT_EQ(act->Action, "binned");
}

TEST_F(PhoneApi, BinListingAndRestore) {
  EXPECT_EQ(api("GET", "/api/bin").body, "{\"items\":[],\"bytes\":0}\n");
  auto ids = seed({{"a.txt", "document", 5}, {"b.png", "photo", 7}, {"k.txt", "document"}});
  ASSERT_EQ(decide(ids[0], "bin").status, 200);
  ASSERT_EQ(decide(ids[1], "bin").status, 200);
  ASSERT_EQ(decide(ids[2], "keep").status, 200);
  // A real action id, but of a keep. Restoring it must fail, which shows that the kind of action
  // is checked and not just that the id exists.
  int64_t keptAction = agent->store().LastAction()->ID;

  auto r = api("GET", "/api/bin");
  ASSERT_EQ(r.status, 200);
  Json j = bodyOf(r);
  // The two binned files add up to 5 + 7 = 12 bytes; the kept one is not counted.
  EXPECT_EQ(j["bytes"], 12);
  ASSERT_EQ(j["items"].size(), 2u);
  std::vector<std::string> keys;
  for (auto it = j["items"][0].begin(); it != j["items"][0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "folder", "kind", "size", "at"}));
  // Both were binned in the same second; the newest action comes first either way.
  EXPECT_EQ(j["items"][0]["name"], "b.png");
  EXPECT_EQ(j["items"][0]["folder"], "~/Downloads");
  EXPECT_EQ(j["items"][0]["kind"], "photo");
  EXPECT_EQ(j["items"][0]["size"], 7);
  // The listing is newest first, so index 1 is a.txt, which was binned first. Restore takes the id
  // from this listing.
  int64_t binA = j["items"][1]["id"];

  struct Case {
    std::string body;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {"{", 400, "bad request"},
      {"{\"id\":99999}", 404, "not in the Bin"},
      {"{\"id\":" + std::to_string(keptAction) + "}", 404, "not in the Bin"},
  };
  for (const auto& c : cases) {
    auto got = api("POST", "/api/bin/restore", c.body);
    EXPECT_EQ(got.status, c.status) << c.body;
    EXPECT_EQ(errorOf(got), c.error) << c.body;
  }

  // The refusal must leave the entry in the bin: the same request succeeds after the blocking file
  // is removed.
  writeFile(downloads + "/a.txt", "taken");
  auto taken = api("POST", "/api/bin/restore", "{\"id\":" + std::to_string(binA) + "}");
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(errorOf(taken), "a file already exists at the original location");
  fs::remove(downloads + "/a.txt");

  auto ok = api("POST", "/api/bin/restore", "{\"id\":" + std::to_string(binA) + "}");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_TRUE(fs::exists(downloads + "/a.txt"));
  EXPECT_EQ(agent->store().Get(ids[0])->Status, "pending");
  // A restored action is no longer standing.
  EXPECT_EQ(api("POST", "/api/bin/restore", "{\"id\":" + std::to_string(binA) + "}").status, 404);
}

TEST_F(PhoneApi, EmptyingSendsBinnedFilesToTheTrash) {
  // The sizes differ so that the byte total shows which files were counted.
  auto ids = seed({{"a.txt", "document", 3},
                   {"b.txt", "document", 4},
                   {"c.txt", "document", 5},
                   {"d.txt", "document", 6}});
  for (auto id : ids) ASSERT_EQ(decide(id, "bin").status, 200);
  // Deleted by hand from the bin: only forgotten.
  fs::remove(home / "Quillmoss Bin/b.txt");
  // A record that points outside the bin folder is left alone.
  std::string stray = home / "Documents/d.txt";
  fs::rename(home / "Quillmoss Bin/d.txt", stray);
  {
    // The enclosing block gives the connection back to the pool before the API is called.
    auto lease = agent->store().pool().acquire();
    ASSERT_TRUE(lease.ok());
    // Makes the record agree with the rename above. The file exists where the record says, so only
    // its place outside the bin folder can keep it from being emptied.
    ASSERT_TRUE((*lease)
                    ->execScript("UPDATE actions SET to_path='" + stray +
                                 "' WHERE item_id=" + std::to_string(ids[3]))
                    .ok());
  }

  auto r = api("POST", "/api/bin/empty");
  ASSERT_EQ(r.status, 200) << r.body;
  // Only a.txt and c.txt are trashed, giving 3 + 5 = 8 bytes. The file deleted by hand and the
  // stray one are in neither number.
  EXPECT_EQ(r.body, "{\"ok\":true,\"count\":2,\"bytes\":8}\n");
  EXPECT_TRUE(fs::exists(trashFiles() + "/a.txt"));
  EXPECT_TRUE(fs::exists(trashFiles() + "/c.txt"));
  EXPECT_TRUE(fs::exists(stray));
  // The row of b.txt goes as well, although there was no file left to move.
  for (int i : {0, 1, 2}) EXPECT_FALSE(agent->store().Get(ids[i]).ok()) << i;
  EXPECT_EQ(agent->store().Get(ids[3])->Status, "binned");
  auto left = bodyOf(api("GET", "/api/bin"));
  ASSERT_EQ(left["items"].size(), 1u);
  EXPECT_EQ(left["items"][0]["name"], "d.txt");
}

TEST_F(PhoneApi, FailedTrashForgetsNothing) {
  auto id = seed({{"a.txt", "document", 3}})[0];
  ASSERT_EQ(decide(id, "bin").status, 200);
  // A file where the Trash folder should be makes every move into it fail.
  fs::create_directories(home / ".xdg");
  writeFile(home / ".xdg/Trash", "not a folder");
  auto r = api("POST", "/api/bin/empty");
  EXPECT_EQ(r.status, 500);
  EXPECT_FALSE(errorOf(r).empty());
  // File, row and listing all survive the failure, so emptying can be tried again without losing
  // track of the file.
  EXPECT_TRUE(fs::exists(home / "Quillmoss Bin/a.txt"));
  EXPECT_EQ(agent->store().Get(id)->Status, "binned");
  EXPECT_EQ(bodyOf(api("GET", "/api/bin"))["items"].size(), 1u);
}

TEST_F(PhoneApi, ConcurrentDecisionsOnOneItemHaveOneWinner) {
  auto id = seed({{"race.txt", "document"}})[0];
  // Holds both threads until they are started, so that their requests overlap as closely as
  // possible.
  testing::Gate gate;
  http::Response results[2];
  const char* actions[2] = {"bin", "file"};
  std::thread threads[2];
  for (int i = 0; i < 2; ++i) {
    // The index is captured by value because the loop changes it. The other variables are shared
    // by reference and outlive the threads, which are joined below; each thread writes only its
    // own result, so no lock is needed.
    threads[i] = std::thread([&, i] {
      gate.wait();
      results[i] = decide(id, actions[i], "Documents/Race");
    });
  }
  gate.open();
  for (auto& t : threads) t.join();
  int wins = 0;
  for (auto& r : results) {
    if (r.status == 200)
      ++wins;
    else {
      EXPECT_EQ(r.status, 409) << r.body;
      EXPECT_EQ(errorOf(r), "already sorted");
    }
  }
  EXPECT_EQ(wins, 1);
  // Each check adds 0 or 1. The sum must be 1 whichever request wins, which rules out both a lost
  // file and a second copy.
  int places = fs::exists(downloads + "/race.txt") + fs::exists(home / "Quillmoss Bin/race.txt") +
               fs::exists(home / "Documents/Race/race.txt");
  EXPECT_EQ(places, 1);
  EXPECT_FALSE(fs::exists(downloads + "/race.txt"));
  ASSERT_TRUE(agent->store().LastAction().ok());
  // One undo succeeds and the next finds nothing, so the losing request recorded no action.
  ASSERT_EQ(api("POST", "/api/undo").status, 200);
  EXPECT_EQ(api("POST", "/api/undo").status, 404);
}

TEST_F(PhoneApi, RouterAnswersInMemoryWithoutTheGuards) {
  seed({{"a.txt", "document"}});
  // As the relay calls it: no socket address, no Host, no pairing cookie.
  http::Request req;
  req.method = "GET";
  ASSERT_TRUE(req.setTarget("/api/queue?n=1"));
  req.remoteAddr = "relay:0";
  http::Response res;
  // Calls the router directly on plain request and response objects, with no socket involved.
  agent->phoneAPI()(req, res);
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(bodyOf(res)["items"].size(), 1u);

  auto wrongMethod = api("GET", "/api/decide");
  EXPECT_EQ(wrongMethod.status, 405);
  // A known path with the wrong method answers 405 and names the allowed one, while an unknown
  // path is a 404.
  EXPECT_EQ(wrongMethod.header("Allow"), "POST");
  EXPECT_EQ(api("GET", "/api/nothing").status, 404);
}

TEST_F(PhoneApi, DuplicateCardsCountTheirSiblings) {
  auto ids =
      seed({{"copy1.txt", "document"}, {"copy2.txt", "document"}, {"other.txt", "document"}});
  // Items with the same hash count as duplicates. The third file gets no hash here and so stays
  // outside the group.
  ASSERT_TRUE(agent->store().SetHash(ids[0], "h1", 1'700'000'000).ok());
  ASSERT_TRUE(agent->store().SetHash(ids[1], "h1", 1'700'000'000).ok());
  auto r = api("GET", "/api/queue?n=30");
  ASSERT_EQ(r.status, 200);
  const Json body = bodyOf(r);
  for (const auto& it : body["items"]) {
    if (it["id"] == ids[2])
      EXPECT_FALSE(it.contains("dups")) << it;
    else
      EXPECT_EQ(it["dups"], 1) << it;
    EXPECT_TRUE(it.contains("suggest")) << it;
  }
}

}  // namespace
}  // namespace quillmoss
