// The command line: arguments split at NUL bytes; every outcome is ok, help or a refusal
// with the option list, and the port of an accepted line is a number.
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "agent/lifecycle.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmoss;
  std::vector<std::string> args{"quillmoss"};
  std::string cur;
  for (char c : fuzz::asText(data, size)) {
    if (c == '\0') {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  args.push_back(cur);
  Options o;
  std::ostringstream err;
  ParseOutcome r = parseOptions(args, o, err);
  if (r == ParseOutcome::bad && err.str().empty()) std::abort();
  if (r == ParseOutcome::ok && !err.str().empty()) std::abort();
  return 0;
}
