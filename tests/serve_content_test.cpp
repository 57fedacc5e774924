/*
 * Checks how in-memory content and disk files are answered over HTTP: content types, validators,
 * preconditions, byte ranges and the error replies. Most tests build a request with makeRequest,
 * run it through serve, and compare status, body and headers of the returned response with a table
 * row. Tests that need headers set beforehand fill their own response and call serveContent
 * directly. The ServeFileTest fixture writes the same ten bytes to disk with the same timestamp,
 * so both routes can be held to the same constants.
 */
#include "http/serve_content.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.h"

namespace quillmoss::http {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Every byte is the digit of its own offset, so a range body shows which bytes were cut: "234"
// could only be offsets 2 to 4.
constexpr std::string_view kData = "0123456789";
// kModTime and kModDate are the same second in two notations and have to change together, as do
// the dates one second either side of it in the tables below.
constexpr int64_t kModTime = 1700000000;
constexpr std::string_view kModDate = "Tue, 14 Nov 2023 22:13:20 GMT";
constexpr std::string_view kText = "text/plain; charset=utf-8";

// The target is fixed at /notes.txt even when a test serves thumb.png, so an image/png result
// shows that the type came from the content's name or path and not from the URL. EXPECT is used
// because a fatal ASSERT returns without a value and would not compile in a function returning
// Request.
Request makeRequest(const Headers& headers, const std::string& method = "GET") {
  Request req;
  req.method = method;
  EXPECT_TRUE(req.setTarget("/notes.txt"));
  for (const auto& [name, value] : headers) req.headers.insert(name, value);
  return req;
}

// The tag is held with its quotes, the form in which the tests expect it in the ETag header and in
// the conditional request headers.
Content notes() {
  return Content{.name = "notes.txt", .modTime = kModTime, .etag = "\"v1\""};
}

Response serve(const Headers& headers, const std::string& method = "GET",
               const Content& meta = notes(), std::string_view data = kData) {
  Response res;
  serveContent(makeRequest(headers, method), res, meta, data);
  return res;
}

// Tells an absent header from one present with an empty value, which a comparison of header() with
// "" can't do.
bool has(const Response& res, std::string_view name) {
  return res.headers.find(name) != res.headers.end();
}

// A multipart/byteranges body for the given (Content-Range, data) parts: each part opens
// with "--boundary", its Content-Range and Content-Type, and the body closes with
// "--boundary--".
std::string multipartBody(std::string_view boundary, std::string_view contentType,
                          const std::vector<std::pair<std::string, std::string>>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    // The line break before a later delimiter ends the previous part's data, so the first
    // delimiter goes without one. For parts "0" and "23" with boundary B the body runs --B, part
    // headers, blank line, 0, --B, part headers, blank line, 23, --B--.
    out += i == 0 ? "--" : "\r\n--";
    out += std::string(boundary) + "\r\nContent-Range: " + parts[i].first +
           "\r\nContent-Type: " + std::string(contentType) + "\r\n\r\n" + parts[i].second;
  }
  return out + "\r\n--" + std::string(boundary) + "--\r\n";
}

// The boundary named by a multipart Content-Type, or "" when the type is something else.
std::string boundaryOf(const Response& res) {
  // Whatever follows the prefix is taken as the boundary. If quotes or a further parameter were
  // sent, they would end up in the expected body as well and the comparison would fail.
  constexpr std::string_view kPrefix = "multipart/byteranges; boundary=";
  std::string type = res.header("Content-Type");
  return type.starts_with(kPrefix) ? type.substr(kPrefix.size()) : std::string();
}

TEST(ContentTypeFor, ByExtensionIgnoringCase) {
  // The extension is what follows the last dot of the last path segment. So archive.tar.gz is
  // looked up as gz, the dot in dir.html/file belongs to a directory, and "trailing." has nothing
  // after its dot; these get the generic binary type.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"web/app.CSS", "text/css; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"mod.mjs", "text/javascript; charset=utf-8"},
      {"data.json", "application/json"},
      {"logo.svg", "image/svg+xml"},
      {"thumb.PNG", "image/png"},
      {"photo.jpg", "image/jpeg"},
      {"photo.Jpeg", "image/jpeg"},
      {"anim.gif", "image/gif"},
      {"pic.webp", "image/webp"},
      {"favicon.ico", "image/x-icon"},
      {"font.woff2", "font/woff2"},
      {"font.woff", "font/woff"},
      {"site.webmanifest", "application/manifest+json"},
      {"notes.txt", kText},
      {"archive.tar.gz", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {"dir.html/file", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(contentTypeFor(name), type) << name;
}

TEST(ServeContent, PlainGetCarriesBodyAndMetadata) {
  Response res = serve({});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, kData);
  EXPECT_EQ(res.header("Content-Type"), kText);
  EXPECT_EQ(res.header("Content-Length"), "10");
  EXPECT_EQ(res.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(res.header("Last-Modified"), kModDate);
  EXPECT_EQ(res.header("ETag"), "\"v1\"");
  EXPECT_FALSE(has(res, "Content-Range"));
}

TEST(ServeContent, UnknownValidatorsAreNeitherSentNorCompared) {
  Content meta{.name = "notes.txt"};
  Response res =
      serve({{"If-Modified-Since", std::string(kModDate)}, {"If-Match", "\"v1\""}}, "GET", meta);
  EXPECT_EQ(res.status, 412) << "If-Match cannot hold without a tag";
  // Dropping If-Match lets evaluation reach the date. With no modification time to compare, the
  // condition is ignored and the full content is sent.
  res = serve({{"If-Modified-Since", std::string(kModDate)}}, "GET", meta);
  EXPECT_EQ(res.status, 200);
  EXPECT_FALSE(has(res, "Last-Modified"));
  EXPECT_FALSE(has(res, "ETag"));
}

TEST(ServeContent, LastModifiedIsImfFixdate) {
  // The rows cover a leap day in a century year, and the first and last seconds that fit a
  // four-digit year. The -1 row makes one second before the epoch a real time, so -1 can't double
  // as a marker for "no time known".
  const std::pair<int64_t, std::string_view> cases[] = {
      {kModTime, kModDate},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {-62135596800, "Mon, 01 Jan 0001 00:00:00 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
  };
  // The round trip gives 304 if the sent date parses to a time no earlier than modTime. It fails
  // when the date is rejected or read as too early, while the header comparison pins the exact
  // text.
  for (const auto& [modTime, date] : cases) {
    Content meta = notes();
    meta.modTime = modTime;
    Response res = serve({}, "GET", meta);
    EXPECT_EQ(res.header("Last-Modified"), date) << modTime;
    // The date we send must be one we understand when the browser sends it back.
    EXPECT_EQ(serve({{"If-Modified-Since", std::string(date)}}, "GET", meta).status, 304) << date;
  }
}

TEST(ServeContent, ContentTypeChoice) {
  struct Case {
    std::string_view preset;  // already on the response
    std::string_view override;
    std::string_view name;
    std::string_view expected;
  };
  // Precedence runs from a type already on the response, to the content's own contentType, to the
  // name's extension, to the generic type. The last row supplies the first three at once and the
  // preset wins.
  const Case cases[] = {
      {"", "", "notes.txt", kText},
      {"", "", "blob", "application/octet-stream"},
      {"", "image/avif", "thumb.png", "image/avif"},
      {"text/csv", "image/avif", "thumb.png", "text/csv"},
  };
  for (const Case& c : cases) {
    Response res;
    // An empty preset means the header is not set at all, since setting it to "" would test a
    // present but empty header instead.
    if (!c.preset.empty()) res.set("Content-Type", c.preset);
    Content meta{.name = c.name, .contentType = c.override};
    serveContent(makeRequest({}), res, meta, kData);
    EXPECT_EQ(res.header("Content-Type"), c.expected) << c.name << " " << c.override;
  }
}

TEST(ServeContent, PreconditionsInOrder) {
  const std::string later = "Tue, 14 Nov 2023 22:13:21 GMT";
  const std::string earlier = "Tue, 14 Nov 2023 22:13:19 GMT";
  const std::string same(kModDate);
  struct Case {
    std::string name;
    std::string method;
    Headers headers;
    int status;
  };
  // If-Match is judged first, and when present it replaces If-Unmodified-Since; then
  // If-None-Match, which likewise replaces If-Modified-Since. If-None-Match compares weakly, so
  // W/"v1" matches, whereas If-Match needs a strong tag and gives 412 for it. An unparsable
  // If-Match counts as failed, but an unparsable date is ignored. A matching If-None-Match yields
  // 304 for GET and HEAD and 412 for POST.
  const Case cases[] = {
      {"none", "GET", {}, 200},
      {"If-None-Match same tag", "GET", {{"If-None-Match", "\"v1\""}}, 304},
      {"If-None-Match weak form of the tag", "GET", {{"If-None-Match", "W/\"v1\""}}, 304},
      {"If-None-Match in a list", "GET", {{"If-None-Match", "\"a\", \"v1\""}}, 304},
      {"If-None-Match other tag", "GET", {{"If-None-Match", "\"v2\""}}, 200},
      {"If-None-Match star", "GET", {{"If-None-Match", "*"}}, 304},
      {"If-None-Match match on HEAD", "HEAD", {{"If-None-Match", "\"v1\""}}, 304},
      {"If-None-Match match on POST", "POST", {{"If-None-Match", "\"v1\""}}, 412},
      {"If-Modified-Since same second", "GET", {{"If-Modified-Since", same}}, 304},
      {"If-Modified-Since later", "GET", {{"If-Modified-Since", later}}, 304},
      {"If-Modified-Since earlier", "GET", {{"If-Modified-Since", earlier}}, 200},
      {"If-Modified-Since on POST", "POST", {{"If-Modified-Since", same}}, 200},
      {"If-None-Match mismatch overrides If-Modified-Since",
       "GET",
       {{"If-None-Match", "\"v2\""}, {"If-Modified-Since", same}},
       200},
      {"If-Match other tag", "GET", {{"If-Match", "\"v2\""}}, 412},
      {"If-Match same tag", "GET", {{"If-Match", "\"v1\""}}, 200},
      {"If-Match in a list", "GET", {{"If-Match", "\"a\",\"v1\""}}, 200},
      {"If-Match weak tag never matches", "GET", {{"If-Match", "W/\"v1\""}}, 412},
      {"If-Match star", "GET", {{"If-Match", "*"}}, 200},
      {"If-Match unparsable", "GET", {{"If-Match", "v1"}}, 412},
      {"If-Unmodified-Since earlier", "GET", {{"If-Unmodified-Since", earlier}}, 412},
      {"If-Unmodified-Since same second", "GET", {{"If-Unmodified-Since", same}}, 200},
      {"If-Unmodified-Since unparsable", "GET", {{"If-Unmodified-Since", "soon"}}, 200},
      {"If-Match decides over If-Unmodified-Since",
       "GET",
       {{"If-Match", "\"v1\""}, {"If-Unmodified-Since", earlier}},
       200},
      {"If-Match failure before If-None-Match",
       "GET",
       {{"If-Match", "\"v2\""}, {"If-None-Match", "\"v1\""}},
       412},
  };
  for (const Case& c : cases) {
    Response res = serve(c.headers, c.method);
    EXPECT_EQ(res.status, c.status) << c.name;
    // Both 304 and 412 come with an empty body. The HEAD row expects 304, so this table says
    // nothing about the body of a successful HEAD.
    EXPECT_EQ(res.body, c.status == 200 ? kData : "") << c.name;
    EXPECT_EQ(has(res, "Accept-Ranges"), c.status == 200) << c.name;
  }
}

TEST(ServeContent, IfModifiedSinceDateForms) {
  struct Case {
    std::string value;
    int status;
  };
  // A 304 means the value parsed to kModTime or later; a 200 means it was ignored or is earlier.
  // Two-digit years split at 69: 68 becomes 2068 and gives 304, 69 becomes 1969 and gives 200. A
  // one-digit day is accepted in the form without a comma ("Wed Dec 6") but rejected in "Tue, 4
  // Nov 2099". The rejected dates lie in 2099 so that a parser that wrongly took them would answer
  // 304 and fail the row.
  const Case cases[] = {
      {"Tue, 14 Nov 2023 22:13:20 GMT", 304},
      {"tue, 14 NOV 2023 22:13:20 GMT", 304},
      {"Tue,  14 Nov 2023  22:13:20 GMT", 304},
      {"Tue, 14 Nov 2023 22:13:20.999 GMT", 304},
      {"Tuesday, 14-Nov-23 22:13:20 GMT", 304},
      {"Sunday, 01-Jan-68 00:00:00 GMT", 304},     // 2068
      {"Wednesday, 01-Jan-69 00:00:00 GMT", 200},  // 1969
      {"Tue Nov 14 22:13:20 2023", 304},
      {"Wed Dec  6 00:00:00 2023", 304},
      {"Wed Dec 6 00:00:00 2023", 304},
      // Unparsable dates are ignored, so even those far in the future change nothing.
      {"Tue, 14 Nov 2099 22:13:20 UTC", 200},
      {"Tue, 31 Nov 2099 00:00:00 GMT", 200},
      {"Tue, 29 Feb 2099 00:00:00 GMT", 200},
      {"Tue, 14 Nov 2099 24:00:00 GMT", 200},
      {"Tue, 14 Nov 2099 22:60:00 GMT", 200},
      {"Tue, 4 Nov 2099 22:13:20 GMT", 200},
      {"Tue, 14 Nov 2099 22:13:20 GMT extra", 200},
      {"2099-11-14T22:13:20Z", 200},
      {"yesterday", 200},
  };
  for (const Case& c : cases)
    EXPECT_EQ(serve({{"If-Modified-Since", c.value}}).status, c.status) << c.value;
}

TEST(ServeContent, NotModifiedCarriesNoBodyMetadata) {
  struct Case {
    std::string etag;
    bool keepsLastModified;  // only as the validator when there is no tag
  };
  for (const Case& c : {Case{"\"v1\"", false}, Case{"", true}}) {
    Content meta = notes();
    meta.etag = c.etag;
    Response res;
    // These are set before the call because serveContent has to remove headers a handler has
    // already added, not just refrain from adding its own. Cache-Control does not describe the
    // body and must survive.
    res.set("Content-Type", "text/csv");
    res.set("Content-Encoding", "gzip");
    res.set("Cache-Control", "no-cache");
    serveContent(makeRequest({{"If-Modified-Since", std::string(kModDate)}}), res, meta, kData);
    EXPECT_EQ(res.status, 304);
    EXPECT_EQ(res.body, "");
    EXPECT_FALSE(has(res, "Content-Type"));
    EXPECT_FALSE(has(res, "Content-Length"));
    EXPECT_FALSE(has(res, "Content-Encoding"));
    EXPECT_EQ(has(res, "Last-Modified"), c.keepsLastModified) << c.etag;
    EXPECT_EQ(res.header("ETag"), c.etag);
    EXPECT_EQ(res.header("Cache-Control"), "no-cache");
  }
}

TEST(ServeContent, SingleRanges) {
  struct Case {
    std::string range;
    int status;
    std::string contentRange;  // "" = header absent
    std::string body;
  };
  const std::string all(kData);
  const Case cases[] = {
      {"bytes=0-4", 206, "bytes 0-4/10", "01234"},
      {"bytes=5-", 206, "bytes 5-9/10", "56789"},
      {"bytes=-3", 206, "bytes 7-9/10", "789"},
      {"bytes=9-9", 206, "bytes 9-9/10", "9"},
      {"bytes=8-100", 206, "bytes 8-9/10", "89"},
      {"bytes=-100", 206, "bytes 0-9/10", all},
      {"bytes= 2 - 3 ,", 206, "bytes 2-3/10", "23"},
      {"bytes=100-,0-1", 206, "bytes 0-1/10", "01"},
      {"bytes=", 200, "", all},
      {"bytes=0-5,3-9", 200, "", all},  // more bytes than the content: ignored
      {"bytes=100-", 416, "bytes */10", "invalid range: failed to overlap\n"},
      {"bytes=10-20", 416, "bytes */10", "invalid range: failed to overlap\n"},
      {"bytes=x", 416, "", "invalid range\n"},
      {"bytes=1", 416, "", "invalid range\n"},
      {"bytes=5-4", 416, "", "invalid range\n"},
      {"bytes=-", 416, "", "invalid range\n"},
      {"bytes=--3", 416, "", "invalid range\n"},
      {"bytes=a-3", 416, "", "invalid range\n"},
      {"bytes=0-4,x", 416, "", "invalid range\n"},
      {"bytes=99999999999999999999-", 416, "", "invalid range\n"},
      {"Bytes=0-4", 416, "", "invalid range\n"},
      {"items=0-4", 416, "", "invalid range\n"},
  };
  for (const Case& c : cases) {
    Response res = serve({{"Range", c.range}});
    EXPECT_EQ(res.status, c.status) << c.range;
    EXPECT_EQ(res.header("Content-Range"), c.contentRange) << c.range;
    EXPECT_EQ(res.body, c.body) << c.range;
    // The error text is plain text, which happens to be the type of notes.txt too. The 416 row for
    // thumb.png in ServesFromDiskWithModificationTime tells the two apart.
    if (c.status == 416) {
      EXPECT_EQ(res.header("Content-Type"), kText) << c.range;
      EXPECT_FALSE(has(res, "Accept-Ranges")) << c.range;
    } else {
      EXPECT_EQ(res.header("Content-Type"), kText) << c.range;
      EXPECT_EQ(res.header("Content-Length"), std::to_string(c.body.size())) << c.range;
      EXPECT_EQ(res.header("Accept-Ranges"), "bytes") << c.range;
    }
  }
}

TEST(ServeContent, EmptyContentIgnoresUnsatisfiableRange) {
  // No range can overlap zero bytes, so the rule used for ten bytes would give 416 here. Empty
  // content gets a normal 200 instead.
  Response res = serve({{"Range", "bytes=0-"}}, "GET", notes(), "");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(res.header("Content-Length"), "0");
  EXPECT_FALSE(has(res, "Content-Range"));
}

TEST(ServeContent, MultipleRangesAreMultipart) {
  struct Case {
    std::string range;
    std::vector<std::pair<std::string, std::string>> parts;
  };
  // Parts keep the order of the request, so -2 comes before 0-1, and 50- is dropped without
  // spoiling the rest. The overlapping pair asks for 3 + 3 = 6 bytes, within the 10 available, so
  // it is not ignored as an oversized request.
  const Case cases[] = {
      {"bytes=0-0,2-3", {{"bytes 0-0/10", "0"}, {"bytes 2-3/10", "23"}}},
      // Overlaps are sent as asked, not merged.
      {"bytes=0-2,1-3", {{"bytes 0-2/10", "012"}, {"bytes 1-3/10", "123"}}},
      {"bytes=-2,0-1,50-", {{"bytes 8-9/10", "89"}, {"bytes 0-1/10", "01"}}},
  };
  for (const Case& c : cases) {
    Response res = serve({{"Range", c.range}});
    EXPECT_EQ(res.status, 206) << c.range;
    // The test can't predict the boundary, so it reads it back from the response and builds the
    // expected body around it.
    std::string boundary = boundaryOf(res);
    ASSERT_FALSE(boundary.empty()) << res.header("Content-Type");
    EXPECT_EQ(res.body, multipartBody(boundary, kText, c.parts)) << c.range;
    // The length covers the delimiters and part headers as well as the data. Content-Range appears
    // inside the parts and not on the response itself.
    EXPECT_EQ(res.header("Content-Length"), std::to_string(res.body.size())) << c.range;
    EXPECT_FALSE(has(res, "Content-Range")) << c.range;
  }
}

TEST(ServeContent, IfRangeDecidesWhetherRangeApplies) {
  struct Case {
    std::string method;
    std::string ifRange;
    int status;
  };
  // A failed If-Range drops the Range header and sends the full content, rather than failing the
  // request with 412. The date has to equal the modification time: one second later gives 200
  // here, although If-Modified-Since accepts a later date.
  const Case cases[] = {
      {"GET", "\"v1\"", 206},
      {"GET", "\"v2\"", 200},
      {"GET", "W/\"v1\"", 200},  // a range needs a strong validator
      {"GET", std::string(kModDate), 206},
      {"GET", "Tue, 14 Nov 2023 22:13:21 GMT", 200},
      {"GET", "not a date", 200},
      {"POST", "\"v2\"", 206},  // only GET and HEAD look at If-Range
  };
  for (const Case& c : cases) {
    Response res = serve({{"Range", "bytes=0-1"}, {"If-Range", c.ifRange}}, c.method);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.ifRange;
    EXPECT_EQ(res.body, c.status == 206 ? "01" : kData) << c.ifRange;
  }
}

// Gives each test its own ten-byte thumb.png whose modification time is kModTime, so kData and
// kModDate hold for the file too.
class ServeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "thumb.png";
    testing::writeFile(path_, kData);
    // The entries are access time, then modification time. They are applied after the write, since
    // writing would set the modification time to the present. A failed ASSERT in SetUp keeps the
    // test body from running with a wrong timestamp.
    const struct timespec times[2] = {{kModTime, 0}, {kModTime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  }

  testing::TempDir dir_;
  std::string path_;
};

TEST_F(ServeFileTest, ServesFromDiskWithModificationTime) {
  struct Case {
    Headers headers;
    std::string contentType;
    int status;
    std::string body;
    std::string expectedType;
    std::string contentRange;
  };
  const std::string all(kData);
  // An empty contentType leaves the type to the path's extension, and a non-empty one overrides
  // it. The 416 row expects plain text because its body is the error message, not the image.
  const Case cases[] = {
      {{}, "", 200, all, "image/png", ""},
      {{}, "image/webp", 200, all, "image/webp", ""},
      {{{"Range", "bytes=2-5"}}, "", 206, "2345", "image/png", "bytes 2-5/10"},
      {{{"Range", "bytes=-1"}}, "", 206, "9", "image/png", "bytes 9-9/10"},
      {{{"Range", "bytes=10-"}},
       "",
       416,
       "invalid range: failed to overlap\n",
       std::string(kText),
       "bytes */10"},
      {{{"If-Modified-Since", std::string(kModDate)}}, "", 304, "", "", ""},
  };
  for (const Case& c : cases) {
    Response res;
    Result<> r = serveFile(makeRequest(c.headers), res, path_, c.contentType);
    // The result reports whether the file could be served, not whether the status is a success:
    // 304 and 416 are ok() as well.
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.header("Content-Type"), c.expectedType);
    EXPECT_EQ(res.header("Content-Range"), c.contentRange);
    // On a 304, Last-Modified is present or not depending on whether there is a tag, as
    // NotModifiedCarriesNoBodyMetadata shows, so it is not checked here. The 416 row does have to
    // carry it.
    if (c.status != 304) {
      EXPECT_EQ(res.header("Last-Modified"), kModDate);
    }
  }
}

TEST_F(ServeFileTest, MultipleRangesReadEachPartFromDisk) {
  Response res;
  // With ten bytes on disk, "8-" resolves to 8-9, so two separate reads of two bytes make up the
  // parts, each labelled with the type derived from the path.
  ASSERT_TRUE(serveFile(makeRequest({{"Range", "bytes=0-1,8-"}}), res, path_, "").ok());
  EXPECT_EQ(res.status, 206);
  EXPECT_EQ(res.body, multipartBody(boundaryOf(res), "image/png",
                                    {{"bytes 0-1/10", "01"}, {"bytes 8-9/10", "89"}}));
}

TEST_F(ServeFileTest, UnservablePathsAreNotFound) {
  struct Case {
    std::string name;
    // A callable rather than a ready path, so the directory or fifo is created when its row runs
    // and can use the fixture's members.
    std::function<std::string()> make;  // returns the path to serve
  };
  const Case cases[] = {
      {"missing", [&] { return dir_ / "missing.png"; }},
      {"below a file", [&] { return path_ + "/inner.png"; }},
      {"directory",
       [&] {
         std::filesystem::create_directory(dir_ / "sub.png");
         return dir_ / "sub.png";
       }},
      {"fifo",
       [&] {
         // Opening a fifo for reading normally blocks until a writer appears, and none does here,
         // so code that simply opened the path would hang this test.
         std::string p = dir_ / "pipe.png";
         EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
         return p;
       }},
  };
  for (const Case& c : cases) {
    Response res;
    res.set("Cache-Control", "no-store");
    // Failure is reported twice: the returned error is not_found, and the response already holds a
    // finished 404. The Range header and the image/png type passed in must leave no trace on it,
    // while the Cache-Control set beforehand stays.
    Result<> r = serveFile(makeRequest({{"Range", "bytes=0-1"}}), res, c.make(), "image/png");
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().is(Errc::not_found)) << c.name << ": " << r.error().message;
    EXPECT_EQ(res.status, 404) << c.name;
    EXPECT_EQ(res.body, "404 page not found\n") << c.name;
    EXPECT_EQ(res.header("Content-Type"), kText) << c.name;
    EXPECT_EQ(res.header("Cache-Control"), "no-store") << c.name;
    for (std::string_view h : {"Last-Modified", "Accept-Ranges", "Content-Range", "Content-Length"})
      EXPECT_FALSE(has(res, h)) << c.name << " " << h;
  }
}

}  // namespace
}  // namespace quillmoss::http
