// The daily report to the cloud account and the daily reminder.

#include <charconv>
#include <ctime>

#include "account/account.h"
#include "platform/platform.h"
#include "util/timefmt.h"

namespace quillmoss {
namespace {

std::optional<int> parseInteger(std::string_view s) {
  // An optional sign and digits, as a standard integer parse accepts them.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int v = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::pair<int, int>> parseHHMM(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
    return std::nullopt;
  auto h = parseInteger(text.substr(0, colon));
  auto m = parseInteger(text.substr(colon + 1));
  if (!h || !m || *h < 0 || *h > 23 || *m < 0 || *m > 59) return std::nullopt;
  return std::pair{*h, *m};
}

void CloudAccount::report(const CancelToken& ctx) {
  if (cfg_.Snapshot().DeviceToken.empty()) return;
  auto rows = store_.DirtyDaily();
  if (!rows) return;
  // Unreadable totals still let the rows go: the backlog is then sent as zeros.
  Result<Totals> totals = store_.Totals(nowUnix());
  auto sent = cloud_.Report(ctx, *rows, totals ? *totals : Totals{});
  if (!sent) {
    if (sent.error().is(Errc::device_not_authorised)) forgetLink();
    return;  // the rows stay unreported and go with the next report
  }
  (void)store_.MarkReported(*rows);
}

void CloudAccount::maybeNudge(const CancelToken& ctx, std::chrono::system_clock::time_point now) {
  const Config snap = cfg_.Snapshot();
  if (!snap.Settings.DailyNudge) return;
  auto hm = parseHHMM(snap.Settings.DailyTime);
  if (!hm) return;
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&t, &local);
  if (local.tm_hour * 60 + local.tm_min < hm->first * 60 + hm->second) return;
  const std::string day = localDay(t);
  if (store_.Meta("last_nudge") == day) return;
  // From here on today counts as done, whatever follows.
  (void)store_.SetMeta("last_nudge", day);
  Result<Totals> read = store_.Totals(t);
  if (!read || read->NewPending == 0) return;
  const Totals& totals = *read;
  const std::string message =
      totals.NewPending == 1
          ? std::string("1 new file is waiting — a few seconds to sort it.")
          : std::to_string(totals.NewPending) + " new files are waiting — 30 seconds to sort them.";
  if (snap.Settings.DesktopAlert) (void)platform_.Notify("Quillmoss", message);
  if (!cfg_.Snapshot().DeviceToken.empty())
    (void)cloud_.Nudge(ctx, totals.NewPending, totals.Pending);
}

}  // namespace quillmoss
