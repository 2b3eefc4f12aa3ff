// State and drawing of the saved-session picker; no terminal code.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/shown_text.hpp"
#include "terminal/screen.hpp"

namespace vornik::pilotdeck {

// A saved-session record as the sessions store keeps it (an object of texts); local alias
// until the store's own type is reconciled.
using LocalSavedSessionRecord = nlohmann::ordered_json;

struct SessionPickerEntry {
  std::string thread_id;  // as stored: the one resumed
  std::string shown_thread_id;
  std::string created_at;  // as shown, like the update time
  std::string updated_at;
  std::string branch;
  std::string search_text;
};

using SystemTime = std::chrono::system_clock::time_point;

// "just now", "<n> minute(s) ago" ... "<n> year(s) ago"; "-" when absent; an unreadable value as stored.
std::string format_relative_time(const nlohmann::ordered_json& value, SystemTime now = std::chrono::system_clock::now());
// Fixed-width row of the plain numbered list, its stored texts drawn through `shown`.
std::string build_saved_session_label(const LocalSavedSessionRecord& record, const ShownText& shown,
                                      SystemTime now = std::chrono::system_clock::now());

class SessionPickerNavigator {
 public:
  SessionPickerNavigator(const std::vector<LocalSavedSessionRecord>& sessions, const ShownText& shown,
                         SystemTime now = std::chrono::system_clock::now());

  std::vector<SessionPickerEntry> filtered_entries() const;
  void move(int delta);
  void append_filter(const std::string& value);
  void backspace_filter();
  std::optional<std::string> current_thread_id() const;
  // Clamps the selection to the passing rows, like every drawing does.
  terminal::Fragments render_fragments();

  std::vector<SessionPickerEntry> entries;
  std::string filter_text;
  std::size_t selected_index = 0;
};

}  // namespace vornik::pilotdeck
