/*
 * Checks the path, age and size formatters, then the rules that turn an item into a suggestion to
 * bin, keep or file it. The formatter tests are plain tables of input and expected text. The rule
 * tests build items in memory with ages counted back from one fixed instant, pass them with any
 * duplicate copies to Suggest through runCases, and compare the result field by field. The archive
 * rules also look at the disk, so their test creates real folders first. The last test changes the
 * time zone, because the year in a destination follows local time.
 */
#include "domain/suggest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "domain/kinds.h"
#include "support/test_support.h"
#include "util/paths.h"

namespace quillmoss {
namespace {

using testing::TempDir;

// 2025-07-01 12:00:00 UTC. Mid-year and mid-day, so that an item up to 180 days old lies in
// 2025 and one 400 days old in 2024 in every time zone.
constexpr int64_t kNow = 1751371200;
// Ages are counted in fixed 86400-second days from kNow, not calendar days, so each threshold
// below falls on an exact multiple.
constexpr int64_t kDay = 86400;
constexpr int64_t kMiB = 1048576;
constexpr int64_t kGiB = 1073741824;

// Gives the instant a whole number of days before kNow. With 180 that is noon UTC on 2 January
// 2025, and with 400 it is noon on 27 May 2024. A negative count lies in the future: -9 gives kNow
// + 777600, which the "from the future" installer case relies on.
int64_t daysAgo(int64_t days) {
  return kNow - days * kDay;
}

// ---- relHome, DisplayFolder, span, humanBytes -------------------------------------------

TEST(RelHomeTest, LexicalRelativePaths) {
  struct Case {
    std::string path, home, want;
  };
  // The result is formed element by element after both sides are cleaned. From "/h/a" to "/x/y"
  // nothing is shared, so two climbs leave the base and the whole target follows: "../../x/y". The
  // cases at the end have no answer because one side is absolute and the other relative, or
  // because the base climbs above an unknown starting point, as "../y" does.
  const Case cases[] = {
      {"/h/a/b", "/h", "a/b"},
      {"/h", "/h", "."},
      {"/h/", "/h", "."},
      {"/h/./a/../b", "/h/", "b"},
      {"/h", "/h/a", ".."},
      {"/x/y", "/h/a", "../../x/y"},
      {"/", "/h", ".."},
      {"/h/a", "/", "h/a"},
      // A shared prefix that is not a whole element is not shared.
      {"/hx/a", "/h", "../hx/a"},
      {"/h/a", "/hx", "../h/a"},
      // Lexical and exact: a different letter case is a different element.
      {"/H/a", "/h", "../H/a"},
      {"a/b", "a", "b"},
      {"a", ".", "a"},
      {"a", "", "a"},
      // No relative path can be formed: the input comes back as given, uncleaned.
      {"rel//a", "/h", "rel//a"},
      {"/h//a", "h", "/h//a"},
      {"x", "../y", "x"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(relHome(c.path, c.home), c.want) << c.path << " from " << c.home;
}

// The file's own name is dropped first, and only the folder holding it is shown. That is why the
// home folder itself, "/home/u", shows as "/home": its parent lies outside home, so no tilde
// applies.
TEST(DisplayFolderTest, TildeInsideHomeAbsoluteOutside) {
  struct Case {
    std::string path, home, want;
  };
  // A name that merely starts like the home folder must stay absolute, as "/home/user2" does
  // against "/home/u". In the case with the capital U, the folder "/home/U/Desktop" passes the
  // containment test, its lexical path from "/home/u" is "../U/Desktop", and the tilde goes in
  // front of that.
  const Case cases[] = {
      {"/home/u/x.txt", "/home/u", "~"},
      {"/home/u/x.txt", "/home/u/", "~"},
      {"/home/u/Desktop/x.txt", "/home/u", "~/Desktop"},
      {"/home/u/Desktop/sub/x.txt", "/home/u", "~/Desktop/sub"},
      {"/tmp/x.txt", "/home/u", "/tmp"},
      {"/home/user2/x.txt", "/home/u", "/home/user2"},
      {"/home/u", "/home/u", "/home"},
      {"/x.txt", "/home/u", "/"},
      // The containment test ignores letter case while the relative path is lexical, so a
      // folder spelt differently from the home folder shows its climb out and back in.
      {"/home/U/Desktop/x.txt", "/home/u", "~/../U/Desktop"},
      {"/HOME/U/x.txt", "/home/u", "~/../../HOME/U"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DisplayFolder(c.path, c.home), c.want) << c.path << " in " << c.home;
}

// Ages are divided down to whole units and never rounded up. Anything under 2 days, negative
// values included, is "a day"; weeks start at 14 days, months of 30 days at 60, and years of 365
// days at 730.
TEST(SpanTest, Boundaries) {
  struct Case {
    int64_t days;
    std::string want;
  };
  // The values sit on both sides of each change. 59 / 7 gives 8 weeks while 60 / 30 gives 2
  // months, and 729 / 30 gives 24 months while 730 / 365 gives 2 years. These texts end up inside
  // the reasons Suggest returns, so a shifted boundary also breaks the rule tests further down.
  const Case cases[] = {
      {-400, "a day"},    {0, "a day"},     {1, "a day"},      {2, "2 days"},
      {13, "13 days"},    {14, "2 weeks"},  {20, "2 weeks"},   {21, "3 weeks"},
      {59, "8 weeks"},    {60, "2 months"}, {89, "2 months"},  {90, "3 months"},
      {729, "24 months"}, {730, "2 years"}, {1094, "2 years"}, {1095, "3 years"},
  };
  for (const Case& c : cases) EXPECT_EQ(span(c.days), c.want) << c.days;
}

// The unit is chosen from the raw byte count before rounding. One byte short of a MiB is therefore
// still counted in KB and rounds to "1024 KB", not "1 MB". KB and MB show whole numbers, GB shows
// one decimal, and nothing larger than GB is used, so 1024 GiB reads "1024.0 GB".
TEST(HumanBytesTest, UnitsAndHalvesToEven) {
  struct Case {
    int64_t bytes;
    std::string want;
  };
  // The halves are exactly representable in binary, so the tie rule alone decides them: 1342177280
  // / 1073741824 is 1.25 and goes to the even digit, "1.2", while 1.75 goes up to "1.8".
  const Case cases[] = {
      {-1, "-1 B"},           {0, "0 B"},
      {1023, "1023 B"},       {1024, "1 KB"},
      {1536, "2 KB"},  // 1.5
      {2560, "2 KB"},  // 2.5: the half goes to the even 2
      {3584, "4 KB"},  // 3.5
      {2561, "3 KB"},  // just over a half
      {1048575, "1024 KB"},   {kMiB, "1 MB"},
      {1572864, "2 MB"},  // 1.5
      {2621440, "2 MB"},  // 2.5
      {3 * kMiB, "3 MB"},     {kGiB - 1, "1024 MB"},
      {kGiB, "1.0 GB"},       {1342177280, "1.2 GB"},  // 1.25
      {1610612736, "1.5 GB"}, {1879048192, "1.8 GB"},  // 1.75
      {2415919104, "2.2 GB"},                          // 2.25
      {2 * kGiB, "2.0 GB"},   {1024 * kGiB, "1024.0 GB"},
  };
  for (const Case& c : cases) EXPECT_EQ(humanBytes(c.bytes), c.want) << c.bytes;
}

// ---- Suggest -----------------------------------------------------------------------------

struct Want {
  std::string action;
  // Relative to the home folder, and empty in the cases that bin or keep, where nothing has to be
  // moved to a chosen folder.
  std::string dest;
  std::string reason;
  // Tells apart rules that lead to the same action: a bin for a duplicate carries 0.9, one for a
  // generic name 0.5.
  double confidence;
};

// Uses EXPECT throughout, so one failing field does not hide the others and the remaining cases in
// the table still run. The label is the only clue to which row failed, so it has to be unique
// enough to find.
void expectSuggestion(const Suggestion& got, const Want& want, const std::string& label) {
  EXPECT_EQ(got.Action, want.action) << label;
  EXPECT_EQ(got.Dest, want.dest) << label;
  EXPECT_EQ(got.Reason, want.reason) << label;
  EXPECT_DOUBLE_EQ(got.Confidence, want.confidence) << label;
  // Source has no field in Want because every suggestion tested here has to carry the same value.
  EXPECT_EQ(got.Source, "rules") << label;
}

// A file at `rel` under `home`, as the walk would record it.
Item fileItem(const std::string& home, std::string_view kind, const std::string& rel,
              const std::string& root, int64_t ageDays, int64_t size = 1000) {
  // Fills in the fields from the path without creating a file. Path has to be set before Name and
  // Folder, which are derived from it, and Name before Ext. Project is left alone, and the
  // "without measurements" cases depend on that.
  Item it;
  it.Path = joinPath(home, rel);
  it.Name = baseName(it.Path);
  // Computed against `home`, so an item built under another base, such as "/elsewhere", gets an
  // absolute folder with no tilde once it is judged against the test's home.
  it.Folder = DisplayFolder(it.Path, home);
  it.Root = root;
  it.Kind = std::string(kind);
  it.Ext = Ext(it.Name);
  it.Size = size;
  it.Mtime = daysAgo(ageDays);
  it.Status = "pending";
  return it;
}

// The item's own mtime is set 3000 days back, far from `changedDaysAgo`, so a rule reading the
// wrong one shows up. A folder changed today must say "changed today"; reading Mtime instead would
// give 3000 / 365, or 8 years.
Item folderItem(const std::string& home, std::string_view kind, const std::string& rel,
                const std::string& root, int64_t changedDaysAgo, int64_t files, int64_t bytes,
                int64_t depsBytes = 0) {
  Item it = fileItem(home, kind, rel, root, 3000, bytes);
  // fileItem took an extension from the name; a folder is to have none, even when its name
  // contains a dot.
  it.Ext.clear();
  ProjectInfo p;
  p.Files = files;
  p.Bytes = bytes;
  // Part of `bytes`, not added to it: the project cases pass 300 MiB in total with 200 MiB of that
  // as dependencies.
  p.DepsBytes = depsBytes;
  p.LastChange = daysAgo(changedDaysAgo);
  it.Project = p;
  return it;
}

// Describes another copy of the same content by only the four fields the duplicate rule needs.
// Name and folder appear in the reason text, while mtime and status decide which copy should stay.
// The folder is passed already in display form, such as "~/Downloads".
Item copyOf(const std::string& name, const std::string& folder, int64_t mtime,
            const std::string& status) {
  Item it;
  it.Name = name;
  it.Folder = folder;
  it.Mtime = mtime;
  it.Status = status;
  return it;
}

// One row for runCases. The smaller structs of the same name inside some tests hide this one
// within their own function.
struct Case {
  std::string label;
  Item item;
  Want want;
  // Other copies of the item's content, not including the item itself. Rows with two copies list
  // them oldest first. The default lets the many rows without duplicates leave the field out.
  std::vector<Item> dups = {};
};

// Passes the fixed kNow instead of the real clock, so ages and the reasons quoting them stay the
// same on whatever day the tests run. Each row is judged on its own, and no state is carried from
// one to the next.
void runCases(const std::string& home, const std::vector<Case>& cases) {
  for (const Case& c : cases)
    expectSuggestion(Suggest(c.dups, home, kNow, c.item), c.want, c.label);
}

// Rows wrap this in std::string, since a string_view does not convert implicitly to the string
// field in Want.
constexpr std::string_view kKeepNothing = "Nothing suggests it's clutter.";

// An item with an older or equally old copy is binned whatever that copy's status. If the item is
// the oldest, the oldest other copy decides: when that one was kept or filed, this one is surplus
// and goes to the bin; when it is still pending or snoozed, the item is judged by the rules for
// its kind.
TEST(SuggestTest, DuplicatesKeepOnlyTheOldestPendingCopy) {
  const std::string home = "/nonexistent-quillmoss-home";
  // Both expectations are to bin, so the reason and the confidence are what prove which rule
  // answered.
  const Want binCopy{"bin", "", "Exact copy of \u201ca.jpg\u201d in ~/Downloads.", 0.9};
  const Want ownRule{"bin", "", "Generic downloaded image name \u2014 probably a one-off.", 0.5};
  // On its own this photo would be filed under Pictures/2025, so a bin result can only come from
  // the duplicate rule.
  const Item photo = fileItem(home, kind::photo, "Desktop/b.jpg", "Desktop", 10);
  const Item genericPhoto = fileItem(home, kind::photo, "Downloads/IMG_1.jpg", "Downloads", 10);
  // Both photos are 10 days old, so this one time serves as the reference for either. A copy at t
  // - 1 is older, one at t is a tie, which bins the item, and one at t + 1 leaves the item as the
  // oldest.
  const int64_t t = photo.Mtime;
  std::vector<Case> cases = {
      {"older copy exists", photo, binCopy, {copyOf("a.jpg", "~/Downloads", t - 1, "pending")}},
      {"equal times", photo, binCopy, {copyOf("a.jpg", "~/Downloads", t, "pending")}},
      {"oldest, next copy pending",
       genericPhoto,
       ownRule,
       {copyOf("a.jpg", "~/Downloads", t + 1, "pending")}},
      {"oldest, next copy kept",
       genericPhoto,
       binCopy,
       {copyOf("a.jpg", "~/Downloads", t + 1, "kept")}},
      {"oldest, next copy filed",
       genericPhoto,
       binCopy,
       {copyOf("a.jpg", "~/Downloads", t + 1, "filed")}},
      {"oldest, next copy snoozed",
       genericPhoto,
       ownRule,
       {copyOf("a.jpg", "~/Downloads", t + 1, "later")}},
      // Only the oldest other copy is consulted, not a later one that was kept.
      {"oldest, first pending, second kept",
       genericPhoto,
       ownRule,
       {copyOf("a.jpg", "~/Downloads", t + 1, "pending"),
        copyOf("c.jpg", "~/Pictures", t + 2, "kept")}},
      // Whatever the kind: a project or a document that another copy shadows is binned too.
      {"any kind",
       folderItem(home, kind::project, "Code/app", "Desktop", 1, 5, 10),
       binCopy,
       {copyOf("a.jpg", "~/Downloads", 0, "pending")}},
      {"document in its category",
       fileItem(home, kind::document, "Desktop/invoice.pdf", "Desktop", 3),
       binCopy,
       {copyOf("a.jpg", "~/Downloads", 0, "pending")}},
  };
  runCases(home, cases);
}

// Covers each kind except documents and archives, which have tests of their own. Besides the
// action, the rows fix precedence: an item already inside its destination is kept with "Already
// filed in", at any depth and in any letter case, before the age rules get a say. A project
// unchanged for 800 days stays in Projects/Archive for that reason.
TEST(SuggestTest, RulesByKind) {
  const std::string home = "/nonexistent-quillmoss-home";
  // Roots are passed apart from the path and need not agree with it. The folder already in
  // Documents/Archive has the root Desktop and is still recognised as filed from its path.
  const std::string desk = "Desktop", dl = "Downloads", docs = "Documents";
  // Limits are strict, so most come as a pair of rows. A screenshot of 60 days is filed and one of
  // 61 is binned as "2 months ago" (61 / 30). A Downloads folder turns at 31 days, worded as 4
  // weeks (31 / 7), and a Desktop folder or a project at 366. Dependencies are mentioned only
  // above 100 MiB, so one extra byte adds a sentence that still reads "100 MB" after rounding. The
  // fallback rule needs both more than 1 GiB and more than 180 days.
  std::vector<Case> cases = {
      // code and audio
      {"code",
       fileItem(home, kind::code, "Desktop/snippet.py", desk, 5),
       {"file", "Projects/Snippets", "A loose code file \u2014 keep snippets together.", 0.45}},
      {"code already filed",
       fileItem(home, kind::code, "Projects/Snippets/a/x.py", "h", 5),
       {"keep", "", "Already filed in Projects/Snippets.", 0.6}},
      {"audio",
       fileItem(home, kind::audio, "Downloads/song.mp3", dl, 5),
       {"file", "Music/Files", "Keep loose audio together.", 0.45}},
      {"audio filed, other letter case",
       fileItem(home, kind::audio, "music/FILES/s.mp3", "h", 5),
       {"keep", "", "Already filed in Music/Files.", 0.6}},

      // photo
      {"generic photo in Downloads",
       fileItem(home, kind::photo, "Downloads/IMG_1234.JPG", dl, 5),
       {"bin", "", "Generic downloaded image name \u2014 probably a one-off.", 0.5}},
      {"generic photo on Desktop",
       fileItem(home, kind::photo, "Desktop/IMG_1234.JPG", desk, 5),
       {"file", "Pictures/2025", "Photos sorted by year.", 0.6}},
      {"named photo in Downloads",
       fileItem(home, kind::photo, "Downloads/beach.jpg", dl, 400),
       {"file", "Pictures/2024", "Photos sorted by year.", 0.6}},
      {"photo already in its year",
       fileItem(home, kind::photo, "Pictures/2024/b.jpg", "P", 400),
       {"keep", "", "Already filed in Pictures/2024.", 0.6}},
      {"photo below its year",
       fileItem(home, kind::photo, "pictures/2024/trip/b.jpg", "P", 400),
       {"keep", "", "Already filed in Pictures/2024.", 0.6}},
      {"photo in another year",
       fileItem(home, kind::photo, "Pictures/2023/b.jpg", "P", 400),
       {"file", "Pictures/2024", "Photos sorted by year.", 0.6}},
      // "Pictures/20245" begins with the text "Pictures/2024" but is not inside it.
      {"photo in a look-alike folder",
       fileItem(home, kind::photo, "Pictures/20245/b.jpg", "P", 400),
       {"file", "Pictures/2024", "Photos sorted by year.", 0.6}},
      {"photo outside home",
       fileItem("/elsewhere", kind::photo, "Pictures/2024/b.jpg", "P", 400),
       {"file", "Pictures/2024", "Photos sorted by year.", 0.6}},

      // video
      {"old screen recording",
       fileItem(home, kind::video, "Desktop/Screen Recording 1.mov", desk, 31),
       {"bin", "", "Screen recording from 4 weeks ago.", 0.6}},
      {"screen recording, 30 days",
       fileItem(home, kind::video, "Desktop/Screen Recording 1.mov", desk, 30),
       {"file", "Movies/2025", "Videos sorted by year.", 0.55}},
      {"screen recording, upper case",
       fileItem(home, kind::video, "Desktop/SCREEN RECORDING.mp4", desk, 100),
       {"bin", "", "Screen recording from 3 months ago.", 0.6}},
      {"screen recording not at the start",
       fileItem(home, kind::video, "Desktop/my screen recording.mp4", desk, 100),
       {"file", "Movies/2025", "Videos sorted by year.", 0.55}},
      {"video",
       fileItem(home, kind::video, "Downloads/holiday.mov", dl, 400),
       {"file", "Movies/2024", "Videos sorted by year.", 0.55}},
      {"video filed",
       fileItem(home, kind::video, "Movies/2024/holiday.mov", "M", 400),
       {"keep", "", "Already filed in Movies/2024.", 0.6}},

      // screenshot
      {"screenshot 60 days",
       fileItem(home, kind::screenshot, "Desktop/Screenshot 1.png", desk, 60),
       {"file", "Pictures/Screenshots/2025", "File screenshots by year.", 0.55}},
      {"screenshot today",
       fileItem(home, kind::screenshot, "Desktop/Screenshot 1.png", desk, 0),
       {"file", "Pictures/Screenshots/2025", "File screenshots by year.", 0.55}},
      {"screenshot 61 days",
       fileItem(home, kind::screenshot, "Desktop/Screenshot 1.png", desk, 61),
       {"bin", "", "Screenshot from 2 months ago \u2014 most are only useful for a few days.",
        0.6}},
      // The video rule for screen recordings belongs to videos only.
      {"screen recording as screenshot",
       fileItem(home, kind::screenshot, "Desktop/Screen Recording 2024-01-05.mov", desk, 40),
       {"file", "Pictures/Screenshots/2025", "File screenshots by year.", 0.55}},
      {"screenshot filed",
       fileItem(home, kind::screenshot, "Pictures/Screenshots/2025/s.png", "P", 10),
       {"keep", "", "Already filed in Pictures/Screenshots/2025.", 0.6}},

      // installer
      {"app bundle",
       fileItem(home, kind::installer, "Downloads/Tool.app", dl, 0),
       {"bin", "",
        "An app sitting in Downloads. If you use it, move it to Applications; otherwise bin it.",
        0.6}},
      {"installer today",
       fileItem(home, kind::installer, "Downloads/setup.dmg", dl, 0),
       {"keep", "", "Fresh installer \u2014 keep it until you've installed it.", 0.5}},
      {"installer 1 day",
       fileItem(home, kind::installer, "Downloads/setup.dmg", dl, 1),
       {"keep", "", "Fresh installer \u2014 keep it until you've installed it.", 0.5}},
      {"installer from the future",
       fileItem(home, kind::installer, "Downloads/setup.dmg", dl, -9),
       {"keep", "", "Fresh installer \u2014 keep it until you've installed it.", 0.5}},
      {"installer 2 days",
       fileItem(home, kind::installer, "Downloads/setup.dmg", dl, 2),
       {"bin", "", "Installer from 2 days ago \u2014 once installed you don't need it.", 0.85}},
      {"installer 3 days",
       fileItem(home, kind::installer, "Downloads/setup.exe", dl, 3),
       {"bin", "", "Installer from 3 days ago \u2014 once installed you don't need it.", 0.85}},

      // loose folder: its age is that of its last change, not of its own mtime
      {"folder, Downloads, 30 days",
       folderItem(home, kind::folder, "Downloads/stuff", dl, 30, 12, 3 * kMiB),
       {"keep", "", "A folder of 12 files (3 MB), changed 4 weeks ago.", 0.4}},
      {"folder, Downloads, 31 days",
       folderItem(home, kind::folder, "Downloads/stuff", dl, 31, 12, 3 * kMiB),
       {"bin", "", "A folder of 12 files (3 MB), untouched for 4 weeks.", 0.6}},
      {"folder, Desktop, today",
       folderItem(home, kind::folder, "Desktop/stuff", desk, 0, 1, 500),
       {"keep", "", "A folder of 1 files (500 B), changed today.", 0.4}},
      {"folder, Desktop, changed in future",
       folderItem(home, kind::folder, "Desktop/stuff", desk, -3, 1, 500),
       {"keep", "", "A folder of 1 files (500 B), changed today.", 0.4}},
      {"folder, Desktop, yesterday",
       folderItem(home, kind::folder, "Desktop/stuff", desk, 1, 2, 2048),
       {"keep", "", "A folder of 2 files (2 KB), changed yesterday.", 0.4}},
      {"folder, Desktop, 365 days",
       folderItem(home, kind::folder, "Desktop/stuff", desk, 365, 2, 2048),
       {"keep", "", "A folder of 2 files (2 KB), changed 12 months ago.", 0.4}},
      {"folder, Desktop, 366 days",
       folderItem(home, kind::folder, "Desktop/stuff", desk, 366, 2, 2 * kGiB),
       {"file", "Documents/Archive", "A folder of 2 files (2.0 GB), untouched for 12 months.",
        0.5}},
      {"folder already archived",
       folderItem(home, kind::folder, "Documents/Archive/stuff", desk, 900, 2, 2048),
       {"keep", "", "Already filed in Documents/Archive.", 0.6}},
      {"folder without measurements",
       fileItem(home, kind::folder, "Desktop/stuff", desk, 900),
       {"keep", "", std::string(kKeepNothing), 0.3}},

      // project
      {"project yesterday",
       folderItem(home, kind::project, "Code/app", "Code", 1, 90, kMiB),
       {"keep", "", "Changed yesterday \u2014 still active.", 0.6}},
      {"project today",
       folderItem(home, kind::project, "Code/app", "Code", 0, 90, kMiB),
       {"keep", "", "Changed today \u2014 still active.", 0.6}},
      {"project 365 days",
       folderItem(home, kind::project, "Code/app", "Code", 365, 90, kMiB),
       {"keep", "", "Changed 12 months ago \u2014 still active.", 0.6}},
      {"project 400 days, 200 MiB deps",
       folderItem(home, kind::project, "Code/app", "Code", 400, 90, 300 * kMiB, 200 * kMiB),
       {"file", "Projects/Archive",
        "Untouched for 13 months. 200 MB of it is rebuildable dependencies.", 0.6}},
      {"project 366 days, 100 MiB deps",
       folderItem(home, kind::project, "Code/app", "Code", 366, 90, 300 * kMiB, 100 * kMiB),
       {"file", "Projects/Archive", "Untouched for 12 months.", 0.6}},
      {"project, deps just over 100 MiB",
       folderItem(home, kind::project, "Code/app", "Code", 800, 90, 300 * kMiB, 100 * kMiB + 1),
       {"file", "Projects/Archive",
        "Untouched for 2 years. 100 MB of it is rebuildable dependencies.", 0.6}},
      {"project already archived",
       folderItem(home, kind::project, "Projects/Archive/app", "P", 800, 90, 300 * kMiB),
       {"keep", "", "Already filed in Projects/Archive.", 0.6}},
      {"project without measurements",
       fileItem(home, kind::project, "Code/app", "Code", 900),
       {"keep", "", std::string(kKeepNothing), 0.3}},

      // fallback
      {"other, 2 GiB, 200 days",
       fileItem(home, kind::other, "Desktop/disk.img", desk, 200, 2 * kGiB),
       {"bin", "", "2.0 GB and untouched for 6 months.", 0.5}},
      {"other, 2 GiB, 180 days",
       fileItem(home, kind::other, "Desktop/disk.img", desk, 180, 2 * kGiB),
       {"keep", "", std::string(kKeepNothing), 0.3}},
      {"other, 2 GiB, 181 days",
       fileItem(home, kind::other, "Desktop/disk.img", desk, 181, 2 * kGiB),
       {"bin", "", "2.0 GB and untouched for 6 months.", 0.5}},
      {"other, exactly 1 GiB",
       fileItem(home, kind::other, "Desktop/disk.img", desk, 200, kGiB),
       {"keep", "", std::string(kKeepNothing), 0.3}},
      {"other, 1 GiB + 1",
       fileItem(home, kind::other, "Desktop/disk.img", desk, 200, kGiB + 1),
       {"bin", "", "1.0 GB and untouched for 6 months.", 0.5}},
      {"other, generic name",
       fileItem(home, kind::other, "Desktop/untitled.bin", desk, 1),
       {"bin", "", "Generic name (\u201cuntitled.bin\u201d) \u2014 usually a throwaway.", 0.5}},
      {"unknown kind",
       fileItem(home, "mystery", "Desktop/tmp.x", desk, 1),
       {"bin", "", "Generic name (\u201ctmp.x\u201d) \u2014 usually a throwaway.", 0.5}},
      {"unknown kind, plain",
       fileItem(home, "mystery", "Desktop/x", desk, 1),
       {"keep", "", std::string(kKeepNothing), 0.3}},
  };
  runCases(home, cases);
}

// A category found in the name is tried before the general document rules: an invoice in
// Documents/Receipts is reported as filed there, not merely as "Already in Documents." Names
// without a category are then checked for a copy suffix in Downloads, and what is left goes to a
// folder for its year unless it already sits in Documents.
TEST(SuggestTest, DocumentsByCategoryCopySuffixAndRoot) {
  const std::string home = "/nonexistent-quillmoss-home";
  // Ten days before kNow is 21 June 2025, which is why loose documents built here go to
  // Documents/2025.
  auto onDesktop = [&](const std::string& name) {
    return fileItem(home, kind::document, "Desktop/" + name, "Desktop", 10);
  };
  // The destination and the reason are built from the same category name, so a row fails if
  // Suggest pairs one category's folder with another's wording.
  auto category = [](const std::string& last) {
    return Want{"file", "Documents/" + last, "Looks like it belongs in " + last + ".", 0.7};
  };
  const Want loose{"file", "Documents/2025", "Move loose documents out of Desktop.", 0.5};
  const Want repeat{"bin", "", "Looks like a repeat download of the same document.", 0.5};
  // Most keywords match anywhere in the name, as "specs.pdf" shows, but "cv" must stand alone: in
  // "cvs-notes.pdf" a letter follows it, so no category applies. The accented capital takes two
  // bytes in UTF-8, and lowering only ASCII letters would miss it. A copy suffix is a space and a
  // number in brackets, or a hyphen and a single digit, so "Report-12.pdf" and "Report(1).pdf" are
  // ordinary documents.
  std::vector<Case> cases = {
      {"receipt", onDesktop("Invoice March.pdf"), category("Receipts")},
      {"receipt, word inside", onDesktop("bill of lading.pdf"), category("Receipts")},
      {"receipt, order number", onDesktop("order-42.pdf"), category("Receipts")},
      {"receipt, Hebrew", onDesktop("\u05d7\u05e9\u05d1\u05d5\u05e0\u05d9\u05ea 7.pdf"),
       category("Receipts")},
      // The first category in table order wins.
      {"receipt before finance", onDesktop("tax invoice.pdf"), category("Receipts")},
      {"finance", onDesktop("bank statement.pdf"), category("Finance")},
      {"finance, w2", onDesktop("W2 2024.pdf"), category("Finance")},
      {"travel", onDesktop("flight itinerary.pdf"), category("Travel")},
      {"contracts", onDesktop("NDA.pdf"), category("Contracts")},
      {"career, cv", onDesktop("cv.pdf"), category("Career")},
      {"career, CV word", onDesktop("My CV 2024.pdf"), category("Career")},
      // Letter case is ignored character by character, not byte by byte.
      {"career, accented upper case", onDesktop("R\u00c9SUM\u00c9.pdf"), category("Career")},
      {"career, cover letter", onDesktop("cover_letter.docx"), category("Career")},
      {"manuals, word inside", onDesktop("specs.pdf"), category("Manuals")},
      {"health", onDesktop("Lab results.pdf"), category("Health")},
      {"presentations", onDesktop("pitch.key"), category("Presentations")},
      // "cv" is a word of its own only at ASCII word boundaries.
      {"cvs is not cv", onDesktop("cvs-notes.pdf"), loose},
      {"category already filed",
       fileItem(home, kind::document, "Documents/Receipts/2024/Invoice.pdf", "Documents", 10),
       {"keep", "", "Already filed in Documents/Receipts.", 0.6}},
      {"repeat download (1)",
       fileItem(home, kind::document, "Downloads/Report (1).pdf", "Downloads", 10), repeat},
      {"repeat download -2",
       fileItem(home, kind::document, "Downloads/Report-2.pdf", "Downloads", 10), repeat},
      {"two digits after hyphen",
       fileItem(home, kind::document, "Downloads/Report-12.pdf", "Downloads", 10),
       {"file", "Documents/2025", "Move loose documents out of Downloads.", 0.5}},
      {"no space before (1)",
       fileItem(home, kind::document, "Downloads/Report(1).pdf", "Downloads", 10),
       {"file", "Documents/2025", "Move loose documents out of Downloads.", 0.5}},
      {"copy suffix outside Downloads", onDesktop("Report (1).pdf"), loose},
      {"in Documents",
       fileItem(home, kind::document, "Documents/Report.pdf", "Documents", 10),
       {"keep", "", "Already in Documents.", 0.5}},
      {"in Documents, deeper",
       fileItem(home, kind::document, "Documents/a/b/Notes.txt", "Documents", 400),
       {"keep", "", "Already in Documents.", 0.5}},
      {"loose on Desktop", onDesktop("Report.pdf"), loose},
      {"loose, old",
       fileItem(home, kind::document, "Desktop/Report.pdf", "Desktop", 400),
       {"file", "Documents/2024", "Move loose documents out of Desktop.", 0.5}},
      {"loose in a custom root",
       fileItem(home, kind::document, "Work/Report.pdf", "Work", 10),
       {"file", "Documents/2025", "Move loose documents out of Work.", 0.5}},
      {"loose already in its year",
       fileItem(home, kind::document, "documents/2025/Report.pdf", "Desktop", 10),
       {"keep", "", "Already filed in Documents/2025.", 0.6}},
  };
  runCases(home, cases);
}

// The whole name has to fit the pattern: a generic word, at most one separator, an optional number
// that may be in brackets, and an extension. A real word before or after it makes the name
// specific.
TEST(SuggestTest, GenericNamePattern) {
  struct Case {
    std::string name;
    bool generic;
  };
  // Near misses mark the edges. "temp-.x" passes with a separator and no number, while two spaces,
  // doubled brackets, a letter after the digits or a missing extension each make the name fail.
  const Case cases[] = {
      {"untitled.txt", true},    {"Untitled 2.png", true},
      {"image(3).jpg", true},    {"IMG_1234.JPG", true},
      {"download.zip", true},    {"Downloads-7.bin", true},
      {"file.dat", true},        {"New Document.odt", true},
      {"copy of.txt", true},     {"TMP 12.log", true},
      {"unknown (4).x", true},   {"temp-.x", true},
      {"imgur.jpg", false},      {"Untitled  2.png", false},
      {"my image.jpg", false},   {"untitled-draft.png", false},
      {"untitled", false},       {"IMG_12a.jpg", false},
      {"image((3)).jpg", false},
  };
  const std::string home = "/nonexistent-quillmoss-home";
  for (const Case& c : cases) {
    // The kind, the 1000-byte size and the 3-day age keep the other fallback rule, for big old
    // files, from applying. A bin result can then come only from the name.
    Item it = fileItem(home, kind::other, "Desktop/" + c.name, "Desktop", 3);
    Suggestion s = Suggest({}, home, kNow, it);
    // Only the action is compared, because the reason quotes the file name and differs from row to
    // row; it is printed to help when a row fails.
    EXPECT_EQ(s.Action, c.generic ? "bin" : "keep") << c.name << ": " << s.Reason;
  }
}

// An archive counts as unpacked when a folder with its name, minus the archive extensions, sits
// beside it. Only those folders are created; the archives themselves exist just as items, since
// the rule looks for the folder and not for the archive.
TEST(SuggestTest, ArchivesAgainstTheDisk) {
  TempDir home;
  const std::string h = home.path();
  // Setup uses ASSERT, because with a folder missing the rows below would fail for a reason
  // unrelated to the rules. All of it must come before runCases, where Suggest looks at the disk.
  ASSERT_TRUE(makeDirs(home / "Downloads/backup", 0755).ok());
  ASSERT_TRUE(makeDirs(home / "Downloads/photos", 0755).ok());
  // Both Data.TAR and Data exist on purpose. If the upper-case part were stripped as well,
  // "Data.TAR.gz" would still find a folder, and only the name quoted in the reason would reveal
  // the mistake.
  ASSERT_TRUE(makeDirs(home / "Downloads/Data.TAR", 0755).ok());
  ASSERT_TRUE(makeDirs(home / "Downloads/Data", 0755).ok());
  ASSERT_TRUE(makeDirs(home / "elsewhere/real", 0755).ok());
  // The target lies outside Downloads, so the link is the only thing there with that name and the
  // check has to follow it to find a folder.
  ASSERT_EQ(::symlink((home / "elsewhere/real").c_str(), (home / "Downloads/linked").c_str()), 0);
  // A plain file with the matching name: testing only that something exists would wrongly call
  // notes.zip unpacked.
  testing::writeFile(home / "Downloads/notes", "a file, not a folder");

  const Want unpacked{"bin", "", "Already unpacked into \u201cbackup\u201d.", 0.85};
  const Want together{"file", "Documents/Archives", "Keep archives together in one place.", 0.5};
  auto dl = [&](const std::string& name, int64_t age) {
    return fileItem(h, kind::archive, "Downloads/" + name, "Downloads", age);
  };
  // "backup.tar.gz" loses ".gz", then ".tar", and finds "backup". For ".tar.gz" nothing remains,
  // and joining an empty name to the parent would give Downloads itself, which exists. The
  // unpacked check comes before age, so backup.zip at 900 days still names its folder. Age counts
  // only in Downloads, from 31 days; on the Desktop an archive of 400 days is simply filed.
  std::vector<Case> cases = {
      {"tar.gz next to its folder", dl("backup.tar.gz", 1), unpacked},
      {"tgz next to its folder", dl("backup.tgz", 1), unpacked},
      {"tar next to its folder", dl("backup.tar", 1), unpacked},
      {"zip next to its folder",
       dl("photos.zip", 1),
       {"bin", "", "Already unpacked into \u201cphotos\u201d.", 0.85}},
      // Only a lower-case ".tar" is taken off.
      {"upper-case TAR stays",
       dl("Data.TAR.gz", 1),
       {"bin", "", "Already unpacked into \u201cData.TAR\u201d.", 0.85}},
      {"link to a folder",
       dl("linked.zip", 1),
       {"bin", "", "Already unpacked into \u201clinked\u201d.", 0.85}},
      {"a file of that name", dl("notes.zip", 1), together},
      // A name that is all extension must not count as unpacked into the folder holding it.
      {"nothing left of the name", dl(".tar.gz", 1), together},
      {"Downloads, 30 days", dl("old.zip", 30), together},
      {"Downloads, 31 days",
       dl("old.zip", 31),
       {"bin", "", "Downloaded archive from 4 weeks ago.", 0.6}},
      {"unpacked wins over age", dl("backup.zip", 900), unpacked},
      {"Desktop, old", fileItem(h, kind::archive, "Desktop/old.zip", "Desktop", 400), together},
      {"already together",
       fileItem(h, kind::archive, "Documents/Archives/old.zip", "Documents", 400),
       {"keep", "", "Already filed in Documents/Archives.", 0.6}},
  };
  runCases(h, cases);
}

// The year is the one on the user's calendar: an item from the last minutes of a year in UTC
// already belongs to the next year east of Greenwich.
TEST(SuggestTest, YearInLocalTime) {
  const std::string home = "/nonexistent-quillmoss-home";
  const int64_t newYearsEveUtc = 1735687800;  // 2024-12-31 23:30:00 UTC
  // `tz` is a POSIX zone string, where the sign is reversed from everyday use: "UTC-2" is two
  // hours ahead of UTC and "UTC+2" two hours behind.
  struct Case {
    const char* tz;
    std::string dest;
  };
  // At 23:30 UTC on 31 December, "UTC-2" already reads 01:30 on 1 January 2025, while "UTC+2"
  // reads 21:30 and stays in 2024.
  const Case cases[] = {
      {"UTC0", "Pictures/2024"}, {"UTC-2", "Pictures/2025"}, {"UTC+2", "Pictures/2024"}};
  for (const Case& c : cases) {
    Item it = fileItem(home, kind::photo, "Desktop/beach.jpg", "Desktop", 0);
    // Replaces the time fileItem derived from kNow, since whole days before noon cannot land this
    // close to midnight.
    it.Mtime = newYearsEveUtc;
    // Declared outside the block so that the result outlives the zone and is compared after the
    // zone object is gone.
    Suggestion s;
    {
      // Must be alive while Suggest runs, because that is when the modification time is turned
      // into a local year.
      testing::ScopedZone zone(c.tz);
      s = Suggest({}, home, kNow, it);
    }
    EXPECT_EQ(s.Dest, c.dest) << c.tz;
  }
}

}  // namespace
}  // namespace quillmoss
