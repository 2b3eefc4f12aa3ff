// The state of the agent turn that is running: the one place where a turn ends.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/async.hpp"

namespace vornik::pilotdeck {

// How a turn ended, or why it never began: what ends the running turn, what the one-shot
// wait saw first, and what a turn reports to the road that sent it.
enum class TurnEnd {
  completed,        // the answer ended it: a terminal message, or an idle turn state
  connection_lost,  // the connection was lost while it ran (the client's connection-error record)
  reconnect,        // the session prepares a new connection
  stopped,          // double Ctrl+C or the session's shutdown, before or while the turn ran
  timeout,          // one-shot: the time-out passed first
  idle_finish,      // one-shot: the agent went quiet after some activity
  upload_failed,    // reported; nothing was sent and the attachments stay queued
};

class TurnTracker {
 public:
  explicit TurnTracker(boost::asio::any_io_executor executor);

  // A query is about to go out: the previous turn's end no longer counts.
  void prepare();
  // The query went out; only now can a Ctrl+C interrupt it.
  void started();
  // Ends the current turn (when one runs) and wakes everything waiting for it. A connection
  // lost while the turn still ran leaves its text: that answer was cut off.
  void end(TurnEnd why, std::string detail = {});

  bool in_progress() const { return in_progress_; }
  vornik::async::Event& ended_event() { return ended_; }

  // A live question of the agent is open from its arrival until its answer is sent (or it is
  // left): the prompt waits and no query goes out meanwhile. A question that comes while no
  // query's turn runs begins the agent's own turn (ended like any other); the next query
  // waits for its end or for `quiet_seconds` without activity after the answer, so that what
  // the agent says after the answer does not run into that query's answer.
  class Question {
   public:
    Question(TurnTracker& turn);
    ~Question();
    Question(const Question&) = delete;
    Question& operator=(const Question&) = delete;

   private:
    TurnTracker& turn_;
    const bool own_turn_;
  };
  bool question_open() const { return !no_question_.is_set(); }
  vornik::async::Event& no_question() { return no_question_; }
  // Waits until no question is open and no turn the agent began on its own goes on (ended,
  // or quiet for `quiet_seconds`), or until `deadline` (loop-clock seconds); false then.
  boost::asio::awaitable<bool> wait_for_agent(double quiet_seconds, double deadline);

  // The one-shot wait, tested in this order: the turn ended ("completed"); the time-out
  // passed ("timeout"; at once when it is not positive); idle finishing is allowed and on,
  // activity was seen and nothing happened for `idle_finish_seconds` since the last activity
  // ("idle_finish"). It wakes when the turn ends, when the first activity comes and at each
  // deadline. Neither sets nor clears the turn's end.
  boost::asio::awaitable<TurnEnd> wait_one_shot(double timeout_seconds, double idle_finish_seconds,
                                                bool allow_idle_finish);
  const std::optional<std::string>& lost_connection() const { return lost_connection_; }

  // Live (not replayed) messages of the run, for the one-shot wait and closing texts.
  void note_activity(double loop_time);
  // Moves the last-activity time without counting as activity.
  void touch(double loop_time) { last_activity_ts_ = loop_time; }
  void note_visible_output() { saw_user_visible_output_ = true; }
  bool saw_completion_activity() const { return saw_completion_activity_; }
  bool saw_user_visible_output() const { return saw_user_visible_output_; }

 private:
  vornik::async::Event ended_;
  // Set by whatever may end the one-shot wait sooner than its next deadline.
  vornik::async::Event wake_;
  bool in_progress_ = false;
  vornik::async::Event no_question_;
  // The running turn is the agent's own (begun by a live question, not by a query); the
  // event is set when it ends.
  bool own_turn_ = false;
  vornik::async::Event own_turn_ended_;
  std::optional<std::string> lost_connection_;
  bool saw_completion_activity_ = false;
  bool saw_user_visible_output_ = false;
  double last_activity_ts_;
};

}  // namespace vornik::pilotdeck
