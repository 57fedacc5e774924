/*
 * Pins down how a file name becomes a kind, and what the lookup tables behind that hold. A name is
 * reduced to a lower-case extension by Ext, ExtKind looks that up exactly, and Classify combines
 * the result with the start of the name and the holding folder to pick out screen captures. Most
 * tests loop over a case table and print the failing input. The table tests also check the
 * extension table against Ext itself, so the two cannot drift apart.
 */
#include "domain/kinds.h"
#include "util/text.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace quillmoss {
namespace {

// The folder part is dropped before the last dot is sought, so "folder.d/file" has no extension
// although its path has a dot. A leading dot counts like any other (".env" gives "env"), and a
// trailing dot leaves nothing after it.
TEST(ExtTest, LastElementLastDotLowerCased) {
  struct Case {
    std::string name;
    std::string ext;
  };
  // Lower-casing goes letter by letter: the last sigma of "ΣΑΣ" becomes σ, not the word-final ς
  // that context-aware casing would give.
  const Case cases[] = {
      {"Report.PDF", "pdf"},
      {"backup.tar.gz", "gz"},
      {"Makefile", ""},
      {"notes.", ""},
      {".env", "env"},
      {"folder.d/file", ""},
      {"/a/b.c/.bashrc", "bashrc"},
      {"/a/b.c/photo.JPG", "jpg"},
      {"", ""},
      // Unicode lower case, not only ASCII.
      {"été.ÄÖÜ", "äöü"},
      {"x.ΣΑΣ", "σασ"},
      // Letters outside ASCII whose lower case is ASCII still reach the tables.
      {"Slides.\u212AEY", "key"},
      {"a.Z\u0130P", "zip"},
      // Bytes that are not UTF-8 are kept, not replaced.
      {"a.B\xff", "b\xff"},
  };
  for (const Case& c : cases) EXPECT_EQ(Ext(c.name), c.ext) << c.name;
}

// A capture needs both a photo or video extension and a matching name or folder. "holiday.mov" in
// "/h/SCREENSHOTS/" qualifies despite the trailing slash; in "/h/Screenshots/trip" the holding
// folder is "trip", so it stays a video.
TEST(ClassifyTest, KindsFromNameAndFolder) {
  struct Case {
    std::string name;
    std::string folder;
    std::string_view kind;
  };
  const Case cases[] = {
      {"Report.PDF", "/h/Documents", kind::document},
      {"photo.JPG", "/h/Pictures", kind::photo},
      {"backup.tar.gz", "/h/Downloads", kind::archive},
      {"Makefile", "/h/src", kind::other},
      {"notes.", "/h", kind::other},
      {".env", "/h/app", kind::code},
      {"IMG_0001.HEIC", "/h/Pictures", kind::photo},
      {"song.opus", "/h/Music", kind::audio},
      {"setup.exe", "/h/Downloads", kind::installer},
      {"data.json", "/h", kind::code},
      {"mail.eml", "/h", kind::document},
      {"Slides.\u212AEY", "/h", kind::document},
      {"film.MKV", "/h", kind::video},
      {"unknown.xyz", "/h", kind::other},

      // Screen captures by name, in several languages and any letter case.
      {"Screen Shot 2024-03-01 at 10.12.00.png", "/h/Desktop", kind::screenshot},
      {"Screenshot 2024-03-01.png", "/h", kind::screenshot},
      {"SCREENSHOT.PNG", "/h", kind::screenshot},
      {"Bildschirmfoto 2024-03-01.png", "/h", kind::screenshot},
      {"Captura de pantalla.png", "/h", kind::screenshot},
      {"CleanShot 2024.mp4", "/h", kind::screenshot},
      {"Snippet.png", "/h", kind::screenshot},
      {"Screen recording 2024-05-01.mov", "/h", kind::screenshot},
      {"Capture d\u2019\u00e9cran 2024.png", "/h", kind::screenshot},
      {"CAPTURE D'\u00c9CRAN.png", "/h", kind::screenshot},
      {"Capture d\u00e9cran.png", "/h", kind::screenshot},
      {"SK\u00c4RMAVBILD 2024.png", "/h", kind::screenshot},
      {"Sn\u00edmek obrazovky.png", "/h", kind::screenshot},
      {"\u30b9\u30af\u30ea\u30fc\u30f3\u30b7\u30e7\u30c3\u30c8 2024-03-01 10.12.00.png", "/h",
       kind::screenshot},
      {"\u5c4f\u5e55\u622a\u56fe 2024.png", "/h", kind::screenshot},
      {"\u05e6\u05d9\u05dc\u05d5\u05dd \u05de\u05e1\u05da 2024.png", "/h", kind::screenshot},
      // Anchored at the start only.
      {"My Screenshot.png", "/h", kind::photo},
      {"xsnip.png", "/h", kind::photo},
      // Only photos and videos become screen captures.
      {"Screenshot 2024.pdf", "/h", kind::document},
      {"Screenshot notes.txt", "/h/Screenshots", kind::document},

      // By the folder that holds the file, compared with Unicode simple case folding.
      {"holiday.mov", "/h/screenshots", kind::screenshot},
      {"holiday.mov", "/h/SCREENSHOTS/", kind::screenshot},
      {"holiday.jpg", "/h/\u017fcreenshots", kind::screenshot},
      {"holiday.mov", "/h/Screenshots old", kind::video},
      {"holiday.mov", "/h/Screenshots/trip", kind::video},
      {"holiday.mov", "Screenshots", kind::screenshot},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Classify(c.name, c.folder), c.kind) << c.name << " in " << c.folder;
}

TEST(KindTablesTest, ExtensionTableHoldsEachExtensionOnceWithTheListedCounts) {
  EXPECT_EQ(kExtensionTable.size(), 143u);
  std::set<std::string_view> exts;
  std::map<std::string_view, int> perKind;
  for (const auto& e : kExtensionTable) {
    // insert reports false in second when the extension is already in the set, which catches an
    // entry listed twice, even under two kinds.
    EXPECT_TRUE(exts.insert(e.ext).second) << e.ext;
    // An entry that Ext cannot produce would never be matched. "PDF" would come back as "pdf", and
    // "tar.gz" as "gz", so both would fail here.
    EXPECT_EQ(Ext("x." + std::string(e.ext)), e.ext) << "not lower case: " << e.ext;
    EXPECT_EQ(ExtKind(e.ext), e.kind) << e.ext;
    perKind[e.kind]++;
  }
  // The seven counts add up to the 143 entries expected above, so adding or moving an extension
  // means changing the numbers here too.
  const std::map<std::string_view, int> want = {
      {kind::photo, 21},   {kind::video, 11},     {kind::audio, 10}, {kind::document, 27},
      {kind::archive, 11}, {kind::installer, 16}, {kind::code, 47}};
  // Comparing whole maps also fails on a kind missing from the list, such as an entry filed under
  // kind::screenshot, which is decided by name or folder instead.
  EXPECT_EQ(perKind, want);
}

TEST(KindTablesTest, LookupsCompareExactly) {
  // Extensions arrive lower-cased from Ext, so the tables do not fold case themselves.
  EXPECT_EQ(ExtKind("PDF"), std::nullopt);
  EXPECT_EQ(ExtKind("pdf"), kind::document);
  // Names like "Makefile" and "notes." reach the lookup with an empty extension, and ClassifyTest
  // expects kind::other for them.
  EXPECT_EQ(ExtKind(""), std::nullopt);

  // Names are compared case-sensitively.
  EXPECT_TRUE(IsSkippedFolder("Library"));
  EXPECT_FALSE(IsSkippedFolder("library"));
  EXPECT_TRUE(IsSkippedFolder("Quillmoss Bin"));
  EXPECT_TRUE(IsProjectMarker("Makefile"));
  EXPECT_FALSE(IsProjectMarker("makefile"));
  EXPECT_TRUE(IsProjectMarker(".git"));
  EXPECT_TRUE(HasProjectEnding("App.xcodeproj"));
  EXPECT_TRUE(HasProjectEnding("Tool.csproj"));
  EXPECT_FALSE(HasProjectEnding("App.XCODEPROJ"));
  // The bare word, with no dot before it, is not an ending.
  EXPECT_FALSE(HasProjectEnding("sln"));
  // The carriage return belongs to the name: macOS stores a folder's custom icon in a file called
  // that. A plain "Icon" may be the user's own file.
  EXPECT_TRUE(IsIgnoredName("Icon\r"));
  EXPECT_FALSE(IsIgnoredName("Icon"));
  EXPECT_TRUE(IsIgnoredName("_moved.csv"));
  EXPECT_TRUE(IsDependencyFolder("node_modules"));
  EXPECT_TRUE(IsDependencyFolder("Pods"));
  EXPECT_FALSE(IsDependencyFolder("pods"));

  EXPECT_TRUE(IsPackageExt("rtfd"));
  EXPECT_FALSE(IsPackageExt("app"));
  EXPECT_TRUE(IsLibraryExt("photoslibrary"));
  EXPECT_TRUE(IsLibraryExt("lrcat-data"));
  EXPECT_TRUE(IsImageExt("tiff"));
  // The two image sets differ: heic is only in the system preview set, and png is not in that one.
  EXPECT_FALSE(IsImageExt("heic"));
  EXPECT_TRUE(IsSystemPreviewExt("heic"));
  EXPECT_FALSE(IsSystemPreviewExt("png"));
  EXPECT_EQ(ImageContentType("jpg"), "image/jpeg");
  EXPECT_EQ(ImageContentType("jpeg"), "image/jpeg");
  EXPECT_EQ(ImageContentType("webp"), "image/webp");
  EXPECT_EQ(ImageContentType("bmp"), std::nullopt);
}

// Equal strings may differ in byte length, so sizes cannot be compared first: the long s takes two
// bytes in UTF-8 against one for "S", and the Kelvin sign three against one for "k".
TEST(EqualFoldTest, SimpleCaseFolding) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // Invalid bytes must match exactly. If both were read as the replacement character, "a\xff" and
  // "a\xfe" would wrongly be equal.
  const Case cases[] = {
      {"Screenshots", "screenshots", true},
      {"\u017fcreen", "SCREEN", true},  // long s folds to s
      {"\u212a", "k", true},            // Kelvin sign folds to k
      {"\u00c4rger", "\u00e4RGER", true},
      {"\u03a3\u03c2", "\u03c3\u03c3", true},  // final sigma
      {"\u0130", "i", false},                  // dotted capital I has no simple folding partner
      {"\u0131", "I", false},
      {"abc", "abcd", false},
      {"", "", true},
      {"a\xff", "A\xff", true},
      {"a\xff", "a\xfe", false},
  };
  for (const Case& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace quillmoss
