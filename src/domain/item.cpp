/*
 * Converts the shared records to JSON and reads two of them back. For ProjectInfo and Suggestion,
 * parse turns text into a JSON value and hands it to fromJson, which returns either a full record
 * or an error, never a half-filled one. Item is only written, and nests the other two records
 * through their own toJson.
 */
#include "domain/item.h"

namespace quillmoss {

Json ProjectInfo::toJson() const {
  Json j = Json::object();
  j["files"] = Files;
  j["bytes"] = Bytes;
  j["deps_bytes"] = DepsBytes;
  j["last_change"] = LastChange;
  j["git"] = Git;
  j["measured"] = Measured;
  // Left out when false; fromJson starts from a record where it is already false, so the value
  // survives the round trip.
  if (Partial) j["partial"] = true;
  return j;
}

Result<ProjectInfo> ProjectInfo::fromJson(const Json& j) {
  if (!j.is_object()) return Error("project: not an object");
  ProjectInfo p;
  JsonFields f(j, "project");
  f.get("files", p.Files)
      .get("bytes", p.Bytes)
      .get("deps_bytes", p.DepsBytes)
      .get("last_change", p.LastChange)
      .get("git", p.Git)
      .get("measured", p.Measured)
      .get("partial", p.Partial);
  if (auto r = f.result(); !r) return r.error();
  return p;
}

Result<ProjectInfo> ProjectInfo::parse(std::string_view text) {
  auto j = parseJson(text);
  if (!j) return j.error();
  return fromJson(*j);
}

Json Suggestion::toJson() const {
  Json j = Json::object();
  j["action"] = Action;
  if (!Dest.empty()) j["dest"] = Dest;
  j["reason"] = Reason;
  // Zero stands for no confidence given: 0.8 is written, 0 is dropped and reads back as the
  // default 0.
  if (Confidence != 0) j["confidence"] = Confidence;
  j["source"] = Source;
  return j;
}

Result<Suggestion> Suggestion::fromJson(const Json& j) {
  if (!j.is_object()) return Error("suggestion: not an object");
  Suggestion s;
  JsonFields f(j, "suggestion");
  f.get("action", s.Action).get("dest", s.Dest).get("reason", s.Reason).get("source", s.Source);
  if (auto r = f.result(); !r) return r.error();
  // An absent or null confidence keeps the default 0, while a string such as "0.8" is an error.
  if (const Json* c = f.member("confidence"); c && !c->is_null()) {
    if (!c->is_number()) return Error("suggestion: confidence is not a number");
    s.Confidence = c->get<double>();
  }
  return s;
}

Result<Suggestion> Suggestion::parse(std::string_view text) {
  auto j = parseJson(text);
  if (!j) return j.error();
  return fromJson(*j);
}

Json Item::toJson() const {
  Json j = Json::object();
  j["id"] = ID;
  j["name"] = Name;
  j["folder"] = Folder;
  j["root"] = Root;
  j["kind"] = Kind;
  j["ext"] = Ext;
  j["size"] = Size;
  j["mtime"] = Mtime;
  j["first_seen"] = FirstSeen;
  j["new"] = New;
  j["cloud"] = Cloud;
  j["status"] = Status;
  // A reader has to take a missing count as 0, and a missing suggest, ai or project as not set;
  // none of them is sent as null.
  if (Dups != 0) j["dups"] = Dups;
  if (Suggest) j["suggest"] = Suggest->toJson();
  if (AI) j["ai"] = AI->toJson();
  if (Project) j["project"] = Project->toJson();
  j["preview"] = Preview;
  return j;
}

}  // namespace quillmoss
