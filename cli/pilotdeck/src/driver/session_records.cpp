#include "driver/session_records.hpp"

#include <exception>
#include <optional>
#include <sstream>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <common/secret_mask.hpp>
#include <common/text.hpp>

#include "config/errors.hpp"

namespace vornik::pilotdeck {

namespace asio = boost::asio;

namespace {

using Change = memlog::SessionChange;

// Both change the same member of the same record, so the later one alone gives the result.
bool same_target(const Change& a, const Change& b) {
  if (a.index() != b.index()) return false;
  if (const auto* upsert = std::get_if<memlog::SessionUpsert>(&a))
    return upsert->thread_id == std::get<memlog::SessionUpsert>(b).thread_id;
  return std::get<memlog::ConversationUpdate>(a).thread_id == std::get<memlog::ConversationUpdate>(b).thread_id;
}

// The texts of a change with the run's secrets masked: the conversation title comes from the
// agent, which may repeat the token it was sent.
void mask_texts(Change& change, text::SecretMasker& masker) {
  if (masker.empty()) return;
  auto mask = [&masker](std::optional<std::string>& text) {
    if (text) *text = masker.mask(*text);
  };
  if (auto* record = std::get_if<memlog::SessionUpsert>(&change)) {
    mask(record->language);
    mask(record->cwd);
    mask(record->branch);
    mask(record->conversation);
  } else {
    auto& update = std::get<memlog::ConversationUpdate>(change);
    update.conversation = masker.mask(update.conversation);
  }
}

}  // namespace

// Shared with the writer coroutine, which may still be finishing a write when the session
// object is gone.
struct SessionRecords::State : std::enable_shared_from_this<SessionRecords::State> {
  State(asio::any_io_executor ex, asio::thread_pool& pool, memlog::VornikMemlog& s, Workspace& w,
        std::function<void(std::string_view)> warn_fn, std::function<std::vector<std::string>()> secrets_fn)
      : executor(ex),
        workers(pool),
        store(s),
        workspace(w),
        warn(std::move(warn_fn)),
        secrets(std::move(secrets_fn)),
        idle(ex) {
    idle.set();
  }

  asio::any_io_executor executor;
  asio::thread_pool& workers;
  memlog::VornikMemlog& store;
  Workspace& workspace;
  std::function<void(std::string_view)> warn;
  std::function<std::vector<std::string>()> secrets;
  // Changes not yet handed to the store, in the order asked for.
  std::vector<Change> pending;
  // The change asked for last, unless its write failed.
  std::optional<Change> last;
  vornik::async::Event idle;  // nothing pending or being written
  bool writer_running = false;

  void push(Change change) {
    // A server may send the same binding over and over: each would be a full rewrite of the
    // file with an fsync, and the exit would wait for them all.
    if (last && *last == change) return;
    last = change;
    if (!pending.empty() && same_target(pending.back(), change)) pending.back() = std::move(change);
    else pending.push_back(std::move(change));
    idle.clear();
    if (writer_running) return;
    writer_running = true;
    asio::co_spawn(executor, write_all(shared_from_this()), asio::detached);
  }

  void report(const std::string& failure) {
    if (warn) warn("vornik: warning: the saved sessions were not updated: " + bounded_text(failure));
  }

  // The store keeps no thread id past its bound (a shortened one would name another thread):
  // the user hears it once, as the connection goes on with the id.
  void refuse_thread(std::string_view thread_id) {
    if (long_id_reported || text::trim(thread_id).empty()) return;
    long_id_reported = true;
    if (warn)
      warn("vornik: warning: the thread id the service gave is " + std::to_string(thread_id.size()) +
           " bytes long (more than " + std::to_string(memlog::MAX_THREAD_ID_BYTES) +
           "): this session is not saved, and its id is not shown");
  }
  bool long_id_reported = false;

  static asio::awaitable<void> write_all(std::shared_ptr<State> state) {
    // The branch is known before the first record is written (its query started with the run).
    auto branch_query = state->workspace.branch();
    const std::string branch = co_await std::move(branch_query);
    const std::string folder = state->workspace.folder();
    while (!state->pending.empty()) {
      // Everything asked for while the last write ran goes in one rewrite of the file.
      std::vector<Change> batch = std::move(state->pending);
      state->pending.clear();
      memlog::VornikMemlog* store = &state->store;
      text::SecretMasker masker(state->secrets ? state->secrets() : std::vector<std::string>{});
      auto job = [store, batch = std::move(batch), branch, folder, masker = std::move(masker)]() mutable -> std::string {
        try {
          for (Change& change : batch) {
            if (auto* record = std::get_if<memlog::SessionUpsert>(&change)) {
              record->cwd = folder;
              record->branch = branch;
            }
            mask_texts(change, masker);
          }
          store->apply(batch);
        } catch (const std::exception& e) {
          return failure_text(e);
        }
        return {};
      };
      auto op = vornik::async::offload(state->workers, std::move(job));
      std::string failed = co_await std::move(op);
      // A record the store cannot take is skipped; the session goes on, but the user must
      // know the thread will be missing from /resume.
      if (!failed.empty()) {
        state->report(failed);
        state->last.reset();
      }
    }
    state->writer_running = false;
    state->idle.set();
  }
};

SessionRecords::SessionRecords(asio::any_io_executor executor, asio::thread_pool& workers,
                               memlog::VornikMemlog& store, Workspace& workspace,
                               std::function<void(std::string_view)> warn,
                               std::function<std::vector<std::string>()> secrets)
    : state_(std::make_shared<State>(std::move(executor), workers, store, workspace, std::move(warn),
                                     std::move(secrets))) {
  // The first record is written right after the thread is bound, often as the answer ends:
  // the file is read beside the connection instead.
  asio::post(workers, store.preloader());
}

SessionRecords::~SessionRecords() { state_->warn = nullptr; }

void SessionRecords::record_thread(memlog::SessionUpsert record) {
  if (!memlog::storable_thread_id(record.thread_id)) return state_->refuse_thread(record.thread_id);
  state_->push(std::move(record));
}

void SessionRecords::record_title(std::string thread_id, std::string title) {
  if (!memlog::storable_thread_id(thread_id)) return;
  state_->push(memlog::ConversationUpdate{std::move(thread_id), std::move(title)});
}

asio::awaitable<void> SessionRecords::drain(double max_seconds) {
  auto state = state_;
  const auto deadline = vornik::async::Clock::now() + vornik::async::seconds(max_seconds);
  while (!state->idle.is_set()) {
    if (co_await state->idle.wait_until(deadline)) continue;
    // The write under way ends by itself (the store bounds its wait for the lock); what
    // is still waiting behind it is given up rather than holding the exit or the shell.
    if (!state->pending.empty()) {
      state->pending.clear();
      state->last.reset();
      std::ostringstream waited;
      waited << max_seconds;
      state->report("still writing after " + waited.str() + " s; the latest changes were given up");
    }
    co_return;
  }
}

}  // namespace vornik::pilotdeck
