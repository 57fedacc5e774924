#pragma once
// The rule-based suggestion on every card (keep, bin or file, with a reason and a
// confidence), and the small text helpers that the rules and the card decoration share.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "domain/item.h"

namespace quillmoss {

// `duplicates`: the other non-binned items with the item's fingerprint, oldest mtime first
// (Name, Folder, Mtime and Status filled). `now` in Unix seconds. Never fails; touches the
// file system only to test whether an archive's unpacked folder exists.
Suggestion Suggest(const std::vector<Item>& duplicates, const std::string& home, int64_t now,
                   const Item& item);

// `path` relative to `home`, lexically ("." when equal, ".." where it lies outside);
// `path` unchanged when no relative path can be formed.
std::string relHome(const std::string& path, const std::string& home);
// The folder holding `path` for display: "~", "~/…" inside the home folder, else as is.
std::string DisplayFolder(const std::string& path, const std::string& home);
// A rough duration of `days`.
std::string span(int64_t days);
// A rough size of `bytes`.
std::string humanBytes(int64_t bytes);

}  // namespace quillmoss
