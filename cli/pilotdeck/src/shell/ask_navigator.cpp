/*
 * Keeps the state of the inline ask form and draws it as terminal fragments. read_ask_question
 * copies a question and its non-empty labels together with their shown forms. The navigator holds
 * the questions, the current index and a single custom_mode flag, which the key handlers change.
 * accept_current marks the current question answered and moves to the next unanswered one,
 * wrapping around; once none is left it yields the answers. enter_question recomputes custom_mode
 * from the entered question, so the flag follows whichever question is shown.
 */
#include "shell/ask_navigator.hpp"

#include "platform/shown_text.hpp"

namespace vornik::pilotdeck {

using nlohmann::ordered_json;
using terminal::Fragment;

namespace {

// Modular step that also works for negative deltas; count must be non-zero. Example: index 0,
// delta -1, count 3 gives ((−1 % 3) + 3) % 3 = 2.
std::size_t wrap(std::size_t index, int delta, std::size_t count) {
  long n = static_cast<long>(count);
  return static_cast<std::size_t>(((static_cast<long>(index) + delta) % n + n) % n);
}

}  // namespace

AskPromptQuestionState read_ask_question(const renderer::AskQuestion& question, const ShownText& shown) {
  AskPromptQuestionState q;
  q.question_text = question.question;
  q.shown_question = shown(question.question);
  for (const auto& option : question.options) {
    // Dropping empty labels keeps labels and shown_labels parallel; option numbers count only the
    // kept labels.
    if (option.label.empty()) continue;
    q.labels.push_back(option.label);
    q.shown_labels.push_back(shown(option.label));
  }
  return q;
}

AskPromptNavigator::AskPromptNavigator(const renderer::AskPromptRequest& request, std::string default_answer,
                                       const ShownText& shown)
    : message_id(request.message_id),
      shown_message_id(shown(request.message_id)),
      default_freeform_answer(std::move(default_answer)) {
  for (const auto& q : request.questions) questions.push_back(read_ask_question(q, shown));
  // A first question without labels opens in custom mode.
  custom_mode = !questions.empty() && questions.front().labels.empty();
}

AskPromptQuestionState* AskPromptNavigator::current() {
  return questions.empty() ? nullptr : &questions[current_index];
}

const AskPromptQuestionState* AskPromptNavigator::current() const {
  return questions.empty() ? nullptr : &questions[current_index];
}

void AskPromptNavigator::enter_question(std::size_t index) {
  current_index = index;
  const auto& q = questions[index];
  // A question answered with custom text reopens in custom mode; a question without labels is
  // always in custom mode.
  custom_mode = q.use_custom_text || q.labels.empty();
}

void AskPromptNavigator::move_question(int delta) {
  if (questions.empty()) return;
  enter_question(wrap(current_index, delta, questions.size()));
}

void AskPromptNavigator::move_option(int delta) {
  auto* q = current();
  // Arrow keys do not change the selection while custom text is being typed.
  if (!q || custom_mode || q->labels.empty()) return;
  q->selected_index = wrap(q->selected_index, delta, q->labels.size());
}

void AskPromptNavigator::toggle_custom_mode() {
  auto* q = current();
  if (!q) return;
  if (q->labels.empty()) {
    custom_mode = true;
    return;
  }
  custom_mode = !custom_mode;
  // Switching back to the options discards an earlier custom choice, so the selected label becomes
  // the answer again.
  if (!custom_mode && q->use_custom_text) q->use_custom_text = false;
}

void AskPromptNavigator::append_custom_text(const std::string& value) {
  auto* q = current();
  if (!q) return;
  // Typing switches to custom mode even from option mode.
  custom_mode = true;
  q->custom_text += value;
}

void AskPromptNavigator::backspace_custom_text() {
  auto* q = current();
  if (!q || !custom_mode) return;
  // Removes a whole code point, so a multi-byte character goes in one step.
  shown_text::pop_code_point(q->custom_text);
}

void AskPromptNavigator::cancel_custom_mode() {
  auto* q = current();
  if (!q || q->labels.empty()) return;
  custom_mode = false;
}

std::string AskPromptNavigator::resolved_answer(const AskPromptQuestionState& q) const {
  if (q.use_custom_text || q.labels.empty()) {
    std::string text = shown_text::trim(q.custom_text);
    // Blank custom text gives the free-form default.
    return text.empty() ? default_freeform_answer : text;
  }
  // The clamp keeps the index inside the labels; labels are non-empty on this path.
  return q.labels[std::min(q.selected_index, q.labels.size() - 1)];
}

std::optional<AskAnswers> AskPromptNavigator::accept_current() {
  // Nothing to ask: the form is complete with an empty map, as the plain prompts send.
  if (questions.empty()) return answers();
  auto& q = questions[current_index];
  // custom_mode at the moment of acceptance decides whether the question's answer is its custom
  // text or its selected label.
  if (custom_mode)
    q.use_custom_text = true;
  else if (!q.labels.empty())
    q.use_custom_text = false;
  q.answered = true;
  // The search starts after the current question and wraps. With 3 questions, accepting Q3 while
  // Q1 is still open moves to Q1.
  if (auto next = next_unanswered_index(current_index + 1)) {
    enter_question(*next);
    return std::nullopt;
  }
  return answers();
}

AskAnswers AskPromptNavigator::answers() const {
  AskAnswers out = ordered_json::object();
  for (const auto& q : questions)
    if (!q.question_text.empty()) out[q.question_text] = resolved_answer(q);
  return out;
}

std::optional<std::size_t> AskPromptNavigator::next_unanswered_index(std::size_t start) const {
  std::size_t n = questions.size();
  for (std::size_t offset = 0; offset < n; ++offset) {
    std::size_t i = (start + offset) % n;
    if (!questions[i].answered) return i;
  }
  return std::nullopt;
}

terminal::Fragments AskPromptNavigator::render_fragments() const {
  terminal::Fragments out;
  if (questions.empty()) return {Fragment{"", "No questions."}};
  out.push_back({"ask-title", "Need input · " + shown_message_id + "\n"});
  out.push_back({"ask-hint", "Use ↑↓ to choose • ←→ to switch • Enter to confirm • Tab custom answer\n\n"});
  for (std::size_t i = 0; i < questions.size(); ++i) {
    // An answered mark takes precedence over the current-question mark.
    const char* marker = questions[i].answered ? "✓" : (i == current_index ? "●" : "○");
    out.push_back({i == current_index ? "ask-tab-current" : "ask-tab",
                   std::string(" ") + marker + " Q" + std::to_string(i + 1) + " "});
  }
  out.push_back({"", "\n\n"});
  const auto& q = questions[current_index];
  out.push_back({"ask-question", q.shown_question + "\n"});
  if (!q.labels.empty()) {
    for (std::size_t j = 0; j < q.labels.size(); ++j) {
      // No option is highlighted while in custom mode.
      bool selected = j == q.selected_index && !custom_mode;
      out.push_back({selected ? "ask-option-selected" : "ask-option",
                     std::string(" ") + (selected ? "❯" : " ") + " " + (selected ? "◉" : "○") + " " + q.shown_labels[j] + "\n"});
    }
  } else {
    out.push_back({"ask-hint", " Free-form answer required\n"});
  }
  if (custom_mode) {
    out.push_back({"", "\n"});
    out.push_back({"ask-custom-label", "Custom answer: "});
    out.push_back({"ask-custom-text", q.custom_text});
    out.push_back({"ask-custom-cursor", "▌"});
    out.push_back({"", "\n"});
  } else if (!q.labels.empty()) {
    out.push_back({"", "\n"});
    out.push_back({"ask-hint", "Tab to type a custom answer for this question\n"});
  }
  return out;
}

}  // namespace vornik::pilotdeck
