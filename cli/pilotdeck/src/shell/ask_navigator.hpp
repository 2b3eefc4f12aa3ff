// State and drawing of the inline form that answers an agent's questions; no terminal code.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/shown_text.hpp"
#include "renderer/renderer.hpp"
#include "terminal/screen.hpp"

namespace vornik::pilotdeck {

// Question text -> answer text in question order; the object sent under "answers". A repeated
// question text keeps its first place and takes the later answer.
using AskAnswers = nlohmann::ordered_json;

// The question text and labels as received key the answers and go back; the shown ones are drawn.
struct AskPromptQuestionState {
  std::string question_text;
  std::vector<std::string> labels;
  std::string shown_question;
  std::vector<std::string> shown_labels;  // one per label
  std::size_t selected_index = 0;
  std::string custom_text;
  bool use_custom_text = false;
  bool answered = false;
};

// The state of one question of the renderer's request (which read the message's values).
AskPromptQuestionState read_ask_question(const renderer::AskQuestion& question, const ShownText& shown);

class AskPromptNavigator {
 public:
  AskPromptNavigator(const renderer::AskPromptRequest& request, std::string default_freeform_answer,
                     const ShownText& shown);

  // The shown question; nullptr when the request has none.
  AskPromptQuestionState* current();
  const AskPromptQuestionState* current() const;

  void move_question(int delta);
  void move_option(int delta);
  void toggle_custom_mode();
  void append_custom_text(const std::string& value);
  void backspace_custom_text();
  void cancel_custom_mode();
  std::string resolved_answer(const AskPromptQuestionState& question) const;
  // The answers once no question is left unanswered; nothing while the form goes on.
  std::optional<AskAnswers> accept_current();
  AskAnswers answers() const;
  std::optional<std::size_t> next_unanswered_index(std::size_t start) const;
  terminal::Fragments render_fragments() const;

  std::string message_id;
  std::string shown_message_id;
  std::string default_freeform_answer;
  std::vector<AskPromptQuestionState> questions;
  std::size_t current_index = 0;
  bool custom_mode = false;

 private:
  void enter_question(std::size_t index);
};

}  // namespace vornik::pilotdeck
