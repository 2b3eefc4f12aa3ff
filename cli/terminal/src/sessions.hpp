// What waits for keys on the terminal's stack: a prompt (the line editor) or a form.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/async.hpp"
#include "terminal/form.hpp"
#include "terminal/line_editor.hpp"
#include "terminal/screen.hpp"

namespace vornik::terminal::detail {

// What process() does after a key that left the session waiting: nothing, draw the top session
// again, or clear the screen. A key that ends the session always yields none, because process()
// returns as soon as the session is done.
enum class KeyOutcome { none, redraw, clear_screen };

// A prompt or a form that waits for keys.
struct TerminalSession {
  // `erase` becomes erase_when_done, which pop() reads to choose between hiding the drawing and
  // leaving its final frame on screen.
  explicit TerminalSession(const boost::asio::any_io_executor& ex, const StyleSheet& s, bool erase)
      : renderer(s), styles(s), erase_when_done(erase), done_event(ex) {}
  virtual ~TerminalSession() = default;
  virtual Frame render(int width, int height) = 0;
  virtual Frame final_frame(int width) = 0;
  virtual KeyOutcome handle(const Key& key) = 0;
  // The terminal went away: end as if the input ended.
  virtual void end_of_input() = 0;
  // Keys typed while no prompt waited are meant for a prompt, not for a form.
  virtual bool takes_typed_ahead() const { return false; }

  RegionRenderer renderer;
  StyleSheet styles;
  Frame frame;  // the last drawing, drawn again when nothing in the session changed
  bool erase_when_done;
  bool done = false;
  async::Event done_event;

  // done is set before the event fires. process() checks done right after handle(), so it stops
  // feeding keys to this session, and the coroutine waiting on done_event resumes.
  void finish() {
    done = true;
    done_event.set();
  }
};

// Prompts pass false for erase_when_done, so a completed prompt leaves its final line on screen.
struct LineSession : TerminalSession {
  LineSession(const boost::asio::any_io_executor& ex, PromptOptions options, std::vector<std::string> history)
      : TerminalSession(ex, merged(options.style), false), editor(std::move(options), std::move(history)) {}

  // The defaults come first, and the caller's sheet is merged over them so that its entries win.
  static StyleSheet merged(const StyleSheet& s) {
    StyleSheet out = default_prompt_styles();
    out.merge(s);
    return out;
  }

  Frame render(int width, int height) override { return editor.render(width, height); }
  Frame final_frame(int) override { return editor.final_frame(); }
  KeyOutcome handle(const Key& key) override {
    // Accept stores the text. Interrupt sets the flag with result left as it is, and read_line
    // throws Interrupted for it. End of input empties result, so read_line returns no line.
    switch (editor.handle(key)) {
      case EditResult::none: return KeyOutcome::none;
      case EditResult::redraw: return KeyOutcome::redraw;
      case EditResult::clear_screen: return KeyOutcome::clear_screen;
      case EditResult::accept: result = editor.text(); break;
      case EditResult::interrupt: interrupted = true; break;
      case EditResult::end_of_input: result.reset(); break;
    }
    finish();
    return KeyOutcome::none;
  }
  // Ends like Ctrl+D would: no result and no interrupt. It is called for sessions still waiting
  // when the terminal closes.
  void end_of_input() override {
    result.reset();
    finish();
  }
  bool takes_typed_ahead() const override { return true; }

  LineEditor editor;
  std::optional<std::string> result;
  bool interrupted = false;
};

struct FormSession : TerminalSession {
  FormSession(const boost::asio::any_io_executor& ex, FormSpec f)
      : TerminalSession(ex, merged(f.style), f.erase_when_done), form(std::move(f)) {}

  static StyleSheet merged(const StyleSheet& s) {
    StyleSheet out = default_form_styles();
    out.merge(s);
    return out;
  }

  // The scroll position lives in the session, so it carries from one render to the next. The final
  // frame is rendered with width only, without a height or scroll.
  Frame render(int width, int height) override { return render_form(form, width, height, &scroll); }
  Frame final_frame(int width) override { return render_form(form, width); }
  KeyOutcome handle(const Key& key) override {
    // With no on_key set, every key is ignored, and only end_of_input can end the form.
    FormReply reply = form.on_key ? form.on_key(key) : FormReply::ignore;
    switch (reply) {
      case FormReply::ignore: return KeyOutcome::none;
      case FormReply::redraw: return KeyOutcome::redraw;
      // finished tells finish from cancel. run_form returns it and marks the pop completed only
      // when it is true, so a cancelled form is hidden.
      case FormReply::finish: finished = true; break;
      case FormReply::cancel: finished = false; break;
    }
    finish();
    return KeyOutcome::none;
  }
  void end_of_input() override {
    finished = false;
    finish();
  }

  FormSpec form;
  FormScroll scroll;
  bool finished = false;
};

}  // namespace vornik::terminal::detail
