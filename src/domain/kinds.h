#pragma once
// The kinds of things a scan records and the fixed name tables that the walk and the
// previews consult. The tables are compile-time constants; every function here is pure and
// safe to call from any thread without a lock.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "util/paths.h"  // Ext gives the keys of these tables

namespace quillmoss {

// The closed vocabulary of the `kind` column.
namespace kind {
inline constexpr std::string_view photo = "photo";
inline constexpr std::string_view screenshot = "screenshot";
inline constexpr std::string_view video = "video";
inline constexpr std::string_view audio = "audio";
inline constexpr std::string_view document = "document";
inline constexpr std::string_view archive = "archive";
inline constexpr std::string_view installer = "installer";
inline constexpr std::string_view code = "code";
inline constexpr std::string_view other = "other";
inline constexpr std::string_view folder = "folder";
inline constexpr std::string_view project = "project";
}  // namespace kind

struct ExtKindEntry {
  std::string_view ext;
  std::string_view kind;
};

// clang-format off
inline constexpr std::array<ExtKindEntry, 143> kExtensionTable = {{
  {"jpg", kind::photo}, {"jpeg", kind::photo}, {"png", kind::photo}, {"gif", kind::photo},
  {"heic", kind::photo}, {"heif", kind::photo}, {"webp", kind::photo}, {"tif", kind::photo},
  {"tiff", kind::photo}, {"bmp", kind::photo}, {"raw", kind::photo}, {"cr2", kind::photo},
  {"cr3", kind::photo}, {"nef", kind::photo}, {"arw", kind::photo}, {"dng", kind::photo},
  {"orf", kind::photo}, {"rw2", kind::photo}, {"avif", kind::photo}, {"svg", kind::photo},
  {"psd", kind::photo},

  {"mp4", kind::video}, {"mov", kind::video}, {"m4v", kind::video}, {"avi", kind::video},
  {"mkv", kind::video}, {"webm", kind::video}, {"wmv", kind::video}, {"flv", kind::video},
  {"3gp", kind::video}, {"mpg", kind::video}, {"mpeg", kind::video},

  {"mp3", kind::audio}, {"m4a", kind::audio}, {"wav", kind::audio}, {"aac", kind::audio},
  {"flac", kind::audio}, {"ogg", kind::audio}, {"aiff", kind::audio}, {"aif", kind::audio},
  {"wma", kind::audio}, {"opus", kind::audio},

  {"pdf", kind::document}, {"doc", kind::document}, {"docx", kind::document},
  {"xls", kind::document}, {"xlsx", kind::document}, {"ppt", kind::document},
  {"pptx", kind::document}, {"key", kind::document}, {"pages", kind::document},
  {"numbers", kind::document}, {"odt", kind::document}, {"ods", kind::document},
  {"odp", kind::document}, {"txt", kind::document}, {"rtf", kind::document},
  {"rtfd", kind::document}, {"md", kind::document}, {"csv", kind::document},
  {"tsv", kind::document}, {"epub", kind::document}, {"mobi", kind::document},
  {"xml", kind::document}, {"log", kind::document}, {"ics", kind::document},
  {"vcf", kind::document}, {"eml", kind::document}, {"msg", kind::document},

  {"zip", kind::archive}, {"rar", kind::archive}, {"7z", kind::archive}, {"tar", kind::archive},
  {"gz", kind::archive}, {"tgz", kind::archive}, {"bz2", kind::archive}, {"xz", kind::archive},
  {"zst", kind::archive}, {"lz", kind::archive}, {"cab", kind::archive},

  {"dmg", kind::installer}, {"pkg", kind::installer}, {"mpkg", kind::installer},
  {"exe", kind::installer}, {"msi", kind::installer}, {"msix", kind::installer},
  {"appx", kind::installer}, {"appimage", kind::installer}, {"deb", kind::installer},
  {"rpm", kind::installer}, {"iso", kind::installer}, {"app", kind::installer},
  {"apk", kind::installer}, {"ipa", kind::installer}, {"crx", kind::installer},
  {"vsix", kind::installer},

  {"py", kind::code}, {"js", kind::code}, {"mjs", kind::code}, {"cjs", kind::code},
  {"ts", kind::code}, {"tsx", kind::code}, {"jsx", kind::code}, {"go", kind::code},
  {"rb", kind::code}, {"java", kind::code}, {"kt", kind::code}, {"kts", kind::code},
  {"c", kind::code}, {"h", kind::code}, {"cc", kind::code}, {"cpp", kind::code},
  {"hpp", kind::code}, {"cs", kind::code}, {"php", kind::code}, {"sh", kind::code},
  {"bash", kind::code}, {"zsh", kind::code}, {"ps1", kind::code}, {"bat", kind::code},
  {"cmd", kind::code}, {"html", kind::code}, {"htm", kind::code}, {"css", kind::code},
  {"scss", kind::code}, {"json", kind::code}, {"yml", kind::code}, {"yaml", kind::code},
  {"toml", kind::code}, {"sql", kind::code}, {"swift", kind::code}, {"rs", kind::code},
  {"lua", kind::code}, {"r", kind::code}, {"ipynb", kind::code}, {"vue", kind::code},
  {"svelte", kind::code}, {"dart", kind::code}, {"scala", kind::code}, {"pl", kind::code},
  {"ini", kind::code}, {"conf", kind::code}, {"env", kind::code},
}};

// A folder with one of these extensions is a single document.
inline constexpr std::array<std::string_view, 4> kPackageExts = {"pages", "numbers", "key", "rtfd"};

// Folders that belong to an application's own store: never entered, never recorded.
inline constexpr std::array<std::string_view, 18> kLibraryExts = {
  "photoslibrary", "photolibrary", "fcpbundle", "imovielibrary", "tvlibrary", "musiclibrary",
  "logicx", "band", "bundle", "framework", "plugin", "kext", "xcarchive", "lrdata",
  "lrcat-data", "photobooth", "aplibrary", "migratedphotolibrary"};

inline constexpr std::array<std::string_view, 14> kSkippedFolders = {
  "node_modules", "__pycache__", "venv", "site-packages", "Quillmoss Bin", "$RECYCLE.BIN",
  "System Volume Information", "AppData", "Library", "Applications", "Microsoft User Data",
  "My Music", "My Pictures", "My Videos"};

inline constexpr std::array<std::string_view, 6> kIgnoredNames = {
  ".DS_Store", "desktop.ini", "Thumbs.db", ".localized", "Icon\r", "_moved.csv"};

inline constexpr std::array<std::string_view, 18> kProjectMarkers = {
  ".git", "package.json", "go.mod", "Cargo.toml", "pyproject.toml", "requirements.txt",
  "setup.py", "pom.xml", "build.gradle", "build.gradle.kts", "Gemfile", "composer.json",
  "CMakeLists.txt", "Makefile", "pubspec.yaml", "Package.swift", "mix.exs", "deno.json"};

inline constexpr std::array<std::string_view, 3> kProjectEndings = {".sln", ".xcodeproj",
                                                                    ".csproj"};

inline constexpr std::array<std::string_view, 18> kDependencyFolders = {
  "node_modules", ".venv", "venv", "target", "build", "dist", ".next", ".nuxt", "vendor",
  "Pods", "DerivedData", "__pycache__", ".gradle", ".dart_tool", ".tox", ".parcel-cache",
  ".turbo", "coverage"};

// Pictures that the program decodes and scales itself.
inline constexpr std::array<std::string_view, 8> kImageExts = {"jpg", "jpeg", "png", "gif",
                                                               "webp", "bmp", "tif", "tiff"};

// Files whose preview picture comes from the operating system's thumbnail service.
inline constexpr std::array<std::string_view, 31> kSystemPreviewExts = {
  "heic", "heif", "avif", "raw", "cr2", "cr3", "nef", "arw", "dng", "orf", "rw2",
  "psd", "svg", "pdf", "pages", "key", "numbers", "doc", "docx", "xls", "xlsx", "ppt",
  "pptx", "rtf", "mp4", "mov", "m4v", "avi", "mkv", "webm", "epub"};

struct ContentTypeEntry {
  std::string_view ext;
  std::string_view type;
};
inline constexpr std::array<ContentTypeEntry, 5> kImageContentTypes = {{
  {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"png", "image/png"}, {"gif", "image/gif"},
  {"webp", "image/webp"}}};

inline constexpr std::string_view kScreenshotPattern =
    "(?i)^(screen ?shot|screenshot|screen recording|capture d.?[ée]cran|bildschirmfoto|"
    "captura de pantalla|schermata|skärmavbild|snímek obrazovky|zrzut ekranu|"
    "スクリーンショット|屏幕截图|צילום מסך|cleanshot|snip|snagit)";
// clang-format on

// The kind of a regular file from its own name and the path of the folder holding it.
// The result refers to static storage.
std::string_view Classify(std::string_view name, std::string_view folder);

// Table look-ups. Extension keys are compared exactly, so pass what `Ext` returns; name keys
// are compared exactly and case-sensitively.
std::optional<std::string_view> ExtKind(std::string_view ext);
bool IsPackageExt(std::string_view ext);
bool IsLibraryExt(std::string_view ext);
bool IsImageExt(std::string_view ext);
bool IsSystemPreviewExt(std::string_view ext);
std::optional<std::string_view> ImageContentType(std::string_view ext);
bool IsSkippedFolder(std::string_view name);
bool IsIgnoredName(std::string_view name);
bool IsProjectMarker(std::string_view name);
bool HasProjectEnding(std::string_view name);
bool IsDependencyFolder(std::string_view name);
bool IsScreenshotName(std::string_view name);

}  // namespace quillmoss
