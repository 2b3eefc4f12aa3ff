#include "memlog/memlog.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <utility>

#include <common/home.hpp>
#include <common/json_depth.hpp>

#include "store_file.hpp"
#include "text.hpp"

namespace vornik::memlog {
namespace fs = std::filesystem;
using detail::is_falsy;
using detail::text_or_empty;
using detail::trim;

namespace {

constexpr const char* kDefaultPath = "~/.vornik/sessions.json";

void warn(const std::string& line) { std::cerr << "vornik: warning: " << line << std::endl; }

// What a change found in the file.
struct Snapshot {
  std::vector<Json> records;
  // The file holds something that is not a store (unparsable JSON, a bare value, an odd
  // "sessions" member): it is kept aside rather than overwritten.
  bool foreign = false;
};

std::string thread_key(const Json& record) {
  const auto it = record.find("thread_id");
  if (it == record.end()) return {};
  return std::string(trim(text_or_empty(*it)));
}

bool is_record(const Json& value) { return value.is_object() && !thread_key(value).empty(); }

Snapshot parse_store(const std::optional<std::string>& text) {
  Snapshot snap;
  if (!text || trim(*text).empty()) return snap;  // nothing there that could be lost
  // Nesting past the limit would cost recursion (and memory) in every later copy, compare
  // and dump of the records: such a file is damaged like an unparsable one.
  if (!json_depth::within(*text)) {
    snap.foreign = true;
    return snap;
  }
  Json doc;
  try {
    doc = Json::parse(*text);
  } catch (const Json::exception&) {
    snap.foreign = true;
    return snap;
  }
  const Json* candidates = nullptr;
  if (doc.is_array()) {
    candidates = &doc;
  } else if (doc.is_object()) {
    const auto it = doc.find("sessions");
    if (it != doc.end() && it->is_array()) candidates = &*it;
    else if (it != doc.end() && !it->is_null()) snap.foreign = true;
  } else {
    snap.foreign = true;
  }
  if (candidates) {
    for (const auto& element : *candidates) {
      if (is_record(element)) snap.records.push_back(element);
    }
  }
  return snap;
}

void sort_newest_first(std::vector<Json>& records) {
  std::vector<std::pair<double, std::size_t>> keys;
  keys.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto it = records[i].find("updated_at");
    keys.emplace_back(it == records[i].end() ? 0.0 : parse_timestamp(*it), i);
  }
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Json> sorted;
  sorted.reserve(records.size());
  for (const auto& [key, index] : keys) sorted.push_back(std::move(records[index]));
  records = std::move(sorted);
}

// The passed text when non-empty, else a stored truthy value, else the fallback.
void set_kept(Json& record, const char* member, const std::optional<std::string>& given,
              const char* fallback) {
  if (given && !given->empty()) {
    record[member] = *given;
    return;
  }
  const auto it = record.find(member);
  if (it != record.end() && !is_falsy(*it)) return;
  record[member] = fallback;
}

void write_snapshot(const fs::path& path, const Snapshot& snap, const std::vector<Json>& entries) {
  std::string text;
  try {
    text = format_entries(entries);
  } catch (const Json::exception&) {
    throw StoreError("cannot write saved sessions file '" + path.string() +
                     "': a record holds text that is not valid UTF-8");
  }
  fs::path aside;
  detail::replace_file(path, text, snap.foreign, &aside);
  if (!aside.empty()) {
    warn("saved sessions file '" + path.string() + "' could not be read; kept it as '" +
         aside.string() + "' and started a new one");
  }
}

}  // namespace

std::string format_entries(const std::vector<Json>& entries) {
  Json array = Json::array();
  for (const auto& entry : entries) array.push_back(entry);
  return array.dump(2, ' ', false);
}

VornikMemlog::VornikMemlog(std::optional<std::string> path) {
  std::string chosen;
  if (path && !path->empty()) {
    chosen = *path;
  } else if (const char* env = std::getenv(MEMLOG_ENV); env && *env) {
    chosen = env;
  } else {
    chosen = kDefaultPath;
  }
  path_ = home::expand_user(chosen);
  if (chosen.front() == '~') {
    // "~" or "~user": the folder the path hangs from; "" when no home could be found, in
    // which case the path is still the unexpanded text and must not be used.
    std::string root = home::expand_user(chosen.substr(0, chosen.find('/')));
    home_ = root.front() == '~' ? std::string() : std::move(root);
  }
}

bool VornikMemlog::home_unknown() const noexcept { return home_ && home_->empty(); }

void VornikMemlog::check_home() const {
  if (!home_) return;
  const auto fail = [&](const std::string& why) {
    throw StoreError("cannot write saved sessions file '" + path_.string() + "': " + why);
  };
  if (home_->empty()) fail("cannot find the home folder (HOME is not set and the account has none)");
  // The home is never created on the store's behalf: a missing one is a mistake to report.
  struct stat st {};
  if (::stat(home_->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) fail("the home folder " + *home_ + " does not exist");
}

std::vector<Json> VornikMemlog::load_entries() const {
  if (home_unknown()) return {};
  try {
    return parse_store(detail::read_file(path_)).records;
  } catch (const StoreError& e) {
    warn(e.what());
    return {};
  }
}

void VornikMemlog::save_entries(const std::vector<Json>& entries) {
  check_home();
  detail::make_parent_folders(path_);
  detail::ChangeLock lock(path_);
  const Snapshot snap = parse_store(detail::read_file(path_));
  write_snapshot(path_, snap, entries);
}

void VornikMemlog::upsert_session(const SessionUpsert& session) {
  const std::string thread_id(trim(session.thread_id));
  if (thread_id.empty()) return;

  check_home();
  detail::make_parent_folders(path_);
  detail::ChangeLock lock(path_);
  Snapshot snap = parse_store(detail::read_file(path_));
  const std::string now = utc_now_iso();
  const std::string conversation(trim(session.conversation.value_or("")));

  auto& records = snap.records;
  auto match = std::find_if(records.begin(), records.end(),
                            [&](const Json& r) { return thread_key(r) == thread_id; });
  if (match == records.end()) {
    Json fresh = Json::object();
    fresh["thread_id"] = thread_id;
    fresh["created_at"] = now;
    records.push_back(std::move(fresh));
    match = records.end() - 1;
  }
  Json& record = *match;
  record["thread_id"] = thread_id;
  record["endpoint"] = session.endpoint;
  record["user_id"] = session.user_id;
  set_kept(record, "language", session.language, "");
  set_kept(record, "cwd", session.cwd, "");
  set_kept(record, "branch", session.branch, "-");
  if (!conversation.empty()) record["conversation"] = conversation;
  else if (!record.contains("conversation")) record["conversation"] = "";
  record["updated_at"] = now;

  sort_newest_first(records);
  if (records.size() > MAX_SESSIONS) records.resize(MAX_SESSIONS);
  write_snapshot(path_, snap, records);
}

void VornikMemlog::update_conversation(std::string_view thread_id_in,
                                       std::string_view conversation_in) {
  const std::string thread_id(trim(thread_id_in));
  const std::string conversation(trim(conversation_in));
  if (thread_id.empty() || conversation.empty()) return;
  // No file, no record to change: leave the disk alone (no folder, no lock file).
  if (home_unknown() || !detail::read_file(path_)) return;

  detail::ChangeLock lock(path_);
  Snapshot snap = parse_store(detail::read_file(path_));
  auto match = std::find_if(snap.records.begin(), snap.records.end(),
                            [&](const Json& r) { return thread_key(r) == thread_id; });
  if (match == snap.records.end()) return;
  (*match)["conversation"] = conversation;
  (*match)["updated_at"] = utc_now_iso();
  write_snapshot(path_, snap, snap.records);
}

std::vector<Json> VornikMemlog::list_sessions(const SessionQuery& query) const {
  std::vector<Json> kept;
  auto passes = [](const Json& record, const std::optional<std::string>& filter, const char* member) {
    if (!filter || filter->empty()) return true;
    const auto it = record.find(member);
    return (it == record.end() ? std::string() : text_or_empty(*it)) == *filter;
  };
  for (auto& record : load_entries()) {
    if (passes(record, query.endpoint, "endpoint") && passes(record, query.user_id, "user_id")) {
      kept.push_back(std::move(record));
    }
  }
  sort_newest_first(kept);
  const auto limit = static_cast<std::size_t>(std::max<long long>(1, query.limit));
  if (kept.size() > limit) kept.resize(limit);
  return kept;
}

}  // namespace vornik::memlog
