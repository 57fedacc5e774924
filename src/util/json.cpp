/*
 * Writes JSON values as escaped text, parses text back, and reads members of a parsed object into
 * typed fields. Exceptions thrown while parsing are caught and returned as errors. For typed
 * reading, a JsonFields is built on one value, get calls are chained on it, and result() is asked
 * last. A wrong type is noted in err_ without stopping the chain, so fields may already have been
 * changed when result() reports an error. Only a reference to the value is kept, so the value must
 * outlive the reader.
 */
#include "util/json.h"
#include "util/text.h"

#include <fmt/format.h>

#include <limits>
#include <sstream>

namespace quillmoss {

std::string encodeJson(const Json& value, int indent) {
  std::string raw = value.dump(indent, ' ', false, Json::error_handler_t::replace);
  // "<", ">" and "&" can only occur inside texts in JSON, so a plain pass is exact.
  std::string out;
  out.reserve(raw.size() + 16);
  for (char c : raw) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

Result<Json> parseJsonPrefix(std::string_view text) {
  try {
    std::istringstream in{std::string(text)};
    Json j;
    in >> j;  // stream extraction stops after the first value
    return j;
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

Result<Json> parseJson(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

// Null counts as an object without members: every get leaves its field alone and result()
// succeeds. An array read as "settings" gives "json: cannot decode array into settings".
JsonFields::JsonFields(const Json& value, std::string what) : v_(value), what_(std::move(what)) {
  if (!v_.is_object() && !v_.is_null()) {
    err_ = Error(fmt::format("json: cannot decode {} into {}", v_.type_name(), what_));
  }
}

// Keys such as "Name" and "name" both match; f runs for them in stored order, so the last usable
// value stays.
template <class F>
void JsonFields::each(std::string_view key, F&& f) {
  if (!v_.is_object()) return;
  for (auto it = v_.begin(); it != v_.end(); ++it) {
    if (equalsIgnoreCase(it.key(), key) && !it.value().is_null()) f(it.value());
  }
}

void JsonFields::fail(std::string_view key, const Json& v, std::string_view want) {
  if (!err_) {
    err_ = Error(fmt::format("json: cannot decode {} into {} field {} of type {}", v.type_name(),
                             what_, key, want));
  }
}

JsonFields& JsonFields::get(std::string_view key, std::string& out) {
  each(key, [&](const Json& v) {
    if (v.is_string()) out = v.get<std::string>();
    else fail(key, v, "text");
  });
  return *this;
}

JsonFields& JsonFields::get(std::string_view key, bool& out) {
  each(key, [&](const Json& v) {
    if (v.is_boolean()) out = v.get<bool>();
    else fail(key, v, "boolean");
  });
  return *this;
}

JsonFields& JsonFields::get(std::string_view key, int64_t& out) {
  each(key, [&](const Json& v) {
    // The parser holds non-negative numbers as unsigned, so one above the int64_t maximum is
    // refused here; converting it would wrap to a negative number.
    if (v.is_number_integer() && !(v.is_number_unsigned() &&
                                   v.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())))
      out = v.get<int64_t>();
    else fail(key, v, "integer");
  });
  return *this;
}

JsonFields& JsonFields::get(std::string_view key, int& out) {
  int64_t wide = out;
  bool bad = false;
  each(key, [&](const Json& v) {
    // With a 32-bit int, 3000000000 is held as unsigned and fails here as not an "integer", while
    // -3000000000 is taken into `wide` and fails the range check below.
    if (v.is_number_integer() && !v.is_number_unsigned()) wide = v.get<int64_t>();
    else if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(std::numeric_limits<int>::max()))
      wide = static_cast<int64_t>(v.get<uint64_t>());
    else { fail(key, v, "integer"); bad = true; }
  });
  if (!bad && (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max())) {
    if (!err_) err_ = Error(fmt::format("json: number out of range for {} field {}", what_, key));
    return *this;
  }
  out = static_cast<int>(wide);
  return *this;
}

JsonFields& JsonFields::get(std::string_view key, uint64_t& out) {
  each(key, [&](const Json& v) {
    if (v.is_number_unsigned()) out = v.get<uint64_t>();
    else fail(key, v, "unsigned integer");
  });
  return *this;
}

JsonFields& JsonFields::get(std::string_view key, std::optional<std::vector<std::string>>& out) {
  each(key, [&](const Json& v) {
    if (!v.is_array()) return fail(key, v, "list of texts");
    // Filled apart from `out`, so a wrong element halfway leaves the caller's list as it was.
    // ["a", null] gives two texts, the second empty.
    std::vector<std::string> list;
    for (const auto& e : v) {
      if (e.is_string()) list.push_back(e.get<std::string>());
      else if (e.is_null()) list.emplace_back();
      else return fail(key, e, "text");
    }
    out = std::move(list);
  });
  return *this;
}

JsonFields& JsonFields::get(std::string_view key, std::vector<std::string>& out) {
  std::optional<std::vector<std::string>> o;
  get(key, o);
  if (o) out = std::move(*o);
  return *this;
}

// Unlike the get calls, a null member is returned too, as a pointer to a null value. The pointer
// leads into the value being read.
const Json* JsonFields::member(std::string_view key) const {
  if (!v_.is_object()) return nullptr;
  const Json* found = nullptr;
  for (auto it = v_.begin(); it != v_.end(); ++it) {
    if (equalsIgnoreCase(it.key(), key)) found = &it.value();
  }
  return found;
}

Result<> JsonFields::result() const {
  if (err_) return *err_;
  return {};
}

}  // namespace quillmoss
