/*
 * Builds complete HTML documents as strings. The public page functions format a body, with outside
 * texts passed through htmlEscape on the way, and hand it to page, which adds the head and the
 * inline style. page escapes the title but not the body, so a text left raw in a body would be
 * read as markup. The functions share no state and work from their arguments alone.
 */
#include "cloud/pages.h"

#include <fmt/format.h>

#include <ctime>

#include "util/encoding.h"
#include "util/timefmt.h"

namespace quillmoss::cloud {
namespace {

// Doubled braces in the style are how fmt writes single ones; a lone brace there would be read as
// a placeholder.
std::string page(std::string_view title, std::string_view body) {
  return fmt::format(
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>{}</title><style>body{{font-family:sans-serif;margin:2em;max-width:60em}}"
      "table{{border-collapse:collapse}}td,th{{border:1px solid #ccc;padding:.2em .5em}}"
      "</style></head><body>\n{}\n</body></html>\n",
      htmlEscape(title), body);
}

}  // namespace

std::string htmlEscape(std::string_view text) { return escapeMarkup(text); }

std::string utcTime(int64_t t) {
  // Without this check a time that was not recorded would show as a moment in 1970.
  if (t == 0) return "never";
  return formatTime(std::chrono::system_clock::from_time_t(static_cast<std::time_t>(t)),
                    "%Y-%m-%d %H:%M:%S UTC", true);
}

std::string linkFormPage(std::string_view code) {
  // The code lands inside a quoted attribute, where a raw quote would end the value early. Both
  // buttons send the same field, decision, and formnovalidate lets Deny go through with the e-mail
  // field left empty.
  return page(
      "Link a computer",
      fmt::format("<h1>Link a computer to Quillmoss</h1>\n"
                  "<form method=\"post\" action=\"/link\">\n"
                  "<p><label>E-mail address<br><input type=\"email\" name=\"email\" "
                  "required autocomplete=\"email\"></label></p>\n"
                  "<p><label>Code shown on the computer<br><input name=\"code\" "
                  "value=\"{}\" required autocapitalize=\"characters\"></label></p>\n"
                  "<p><button name=\"decision\" value=\"approve\">Approve</button> "
                  "<button name=\"decision\" value=\"deny\" formnovalidate>Deny</button></p>\n"
                  "</form>",
                  htmlEscape(code)));
}

std::string messagePage(std::string_view title, std::string_view message) {
  // The title goes to page unescaped because page escapes it itself; doing it here too would show
  // the escapes as text.
  return page(title, fmt::format("<h1>{}</h1>\n<p>{}</p>\n<p><a href=\"/link\">Link another "
                                 "computer</a></p>",
                                 htmlEscape(title), htmlEscape(message)));
}

std::string overviewPage(const std::vector<AccountView>& accounts) {
  std::string b =
      "<h1>Quillmoss cloud (stand-in)</h1>\n<p><a href=\"/link\">Link a computer</a></p>\n";
  if (accounts.empty()) b += "<p>No accounts yet.</p>\n";
  for (const auto& a : accounts) {
    b += fmt::format("<section class=\"account\"><h2>{}</h2>\n<p>Since {}</p>\n",
                     htmlEscape(a.email), utcTime(a.created));
    if (a.devices.empty()) b += "<p>No devices.</p>\n";
    for (const auto& d : a.devices) {
      // A heading reads like "laptop (d1, linux 1.0.0, linked)".
      b += fmt::format(
          "<h3>{} <small>({}, {} {}, {})</small></h3>\n"
          "<p>Last report: {}. Backlog: {} files, {} bytes, {} new.</p>\n",
          htmlEscape(d.name), htmlEscape(d.id), htmlEscape(d.os), htmlEscape(d.version),
          d.linked ? "linked" : "unlinked", utcTime(d.lastReport), d.pending, d.pendingBytes,
          d.newPending);
      // Without rows the table is left out rather than shown with its heading alone; the two lists
      // below do the same.
      if (!d.reports.empty()) {
        b += "<table class=\"reports\"><tr><th>Day</th><th>Action</th><th>Kind</th><th>Count</th>"
             "<th>Bytes</th></tr>\n";
        for (const auto& r : d.reports) {
          b += fmt::format("<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>\n",
                           htmlEscape(r.day), htmlEscape(r.action), htmlEscape(r.kind), r.count,
                           r.bytes);
        }
        b += "</table>\n";
      }
      if (!d.nudges.empty()) {
        b += "<p>Recent nudges:</p><ul class=\"nudges\">\n";
        for (const auto& n : d.nudges) {
          b += fmt::format("<li>{}: {} new, {} waiting</li>\n", utcTime(n.at), n.newCount,
                           n.pending);
        }
        b += "</ul>\n";
      }
      b += fmt::format("<p>Relay: {}. Phones paired: {}, with reminders: {}.</p>\n",
                       d.relayed ? "connected" : "not connected", d.phones, d.subscriptions);
      if (!d.pushes.empty()) {
        b += "<p>Recent pushes:</p><ul class=\"pushes\">\n";
        for (const auto& p : d.pushes) {
          // A push with status 410 and error "gone" ends in "410 (gone)"; status 0 prints "not
          // sent", with the error after it when there is one.
          b += fmt::format("<li>{}: {} {}{}</li>\n", utcTime(p.at), htmlEscape(p.endpoint),
                           p.status ? std::to_string(p.status) : std::string("not sent"),
                           p.error.empty() ? "" : " (" + htmlEscape(p.error) + ")");
        }
        b += "</ul>\n";
      }
    }
    // Closes the account's section after its last device, or right after "No devices." when it has
    // none.
    b += "</section>\n";
  }
  return page("Quillmoss cloud", b);
}

}  // namespace quillmoss::cloud
