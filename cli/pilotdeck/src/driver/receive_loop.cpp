#include "driver/receive_loop.hpp"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "config/errors.hpp"
#include "driver/report.hpp"
#include "driver/task.hpp"
#include "platform/console_io.hpp"
#include "platform/shown_text.hpp"
#include "runtime/message_types.hpp"
#include "runtime/notices.hpp"

namespace vornik::pilotdeck {

namespace asio = boost::asio;

namespace {

constexpr const char* QUESTION_WITHDRAWN_NOTICE =
    "The agent's question was withdrawn: the connection was lost.";

std::optional<std::string> non_empty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

std::string connection_error_detail(const Json& msg) {
  auto it = msg.find("error_message");
  if (it == msg.end()) return "connection error";
  std::string text = json_text::text_or_empty(*it);
  return text.empty() ? std::string("connection error") : text;
}

bool turn_state_is_idle(const Json& msg) {
  std::string state;
  if (auto it = msg.find("state"); it != msg.end()) state = shown_text::of(*it);
  return ascii::lower(state) == "idle";
}

bool tells_of_loss(const Json& msg) {
  return msg.is_object() && messages::MessageType::of(msg).kind() == messages::Kind::connection_error;
}

// How `op` ended, its failure as a value: a race of it against another operation must end
// when it fails too, not only when it succeeds.
asio::awaitable<std::exception_ptr> outcome_of(asio::awaitable<void> op) {
  try {
    co_await std::move(op);
  } catch (...) {
    co_return std::current_exception();
  }
  co_return nullptr;
}

// The library's destructor first moves an object's members into a stack it allocates, to
// free deep values without recursion; the members of a received record are released here
// without it (each member's own destructor still takes care of its depth).
void release(Json& msg) {
  if (msg.is_object()) msg.get_ref<Json::object_t&>().clear();
}

}  // namespace

asio::awaitable<void> ReceiveLoop::run() {
  std::exception_ptr failure;
  try {
    auto op = dispatch();
    co_await std::move(op);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // Only the task's own cancellation passes on; an aborted operation inside is a failure.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) std::rethrow_exception(failure);
  failed_ = true;
  p_.turn.end(TurnEnd::stopped);
  try {
    p_.run.console.flush();
    report_error(p_.run.renderer, CliErrorInfo{"config", "Receiving agent messages failed.", "Restart the CLI.",
                                           failure_text(failure)},
                 p_.run.debug, p_.connection.credentials().secrets());
  } catch (...) {
    // Nothing is left to tell it through; the session still ends.
  }
  p_.run.stop.set();
}

void ReceiveLoop::report_loss(const std::string& detail) {
  report_failure(p_.run.renderer, std::make_exception_ptr(std::runtime_error(detail)), true, p_.run.debug,
                 p_.connection.credentials().secrets());
}

asio::awaitable<void> ReceiveLoop::dispatch() {
  auto& queue = p_.connection.incoming_queue();
  for (;;) {
    if (p_.run.stop.is_set()) co_return;
    // Everything already received is handled in this one wake-up, and what it prints
    // reaches the terminal in one write.
    std::deque<Json> batch;
    if (!taken_while_answering_.empty()) {
      batch.swap(taken_while_answering_);
    } else {
      auto next = queue.pop_all();
      batch = co_await std::move(next);
      if (batch.empty()) co_return;  // cancelled: how every run ends this loop, so no exception
    }
    console::OutputBatch printing(p_.run.console);
    for (auto it = batch.begin(); it != batch.end(); ++it) {
      Json& msg = *it;
      if (p_.run.stop.is_set()) co_return;
      Handled handled = handle(msg, messages::MessageType::of(msg));
      if (handled.ask) {
        auto op = answer(*handled.ask, std::any_of(std::next(it), batch.end(), tells_of_loss));
        co_await std::move(op);
      }
      if (handled.kind == messages::Kind::connection_error) {
        auto op = on_connection_lost(msg);
        if (!co_await std::move(op)) co_return;
      } else {
        finish(handled, msg);
      }
      release(msg);
    }
    queue.give_back(std::move(batch));
  }
}

ReceiveLoop::Handled ReceiveLoop::handle(const Json& msg, const messages::MessageType& type) {
  using messages::Kind;
  Handled handled;
  if (!msg.is_object()) return handled;
  handled.kind = type.kind();
  if (handled.kind != Kind::connection_error) p_.connection.note_message();

  switch (handled.kind) {
    case Kind::metadata:
      on_metadata(msg);
      return handled;
    case Kind::config:
      on_stored_settings(msg);
      return handled;
    case Kind::topic_message:
      on_topic(msg);
      break;
    default:
      break;
  }

  handled.historical = p_.gate.historical(handled.kind);
  handled.ask = on_stream_message(msg, type, handled.historical);
  return handled;
}

void ReceiveLoop::finish(const Handled& handled, const Json& msg) {
  using messages::Kind;
  // The end of a replayed turn is not the end of the one that may run now.
  if (handled.historical) return;
  switch (handled.kind) {
    case Kind::resume_complete:
      p_.gate.on_resume_complete();
      break;
    case Kind::complete:
    case Kind::terminated:
      p_.turn.end(TurnEnd::completed);
      break;
    case Kind::turn_state:
      on_turn_state(msg);
      break;
    default:
      break;
  }
}

void ReceiveLoop::on_metadata(const Json& msg) {
  std::optional<wirelet::SessionBindingUpdate> binding = p_.connection.apply_metadata(msg);
  if (!binding) return;
  p_.run.renderer.set_artifact_thread_hint(binding->active_thread_id);
  if (p_.gate.take_binding_notice())
    emit_session_notice(build_session_binding_notice(*binding), binding->server_overrode_requested_thread);
  p_.gate.on_binding(binding->is_new);
  memlog::SessionUpsert record;
  record.thread_id = binding->active_thread_id;
  record.endpoint = p_.run.settings.url;
  record.user_id = p_.run.settings.user_id.value_or("");
  record.language = p_.run.settings.language;
  p_.records.record_thread(std::move(record));
}

void ReceiveLoop::on_stored_settings(const Json& msg) {
  const RuntimeDefaults& settings = p_.run.settings;
  if (!settings.explicit_thread_id) return;
  emit_session_notice(
      build_resume_drift_notice(msg, non_empty(settings.scenario), settings.language, settings.config_payload), true);
}

void ReceiveLoop::on_topic(const Json& msg) {
  std::string title = extract_topic_message_title(msg);
  std::string thread_id = p_.connection.thread_id();
  if (title.empty() || thread_id.empty()) return;
  p_.records.record_title(std::move(thread_id), std::move(title));
}

std::optional<renderer::AskPromptRequest> ReceiveLoop::on_stream_message(const Json& msg,
                                                                         const messages::MessageType& type,
                                                                         bool historical) {
  const bool visible = message_is_user_visible_output(msg, type, p_.modes.plain_output);
  if (historical) {
    p_.gate.on_replayed(visible, type.terminal());
  } else {
    if (message_counts_as_completion_activity(type)) p_.turn.note_activity(vornik::async::monotonic_seconds());
    if (visible) p_.turn.note_visible_output();
  }

  std::optional<renderer::AskPromptRequest> ask;
  try {
    ask = p_.run.renderer.render_message(msg, type, historical);
  } catch (const std::exception& e) {
    print_console_notice(p_.run.console,
                         "failed to render a message: " +
                             reportable_text(failure_text(e), p_.connection.credentials().secrets()),
                         "red");
  }
  // A question replayed from history was answered then; only a live one is asked.
  if (historical) ask.reset();
  return ask;
}

asio::awaitable<void> ReceiveLoop::answer(const renderer::AskPromptRequest& ask, bool loss_queued) {
  using namespace asio::experimental::awaitable_operators;
  // Everything so far must be on screen before a person is asked.
  p_.run.console.flush();
  const auto withdrawn = [this] {
    print_console_notice(p_.run.console, QUESTION_WITHDRAWN_NOTICE, "yellow");
  };
  // A question whose connection is gone can no longer be answered: asking it would only
  // have the answer fail to send.
  if (loss_queued) {
    withdrawn();
    co_return;
  }
  // Until the answer is sent the prompt waits and no query goes out.
  TurnTracker::Question open(p_.turn);
  AskAnswerOptions options;
  options.non_interactive = p_.modes.non_interactive;
  options.default_freeform_answer = p_.default_freeform_answer;
  options.suppress_output = p_.modes.non_interactive && p_.modes.plain_output;
  // The question stays open only while its connection lives: a loss closes it, and the loss
  // is then handled (reconnect or report) as after any message.
  auto answering = outcome_of(collect_and_send(ask, options)) || watch_for_loss();
  auto outcome = co_await std::move(answering);
  if (outcome.index() == 1) {
    withdrawn();
    co_return;
  }
  std::exception_ptr failed = std::get<0>(outcome);
  const bool lost = std::any_of(taken_while_answering_.begin(), taken_while_answering_.end(), tells_of_loss);
  // An aborted operation is no failure to answer: it fails the loop, as it does elsewhere.
  if (failed && is_cancellation(failed)) std::rethrow_exception(failed);
  // The turn goes on (or ends through the connection error that follows).
  if (failed && lost) {
    withdrawn();
  } else if (failed) {
    print_console_notice(p_.run.console,
                         "failed to answer the agent's question: " +
                             reportable_text(failure_text(failed), p_.connection.credentials().secrets()),
                         "red");
  }
}

asio::awaitable<void> ReceiveLoop::watch_for_loss() {
  auto& queue = p_.connection.incoming_queue();
  for (;;) {
    auto next = queue.pop_all();
    std::deque<Json> more = co_await std::move(next);
    if (more.empty()) co_return;  // the question was answered first
    bool lost = std::any_of(more.begin(), more.end(), tells_of_loss);
    for (Json& msg : more) taken_while_answering_.push_back(std::move(msg));
    if (lost) co_return;
  }
}

asio::awaitable<void> ReceiveLoop::collect_and_send(const renderer::AskPromptRequest& ask, AskAnswerOptions options) {
  auto collect = p_.frontend.collect_answers(ask, std::move(options));
  std::optional<AskAnswers> answers = co_await std::move(collect);
  if (!answers) co_return;  // left with Ctrl+C: nothing is sent
  auto send = p_.connection.send_answer(ask.message_id, std::move(*answers));
  co_await std::move(send);
}

void ReceiveLoop::on_turn_state(const Json& msg) {
  if (turn_state_is_idle(msg)) p_.turn.end(TurnEnd::completed);
}

asio::awaitable<bool> ReceiveLoop::on_connection_lost(const Json& msg) {
  // What came before the loss is shown before the pauses and reconnects.
  p_.run.console.flush();
  const std::string detail = connection_error_detail(msg);
  p_.turn.end(TurnEnd::connection_lost, detail);
  auto op = p_.connection.recover(detail, p_.turn.lost_connection().has_value());
  if (co_await std::move(op)) co_return true;
  // The report always describes the connection error itself.
  report_loss(detail);
  p_.run.stop.set();
  co_return false;
}

void ReceiveLoop::emit_session_notice(const std::optional<std::string>& message, bool warning) {
  if (!message || message->empty()) return;
  if (!emitted_session_notices_.insert(*message).second) return;
  p_.run.renderer.render_session_notice(*message, warning);
}

}  // namespace vornik::pilotdeck
