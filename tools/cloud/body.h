#pragma once
// Request bodies as the stand-in reads them: the agent always sends every member, so an
// absent one is a fault worth reporting rather than a default to fill in.

#include <initializer_list>
#include <string_view>

#include "util/json.h"
#include "util/result.h"

namespace quillmoss::cloud {

// The first of `keys` that is absent or null, as an error; object-ness is checked too.
inline Result<> requireKeys(const Json& body, std::initializer_list<std::string_view> keys) {
  if (!body.is_object())
    return Error(std::string("body is ") + body.type_name() + ", not an object");
  JsonFields f(body, "request");
  for (auto k : keys) {
    const Json* m = f.member(k);
    if (!m || m->is_null()) return Error("missing \"" + std::string(k) + "\"");
  }
  return {};
}

}  // namespace quillmoss::cloud
