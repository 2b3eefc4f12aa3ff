#include "driver/session_records.hpp"

#include <deque>
#include <exception>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "config/errors.hpp"

namespace vornik::pilotdeck {

namespace asio = boost::asio;

namespace {

struct Title {
  std::string thread_id;
  std::string title;
};
using Change = std::variant<memlog::SessionUpsert, Title>;

}  // namespace

// Shared with the writer coroutine, which may still be finishing a write when the session
// object is gone.
struct SessionRecords::State : std::enable_shared_from_this<SessionRecords::State> {
  State(asio::any_io_executor ex, asio::thread_pool& pool, memlog::VornikMemlog& s, Workspace& w,
        std::function<void(std::string_view)> warn_fn)
      : executor(ex), workers(pool), store(s), workspace(w), warn(std::move(warn_fn)), idle(ex) {
    idle.set();
  }

  asio::any_io_executor executor;
  asio::thread_pool& workers;
  memlog::VornikMemlog& store;
  Workspace& workspace;
  std::function<void(std::string_view)> warn;
  std::deque<Change> pending;
  vornik::async::Event idle;  // nothing pending or being written
  bool writer_running = false;

  void push(Change change) {
    pending.push_back(std::move(change));
    idle.clear();
    if (writer_running) return;
    writer_running = true;
    asio::co_spawn(executor, write_all(shared_from_this()), asio::detached);
  }

  static asio::awaitable<void> write_all(std::shared_ptr<State> state) {
    // The branch is known before the first record is written (its query started with the run).
    auto branch_query = state->workspace.branch();
    const std::string branch = co_await std::move(branch_query);
    const std::string folder = state->workspace.folder();
    while (!state->pending.empty()) {
      Change change = std::move(state->pending.front());
      state->pending.pop_front();
      memlog::VornikMemlog* store = &state->store;
      auto job = [store, change = std::move(change), branch, folder]() mutable -> std::string {
        try {
          if (auto* record = std::get_if<memlog::SessionUpsert>(&change)) {
            record->cwd = folder;
            record->branch = branch;
            store->upsert_session(*record);
          } else {
            const Title& t = std::get<Title>(change);
            store->update_conversation(t.thread_id, t.title);
          }
        } catch (const std::exception& e) {
          return failure_text(e);
        }
        return {};
      };
      auto op = vornik::async::offload(state->workers, std::move(job));
      std::string failed = co_await std::move(op);
      // A record the store cannot take is skipped; the session goes on, but the user must
      // know the thread will be missing from /resume.
      if (!failed.empty() && state->warn)
        state->warn("vornik: warning: the saved sessions were not updated: " + bounded_text(failed));
    }
    state->writer_running = false;
    state->idle.set();
  }
};

SessionRecords::SessionRecords(asio::any_io_executor executor, asio::thread_pool& workers,
                               memlog::VornikMemlog& store, Workspace& workspace,
                               std::function<void(std::string_view)> warn)
    : state_(std::make_shared<State>(std::move(executor), workers, store, workspace, std::move(warn))) {
  // The first record is written right after the thread is bound, often as the answer ends:
  // the file is read beside the connection instead.
  asio::post(workers, store.preloader());
}

SessionRecords::~SessionRecords() { state_->warn = nullptr; }

void SessionRecords::record_thread(memlog::SessionUpsert record) { state_->push(std::move(record)); }

void SessionRecords::record_title(std::string thread_id, std::string title) {
  state_->push(Title{std::move(thread_id), std::move(title)});
}

asio::awaitable<void> SessionRecords::drain() {
  auto state = state_;
  while (!state->idle.is_set()) co_await state->idle.wait();
}

}  // namespace vornik::pilotdeck
