#pragma once
// The AI advice as the stand-in gives it: a fixed, ordered list of rules over what the agent
// tells about one file, so that tests can predict every answer.

#include <cstdint>
#include <string>

#include "util/json.h"
#include "util/result.h"

namespace quillmoss::cloud {

struct AdviceRequest {
  std::string name, kind, ext, folder, root, os, ruleSuggestion, snippet;
  int64_t size = 0;
  int64_t modified = 0;   // Unix seconds, 0 when unknown
  int64_t firstSeen = 0;  // Unix seconds, 0 when unknown
  int64_t duplicates = 0;
};

struct Advice {
  std::string action;  // "keep", "bin" or "file"
  std::string dest;    // relative to the home folder, "" unless filing
  std::string reason;  // a full sentence
  double confidence = 0;
};

// Reads the request body; the error names the missing or mistyped member.
Result<AdviceRequest> parseAdviceRequest(const Json& body);

// `now` in Unix seconds, for the age of the file.
Advice advise(const AdviceRequest& req, int64_t now);

}  // namespace quillmoss::cloud
