/*
 * Checks two pure pieces of start-up logic: ordering version strings with newer, and turning
 * command-line arguments into Options with parseOptions. Arguments go in with the program name
 * first, and the outcome says whether the Options are to be used or the usage text was written to
 * the given stream instead. The last test fixes that text character by character.
 */
#include "agent/lifecycle.h"

#include <gtest/gtest.h>

#include <sstream>

namespace quillmoss {
namespace {

struct NewerCase {
  const char* a;
  const char* b;
  bool want;
};

// Missing parts count as zero and a fourth is ignored. Parts compare as numbers, so 1.10 beats
// 1.9. Text after the digits is dropped within each part, not from the whole string: "0-beta.2"
// reads as 0.2 and so beats 0.1, while "dev" reads as 0.
TEST(Newer, ComparesThreeNumericParts) {
  const NewerCase cases[] = {
      {"1.0.0", "1.0.0", false}, {"1.0.1", "1.0.0", true},  {"1.0", "1.0.0", false},
      {"dev", "0.1", false},     {"1.0.0", "dev", true},    {"2", "1.9.9", true},
      {"1.10", "1.9", true},     {"1.9", "1.10", false},    {"1.0.0-beta", "1.0.0", false},
      {"1.0.0.9", "1.0.0", false}, {"0-beta.2", "0.1", true}, {"dev", "dev", false},
  };
  for (const auto& c : cases) EXPECT_EQ(newer(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

// The field want is compared only when outcome is ok; the help and bad rows leave it empty.
struct ParseCase {
  std::vector<std::string> args;
  ParseOutcome outcome;
  Options want;
};

TEST(ParseOptions, AcceptsTheCommonForms) {
  // Members not named in want keep their defaults, so each row also checks that no other option
  // was touched. A switch takes a value only after an equals sign: in "--background false --open"
  // the word "false" ends parsing and open stays off. "--demo=a=b" splits at the first equals
  // sign.
  const ParseCase cases[] = {
      {{"q"}, ParseOutcome::ok, {}},
      {{"q", "--background"}, ParseOutcome::ok, {.background = true}},
      {{"q", "-open"}, ParseOutcome::ok, {.open = true}},
      {{"q", "--open=false"}, ParseOutcome::ok, {}},
      {{"q", "-version=1"}, ParseOutcome::ok, {.version = true}},
      {{"q", "--port", "5000"}, ParseOutcome::ok, {.port = 5000}},
      {{"q", "-port=0x10"}, ParseOutcome::ok, {.port = 16}},
      {{"q", "--demo", "/tmp/x", "--open"}, ParseOutcome::ok, {.open = true, .demo = "/tmp/x"}},
      {{"q", "--demo=a=b"}, ParseOutcome::ok, {.demo = "a=b"}},
      // Parsing stops at the first argument that is not an option.
      {{"q", "--background", "false", "--open"}, ParseOutcome::ok, {.background = true}},
      {{"q", "--", "--open"}, ParseOutcome::ok, {}},
      {{"q", "-h"}, ParseOutcome::help, {}},
      {{"q", "-help"}, ParseOutcome::help, {}},
      {{"q", "--help"}, ParseOutcome::help, {}},
      {{"q", "--nope"}, ParseOutcome::bad, {}},
      {{"q", "--port"}, ParseOutcome::bad, {}},
      {{"q", "--port=abc"}, ParseOutcome::bad, {}},
      // No port number is negative or above 65535; 0 stays "the remembered port".
      {{"q", "--port=-5"}, ParseOutcome::bad, {}},
      {{"q", "--port", "65536"}, ParseOutcome::bad, {}},
      {{"q", "--port", "65535"}, ParseOutcome::ok, {.port = 65535}},
      {{"q", "--port=0"}, ParseOutcome::ok, {}},
      {{"q", "--background=maybe"}, ParseOutcome::bad, {}},
      {{"q", "---port=1"}, ParseOutcome::bad, {}},
      {{"q", "-=1"}, ParseOutcome::bad, {}},
  };
  for (const auto& c : cases) {
    // Fresh for each row, so a value set by one case cannot leak into the next.
    Options got;
    std::ostringstream err;
    std::string joined;
    for (auto& a : c.args) joined += a + " ";
    ASSERT_EQ(parseOptions(c.args, got, err), c.outcome) << joined;
    if (c.outcome != ParseOutcome::ok) {
      // Help and bad input both print the usage, headed by the program name from the first
      // argument.
      EXPECT_NE(err.str().find("Usage of q:"), std::string::npos) << joined;
      continue;
    }
    EXPECT_EQ(got.background, c.want.background) << joined;
    EXPECT_EQ(got.open, c.want.open) << joined;
    EXPECT_EQ(got.port, c.want.port) << joined;
    EXPECT_EQ(got.demo, c.want.demo) << joined;
    EXPECT_EQ(got.version, c.want.version) << joined;
  }
}

TEST(ParseOptions, UsageListsEveryOptionWithItsHelp) {
  std::ostringstream err;
  printUsage(err, "quillmoss");
  // The options are listed alphabetically with a single dash, though parsing takes two as well.
  // Spaces, tabs and the final line break all count.
  EXPECT_EQ(err.str(),
            "Usage of quillmoss:\n"
            "  -background\n    \trun without opening the dashboard (used at login)\n"
            "  -demo string\n    \ttreat this folder as the home folder (demos and testing)\n"
            "  -open\n    \topen the dashboard once running\n"
            "  -port int\n    \tport for the dashboard and phone page (default 4848)\n"
            "  -version\n    \tprint the version\n");
}

}  // namespace
}  // namespace quillmoss
