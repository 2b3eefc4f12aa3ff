// Saved sessions: the small file of recently used agent threads.
//
// Every operation reads the whole file anew and every change rewrites it whole. A store object
// remembers the text it last read for a change or wrote, with its records: a change that
// finds the file holding exactly that text reuses them instead of parsing it again. All
// calls block their caller.
//
// Several vornik processes may share one file: each change holds an exclusive lock on the
// sibling "<file>.lock" for its whole read-change-write, and the new text replaces the old
// file in one step (unique temporary sibling, fsync, rename, folder fsync). A change waits
// for the lock while its holder keeps changing the file, and gives up (StoreError, the file
// untouched) once the holder has changed nothing for 3 s, or after 10 s in any case.
//
// Only a regular file (or nothing) at the path is read or replaced. Anything else there (a
// device such as /dev/null, a FIFO, a folder, also at the end of a link) is left alone: the
// store's warning sink is told once, and every operation then does nothing (no records, no
// change, no lock file), so a run goes on without saving.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace vornik::memlog {

using Json = nlohmann::ordered_json;

namespace detail {
struct Cache;
}

// The most records a file keeps after upsert_session.
inline constexpr std::size_t MAX_SESSIONS = 200;
// Texts the service chooses are kept bounded. A thread id longer than this is not stored
// (a shortened one would resume another thread, or none); no real id comes near it.
inline constexpr std::size_t MAX_THREAD_ID_BYTES = 256;
// A longer conversation title is stored cut there (on a character boundary) with "…" added.
inline constexpr std::size_t MAX_TITLE_BYTES = 1024;
// A larger file is not read: reads report it, a change keeps it aside as damaged. 200 records
// of bounded texts stay far below it.
inline constexpr std::size_t MAX_FILE_BYTES = std::size_t{8} << 20;
// Environment variable that moves the store file.
inline constexpr const char* MEMLOG_ENV = "VORNIK_MEMLOG";

// The store file could not be read for a change, or could not be written. The previous
// file content is intact when this is thrown.
class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Arguments of upsert_session; meant for designated initialisers:
//   store.upsert_session({.thread_id = id, .endpoint = url, .user_id = uid, .language = lang});
// Texts that are not UTF-8 are stored with U+FFFD in place of the bad bytes. A thread id past
// MAX_THREAD_ID_BYTES is not stored; a title past MAX_TITLE_BYTES is stored shortened.
struct SessionUpsert {
  std::string thread_id{};
  std::string endpoint{};
  std::string user_id{};
  // Each of these: a non-empty text replaces the stored value; absent or "" keeps it.
  std::optional<std::string> language{};
  std::optional<std::string> cwd{};
  std::optional<std::string> branch{};
  // Trimmed; a blank title keeps the stored one.
  std::optional<std::string> conversation{};
  bool operator==(const SessionUpsert&) const = default;
};

// Arguments of update_conversation, for a batch of changes.
struct ConversationUpdate {
  std::string thread_id{};
  std::string conversation{};
  bool operator==(const ConversationUpdate&) const = default;
};

using SessionChange = std::variant<SessionUpsert, ConversationUpdate>;

// Takes one warning (a damaged file set aside, a file that could not be read, a path that is
// not a regular file), without a line end or any prefix. Called on the thread of the
// operation that met it.
using WarningSink = std::function<void(std::string_view line)>;

// Arguments of list_sessions: absent or "" filters do not filter.
struct SessionQuery {
  std::optional<std::string> endpoint{};
  std::optional<std::string> user_id{};
  long long limit = 20;  // at least one record is returned when any passes the filters
};

class VornikMemlog {
 public:
  // `path` if non-empty, else $VORNIK_MEMLOG if non-empty, else "~/.vornik/sessions.json";
  // a leading "~" is expanded (HOME when non-empty, else the account's home). Nothing is
  // touched on disk. A change to a "~" path fails with StoreError when that home is missing
  // or unknown: only the folders below it are created. Warnings go to `warn`; without one
  // they are dropped.
  explicit VornikMemlog(std::optional<std::string> path = std::nullopt, WarningSink warn = {});

  const std::filesystem::path& path() const noexcept { return path_; }

  // Inserts or updates the record of `thread_id` (trimmed; blank does nothing), stamps it,
  // sorts newest first and keeps the newest MAX_SESSIONS. The endpoint is stored without
  // the password of a "user:password@" part. Throws StoreError.
  void upsert_session(const SessionUpsert& session);

  // Sets the title and stamp of the first record of `thread_id`; both arguments are
  // trimmed and a blank one does nothing; an unknown thread writes nothing. Throws StoreError.
  void update_conversation(std::string_view thread_id, std::string_view conversation);

  // Makes the changes in order, as the single calls above would, in one read-change-write
  // of the file (none when no change applies). Throws StoreError; then none is saved.
  void apply(const std::vector<SessionChange>& changes);

  // The records (as stored, all members) passing the filters, newest first, at most
  // max(1, limit). Endpoints are compared without passwords, as upsert_session stores them.
  // A missing, unreadable or damaged file gives no records; never throws for the file's
  // content.
  std::vector<Json> list_sessions(const SessionQuery& query = {}) const;

  // The read step of every operation: the records of the file in file order, unchanged.
  std::vector<Json> load_entries() const;

  // The write step: replaces the file with `entries` under the lock. Throws StoreError.
  void save_entries(const std::vector<Json>& entries);

  // A job that reads and parses the file ahead of the next change, for a worker thread: the
  // change then only compares the file's text. It may run after the store is gone, and
  // never throws (the change reports a file it cannot read).
  std::function<void()> preloader() const;

 private:
  bool home_unknown() const noexcept;
  void check_home() const;
  // Tells the warning sink, once per store, that the path is not a regular file.
  void report_not_a_file(const StoreError& error) const;
  // The file a change replaces (through links), its folders made. Throws StoreError
  // (detail::NotAFile when something else is there).
  std::filesystem::path file_for_change() const;

  std::filesystem::path path_;
  // The home folder a "~" path was expanded with ("" when none was found); absent otherwise.
  std::optional<std::string> home_;
  std::shared_ptr<detail::Cache> cache_;
  WarningSink warn_;
};

// `endpoint` as the store keeps it: without the password of a "user:password@" part (the
// user name stays), bytes that are not UTF-8 replaced by U+FFFD.
std::string stored_endpoint(std::string_view endpoint);

// True when `thread_id` (trimmed) is one the store keeps: not blank, not past
// MAX_THREAD_ID_BYTES.
bool storable_thread_id(std::string_view thread_id);

// The current UTC time as "YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00" (no fraction at zero micros).
std::string utc_now_iso();

// Seconds since the POSIX epoch of a stored timestamp value; 0.0 when it gives no usable
// time. Numbers count as seconds; texts are read as ISO-8601 dates or date-times ("Z" is
// +00:00; no offset means local time; a date alone means its midnight). Never throws.
double parse_timestamp(const Json& value);

// The exact file text for `entries`: two-space indentation, raw UTF-8, no final newline.
std::string format_entries(const std::vector<Json>& entries);

}  // namespace vornik::memlog
