#pragma once
// The records that several subsystems share: a card (`Item`), a finding of the walk
// (`Found`), the measurements of a folder or project (`ProjectInfo`) and a proposed action
// (`Suggestion`), with their JSON forms.

#include <cstdint>
#include <optional>
#include <string>

#include "util/json.h"
#include "util/result.h"

namespace quillmoss {

struct ProjectInfo {
  int64_t Files = 0;
  int64_t Bytes = 0;
  int64_t DepsBytes = 0;
  int64_t LastChange = 0;
  bool Git = false;
  int64_t Measured = 0;
  bool Partial = false;

  Json toJson() const;
  static Result<ProjectInfo> fromJson(const Json& j);
  static Result<ProjectInfo> parse(std::string_view text);
  bool operator==(const ProjectInfo&) const = default;
};

// One finding of the folder walk, in memory only.
struct Found {
  std::string Path;
  std::string Root;
  std::string Kind;
  int64_t Size = 0;
  int64_t Mtime = 0;
  bool Cloud = false;
  std::optional<ProjectInfo> Project;
};

struct Suggestion {
  std::string Action;  // "keep", "bin" or "file"
  std::string Dest;    // for "file": a folder relative to the home folder
  std::string Reason;
  double Confidence = 0;
  std::string Source;  // "rules" or "ai"

  Json toJson() const;
  static Result<Suggestion> fromJson(const Json& j);
  static Result<Suggestion> parse(std::string_view text);
};

struct Item {
  int64_t ID = 0;
  std::string Path;  // never sent
  std::string Name;
  std::string Folder;
  std::string Root;
  std::string Kind;
  std::string Ext;
  int64_t Size = 0;
  int64_t Mtime = 0;
  int64_t FirstSeen = 0;
  bool New = false;
  bool Cloud = false;
  std::string Status;
  int64_t Dups = 0;
  std::optional<Suggestion> Suggest;
  std::optional<Suggestion> AI;
  std::optional<ProjectInfo> Project;
  std::string Preview;
  std::optional<std::string> hash;  // never sent

  // The card as the front ends receive it (members in declaration order, empty ones left out
  // where the wire format says so).
  Json toJson() const;
};

}  // namespace quillmoss
