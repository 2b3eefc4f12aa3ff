// The stream renderer: draws the agent's messages, notices, banner, help and error
// reports on a styled console, turns ask messages into ask requests and writes the
// files of generated-file reports.
//
// One renderer per run, called on the event-loop thread only (it keeps no lock; the
// console it prints on is locked, so other threads may print on that console).
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/message_type.hpp"
#include "common/secret_mask.hpp"
#include "console/console.hpp"
#include "renderer/text.hpp"

namespace vornik::renderer {

using Json = nlohmann::ordered_json;

// Styled terminal output: live status line, colour, streamed text.
inline constexpr std::string_view RENDER_PROFILE_TERMINAL = "terminal";
// Instant-messaging hosts reading standard output: plain lines of user-visible text only.
inline constexpr std::string_view RENDER_PROFILE_IM = "im";

// The texts of a request are as the message holds them, control characters included: an answer
// goes back under the exact question text and message id. Whoever draws them cleans them
// (clean_server_text).
struct AskOption {
  std::string label;  // may be empty (the question form skips such options)
};

struct AskQuestion {
  std::string question;            // may be empty
  std::vector<AskOption> options;  // empty: a free-form question
};

// What an ask message asks the user; the shell answers it, keyed by question text.
struct AskPromptRequest {
  std::string message_id;
  std::vector<AskQuestion> questions;
};

// The one reading of an ask message ("message_id", "questions": [{"question", "options":
// [{"label"} | text]}]): values of another JSON type are taken by their text form; a false,
// zero or empty question text or label reads as "". Never throws on shape.
AskPromptRequest parse_ask_request(const Json& msg);

// One written generated file: the label it is announced under and its absolute path.
using GeneratedFile = std::pair<std::string, std::string>;
// Writes the files of one generated-file report under the thread's folder.
using ArtifactWriter = std::function<std::vector<GeneratedFile>(
    const std::string& file_type, const std::string& file_path, const Json& content,
    const std::optional<std::string>& thread_hint)>;

// The artifact writer library's writer (~/.vornik/<thread>/generated_files/).
std::vector<GeneratedFile> write_generated_files(const std::string& file_type, const std::string& file_path,
                                                 const Json& content,
                                                 const std::optional<std::string>& thread_hint);
// "Generated a file: <label> (<absolute_path>)", no line end.
std::string format_generated_line(std::string_view label, std::string_view absolute_path);

// One row of the help listing: a command with its argument placeholder, and what it does.
struct HelpEntry {
  std::string label;
  std::string description;
};

struct StreamRendererOptions {
  std::shared_ptr<console::Console> console;  // required
  // No colour, no live status, no cursor movement; only user-visible text.
  bool plain_output = false;
  std::string render_profile = std::string(RENDER_PROFILE_TERMINAL);
  // Redraw the collection plan in place while it is the last thing on screen
  // (the line-editor shell), instead of printing each changed plan anew.
  bool sticky_collection_plan_live = false;
  // Empty: write_generated_files.
  ArtifactWriter artifact_writer = {};
};

class StreamRenderer {
 public:
  // Throws std::invalid_argument for a missing console or an unknown profile.
  explicit StreamRenderer(StreamRendererOptions options);
  ~StreamRenderer();
  StreamRenderer(const StreamRenderer&) = delete;
  StreamRenderer& operator=(const StreamRenderer&) = delete;

  // Draws one incoming message; returns the ask request for an ask message (any of
  // its type aliases), absent otherwise. `historical`: part of a replayed history
  // (no live status, generated files are not written again, asks are held back
  // until flush_pending_historical_asks). A live ask also writes the console's held output:
  // the question form draws below everything printed so far.
  std::optional<AskPromptRequest> render_message(const Json& msg, bool historical = false);
  // The same with the message's type decoded already (it must belong to `msg`).
  std::optional<AskPromptRequest> render_message(const Json& msg, const messages::MessageType& type,
                                                 bool historical = false);

  // One error report; the detail is shown whole with `debug`, else its first line.
  void render_invocation_error(std::string_view summary, std::string_view hint,
                               const std::optional<std::string>& detail = std::nullopt, bool debug = false);
  // A one-line notice, in warning style when asked. Printed as given (literal text).
  void render_session_notice(std::string_view text, bool warning = false);
  // The shell banner; with `hide_session_details` the endpoint, user and thread are left out.
  void render_banner(std::string_view endpoint, std::string_view user_id, std::string_view thread_id,
                     const std::optional<std::string>& language, bool hide_session_details);
  // The shell's slash commands (label and description, in menu order), then the closing tip.
  // The shell owns the command table and hands it over; the renderer only draws it.
  void render_help(const std::vector<HelpEntry>& commands);
  // The cached thinking blocks: all, or those whose id equals or starts with `selector`.
  void render_thinking_history(const std::optional<std::string>& selector = std::nullopt);

  // Secrets of the run (its token and the like) that no drawn text may show: every text from
  // the service is shown with each of them masked in all its forms (text::SecretMasker).
  // Streamed answer text holds back a tail that could begin one until the next piece or the
  // end of the answer. Shorter secrets than text::MIN_MASKED_SECRET are left alone.
  void set_secrets(std::vector<std::string> secrets);
  // A text of the service (or of the saved sessions) as this renderer draws it: cleaned
  // (clean_server_text), then the run's secrets masked. For whoever else draws such texts
  // (the shell's question form and session picker); still raw text, never markup.
  std::string shown(std::string_view text);

  void set_live_status_enabled(bool enabled);
  // The thread under which generated files are written (absent or empty: none known).
  void set_artifact_thread_hint(std::optional<std::string> thread_id);
  // A history replay may follow: ends open output and forgets asks held back before.
  void begin_historical_replay();
  // Shows the questions held back during a replay, as history.
  void flush_pending_historical_asks();
  // A new turn begins: ends open output and the turn's plan and status.
  void reset_turn_state();
  // Prints text held back during the turn (an unfinished line in the IM profile), ends an
  // open answer line, and writes the console's held output: afterwards everything is on
  // screen and the cursor is at the start of a line.
  void flush_deferred_output();
  // Ends the open answer line, if any (printing the IM profile's unfinished line, clearing
  // the live status), so that whatever is printed next starts on a line of its own; prints
  // nothing when the cursor is already at a line start. Call it before printing on the
  // console directly (closing texts, notices) while an answer may be streaming.
  void ensure_line_start();
  // True while streamed answer text has left a line unfinished (on screen or held back).
  bool answer_line_open() const;
  // Clears the live thinking status line, if shown.
  void stop_thinking_status();

  bool plain() const { return plain_; }
  const std::string& render_profile() const { return profile_; }

 private:
  struct ThinkingBlock {
    std::string id;
    std::string text;
  };

  // shown(), escaped for markup.
  std::string esc(std::string_view text);
  // Text that is clean already, with the run's secrets masked.
  std::string masked(std::string text);
  bool live_status_active() const;
  void print_block(std::string_view markup);   // one markup line, after ending open output
  void print_literal_line(std::string_view text, std::string_view style = {});
  void end_open_output();
  void write_agent_text(std::string_view text);
  void render_agent_message(const Json& msg);
  void draw_status(std::string_view title);
  void clear_status();
  void cache_thinking(const Json& msg);
  void render_plan(const Json& msg, bool historical);
  void render_file_monitor(const Json& msg, bool historical);
  void render_progress(const Json& msg, const messages::MessageType& type, bool historical);
  void draw_historical_ask(const AskPromptRequest& request);

  std::shared_ptr<console::Console> console_;
  std::string profile_;
  bool plain_ = false;
  bool sticky_plan_ = false;
  ArtifactWriter writer_;

  bool live_status_enabled_ = true;
  std::optional<std::string> thread_hint_;

  // Streamed agent text: whether a line is open on screen, and (IM profile) the
  // unfinished line held back until its end arrives.
  bool line_open_ = false;
  std::string pending_line_;
  // Reused per answer chunk: a non-text content's JSON form, and text that needed cleaning.
  std::string form_scratch_;
  std::string clean_scratch_;

  text::SecretMasker masker_;
  // Streamed answer text that could begin a secret, held back until the next piece or the
  // answer's end; and the masked piece, reused.
  std::string held_answer_;
  std::string masked_scratch_;

  bool status_shown_ = false;
  std::string status_title_;
  std::size_t spinner_frame_ = 0;
  std::chrono::steady_clock::time_point status_drawn_at_{};

  std::string plan_signature_;
  std::size_t plan_lines_on_screen_ = 0;  // >0 while the plan is the last thing drawn

  std::deque<ThinkingBlock> thinking_;
  std::size_t anonymous_thinking_ = 0;
  bool anonymous_open_ = false;

  std::vector<AskPromptRequest> held_asks_;
};

}  // namespace vornik::renderer
