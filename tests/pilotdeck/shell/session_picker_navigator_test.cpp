/*
 * Tests the saved-session picker's text helpers and SessionPickerNavigator against the fixed
 * instant NOW. ago() makes ISO timestamps a given number of seconds before NOW, and records()
 * supplies four records, one without a thread id. Navigator tests build it from records, edit the
 * filter, move the selection, and compare render_fragments output, whose first four fragments are
 * headers followed by one fragment per row.
 */
#include <gtest/gtest.h>

#include "shell/session_picker_navigator.hpp"
#include "cleaned_text.hpp"

namespace vornik::pilotdeck {
namespace {

using testing_support::cleaned;

using json = nlohmann::ordered_json;
using namespace std::chrono;

// 2024-03-10T12:00:00Z
const SystemTime NOW = sys_days{year{2024} / March / 10} + hours{12};

// Subtracts the seconds, kept to microseconds, from NOW and prints them with an explicit +00:00
// offset; a negative value gives a future time, e.g. ago(-500) is 12:08:20.
std::string ago(double seconds) {
  auto t = time_point_cast<microseconds>(NOW - duration_cast<microseconds>(duration<double>(seconds)));
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<microseconds> hms{t - day};
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02ld.%06ld+00:00", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<long>(hms.hours().count()),
                static_cast<long>(hms.minutes().count()), static_cast<long>(hms.seconds().count()),
                static_cast<long>(hms.subseconds().count()));
  return buf;
}

TEST(FormatRelativeTime, Table) {
  struct Case {
    json value;
    std::string text;
  };
  // Null or empty values give "-", and unparseable text, including month 13, comes back unchanged.
  // Under 60 seconds and future times read "just now". Months are counted as 30 days (359 days
  // gives 11 months) and years start at 360 days. Partial units round down: "09:30" is 2.5 hours,
  // so "2 hours ago", and a bare date counts from midnight.
  const std::vector<Case> cases = {
      {nullptr, "-"},
      {"", "-"},
      {"yesterday", "yesterday"},
      {"2024-13-01T00:00:00", "2024-13-01T00:00:00"},
      {ago(59.9), "just now"},
      {ago(61), "1 minute ago"},
      {ago(7200), "2 hours ago"},
      {ago(29 * 86400), "29 days ago"},
      {ago(30 * 86400), "1 month ago"},
      {ago(359 * 86400), "11 months ago"},
      {ago(360 * 86400), "1 year ago"},
      {ago(400 * 86400), "1 year ago"},
      {ago(-500), "just now"},
      {"2024-03-10T11:00:00Z", "1 hour ago"},
      {"2024-03-10T11:00:00+00:00", "1 hour ago"},
      {"2024-03-10T11:00:00", "1 hour ago"},          // no offset reads as UTC
      {"2024-03-10T12:00:00+02:00", "2 hours ago"},   // other offsets are converted
      {"2024-03-10 09:30", "2 hours ago"},
      {"2024-03-08", "2 days ago"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_relative_time(c.value, NOW), c.text) << c.value.dump();
}

// Columns are a 36-wide thread id, two spaces, a 14-wide updated time, two spaces, then the
// created time. A blank id or a missing time shows "-".
TEST(SavedSessionLabel, FixedColumns) {
  json rec = {{"thread_id", "ab"}, {"updated_at", ago(300)}, {"created_at", ago(2 * 86400)}};
  EXPECT_EQ(build_saved_session_label(rec, cleaned, NOW), "ab" + std::string(34, ' ') + "  5 minutes ago   2 days ago");
  EXPECT_EQ(build_saved_session_label(json{{"thread_id", "  "}}, cleaned, NOW), "-" + std::string(35, ' ') + "  -" + std::string(13, ' ') + "  -");
}

// The second record has no thread id, the third has a padded id, and the first has a branch
// containing a dash that is not an ASCII hyphen.
std::vector<json> records() {
  return {
      {{"thread_id", "t-one"}, {"branch", "feat—x"}, {"conversation", "Fix Login"}, {"cwd", "/src/app"}},
      {{"conversation", "no id"}},
      {{"thread_id", "  t-two  "}, {"cwd", "/home/me"}},
      {{"thread_id", "t-three"}, {"branch", "main"}},
  };
}

std::vector<std::string> ids(const std::vector<SessionPickerEntry>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back(e.thread_id);
  return out;
}

// Rows keep record order, drop the record without an id, and trim ids. The shown branch is folded
// to an ASCII hyphen while search_text keeps the stored branch, and a missing branch shows "-".
// search_text joins id, branch, conversation and cwd, skipping absent fields.
TEST(SessionPickerNavigator, BuildsRowsFromUsableRecords) {
  SessionPickerNavigator nav(records(), cleaned, NOW);
  EXPECT_EQ(ids(nav.entries), (std::vector<std::string>{"t-one", "t-two", "t-three"}));
  EXPECT_EQ(nav.entries[0].branch, "feat-x");
  EXPECT_EQ(nav.entries[0].search_text, "t-one feat—x Fix Login /src/app");
  EXPECT_EQ(nav.entries[1].branch, "-");
  EXPECT_EQ(nav.entries[1].search_text, "t-two /home/me");
}

TEST(SessionPickerNavigator, FiltersWithTrimmedLowerCasedToken) {
  struct Case {
    std::string filter;
    std::vector<std::string> ids;
  };
  // The filter is trimmed and matched without regard to case as a substring, so "  LOGIN " finds
  // "Fix Login", and a blank filter keeps every row.
  const std::vector<Case> cases = {
      {"", {"t-one", "t-two", "t-three"}},
      {"   ", {"t-one", "t-two", "t-three"}},
      {"  LOGIN ", {"t-one"}},
      {"feat-x", {"t-one"}},  // folded branch
      {"feat—x", {"t-one"}},  // stored branch in the search text
      {"home", {"t-two"}},
      {"nothing", {}},
  };
  for (const auto& c : cases) {
    SessionPickerNavigator nav(records(), cleaned, NOW);
    nav.append_filter(c.filter);
    EXPECT_EQ(ids(nav.filtered_entries()), c.ids) << c.filter;
  }
}

// Moves wrap both ways, and every filter edit resets the selection to 0. Backspace on empty text
// does nothing and removes a whole multibyte character. With no matching rows, moving stays at 0
// and there is no current thread id.
TEST(SessionPickerNavigator, MovesWrapAndEditsResetSelection) {
  SessionPickerNavigator nav(records(), cleaned, NOW);
  nav.move(-1);
  EXPECT_EQ(nav.current_thread_id(), "t-three");
  nav.move(1);
  EXPECT_EQ(nav.current_thread_id(), "t-one");
  nav.move(1);
  nav.append_filter("t");
  EXPECT_EQ(nav.selected_index, 0u);
  nav.move(1);
  nav.backspace_filter();
  nav.backspace_filter();  // on empty text
  EXPECT_EQ(nav.filter_text, "");
  EXPECT_EQ(nav.selected_index, 0u);
  nav.append_filter("é");
  nav.backspace_filter();
  EXPECT_EQ(nav.filter_text, "");

  nav.append_filter("zzz");
  nav.move(1);
  EXPECT_EQ(nav.selected_index, 0u);
  EXPECT_EQ(nav.current_thread_id(), std::nullopt);
}

// current_thread_id already resolves index 4 to the last of two rows without changing the index;
// drawing then clamps it to 1. Fragment 5 is the second row.
TEST(SessionPickerNavigator, SelectionBeyondRowsIsClampedByDrawing) {
  SessionPickerNavigator nav(records(), cleaned, NOW);
  nav.append_filter("t-t");  // t-two, t-three
  nav.selected_index = 4;
  EXPECT_EQ(nav.current_thread_id(), "t-three");
  EXPECT_EQ(nav.selected_index, 4u);
  auto fs = nav.render_fragments();
  EXPECT_EQ(nav.selected_index, 1u);
  EXPECT_EQ(fs[5].style, "ask-option-selected");
  EXPECT_EQ(fs[5].text.rfind("▶ t-three", 0), 0u);
}

// A one-space filter still shows every row, yet is drawn as typed on the search line. Fragment
// order: title, sort hint, key hint, column header, rows, a blank line, then the search label,
// text, cursor and newline.
TEST(SessionPickerNavigator, DrawsHeaderRowsAndSearchLine) {
  std::vector<json> recs = {{{"thread_id", "abc"}, {"updated_at", ago(120)}, {"created_at", ago(3 * 3600)}},
                            {{"thread_id", "def"}}};
  SessionPickerNavigator nav(recs, cleaned, NOW);
  nav.append_filter(" ");
  terminal::Fragments expected = {
      {"ask-title", "Resume a previous session\n"},
      {"ask-hint", "Sort: Updated at\n"},
      {"ask-hint", "Type to search | ↑↓ select | Enter resume | Esc cancel\n\n"},
      {"ask-hint", "Thread ID                              Updated at      Created at\n"},
      {"ask-option-selected", "▶ abc" + std::string(33, ' ') + "  2 minutes ago   3 hours ago\n"},
      {"ask-option", "  def" + std::string(33, ' ') + "  -" + std::string(13, ' ') + "  -\n"},
      {"", "\n"},
      {"ask-custom-label", "Search: "},
      {"ask-custom-text", " "},
      {"ask-custom-cursor", "█"},
      {"", "\n"},
  };
  EXPECT_EQ(nav.render_fragments(), expected);

  // With no matches, a single notice row takes the place of the rows at index 4.
  nav.append_filter("x");
  auto none = nav.render_fragments();
  EXPECT_EQ(none[4], (terminal::Fragment{"ask-option", "  No saved sessions match your search\n"}));
}

// A thread id from the store is the server's text: each row stays one line, with the id's
// controls shown instead of obeyed, while choosing the row still gives the id itself.
TEST(SessionPickerNavigator, RowsShowThreadIdsOnOneLine) {
  // Each control character is shown as an escape, and the row's padding is computed from the
  // escaped width, not the raw id.
  const std::string id = "t\nx\u202e\x1b[2J";
  const std::string shown = "t\\nx\\u202e\\x1b[2J";
  SessionPickerNavigator nav(std::vector<json>{{{"thread_id", id}}}, cleaned, NOW);
  const std::string row = nav.render_fragments()[4].text;
  EXPECT_EQ(row, "▶ " + shown + std::string(36 - shown.size(), ' ') + "  -" + std::string(13, ' ') + "  -\n");
  EXPECT_EQ(nav.current_thread_id(), id);
  EXPECT_EQ(build_saved_session_label(json{{"thread_id", id}}, cleaned, NOW).find('\n'), std::string::npos);
  EXPECT_EQ(build_saved_session_label(json{{"thread_id", id}}, cleaned, NOW).rfind(shown, 0), 0u);
}

// An id longer than 36 characters gets no padding, so the later columns follow it after only the
// two-space separator.
TEST(SessionPickerNavigator, LongThreadIdPushesColumns) {
  std::string id(40, 'a');
  SessionPickerNavigator nav(std::vector<json>{{{"thread_id", id}}}, cleaned, NOW);
  EXPECT_EQ(nav.render_fragments()[4].text, "▶ " + id + "  -" + std::string(13, ' ') + "  -\n");
}

}  // namespace
}  // namespace vornik::pilotdeck
