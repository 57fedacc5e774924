#pragma once
// The stand-in's few web pages: plain HTML with no outside resources, every value that came
// from a user or a device escaped.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillmoss::cloud {

std::string htmlEscape(std::string_view text);

// The form on which a person approves or denies a computer's link request.
std::string linkFormPage(std::string_view code);
// A one-message page: `title` as heading, `message` below it, a way back to the form.
std::string messagePage(std::string_view title, std::string_view message);

struct ReportRow {
  std::string day, action, kind;
  int64_t count = 0, bytes = 0;
};
struct NudgeRow {
  int64_t at = 0, newCount = 0, pending = 0;
};
struct PushRow {
  int64_t at = 0, status = 0;  // status 0: the push service was not reached
  std::string endpoint, error;
};
struct DeviceView {
  std::string id, name, os, version;
  bool linked = false;
  int64_t lastReport = 0;  // 0 = never
  int64_t pending = 0, pendingBytes = 0, newPending = 0;
  std::vector<ReportRow> reports;
  std::vector<NudgeRow> nudges;
  bool relayed = false;  // the computer is connected to the relay now
  int64_t phones = 0, subscriptions = 0;
  std::vector<PushRow> pushes;
};
struct AccountView {
  std::string email;
  int64_t created = 0;
  std::vector<DeviceView> devices;
};

std::string overviewPage(const std::vector<AccountView>& accounts);

// "2026-12-15 08:34:03 UTC", or "never" for 0.
std::string utcTime(int64_t unixSeconds);

}  // namespace quillmoss::cloud
