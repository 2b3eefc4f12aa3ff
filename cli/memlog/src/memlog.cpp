#include "memlog/memlog.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <numeric>
#include <type_traits>
#include <utility>

#include <common/home.hpp>
#include <common/json_depth.hpp>
#include <common/own_files.hpp>

#include "store_file.hpp"
#include "text.hpp"

namespace vornik::memlog {
namespace fs = std::filesystem;
using detail::is_falsy;
using detail::text_or_empty;
using detail::trim;
using detail::replace_invalid;

// What a change found in the file.
struct Snapshot {
  std::vector<Json> records;
  // Each record's text as the file holds it ("" where it still has to be written); empty
  // when none is known yet.
  std::vector<std::string> texts;
  // Each record's updated_at in seconds, when known (then as many as records): a batch of
  // changes sorts after each one, and reading every stamp each time would dominate it.
  std::vector<double> keys;
  // The file holds something that is not a store (unparsable JSON, a bare value, an odd
  // "sessions" member, too many bytes): it is kept aside rather than overwritten.
  bool foreign = false;
  // What the warning says about a foreign file.
  std::string why = "could not be read";
};

// The last text a store object read or wrote, with its records: a change that finds the file
// still holding exactly this text skips parsing and re-formatting it.
struct detail::Cache {
  std::mutex lock;
  std::optional<std::string> text;
  Snapshot snap;
  // The path was found not to be a regular file, and the sink told so.
  std::atomic<bool> not_a_file_reported{false};
};

namespace {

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
  Json* candidates = nullptr;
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
    for (auto& element : *candidates) {
      if (is_record(element)) snap.records.push_back(std::move(element));
    }
  }
  return snap;
}

double updated_key(const Json& record) {
  const auto it = record.find("updated_at");
  return it == record.end() ? 0.0 : parse_timestamp(*it);
}

// Sorts `texts` along when it is not empty, and `known_keys`, which it fills first when they
// are not all known.
void sort_newest_first(std::vector<Json>& records, std::vector<std::string>* texts = nullptr,
                       std::vector<double>* known_keys = nullptr) {
  std::vector<double> own_keys;
  std::vector<double>& keys = known_keys ? *known_keys : own_keys;
  if (keys.size() != records.size()) {
    keys.clear();
    keys.reserve(records.size());
    for (const Json& record : records) keys.push_back(updated_key(record));
  }
  std::vector<std::size_t> order(records.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] > keys[b]; });
  const auto permute = [&order](auto& items) {
    std::remove_reference_t<decltype(items)> sorted;
    sorted.reserve(items.size());
    for (const std::size_t index : order) sorted.push_back(std::move(items[index]));
    items = std::move(sorted);
  };
  permute(records);
  permute(keys);
  if (texts && !texts->empty()) permute(*texts);
}

// One element of the file's array as the whole array's indented dump would write it: pretty
// output puts line breaks only between tokens (strings escape theirs), so each line gets
// the one extra level.
std::string element_text(const Json& entry) {
  // The changes store valid UTF-8; records handed to save_entries may not hold it.
  const std::string flat = entry.dump(2, ' ', false, Json::error_handler_t::replace);
  std::string text;
  text.reserve(flat.size() + flat.size() / 8 + 2);
  text += "  ";
  std::size_t from = 0;
  for (std::size_t nl; (nl = flat.find('\n', from)) != std::string::npos; from = nl + 1) {
    text.append(flat, from, nl + 1 - from);
    text += "  ";
  }
  text.append(flat, from);
  return text;
}

std::string join_elements(const std::vector<std::string>& texts) {
  if (texts.empty()) return "[]";
  std::size_t size = 4;
  for (const auto& t : texts) size += t.size() + 2;
  std::string text;
  text.reserve(size);
  text += "[\n";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) text += ",\n";
    text += texts[i];
  }
  text += "\n]";
  return text;
}

// Writes the text of every record that has none yet.
void fill_texts(Snapshot& snap) {
  snap.texts.resize(snap.records.size());
  for (std::size_t i = 0; i < snap.records.size(); ++i) {
    if (snap.texts[i].empty()) snap.texts[i] = element_text(snap.records[i]);
  }
}

// The record at `index` changed (or is new): its text is written again.
void mark_changed(Snapshot& snap, std::size_t index) {
  if (snap.texts.empty()) return;
  snap.texts.resize(snap.records.size());
  snap.texts[index].clear();
}

// The change step's read: the cached records when the file holds the cached text, else the
// file parsed anew.
Snapshot read_snapshot(const fs::path& path, detail::Cache& cache) {
  std::optional<std::string> text;
  try {
    text = detail::read_file(path);
  } catch (const detail::Oversized&) {
    Snapshot snap;
    snap.foreign = true;
    snap.why = detail::oversize_text();
    return snap;
  }
  {
    std::lock_guard guard(cache.lock);
    if (text && cache.text && *cache.text == *text) {
      cache.text.reset();
      return std::move(cache.snap);
    }
  }
  return parse_store(text);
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

// Writes the snapshot's records and keeps them with their text for the next change.
void write_snapshot(const fs::path& path, detail::Cache& cache, Snapshot snap, const WarningSink& warn) {
  fill_texts(snap);
  std::string text = join_elements(snap.texts);
  fs::path aside;
  detail::replace_file(path, text, snap.foreign, &aside);
  if (!aside.empty() && warn) {
    warn("saved sessions file '" + path.string() + "' " + snap.why + "; kept it as '" + aside.string() +
         "' and started a new one");
  }
  snap.foreign = false;
  std::lock_guard guard(cache.lock);
  cache.text = std::move(text);
  cache.snap = std::move(snap);
}

// A title as the store keeps it: valid UTF-8, trimmed, bounded.
std::string stored_title(std::string_view title) {
  return text::bounded(trim(replace_invalid(title)), MAX_TITLE_BYTES);
}

// One upsert_session on the records read; false when it changes nothing (a blank id).
bool apply_upsert(Snapshot& snap, const SessionUpsert& session) {
  const std::string thread_id(trim(replace_invalid(session.thread_id)));
  if (!storable_thread_id(thread_id)) return false;
  const auto valid = [](const std::optional<std::string>& text) {
    return text ? std::optional<std::string>(replace_invalid(*text)) : std::nullopt;
  };
  const std::string now = utc_now_iso();
  const std::string conversation = stored_title(session.conversation.value_or(""));

  auto& records = snap.records;
  const bool keyed = snap.keys.size() == records.size();
  auto match = std::find_if(records.begin(), records.end(),
                            [&](const Json& r) { return thread_key(r) == thread_id; });
  if (match == records.end()) {
    Json fresh = Json::object();
    fresh["thread_id"] = thread_id;
    fresh["created_at"] = now;
    records.push_back(std::move(fresh));
    if (keyed) snap.keys.push_back(0.0);
    match = records.end() - 1;
  }
  const auto index = static_cast<std::size_t>(match - records.begin());
  mark_changed(snap, index);
  Json& record = *match;
  record["thread_id"] = thread_id;
  record["endpoint"] = stored_endpoint(session.endpoint);
  record["user_id"] = replace_invalid(session.user_id);
  set_kept(record, "language", valid(session.language), "");
  set_kept(record, "cwd", valid(session.cwd), "");
  set_kept(record, "branch", valid(session.branch), "-");
  if (!conversation.empty()) record["conversation"] = conversation;
  else if (!record.contains("conversation")) record["conversation"] = "";
  record["updated_at"] = now;
  if (keyed) snap.keys[index] = updated_key(record);

  sort_newest_first(records, &snap.texts, &snap.keys);
  if (records.size() > MAX_SESSIONS) records.resize(MAX_SESSIONS);
  if (snap.texts.size() > records.size()) snap.texts.resize(records.size());
  if (snap.keys.size() > records.size()) snap.keys.resize(records.size());
  return true;
}

// One update_conversation on the records read; false when no record takes it.
bool apply_title(Snapshot& snap, const ConversationUpdate& update) {
  const std::string thread_id(trim(replace_invalid(update.thread_id)));
  const std::string conversation = stored_title(update.conversation);
  if (!storable_thread_id(thread_id) || conversation.empty()) return false;
  auto match = std::find_if(snap.records.begin(), snap.records.end(),
                            [&](const Json& r) { return thread_key(r) == thread_id; });
  if (match == snap.records.end()) return false;
  (*match)["conversation"] = conversation;
  (*match)["updated_at"] = utc_now_iso();
  const auto index = static_cast<std::size_t>(match - snap.records.begin());
  mark_changed(snap, index);
  if (snap.keys.size() == snap.records.size()) snap.keys[index] = updated_key(*match);
  return true;
}

}  // namespace

std::string stored_endpoint(std::string_view endpoint) {
  // Found on the text, as the address need not parse: the user-info part ends at the last
  // "@" before the path, and its password starts at its first ":".
  const std::size_t scheme_end = endpoint.find("://");
  const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const std::size_t host_end = std::min(endpoint.find_first_of("/?#", start), endpoint.size());
  const std::size_t at = endpoint.substr(0, host_end).rfind('@');
  if (at == std::string_view::npos || at < start) return replace_invalid(endpoint);
  const std::size_t colon = endpoint.substr(0, at).find(':', start);
  if (colon == std::string_view::npos) return replace_invalid(endpoint);
  std::string stripped(endpoint.substr(0, colon));
  stripped.append(endpoint.substr(at));
  return replace_invalid(stripped);
}

bool storable_thread_id(std::string_view thread_id) {
  const std::string_view id = trim(thread_id);
  return !id.empty() && id.size() <= MAX_THREAD_ID_BYTES;
}

std::string format_entries(const std::vector<Json>& entries) {
  std::vector<std::string> texts;
  texts.reserve(entries.size());
  for (const auto& entry : entries) texts.push_back(element_text(entry));
  return join_elements(texts);
}

VornikMemlog::VornikMemlog(std::optional<std::string> path, WarningSink warn)
    : cache_(std::make_shared<detail::Cache>()), warn_(std::move(warn)) {
  static_assert(std::string_view(MEMLOG_ENV) == own_files::SESSIONS_ENV);
  const std::string chosen = path && !path->empty() ? *path : own_files::sessions_path_text();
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
  if (std::string why = home::unusable_reason(*home_); !why.empty()) fail(why);
}

void VornikMemlog::report_not_a_file(const StoreError& error) const {
  if (!cache_->not_a_file_reported.exchange(true) && warn_) warn_(error.what());
}

std::vector<Json> VornikMemlog::load_entries() const {
  if (home_unknown()) return {};
  try {
    return parse_store(detail::read_file(path_)).records;
  } catch (const detail::NotAFile& e) {
    report_not_a_file(e);
  } catch (const StoreError& e) {
    if (warn_) warn_(e.what());
  }
  return {};
}

fs::path VornikMemlog::file_for_change() const {
  check_home();
  detail::make_parent_folders(path_);
  // A linked store file (a dotfile kept elsewhere) stays linked: the file it names is the
  // one replaced, and its lock is taken; its folders are made as the store's own are.
  const fs::path file = detail::follow_links(path_);
  if (file != path_) detail::make_parent_folders(file);
  // Checked before the lock file is made beside it.
  detail::check_replaceable(file, path_);
  return file;
}

void VornikMemlog::save_entries(const std::vector<Json>& entries) {
  try {
    const fs::path file = file_for_change();
    auto lock = detail::lock_store(file);
    Snapshot snap = read_snapshot(file, *cache_);
    snap.records = entries;
    snap.texts.clear();
    snap.keys.clear();
    write_snapshot(file, *cache_, std::move(snap), warn_);
  } catch (const detail::NotAFile& e) {
    report_not_a_file(e);
  }
}

std::function<void()> VornikMemlog::preloader() const {
  if (home_unknown()) return [] {};
  return [path = path_, cache = cache_] {
    try {
      std::optional<std::string> text = detail::read_file(path);
      if (!text) return;
      Snapshot snap = parse_store(text);
      fill_texts(snap);
      std::lock_guard guard(cache->lock);
      // A change made meanwhile left newer text.
      if (cache->text) return;
      cache->text = std::move(text);
      cache->snap = std::move(snap);
    } catch (const std::exception&) {
      // The change reads the file itself and reports what is wrong with it.
    }
  };
}

void VornikMemlog::upsert_session(const SessionUpsert& session) { apply({session}); }

void VornikMemlog::update_conversation(std::string_view thread_id, std::string_view conversation) {
  apply({ConversationUpdate{std::string(thread_id), std::string(conversation)}});
}

void VornikMemlog::apply(const std::vector<SessionChange>& changes) {
  // Blank ids and titles change nothing, and a title needs a record: without an upsert
  // there is no reason to touch the disk (no folder, no lock file) when no file is there.
  bool inserts = false;
  bool titles = false;
  for (const SessionChange& change : changes) {
    if (const auto* upsert = std::get_if<SessionUpsert>(&change)) {
      inserts = inserts || storable_thread_id(upsert->thread_id);
    } else {
      const auto& title = std::get<ConversationUpdate>(change);
      titles = titles || (storable_thread_id(title.thread_id) && !trim(title.conversation).empty());
    }
  }
  std::error_code ec;
  if (!inserts && (!titles || home_unknown() || !fs::exists(path_, ec))) return;
  try {
    const fs::path file = file_for_change();
    auto lock = detail::lock_store(file);
    Snapshot snap = read_snapshot(file, *cache_);
    bool changed = false;
    for (const SessionChange& change : changes) {
      if (const auto* upsert = std::get_if<SessionUpsert>(&change)) changed = apply_upsert(snap, *upsert) || changed;
      else changed = apply_title(snap, std::get<ConversationUpdate>(change)) || changed;
    }
    if (changed) write_snapshot(file, *cache_, std::move(snap), warn_);
  } catch (const detail::NotAFile& e) {
    report_not_a_file(e);
  }
}

std::vector<Json> VornikMemlog::list_sessions(const SessionQuery& query) const {
  std::vector<Json> kept;
  auto member_text = [](const Json& record, const char* member) {
    const auto it = record.find(member);
    return it == record.end() ? std::string() : text_or_empty(*it);
  };
  // Records written before passwords were left out compare equal too.
  const std::optional<std::string> endpoint =
      query.endpoint && !query.endpoint->empty() ? std::optional(stored_endpoint(*query.endpoint)) : std::nullopt;
  const auto passes_endpoint = [&](const Json& record) {
    return !endpoint || stored_endpoint(member_text(record, "endpoint")) == *endpoint;
  };
  const std::optional<std::string> user_id =
      query.user_id && !query.user_id->empty() ? std::optional(replace_invalid(*query.user_id)) : std::nullopt;
  const auto passes_user = [&](const Json& record) { return !user_id || member_text(record, "user_id") == *user_id; };
  for (auto& record : load_entries()) {
    if (passes_endpoint(record) && passes_user(record)) {
      kept.push_back(std::move(record));
    }
  }
  sort_newest_first(kept);
  const auto limit = static_cast<std::size_t>(std::max<long long>(1, query.limit));
  if (kept.size() > limit) kept.resize(limit);
  return kept;
}

}  // namespace vornik::memlog
