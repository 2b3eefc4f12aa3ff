/*
 * Collects answers to an agent's questions. collect_answers tries the inline form when it is
 * allowed and a terminal is available, and falls back to plain prompts.
 * prompt_and_answer_with_basic_input walks the questions in order, answers automatically in a
 * non-interactive run, and otherwise lists numbered options and reads one line per question. At a
 * prompt, end of input picks the defaults, while PromptInterrupted drops the whole set of answers.
 */
#include "shell/ask_answering.hpp"

#include "platform/shown_text.hpp"
#include "shell/inline_forms.hpp"
#include "shell/stdin_lines.hpp"
#include "terminal/terminal.hpp"

namespace vornik::pilotdeck {

using console::escape_markup;

bool should_use_line_editor_ask_ui(const console::Console& console, const TerminalCaps& caps, bool non_interactive,
                                   bool suppress_output) {
  // Each test must pass; the line editor capability is checked last.
  if (non_interactive || suppress_output) return false;
  if (!caps.stdin_tty || !caps.ansi || !caps.unicode) return false;
  if (console.no_color()) return false;
  return caps.line_editor;
}

namespace {

bool all_digits(const std::string& s) {
  // Rejects "" so an empty entry is never parsed as a number.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Without a line source the plain prompts read as at the end of the input.
AskLinePrompt no_input_prompt() {
  // The co_return makes the lambda a coroutine, so the throw surfaces when the prompt is awaited,
  // inside the caller's try, and gives the end-of-input defaults.
  return [](std::string, std::optional<std::string>) -> boost::asio::awaitable<std::string> {
    throw console::EndOfInputError();
    co_return std::string();
  };
}

}  // namespace

boost::asio::awaitable<std::optional<AskAnswers>> prompt_and_answer_with_basic_input(
    console::Console& console, const renderer::AskPromptRequest& request, const AskAnswerOptions& options,
    AskLinePrompt line_prompt, ShownText shown) {
  // An empty line_prompt makes every question take its default: "1" for options, the free-form
  // default otherwise.
  AskLinePrompt prompt = line_prompt ? std::move(line_prompt) : no_input_prompt();
  AskAnswers answers = AskAnswers::object();
  if (!options.suppress_output)
    console.print("[bold cyan]Agent asked for input[/bold cyan] id=" + escape_markup(shown(request.message_id)));
  for (const auto& question : request.questions) {
    AskPromptQuestionState q = read_ask_question(question, shown);
    const std::string& text = q.question_text;
    const std::string question_markup = escape_markup(q.shown_question);
    if (!q.labels.empty()) {
      // A non-interactive run takes the first label without asking.
      if (options.non_interactive) {
        if (!options.suppress_output)
          console.print("[dim]auto-selected[/dim] " + question_markup + ": " + escape_markup(q.shown_labels.front()));
        answers[text] = q.labels.front();
        continue;
      }
      console.print("\n[bold]" + question_markup + "[/bold]");
      for (std::size_t i = 0; i < q.labels.size(); ++i)
        console.print("  " + std::to_string(i + 1) + ". " + escape_markup(q.shown_labels[i]));
      std::string entry;
      try {
        auto ask = prompt("Your answer", std::string("1"));
        entry = shown_text::trim(co_await std::move(ask));
      } catch (const console::EndOfInputError&) {
        entry = "1";
      } catch (const PromptInterrupted&) {
        co_return std::nullopt;
      }
      // A blank entry means option 1.
      if (entry.empty()) entry = "1";
      // Up to 9 digits keeps stoul in range. With 3 labels, "2" picks the second label, while "0",
      // "7" or "abc" fall through and are sent as typed.
      if (all_digits(entry) && entry.size() <= 9) {
        std::size_t n = std::stoul(entry);
        if (n >= 1 && n <= q.labels.size()) {
          answers[text] = q.labels[n - 1];
          continue;
        }
      }
      answers[text] = entry;
      continue;
    }
    if (options.non_interactive) {
      answers[text] = options.default_freeform_answer;
      if (!options.suppress_output)
        console.print("[dim]auto-filled[/dim] " + question_markup + ": " +
                      escape_markup(options.default_freeform_answer));
      continue;
    }
    try {
      auto ask = prompt(question_markup, std::nullopt);
      // Free-form answers are sent untrimmed, unlike option entries.
      answers[text] = co_await std::move(ask);
    } catch (const console::EndOfInputError&) {
      answers[text] = options.default_freeform_answer;
    } catch (const PromptInterrupted&) {
      co_return std::nullopt;
    }
  }
  co_return answers;
}

boost::asio::awaitable<std::optional<AskAnswers>> collect_answers(console::Console& console,
                                                                  const renderer::AskPromptRequest& request,
                                                                  const AskAnswerOptions& options, const AskUi& ui) {
  // The form is used only in an interactive run with output and only when the getter yields a
  // terminal.
  if (ui.form_allowed && !options.non_interactive && !options.suppress_output) {
    terminal::Terminal* term = ui.terminal ? ui.terminal() : nullptr;
    if (term) {
      auto op = run_ask_form(*term, request, options.default_freeform_answer, ui.shown);
      std::optional<AskAnswers> answers = co_await std::move(op);
      // A form that returns nothing falls through to the plain prompts for the same request.
      if (answers) co_return std::move(*answers);
    }
  }
  auto plain = prompt_and_answer_with_basic_input(console, request, options, ui.line_prompt, ui.shown);
  co_return co_await std::move(plain);
}

}  // namespace vornik::pilotdeck
