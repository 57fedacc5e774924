#pragma once
// JSON as this system writes and reads it: keys in declared order, "<", ">" and "&" escaped
// inside texts, members matched without regard to letter case when reading.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace quillmoss {

using Json = nlohmann::ordered_json;

// Compact (indent < 0) or indented text. Invalid UTF-8 in texts becomes U+FFFD instead of
// failing, because file names on disk need not be valid UTF-8.
std::string encodeJson(const Json& value, int indent = -1);

// Parses exactly one JSON value; anything after it is ignored.
Result<Json> parseJsonPrefix(std::string_view text);

// Parses a whole text as JSON (trailing data is an error).
Result<Json> parseJson(std::string_view text);


// Reads members of one JSON object into typed fields the way a tolerant decoder does:
// keys match ignoring ASCII letter case, unknown members are ignored, null leaves a field
// as it was, and a member of the wrong type is an error (the first one is kept).
class JsonFields {
 public:
  // `what` names the record in error messages ("settings").
  JsonFields(const Json& value, std::string what);

  JsonFields& get(std::string_view key, std::string& out);
  JsonFields& get(std::string_view key, bool& out);
  JsonFields& get(std::string_view key, int64_t& out);
  JsonFields& get(std::string_view key, int& out);
  JsonFields& get(std::string_view key, uint64_t& out);
  // An array of texts; null leaves `out` unchanged, so callers that must tell
  // absent/null from [] pass an optional.
  JsonFields& get(std::string_view key, std::optional<std::vector<std::string>>& out);
  JsonFields& get(std::string_view key, std::vector<std::string>& out);
  // The raw member (object or other), for nested records; the last match wins.
  const Json* member(std::string_view key) const;

  Result<> result() const;

 private:
  template <class F>
  void each(std::string_view key, F&& f);
  void fail(std::string_view key, const Json& v, std::string_view want);

  const Json& v_;
  std::string what_;
  std::optional<Error> err_;
};

}  // namespace quillmoss
