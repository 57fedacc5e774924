/*
 * Checks JSON handling from both ends: writing values as text and reading them back from strings,
 * request bodies and struct fields. The writing tests compare exact bytes, so key order, escaping
 * and line breaks are all fixed here. The reading tests separate a strict parse of the whole text
 * from a prefix parse that stops after one value, which is also how request bodies are read. The
 * field tests decode through a small struct whose starting values reveal which members were
 * written.
 */
#include "util/json.h"

#include <gtest/gtest.h>

#include "http/json_reply.h"

namespace quillmoss {
namespace {

TEST(EncodeJson, WritesTextAsBrowsersAndOtherReadersExpect) {
  // Inserted in neither alphabetical nor reverse order, so a sorting object type would give alpha,
  // mid, zeta and fail the first case.
  Json ordered = Json::object();
  ordered["zeta"] = 1;
  ordered["alpha"] = 2;
  ordered["mid"] = 3;

  Json html = Json::object();
  html["<key>"] = "<a href=\"x\">Tom & Jerry</a>";

  Json nested = Json::object();
  nested["list"] = {1, 2};
  nested["empty_list"] = Json::array();
  nested["empty"] = Json::object();

  struct Case {
    const char* name;
    Json value;
    int indent;
    std::string want;
  };
  const Case cases[] = {
      {"keys keep their order", ordered, -1, R"({"zeta":1,"alpha":2,"mid":3})"},
      // A reply or file embedded in a page must not be able to open a tag.
      {"html characters escaped, keys too", html, -1,
       R"({"\u003ckey\u003e":"\u003ca href=\"x\"\u003eTom \u0026 Jerry\u003c/a\u003e"})"},
      {"two-space indentation, no final line break", nested, 2,
       "{\n  \"list\": [\n    1,\n    2\n  ],\n  \"empty_list\": [],\n  \"empty\": {}\n}"},
      {"non-ASCII stays as it is", Json("caf\xc3\xa9 \xe2\x9c\x93"), -1,
       "\"caf\xc3\xa9 \xe2\x9c\x93\""},
      {"control characters escaped", Json("a\nb\x01"), -1, R"("a\nb\u0001")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encodeJson(c.value, c.indent), c.want);
  }
}

TEST(EncodeJson, InvalidUtf8BecomesReplacementCharacter) {
  const std::string replacement = "\xef\xbf\xbd";
  // Each string begins with a valid 'a', which must survive the repair. The first literal is split
  // because "\xffb" would be read as one hex escape.
  const std::pair<const char*, std::string> cases[] = {
      {"stray byte", "a\xff" "b"},
      {"cut sequence at the end", "ab\xe2\x82"},
      {"overlong encoding", "a\xc0\xafz"},
  };
  for (const auto& [name, bad] : cases) {
    SCOPED_TRACE(name);
    Json j = Json::object();
    j["name"] = bad;
    // The repaired key must stay distinct from "name", which is why two members are expected after
    // the round trip.
    j[bad] = 1;  // file names also turn up as keys
    std::string out;
    ASSERT_NO_THROW(out = encodeJson(j));
    auto back = parseJson(out);
    ASSERT_TRUE(back.ok()) << back.error().message;
    std::string text = (*back)["name"].get<std::string>();
    EXPECT_EQ(text.front(), 'a');
    EXPECT_NE(text.find(replacement), std::string::npos) << text;
    EXPECT_EQ(back->size(), 2u);
  }
}

TEST(ParseJson, WholeTextOrPrefix) {
  // Spaces around the value are accepted by the whole-text parse, but any other character after it
  // is an error. The prefix parse below accepts such text and returns the first value alone.
  EXPECT_TRUE(parseJson(R"( {"a":1} )").ok());
  EXPECT_FALSE(parseJson(R"({"a":1} x)").ok());
  EXPECT_FALSE(parseJson("").ok());

  auto p = parseJsonPrefix(R"({"a":1}{"b":2})");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, Json::parse(R"({"a":1})"));
}

http::Request withBody(std::string body) {
  http::Request r;
  r.method = "POST";
  r.body = std::move(body);
  return r;
}

// A body of exactly `size` bytes holding one valid JSON object.
std::string objectOfSize(size_t size) {
  const std::string head = R"({"pad":")", tail = R"("})";
  // The frame takes 10 bytes, 8 in head and 2 in tail, so 65536 gives 65526 x's. A size under 10
  // would wrap the unsigned subtraction.
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(ReadJson, ReadsOneValueFromTheFirst64KiB) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
  };
  // Only the first 65,536 bytes count. At 65,537 the closing brace falls past the limit, so the
  // object is cut short and fails, while '#' junk after a complete value does no harm at any
  // length.
  const Case cases[] = {
      {"plain object", R"({"id":7})", true},
      {"trailing data ignored", R"({"id":7} and then some)", true},
      {"second value ignored", R"({"id":7}{"id":8})", true},
      {"junk past the limit ignored", R"({"id":7})" + std::string(70000, '#'), true},
      {"exactly 65,536 bytes", objectOfSize(65536), true},
      {"one byte over", objectOfSize(65537), false},
      {"70,000 bytes", objectOfSize(70000), false},
      {"empty", "", false},
      {"only spaces", "   ", false},
      {"cut short", R"({"id":)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = readJSON(withBody(c.body));
    EXPECT_EQ(r.ok(), c.ok) << (r.ok() ? r->dump().substr(0, 80) : r.error().message);
    // The padded object that succeeds has no "id", so the value is compared only where the member
    // exists.
    if (r.ok() && r->contains("id")) {
      EXPECT_EQ((*r)["id"], 7);
    }
  }
}

TEST(JsonReply, BodyHeadersAndStatus) {
  http::Response ok;
  jsonOut(ok, Json{{"ok", true}});
  EXPECT_EQ(ok.status, 200);
  // The reply ends in a line break, which encodeJson itself does not add.
  EXPECT_EQ(ok.body, "{\"ok\":true}\n");
  EXPECT_EQ(ok.header("Content-Type"), "application/json");
  EXPECT_EQ(ok.header("Cache-Control"), "no-store");

  http::Response err;
  jsonErr(err, 409, "<already> sorted");
  EXPECT_EQ(err.status, 409);
  EXPECT_EQ(err.body, "{\"error\":\"\\u003calready\\u003e sorted\"}\n");
  EXPECT_EQ(err.header("Content-Type"), "application/json");
}

// Every field type that records decode, with a sentinel value to see what was written.
struct Target {
  // s, n and i start at values that an empty string or zero would not equal, so a null that
  // wrongly reset them would show.
  std::string s = "keep";
  bool b = false;
  int64_t n = -1;
  int i = -1;
  uint64_t u = 1;
  // Optional, so that a null, which leaves it unset, can be told from [], which sets an empty
  // list.
  std::optional<std::vector<std::string>> list;

  Result<> decode(const Json& j) {
    JsonFields f(j, "target");
    // The calls are chained without checking in between; f remembers a failure and result()
    // reports it at the end.
    f.get("s", s).get("b", b).get("n", n).get("i", i).get("u", u).get("list", list);
    return f.result();
  }
};

TEST(JsonFields, DecodesTolerantlyButRejectsWrongTypes) {
  struct Case {
    const char* json;
    bool ok;
    void (*check)(const Target&);
  };
  // Names match in any letter case, and of "s" and "S" the later one wins. Integers must be
  // written as integers: 1e3 and 2.0 are refused although whole. The range cases sit one step
  // outside the type, such as 2147483648 for an int. A null inside a list becomes an empty string.
  const Case cases[] = {
      {R"({"S":"x","B":true,"N":5,"I":-7,"U":9,"LIST":["a"]})", true,
       [](const Target& t) {
         EXPECT_EQ(t.s, "x");
         EXPECT_TRUE(t.b);
         EXPECT_EQ(t.n, 5);
         EXPECT_EQ(t.i, -7);
         EXPECT_EQ(t.u, 9u);
         EXPECT_EQ(t.list, std::vector<std::string>{"a"});
       }},
      {R"({"s":null,"b":null,"n":null,"i":null,"u":null,"list":null})", true,
       [](const Target& t) {
         EXPECT_EQ(t.s, "keep");
         EXPECT_EQ(t.n, -1);
         EXPECT_EQ(t.i, -1);
         EXPECT_FALSE(t.list.has_value());
       }},
      {R"({"list":[]})", true, [](const Target& t) { EXPECT_EQ(t.list, std::vector<std::string>{}); }},
      {R"({"list":["a",null]})", true,
       [](const Target& t) { EXPECT_EQ(t.list, (std::vector<std::string>{"a", ""})); }},
      {R"({"s":"a","S":"b"})", true, [](const Target& t) { EXPECT_EQ(t.s, "b"); }},
      {R"({"unknown":{"deep":[1]},"n":3})", true, [](const Target& t) { EXPECT_EQ(t.n, 3); }},
      {R"({"n":9223372036854775807,"i":2147483647})", true,
       [](const Target& t) {
         EXPECT_EQ(t.n, INT64_MAX);
         EXPECT_EQ(t.i, 2147483647);
       }},
      {"null", true, [](const Target& t) { EXPECT_EQ(t.s, "keep"); }},
      {R"({"s":5})", false, nullptr},
      {R"({"b":"true"})", false, nullptr},
      {R"({"b":1})", false, nullptr},
      {R"({"n":"5"})", false, nullptr},
      {R"({"n":1.5})", false, nullptr},
      {R"({"n":1e3})", false, nullptr},
      {R"({"n":2.0})", false, nullptr},
      {R"({"n":9223372036854775808})", false, nullptr},
      {R"({"i":1.5})", false, nullptr},
      {R"({"i":1e3})", false, nullptr},
      {R"({"i":true})", false, nullptr},
      {R"({"i":2147483648})", false, nullptr},
      {R"({"i":-2147483649})", false, nullptr},
      {R"({"u":-1})", false, nullptr},
      {R"({"list":"a"})", false, nullptr},
      {R"({"list":[1]})", false, nullptr},
      {R"({"list":{}})", false, nullptr},
      {"[1]", false, nullptr},
      {R"("text")", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Target t;
    auto r = t.decode(Json::parse(c.json));
    EXPECT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().message);
    // Rejected inputs carry no check, so what a failed decode leaves in the struct is not fixed by
    // this test.
    if (c.check) c.check(t);
  }
}

TEST(JsonFields, FirstErrorIsKeptAndNamesTheField) {
  Target t;
  auto r = t.decode(Json::parse(R"({"s":1,"b":"x"})"));
  ASSERT_FALSE(r.ok());
  // Both fields have the wrong type, and s is decoded first. The spaces around the letter keep an
  // s inside another word from matching.
  EXPECT_NE(r.error().message.find(" s "), std::string::npos) << r.error().message;
  EXPECT_NE(r.error().message.find("target"), std::string::npos) << r.error().message;
}

TEST(JsonFields, MemberMatchesIgnoringCaseLastWins) {
  Json j = Json::parse(R"({"Settings":{"a":1},"settings":{"a":2},"other":3})");
  JsonFields f(j, "config");
  // The spelling asked for equals neither key exactly, so both match only by ignoring case, and
  // the later one, with a = 2, is returned.
  const Json* m = f.member("SETTINGS");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ((*m)["a"], 2);
  EXPECT_EQ(f.member("missing"), nullptr);
}

}  // namespace
}  // namespace quillmoss
