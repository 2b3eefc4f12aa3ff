/*
 * Turns saved-session JSON records into picker rows and draws them for the picker. Times are
 * parsed from ISO text and shown as ages; thread ids have their controls made visible, and
 * everything passes through `shown`. The navigator builds `entries` once at construction, and
 * `filtered_entries` recomputes the matching rows from `filter_text` on every call. `move`,
 * `current_thread_id` and `render_fragments` all index that filtered list, so `selected_index`
 * goes back to 0 whenever the filter changes. `build_saved_session_label` produces the same row
 * text for the plain numbered list.
 */
#include "shell/session_picker_navigator.hpp"

#include <algorithm>
#include <cctype>

#include <boost/algorithm/string/replace.hpp>

#include <common/show_controls.hpp>

#include "platform/shown_text.hpp"

namespace vornik::pilotdeck {

using nlohmann::ordered_json;
using namespace std::chrono;

namespace {

constexpr const char* HEADER = "Thread ID                              Updated at      Created at";

// Reads exactly `n` ASCII digits starting at `pos` into `out`, failing when the text is too short
// or any character is not a digit; "x0907" at 1 with n=4 gives 907.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

// Reads "YYYY-MM-DD[(T| )HH:MM[:SS[.fraction]][(+|-)HH[:]MM]]"; a missing offset means UTC.
std::optional<sys_time<microseconds>> parse_iso(std::string_view s) {
  // The size check runs after the year digits and before `s[4]` and `s[7]` are indexed, so the
  // date part never reads past the end.
  int year, month, day;
  if (!digits(s, 0, 4, year) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day))
    return std::nullopt;
  const year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                            std::chrono::day{static_cast<unsigned>(day)}};
  // `ok()` rejects impossible dates such as month 13 or day 31 in a 30-day month.
  if (!date.ok()) return std::nullopt;
  long long micros = 0;
  long long offset_seconds = 0;
  std::size_t pos = 10;
  if (pos < s.size()) {
    if (s[pos] != 'T' && s[pos] != ' ') return std::nullopt;
    ++pos;
    int hh, mm, ss = 0;
    if (!digits(s, pos, 2, hh) || pos + 2 >= s.size() || s[pos + 2] != ':' || !digits(s, pos + 3, 2, mm))
      return std::nullopt;
    pos += 5;
    if (pos < s.size() && s[pos] == ':') {
      if (!digits(s, pos + 1, 2, ss)) return std::nullopt;
      pos += 3;
      if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
        ++pos;
        std::size_t start = pos;
        long long frac = 0;
        int taken = 0;
        while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
          // Only the first six fraction digits count, since the unit is microseconds; further
          // digits are skipped.
          if (taken < 6) frac = frac * 10 + (s[pos] - '0'), ++taken;
          ++pos;
        }
        // A '.' or ',' with no digits after it is rejected.
        if (pos == start) return std::nullopt;
        while (taken < 6) frac *= 10, ++taken;
        micros = frac;
      }
    }
    // Ranges are checked only once the seconds are read, so a second value of 60 is refused.
    if (hh > 23 || mm > 59 || ss > 59) return std::nullopt;
    micros += (hh * 3600LL + mm * 60LL + ss) * 1000000LL;
    if (pos < s.size()) {
      char sign = s[pos];
      if (sign != '+' && sign != '-') return std::nullopt;
      int oh, om = 0;
      // The offset may be "+05", "+0530" or "+05:30"; any text left after it fails at the end
      // check.
      if (!digits(s, pos + 1, 2, oh)) return std::nullopt;
      pos += 3;
      if (pos < s.size()) {
        if (s[pos] == ':') ++pos;
        if (!digits(s, pos, 2, om)) return std::nullopt;
        pos += 2;
      }
      if (pos != s.size() || oh > 23 || om > 59) return std::nullopt;
      offset_seconds = (oh * 3600LL + om * 60LL) * (sign == '-' ? -1 : 1);
    }
  }
  // Subtracting the offset converts to UTC: "T10:00+02:00" yields 08:00 UTC.
  return sys_time<microseconds>(sys_days{date}) + microseconds(micros - offset_seconds * 1000000LL);
}

std::string with_unit(long long n, const char* unit) {
  // Plural only when n differs from 1: "1 minute ago", "2 minutes ago".
  return std::to_string(n) + " " + unit + (n == 1 ? "" : "s") + " ago";
}

std::string row_text(const std::string& thread_id, const std::string& updated, const std::string& created) {
  // Widths 36 and 14 line up with the columns of HEADER.
  return shown_text::pad_right(thread_id, 36) + "  " + shown_text::pad_right(updated, 14) + "  " + created;
}

}  // namespace

std::string format_relative_time(const ordered_json& value, SystemTime now) {
  if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) return "-";
  std::string text = shown_text::of(value);
  // A "Z" becomes "+00:00" so the offset branch of `parse_iso` reads it as UTC.
  auto when = parse_iso(boost::algorithm::replace_all_copy(text, "Z", "+00:00"));
  // Non-string values, and strings that do not parse, come back as rendered text rather than as an
  // age.
  if (!value.is_string() || !when) return text;
  long long age = duration_cast<seconds>(time_point_cast<microseconds>(now) - *when).count();
  // A time in the future counts as "just now".
  if (age < 0) age = 0;
  if (age < 60) return "just now";
  // Each unit is floored from the previous one; 7200 s gives 120 minutes, then 2 hours, so "2
  // hours ago". A month is 30 days, so 400 days gives 13 months and "1 year ago".
  long long minutes = age / 60;
  if (minutes < 60) return with_unit(minutes, "minute");
  long long hours = minutes / 60;
  if (hours < 24) return with_unit(hours, "hour");
  long long days = hours / 24;
  if (days < 30) return with_unit(days, "day");
  long long months = days / 30;
  if (months < 12) return with_unit(months, "month");
  return with_unit(months / 12, "year");
}

namespace {

// A row's stored texts as drawn: the thread id (the server's text) on one line with its controls
// made visible, the times (one that cannot be read is shown as stored), all through `shown`.
SessionPickerEntry shown_row(const LocalSavedSessionRecord& record, std::string thread_id, const ShownText& shown,
                             SystemTime now) {
  // A missing key or a non-object record gives null JSON, which `format_relative_time` shows as
  // "-".
  auto get = [&](const char* key) {
    return record.is_object() && record.contains(key) ? record.at(key) : ordered_json();
  };
  SessionPickerEntry e;
  // Only the shown copy is escaped; `thread_id` keeps the stored text because that is what gets
  // resumed.
  e.shown_thread_id = shown(text::show_controls(thread_id));
  e.thread_id = std::move(thread_id);
  e.created_at = shown(format_relative_time(get("created_at"), now));
  e.updated_at = shown(format_relative_time(get("updated_at"), now));
  return e;
}

}  // namespace

std::string build_saved_session_label(const LocalSavedSessionRecord& record, const ShownText& shown, SystemTime now) {
  std::string thread_id = shown_text::trim(shown_text::member_text(record, "thread_id"));
  // The plain list keeps records without a thread id and shows "-", whereas the navigator drops
  // them.
  if (thread_id.empty()) thread_id = "-";
  const SessionPickerEntry row = shown_row(record, std::move(thread_id), shown, now);
  return row_text(row.shown_thread_id, row.updated_at, row.created_at);
}

SessionPickerNavigator::SessionPickerNavigator(const std::vector<LocalSavedSessionRecord>& sessions,
                                               const ShownText& shown, SystemTime now) {
  for (const auto& record : sessions) {
    std::string thread_id = shown_text::trim(shown_text::member_text(record, "thread_id"));
    // Skipped records mean `entries` can be shorter than `sessions`.
    if (thread_id.empty()) continue;
    SessionPickerEntry e = shown_row(record, std::move(thread_id), shown, now);
    std::string branch = shown_text::member_text(record, "branch");
    if (branch.empty()) branch = "-";
    // The three dash characters are turned into '-' before trimming, and a branch that ends up
    // empty becomes "-".
    for (const char* dash : {"—", "–", "―"}) boost::algorithm::replace_all(branch, dash, "-");
    branch = shown_text::trim(branch);
    e.branch = branch.empty() ? "-" : branch;
    std::string search;
    // The search text joins the non-empty, trimmed values of these four keys with single spaces.
    for (const char* key : {"thread_id", "branch", "conversation", "cwd"}) {
      std::string part = shown_text::trim(shown_text::member_text(record, key));
      if (part.empty()) continue;
      if (!search.empty()) search += ' ';
      search += part;
    }
    e.search_text = std::move(search);
    entries.push_back(std::move(e));
  }
}

std::vector<SessionPickerEntry> SessionPickerNavigator::filtered_entries() const {
  // Matching is a case-insensitive substring test against the trimmed filter; an empty filter
  // returns a copy of every entry.
  std::string token = ascii::lower(shown_text::trim(filter_text));
  if (token.empty()) return entries;
  std::vector<SessionPickerEntry> out;
  for (const auto& e : entries) {
    if (ascii::lower(e.thread_id).find(token) != std::string::npos ||
        ascii::lower(e.branch).find(token) != std::string::npos ||
        ascii::lower(e.search_text).find(token) != std::string::npos)
      out.push_back(e);
  }
  return out;
}

void SessionPickerNavigator::move(int delta) {
  auto count = static_cast<long>(filtered_entries().size());
  if (count == 0) {
    selected_index = 0;
    return;
  }
  // The selection wraps both ways; with 3 rows, index 0 and delta -1 gives ((-1)%3+3)%3 = 2, and
  // adding `count` undoes the negative remainder of C++.
  selected_index = static_cast<std::size_t>(((static_cast<long>(selected_index) + delta) % count + count) % count);
}

void SessionPickerNavigator::append_filter(const std::string& value) {
  filter_text += value;
  // The filtered list has changed, so the old index no longer names the same row.
  selected_index = 0;
}

void SessionPickerNavigator::backspace_filter() {
  shown_text::pop_code_point(filter_text);
  selected_index = 0;
}

std::optional<std::string> SessionPickerNavigator::current_thread_id() const {
  auto rows = filtered_entries();
  if (rows.empty()) return std::nullopt;
  // `min` covers a `selected_index` that is stale for the current filter, since only drawing
  // clamps it.
  return rows[std::min(selected_index, rows.size() - 1)].thread_id;
}

terminal::Fragments SessionPickerNavigator::render_fragments() {
  terminal::Fragments out;
  out.push_back({"ask-title", "Resume a previous session\n"});
  out.push_back({"ask-hint", "Sort: Updated at\n"});
  out.push_back({"ask-hint", "Type to search | ↑↓ select | Enter resume | Esc cancel\n\n"});
  out.push_back({"ask-hint", std::string(HEADER) + "\n"});
  auto rows = filtered_entries();
  if (rows.empty()) {
    out.push_back({"ask-option", "  No saved sessions match your search\n"});
  } else {
    // Clamping writes back to the state, which is why this method is not const.
    selected_index = std::min(selected_index, rows.size() - 1);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      bool selected = i == selected_index;
      out.push_back({selected ? "ask-option-selected" : "ask-option",
                     std::string(selected ? "▶" : " ") + " " + row_text(rows[i].shown_thread_id, rows[i].updated_at, rows[i].created_at) +
                         "\n"});
    }
  }
  out.push_back({"", "\n"});
  out.push_back({"ask-custom-label", "Search: "});
  out.push_back({"ask-custom-text", filter_text});
  out.push_back({"ask-custom-cursor", "█"});
  out.push_back({"", "\n"});
  return out;
}

}  // namespace vornik::pilotdeck
