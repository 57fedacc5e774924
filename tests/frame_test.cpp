// The relay frame: exact bytes out, and what a reader accepts.

#include <gtest/gtest.h>

#include <string>

#include "proto/frame.h"

namespace quillmoss::proto {
namespace {

std::string withLength(std::string_view json, std::string_view body = "") {
  const auto n = static_cast<uint32_t>(json.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out + std::string(json) + std::string(body);
}

TEST(Frame, EncodesTheHeaderKeysInOrderAndOnlyWhenSet) {
  Header h;
  h.Type = "hello";
  h.Version = "1.0.0";
  auto hello = Encode("", h);
  ASSERT_TRUE(hello.ok());
  EXPECT_EQ(*hello, std::string("\x00\x00\x00\x19", 4) + R"({"t":"hello","v":"1.0.0"})");

  Header res;
  res.Type = "res";
  res.ID = 7;
  res.Headers = {{"Content-Type", "image/jpeg"}};
  res.Status = 200;
  auto r = Encode("JPEG", res);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, withLength(R"({"t":"res","id":7,"h":{"Content-Type":"image/jpeg"},"s":200})", "JPEG"));

  Header req;
  req.Type = "req";
  req.ID = 18446744073709551615u;
  req.Method = "POST";
  req.Path = "/api/decide";
  req.Headers = {{"Content-Type", "application/json"}};
  auto back = Decode(*Encode(R"({"id":1})", req));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->header.ID, req.ID);
  EXPECT_EQ(back->header.Method, "POST");
  EXPECT_EQ(back->header.Path, "/api/decide");
  EXPECT_EQ(back->header.Headers, req.Headers);
  EXPECT_EQ(back->body, R"({"id":1})");
}

TEST(Frame, DecodesOrRefuses) {
  struct Case {
    const char* name;
    std::string frame;
    bool ok;
    std::string type;
    std::string body;
  };
  const Case cases[] = {
      {"three bytes", std::string("\x00\x00\x00", 3), false, "", ""},
      {"N = 0", std::string("\x00\x00\x00\x00", 4), false, "", ""},
      {"shorter than N", withLength("{}").substr(0, 5), false, "", ""},
      {"empty object is type \"\"", withLength("{}"), true, "", ""},
      {"keys in any order, others ignored", withLength(R"({"x":[1],"id":3,"t":"req"})", "b"), true,
       "req", "b"},
      {"not JSON", withLength("{nope"), false, "", ""},
      {"not an object", withLength("[1,2]"), false, "", ""},
      {"type is a number", withLength(R"({"t":1})"), false, "", ""},
      {"id is negative", withLength(R"({"t":"req","id":-1})"), false, "", ""},
      {"id is a fraction", withLength(R"({"t":"req","id":1.5})"), false, "", ""},
      {"status is text", withLength(R"({"t":"res","s":"200"})"), false, "", ""},
      {"headers are a list", withLength(R"({"t":"req","h":["a"]})"), false, "", ""},
      {"a header value is a number", withLength(R"({"t":"req","h":{"A":1}})"), false, "", ""},
      {"null keeps the empty value", withLength(R"({"t":null,"h":null})"), true, "", ""},
      {"binary body after the header", withLength(R"({"t":"res"})", std::string("\0\xff", 2)), true,
       "res", std::string("\0\xff", 2)},
  };
  for (const auto& c : cases) {
    auto f = Decode(c.frame);
    EXPECT_EQ(f.ok(), c.ok) << c.name;
    if (!f.ok()) {
      EXPECT_EQ(f.error().message, "malformed frame") << c.name;
      continue;
    }
    EXPECT_EQ(f->header.Type, c.type) << c.name;
    EXPECT_EQ(f->body, c.body) << c.name;
  }
}

}  // namespace
}  // namespace quillmoss::proto
