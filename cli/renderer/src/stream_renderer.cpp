/*
 * Renders the agent's message stream on a console: render_message decodes each message's kind and
 * routes it to answer streaming, the live spinner status, the collection plan, generated-file
 * writing, the thinking cache or a dim dump. Across calls, an answer line may be open on screen,
 * held back in pending_line_ (IM profile) or held in held_answer_ (a tail that could begin a
 * secret). end_open_output settles all three, clears the status and ends the line, so every block
 * printer calls it first. Every print other than the plan zeroes plan_lines_on_screen_, which is
 * what lets render_plan redraw in place only while it was the last thing drawn.
 */
#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#include <common/ascii.hpp>
#include <common/json_text.hpp>
#include <common/json_truth.hpp>
#include <common/text.hpp>

#include "renderer/renderer.hpp"

namespace vornik::renderer {

namespace {

using console::escape_markup;

// Once the IM profile's held-back unfinished line grows past this, write_agent_text prints it
// without a line end and marks the line open.
constexpr std::size_t MAX_PENDING_LINE = 16 * 1024;     // IM profile: an unfinished line is shown after this
// The cache drops its oldest block once it holds more than this many; each block's text stops
// growing at MAX_THINKING_BYTES.
constexpr std::size_t MAX_THINKING_BLOCKS = 200;
constexpr std::size_t MAX_THINKING_BYTES = 256 * 1024;  // per block
// During a replay, asks past this count are dropped, not queued.
constexpr std::size_t MAX_HELD_ASKS = 50;
constexpr std::size_t MAX_PLAN_STEPS = 100;
constexpr std::size_t MAX_DUMP_BYTES = 2000;            // compact JSON of unknown messages
constexpr std::size_t MAX_DETAIL_BYTES = 500;           // error detail without --debug
// Within this interval, a status with an unchanged title is not redrawn; a changed title redraws
// at once.
constexpr auto STATUS_REDRAW_INTERVAL = std::chrono::milliseconds(80);

// One frame per redraw, advancing modulo the array size.
constexpr std::array<std::string_view, 10> SPINNER{"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};

using json_text::text_form;  // not cleaned: pass the result through clean_server_text
using json_truth::is_falsy;

// Returns null for any non-object, so callers can look keys up on arrays, strings or null without
// checking the type first.
const Json* member(const Json& msg, std::string_view key) {
  if (!msg.is_object()) return nullptr;
  auto it = msg.find(key);
  if (it == msg.end()) return nullptr;
  return &*it;
}

// A member's text form; absent when missing or null.
std::optional<std::string> member_text(const Json& msg, std::string_view key) {
  const Json* v = member(msg, key);
  if (!v || v->is_null()) return std::nullopt;
  return text_form(*v);
}

using text::bounded;
using text::utf8_prefix;

std::string first_line(std::string_view s) {
  auto nl = s.find('\n');
  return std::string(nl == std::string_view::npos ? s : s.substr(0, nl));
}

// At most `columns` terminal columns (wide scripts counted as two), on one line.
std::string fit_columns(std::string_view s, int columns) {
  std::string out;
  int used = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Sequence length by lead byte: below 0x80 one byte, below 0xE0 two, below 0xF0 three,
    // otherwise four.
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    int width = c >= 0xE1 ? 2 : 1;  // most of U+1000 and above is wide or rare
    if (c == '\t') width = 1;
    if (used + width > columns) {
      out += "…";
      break;
    }
    // The min keeps a sequence cut off at the end of the string within the bytes that remain.
    out.append(s.substr(i, std::min(len, s.size() - i)));
    // A tab counts one column and is written as a space.
    if (c == '\t') out.back() = ' ';
    used += width;
    i += len;
  }
  return out;
}

// The answer text member: "content", else "text", else "message"; absent when none is set.
const Json* agent_text_member(const Json& msg) {
  // A null "content" falls through to "text"; a non-null value of another type is still chosen and
  // later drawn through its text form.
  for (std::string_view key : {"content", "text", "message"}) {
    const Json* v = member(msg, key);
    if (v && !v->is_null()) return v;
  }
  return nullptr;
}

// "message", "topic", "title" or "name", at the top or under "payload".
std::string topic_title(const Json& msg) {
  // Takes the first key whose value is not falsy and whose cleaned text is not blank, trimmed of
  // spaces, tabs and newlines; {"message":"  ","topic":" Deploy "} gives "Deploy".
  auto pick = [](const Json& obj) -> std::string {
    for (std::string_view key : {"message", "topic", "title", "name"}) {
      const Json* v = member(obj, key);
      if (!v || is_falsy(*v)) continue;
      std::string t = clean_server_text(text_form(*v));
      auto b = t.find_first_not_of(" \t\n");
      if (b == std::string::npos) continue;
      auto e = t.find_last_not_of(" \t\n");
      return t.substr(b, e - b + 1);
    }
    return "";
  };
  std::string title = pick(msg);
  // "payload" is searched only when no top-level key yields text, and only if it is an object.
  if (title.empty()) {
    if (const Json* p = member(msg, "payload"); p && p->is_object()) title = pick(*p);
  }
  return title;
}

// Status words are compared lowercased against fixed lists, so "Running" becomes "running" and
// gets the cyan marker; any other word, the empty one included, gets the dim circle.
std::string step_marker(const std::string& status) {
  static const std::array<std::string_view, 6> done{"done", "completed", "complete", "finished", "success", "succeeded"};
  static const std::array<std::string_view, 6> active{"in_progress", "in-progress", "running", "active", "started", "doing"};
  static const std::array<std::string_view, 3> failed{"failed", "error", "cancelled"};
  std::string s = ascii::lower(status);
  if (std::find(done.begin(), done.end(), s) != done.end()) return "[green]✓[/green]";
  if (std::find(active.begin(), active.end(), s) != active.end()) return "[cyan]▸[/cyan]";
  if (std::find(failed.begin(), failed.end(), s) != failed.end()) return "[red]✗[/red]";
  return "[dim]○[/dim]";
}

// Cleaned, markup-escaped server text.

}  // namespace

// Reads a "questions" array when there is one; otherwise, if the message has a top-level
// "question", it reads the message itself as a single question.
AskPromptRequest parse_ask_request(const Json& msg) {
  AskPromptRequest req;
  // Texts stay as received: the answer goes back under the very question text and id the
  // agent sent, so only drawing cleans them.
  if (auto id = member_text(msg, "message_id")) req.message_id = *id;
  // A false, zero or empty value counts as not given: such a question text or label reads
  // as empty (the question form skips an option without a label).
  auto text_of = [](const Json* v) -> std::string {
    if (!v || json_truth::is_falsy(*v)) return {};
    return text_form(*v);
  };
  auto parse_question = [&text_of](const Json& q) {
    AskQuestion out;
    if (q.is_object()) {
      out.question = text_of(member(q, "question"));
      if (const Json* opts = member(q, "options"); opts && opts->is_array()) {
        for (const Json& opt : *opts) {
          // Null options are dropped. A non-object option is its own label, and an object without
          // a label yields an empty one.
          if (opt.is_null()) continue;
          out.options.push_back(AskOption{text_of(opt.is_object() ? member(opt, "label") : &opt)});
        }
      }
    } else {
      // A question entry that is not an object, such as a bare string, is the question text
      // itself, with no options.
      out.question = text_of(&q);
    }
    return out;
  };
  if (const Json* qs = member(msg, "questions"); qs && qs->is_array()) {
    // Every array entry becomes a question, even one whose text reads as empty.
    for (const Json& q : *qs) req.questions.push_back(parse_question(q));
  } else if (member(msg, "question")) {
    // A single question given at the top level.
    req.questions.push_back(parse_question(msg));
  }
  return req;
}

// The IM profile forces plain output whatever plain_output says, because IM hosts take only plain
// user-visible lines.
StreamRenderer::StreamRenderer(StreamRendererOptions options)
    : console_(std::move(options.console)),
      profile_(std::move(options.render_profile)),
      sticky_plan_(options.sticky_collection_plan_live),
      writer_(std::move(options.artifact_writer)) {
  if (!console_) throw std::invalid_argument("StreamRenderer needs a console");
  if (profile_ != RENDER_PROFILE_TERMINAL && profile_ != RENDER_PROFILE_IM)
    throw std::invalid_argument("unknown render profile: " + profile_);
  plain_ = options.plain_output || profile_ == RENDER_PROFILE_IM;
  // After this line writer_ is callable, so render_file_monitor can call it without a check.
  if (!writer_) writer_ = write_generated_files;
}

// Prints held or pending answer text and ends an open line; console exceptions are swallowed
// because a destructor must not throw.
StreamRenderer::~StreamRenderer() {
  try {
    end_open_output();
  } catch (...) {
  }
}

// Masking runs on the cleaned text, so a secret that control characters broke up in the raw text
// is matched once they are removed.
std::string StreamRenderer::shown(std::string_view text) { return masked(clean_server_text(text)); }

// Escaping comes last so the masked text can go straight into markup strings.
std::string StreamRenderer::esc(std::string_view text) { return escape_markup(shown(text)); }

// With no secrets set, the text is returned without a masker pass.
std::string StreamRenderer::masked(std::string text) {
  if (masker_.empty()) return text;
  return masker_.mask(text);
}

void StreamRenderer::set_secrets(std::vector<std::string> secrets) { masker_ = text::SecretMasker(std::move(secrets)); }

// Both draw_status and the in-place plan redraw check this: enabled, not plain, and a terminal
// console.
bool StreamRenderer::live_status_active() const {
  return live_status_enabled_ && !plain_ && console_->is_terminal();
}

// Zeroing plan_lines_on_screen_ records that the plan is no longer the last thing on screen, which
// turns off its in-place redraw.
void StreamRenderer::print_block(std::string_view markup) {
  end_open_output();
  plan_lines_on_screen_ = 0;
  console_->print(markup);
}

void StreamRenderer::print_literal_line(std::string_view text, std::string_view style) {
  end_open_output();
  plan_lines_on_screen_ = 0;
  // In plain mode the style is dropped, leaving bare text.
  console_->print_text(clean_server_text(text), plain_ ? std::string_view{} : style);
}

// The held tail comes first because writing it may open a line or fill pending_line_; the steps
// that follow then end that line too.
void StreamRenderer::end_open_output() {
  if (!held_answer_.empty()) {
    // The answer ends here: what was held back cannot become a secret any more.
    masked_scratch_.clear();
    // Uses the full mask rather than mask_prefix: the answer has ended, so the whole tail is
    // masked as final text.
    masker_.mask(held_answer_, masked_scratch_);
    held_answer_.clear();
    write_agent_text(masked_scratch_);
  }
  clear_status();
  if (!pending_line_.empty()) {
    console_->print_text(pending_line_, {}, "\n");
    pending_line_.clear();
    line_open_ = false;
  } else if (line_open_) {
    console_->print("", "\n");
    line_open_ = false;
  }
}

void StreamRenderer::write_agent_text(std::string_view text) {
  // An empty piece returns here, so line_open_ stays as it was and text.back() below is never read
  // on empty input.
  if (text.empty()) return;
  clear_status();
  plan_lines_on_screen_ = 0;
  // For example, with pending "Hel" and a piece "lo\nWor", this prints "Hello\n" and keeps "Wor"
  // pending.
  if (profile_ == RENDER_PROFILE_IM) {
    // Whole lines only, so a reader of standard output never sees half a line
    // interleaved with a generated-file line.
    // memrchr: the library's rfind looks at one byte at a time, for every chunk of the answer.
    const void* found = ::memrchr(text.data(), '\n', text.size());
    const auto nl = found ? static_cast<std::size_t>(static_cast<const char*>(found) - text.data()) : std::string_view::npos;
    if (nl == std::string_view::npos) {
      pending_line_.append(text);
    } else {
      pending_line_.append(text.substr(0, nl + 1));
      console_->print_text(pending_line_, {}, "");
      pending_line_.assign(text.substr(nl + 1));
      line_open_ = false;
    }
    // The overlong line is printed without a line end; line_open_ makes end_open_output add the
    // newline later.
    if (pending_line_.size() > MAX_PENDING_LINE) {
      console_->print_text(pending_line_, {}, "");
      pending_line_.clear();
      line_open_ = true;
    }
    return;
  }
  console_->print_text(text, {}, "");
  // A piece not ending in a newline leaves the line open for the next piece or for
  // end_open_output.
  line_open_ = text.back() != '\n';
}

void StreamRenderer::draw_status(std::string_view title) {
  // The spinner is never drawn over an unfinished answer line, because its carriage return and
  // erase-line would wipe that text.
  if (!live_status_active() || line_open_ || !pending_line_.empty()) return;
  auto now = std::chrono::steady_clock::now();
  if (status_shown_ && title == status_title_ && now - status_drawn_at_ < STATUS_REDRAW_INTERVAL) return;
  spinner_frame_ = (spinner_frame_ + 1) % SPINNER.size();
  // Four columns are left for the spinner frame and its space, with at least 10 for the title, so
  // the status stays on the row that "\r\x1b[2K" clears.
  std::string shown = fit_columns(title, std::max(10, console_->width() - 4));
  std::string line = "\r\x1b[2K";
  line += console_->render("[cyan]" + std::string(SPINNER[spinner_frame_]) + "[/cyan] [dim]" +
                           escape_markup(shown) + "[/dim]");
  console_->write_raw(line);
  status_shown_ = true;
  status_title_.assign(title);
  status_drawn_at_ = now;
}

// status_title_ is kept, so later progress without a title reuses it.
void StreamRenderer::clear_status() {
  if (!status_shown_) return;
  console_->write_raw("\r\x1b[2K");
  status_shown_ = false;
}

void StreamRenderer::stop_thinking_status() { clear_status(); }

void StreamRenderer::set_live_status_enabled(bool enabled) {
  live_status_enabled_ = enabled;
  if (!enabled) clear_status();
}

void StreamRenderer::set_artifact_thread_hint(std::optional<std::string> thread_id) {
  // An empty thread id counts as unknown.
  if (thread_id && thread_id->empty()) thread_id.reset();
  thread_hint_ = std::move(thread_id);
}

// The plan signature is cleared so a replayed plan is drawn even if it matches the last live one.
void StreamRenderer::begin_historical_replay() {
  end_open_output();
  held_asks_.clear();
  plan_signature_.clear();
  plan_lines_on_screen_ = 0;
}

// Swapping first empties held_asks_ before drawing, so each held ask is drawn once.
void StreamRenderer::flush_pending_historical_asks() {
  std::vector<AskPromptRequest> held;
  held.swap(held_asks_);
  for (const auto& request : held) draw_historical_ask(request);
}

// Clearing status_title_ makes the next turn's untitled progress show "Thinking…" instead of the
// old title. Clearing anonymous_open_ starts a new anonymous thinking block.
void StreamRenderer::reset_turn_state() {
  end_open_output();
  plan_signature_.clear();
  plan_lines_on_screen_ = 0;
  anonymous_open_ = false;
  status_title_.clear();
}

void StreamRenderer::flush_deferred_output() {
  end_open_output();
  console_->flush();
}

void StreamRenderer::ensure_line_start() { end_open_output(); }

bool StreamRenderer::answer_line_open() const {
  return line_open_ || !pending_line_.empty() || !held_answer_.empty();
}

// Options with empty labels are skipped, as the question form skips them.
void StreamRenderer::draw_historical_ask(const AskPromptRequest& request) {
  if (plain_) return;  // questions are not part of the plain transcript
  std::string out = "[dim]Agent asked earlier:[/dim]";
  for (const auto& q : request.questions) {
    out += "\n[dim]  ? " + esc(q.question) + "[/dim]";
    for (const auto& opt : q.options) {
      if (!opt.label.empty()) out += "\n[dim]    - " + esc(opt.label) + "[/dim]";
    }
  }
  print_block(out);
}

// Text with an id is appended to the newest block of that id. Text without one continues the open
// anonymous block until another message kind closes it. Two anonymous thinking messages in a row
// both extend "thinking-1"; after an agent message, the next one starts "thinking-2".
void StreamRenderer::cache_thinking(const Json& msg) {
  std::string content = clean_server_text(member_text(msg, "content").value_or(""));
  std::optional<std::string> id = member_text(msg, "id");
  if (id) *id = clean_server_text(*id);
  // An id that cleans to empty counts as no id.
  if (id && id->empty()) id.reset();

  ThinkingBlock* block = nullptr;
  if (id) {
    anonymous_open_ = false;
    for (auto it = thinking_.rbegin(); it != thinking_.rend(); ++it) {
      if (it->id == *id) {
        block = &*it;
        break;
      }
    }
    // An unknown id without content creates no empty block.
    if (!block && content.empty()) return;
    if (!block) block = &thinking_.emplace_back(ThinkingBlock{*id, {}});
  } else {
    if (content.empty()) return;
    // The emptiness check keeps back() below from reading an empty deque after every block has
    // been evicted.
    if (!anonymous_open_ || thinking_.empty()) {
      thinking_.push_back(ThinkingBlock{"thinking-" + std::to_string(++anonymous_thinking_), {}});
      anonymous_open_ = true;
    }
    block = &thinking_.back();
  }
  // Computed so a full block gets room 0 instead of wrapping around; content is cut to the room
  // left.
  std::size_t room = MAX_THINKING_BYTES > block->text.size() ? MAX_THINKING_BYTES - block->text.size() : 0;
  block->text.append(utf8_prefix(content, room));
  while (thinking_.size() > MAX_THINKING_BLOCKS) {
    thinking_.pop_front();
    if (thinking_.empty()) anonymous_open_ = false;
  }
}

// A selector matches by prefix, which covers equality. Ids and texts are cached cleaned but
// unmasked, so masking here also applies secrets set after the block was cached.
void StreamRenderer::render_thinking_history(const std::optional<std::string>& selector) {
  std::string sel = selector.value_or("");
  std::string out;
  std::size_t shown = 0;
  for (const auto& block : thinking_) {
    if (!sel.empty() && !block.id.starts_with(sel)) continue;
    if (shown++) out += "\n";
    const std::string id = escape_markup(masked(block.id));
    out += plain_ ? "thinking " + id : "[bold magenta]thinking " + id + "[/bold magenta]";
    out += "\n" + escape_markup(masked(block.text));
  }
  if (shown == 0) {
    std::string text = sel.empty() ? "no cached thinking blocks" : "no cached thinking block matches " + esc(sel);
    out = plain_ ? text : "[dim]" + text + "[/dim]";
  }
  print_block(out);
}

// Thinking is cached in every mode, so the thinking history has blocks to list in plain output as
// well.
void StreamRenderer::render_progress(const Json& msg, const messages::MessageType& type, bool historical) {
  using messages::Kind;
  if (type.thinking()) cache_thinking(msg);
  // In plain mode only commentary whose phase is "complete" is printed; every other progress
  // message draws nothing.
  if (plain_) {
    // Plain transcripts carry commentary only once its phase is complete.
    if (type.commentary()) {
      const Json* phase = member(msg, "phase");
      std::string phase_text = (!phase || is_falsy(*phase)) ? "" : text_form(*phase);
      if (phase_text == "complete") {
        std::string content = shown(member_text(msg, "content").value_or(""));
        if (!content.empty()) print_literal_line(content);
      }
    }
    return;
  }
  if (historical || !live_status_active()) return;
  std::string title;
  const Kind kind = type.kind();
  // Step kinds take their "title". Failing that, any kind other than thinking and heartbeat takes
  // "content". The first line is kept, and an empty result falls back to the last title, so a
  // heartbeat during a step keeps showing the step.
  if (kind == Kind::step_discovered || kind == Kind::step_started || kind == Kind::step_progress)
    title = member_text(msg, "title").value_or("");
  if (title.empty() && !type.thinking() && kind != Kind::heartbeat) title = member_text(msg, "content").value_or("");
  title = first_line(shown(title));
  if (title.empty()) title = status_title_.empty() ? "Thinking…" : status_title_;
  draw_status(title);
}

void StreamRenderer::render_plan(const Json& msg, bool historical) {
  if (plain_) return;
  std::string title = shown(first_line(member_text(msg, "title").value_or("")));
  if (title.empty()) title = "Plan";
  std::vector<std::pair<std::string, std::string>> steps;  // title, status
  if (const Json* s = member(msg, "steps"); s && s->is_array()) {
    for (const Json& step : *s) {
      if (step.is_object()) {
        std::string t = member_text(step, "title").value_or("");
        // A step object without a title is shown by its whole JSON text form.
        if (t.empty()) t = text_form(step);
        steps.emplace_back(first_line(shown(t)),
                           shown(member_text(step, "status").value_or("")));
      } else {
        steps.emplace_back(first_line(shown(text_form(step))), "");
      }
    }
  }
  // The separators 0x1F and 0x1E are control characters that cleaning removes from every field, so
  // no two different plans can share a signature.
  std::string signature = title;
  for (const auto& [t, st] : steps) signature += "\x1f" + t + "\x1e" + st;
  if (signature == plan_signature_) return;  // nothing changed since it was drawn
  plan_signature_ = std::move(signature);

  std::string out = "[bold]" + escape_markup(title) + "[/bold]";
  std::size_t lines = 1;
  // For 130 steps, 100 rows are drawn and then "… 30 more", giving lines = 102 counting the title.
  for (std::size_t i = 0; i < steps.size() && i < MAX_PLAN_STEPS; ++i, ++lines) {
    out += "\n  " + step_marker(steps[i].second) + " " + escape_markup(bounded(steps[i].first, 400));
  }
  if (steps.size() > MAX_PLAN_STEPS) {
    out += "\n  [dim]… " + std::to_string(steps.size() - MAX_PLAN_STEPS) + " more[/dim]";
    ++lines;
  }
  // In-place redraw needs the sticky option, a live terminal status, the previous plan still last
  // on screen, and no answer text open, pending or held.
  if (sticky_plan_ && !historical && live_status_active() && plan_lines_on_screen_ > 0 && !line_open_ &&
      pending_line_.empty() && held_answer_.empty()) {
    // The plan is still the last thing on screen: draw the new one over it.
    clear_status();
    // ESC[nF moves the cursor up over the n lines of the previous plan to column 1, and ESC[J
    // erases from there to the end of the screen.
    console_->write_raw("\x1b[" + std::to_string(plan_lines_on_screen_) + "F\x1b[J");
    console_->print(out);
  } else {
    print_block(out);
  }
  // Stored after either branch, so the next plan knows how many lines to replace.
  plan_lines_on_screen_ = lines;
}

void StreamRenderer::render_file_monitor(const Json& msg, bool historical) {
  std::string file_type = member_text(msg, "file_type").value_or("");
  std::string file_path = member_text(msg, "file_path").value_or("");
  // Replayed reports only get a dim note; the writer is not called.
  if (historical) {
    // The files of a replayed turn were written when it ran live.
    if (!plain_) print_block("[dim]earlier generated file: " + esc(file_path) + "[/dim]");
    return;
  }
  const Json* content = member(msg, "content");
  // A missing "content" is passed as this static null value.
  static const Json null_content;
  std::vector<GeneratedFile> files;
  // A writer exception becomes one red line, and no file lines are printed for this report.
  try {
    files = writer_(file_type, file_path, content ? *content : null_content, thread_hint_);
  } catch (const std::exception& e) {
    std::string text = "Could not save the generated file " + shown(file_path) + ": " +
                       shown(e.what());
    print_literal_line(text, "red");
    return;
  }
  // Readers of standard output take exactly one line per file.
  auto one_line = [](std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
  };
  for (const auto& [label, path] : files) {
    print_literal_line(format_generated_line(one_line(shown(label)), one_line(shown(path))));
  }
}

// Without secrets or a held tail, the cleaned piece goes straight out. Otherwise mask_prefix
// writes the masked part that cannot begin a secret and returns how many bytes it took; the rest
// waits in held_answer_.
void StreamRenderer::render_agent_message(const Json& msg) {
  // The streaming hot path: the text is used where it lies when it needs no cleaning, and
  // goes to the console without markup work; scratch buffers keep their capacity.
  std::string_view text;
  if (const Json* v = agent_text_member(msg)) {
    if (v->is_string()) {
      text = v->get_ref<const std::string&>();
    } else {
      form_scratch_ = text_form(*v);
      text = form_scratch_;
    }
  }
  // The view points into msg or clean_scratch_, and it is used up before the next call reuses that
  // scratch.
  const std::string_view cleaned = clean_server_text(text, clean_scratch_);
  if (masker_.empty() && held_answer_.empty()) {
    write_agent_text(cleaned);
    return;
  }
  // A secret may be cut between two pieces: a tail that could begin one waits for the next.
  masked_scratch_.clear();
  if (held_answer_.empty()) {
    bool untouched = false;
    const std::size_t taken = masker_.mask_prefix(cleaned, masked_scratch_, &untouched);
    // When nothing was masked or held, the cleaned view is written directly and the masked copy is
    // skipped.
    if (untouched) {
      write_agent_text(cleaned);
      return;
    }
    held_answer_.assign(cleaned.substr(taken));
  } else {
    // Appending lets a secret cut across pieces be matched whole; the taken prefix is erased from
    // the held tail.
    held_answer_.append(cleaned);
    held_answer_.erase(0, masker_.mask_prefix(held_answer_, masked_scratch_));
  }
  write_agent_text(masked_scratch_);
}

std::optional<AskPromptRequest> StreamRenderer::render_message(const Json& msg, bool historical) {
  return render_message(msg, messages::MessageType::of(msg), historical);
}

std::optional<AskPromptRequest> StreamRenderer::render_message(const Json& msg, const messages::MessageType& type,
                                                               bool historical) {
  using messages::Kind;
  const Kind kind = type.kind();
  if (kind == Kind::agent_message) {
    anonymous_open_ = false;
    render_agent_message(msg);
    return std::nullopt;
  }
  if (!type.thinking()) anonymous_open_ = false;

  // A replayed ask is held back (up to MAX_HELD_ASKS) but still returned; a live ask settles
  // output and flushes first, so the question form draws below it.
  if (kind == Kind::ask) {
    AskPromptRequest request = parse_ask_request(msg);
    if (historical) {
      if (held_asks_.size() < MAX_HELD_ASKS) held_asks_.push_back(request);
    } else {
      end_open_output();  // the question form draws below clean output
      plan_lines_on_screen_ = 0;
      console_->flush();  // and after everything printed so far
    }
    return request;
  }
  if (type.progress()) {
    render_progress(msg, type, historical);
    return std::nullopt;
  }
  if (kind == Kind::collection_plan) {
    render_plan(msg, historical);
    return std::nullopt;
  }
  if (kind == Kind::file_monitor) {
    render_file_monitor(msg, historical);
    return std::nullopt;
  }
  if (kind == Kind::complete || kind == Kind::connection_error || kind == Kind::metadata || kind == Kind::config ||
      kind == Kind::resume_complete) {
    end_open_output();
    return std::nullopt;
  }
  if (kind == Kind::turn_state) {
    // The state is lowercased; only "idle" ends open output.
    std::string state = ascii::lower(member_text(msg, "state").value_or(""));
    if (state == "idle") end_open_output();
    return std::nullopt;
  }
  if (kind == Kind::terminated) {
    end_open_output();
    if (!plain_) print_block("[yellow]Turn terminated.[/yellow]");
    return std::nullopt;
  }
  if (kind == Kind::error) {
    // Shows "message", falling back to the whole message's text form, cleaned, masked and cut to
    // 4000.
    std::string text = bounded(shown(member_text(msg, "message").value_or(text_form(msg))), 4000);
    if (plain_) {
      print_literal_line("Error: " + text);
    } else {
      print_block("[bold red]Error:[/bold red] " + escape_markup(text));
    }
    return std::nullopt;
  }
  // Topics, raw messages and unknown kinds appear only in styled output.
  if (plain_) return std::nullopt;  // nothing else is part of a plain transcript
  if (kind == Kind::topic_message) {
    // topic_title has already cleaned the text, so it is only masked here.
    std::string title = masked(topic_title(msg));
    if (!title.empty()) print_block("[dim]topic: " + escape_markup(first_line(title)) + "[/dim]");
    return std::nullopt;
  }
  if (kind == Kind::raw) {
    std::string raw = member_text(msg, "raw").value_or("");
    print_block("[dim]_raw: " + escape_markup(bounded(shown(raw), MAX_DUMP_BYTES)) + "[/dim]");
    return std::nullopt;
  }
  // Any other kind is dumped as its JSON text form cut to MAX_DUMP_BYTES, labelled with its type
  // name, or "message" when the type is empty.
  std::string dump = bounded(shown(text_form(msg)), MAX_DUMP_BYTES);
  std::string label = type.empty() ? "message" : shown(type.name());
  print_block("[dim]" + escape_markup(label) + ": " + escape_markup(dump) + "[/dim]");
  return std::nullopt;
}

void StreamRenderer::render_invocation_error(std::string_view summary, std::string_view hint,
                                             const std::optional<std::string>& detail, bool debug) {
  std::string out = plain_ ? "Error: " + esc(summary) : "[bold red]Error:[/bold red] " + esc(summary);
  out += plain_ ? "\nHint: " + esc(hint) : "\n[yellow]Hint:[/yellow] " + esc(hint);
  if (detail && !detail->empty()) {
    std::string d = shown(*detail);
    // Without debug, only the detail's first line is kept, cut to MAX_DETAIL_BYTES.
    if (!debug) {
      std::string line = first_line(d);
      d = bounded(line, MAX_DETAIL_BYTES);
    }
    out += plain_ ? "\nDetail: " + escape_markup(d) : "\n[dim]Detail: " + escape_markup(d) + "[/dim]";
  }
  print_block(out);
}

void StreamRenderer::render_session_notice(std::string_view text, bool warning) {
  if (plain_) {
    print_block(esc(text));
  } else {
    print_block(warning ? "[yellow]" + esc(text) + "[/yellow]" : "[dim]" + esc(text) + "[/dim]");
  }
}

void StreamRenderer::render_banner(std::string_view endpoint, std::string_view user_id, std::string_view thread_id,
                                   const std::optional<std::string>& language, bool hide_session_details) {
  auto field = [&](std::string_view name, std::string_view value) {
    // Names are padded to 10 characters, and a longer name gets a single space; "language" (8)
    // gets two.
    std::string padded = std::string(name) + std::string(name.size() < 10 ? 10 - name.size() : 1, ' ');
    return plain_ ? "\n" + padded + esc(value) : "\n[dim]" + padded + "[/dim]" + esc(value);
  };
  std::string out = plain_ ? "Vornik - Agent Loop CLI" : "[bold cyan]Vornik[/bold cyan] [dim]Agent Loop CLI[/dim]";
  if (!hide_session_details) {
    out += field("endpoint", endpoint.empty() ? "-" : endpoint);
    out += field("user", user_id.empty() ? "-" : user_id);
    out += field("thread", thread_id.empty() ? "(awaiting metadata)" : thread_id);
  }
  // The language row is shown even when the session details are hidden.
  out += field("language", language && !language->empty() ? std::string_view(*language) : "-");
  std::string tip = "Type /help for commands, /exit to quit.";
  out += plain_ ? "\n" + tip : "\n[dim]" + tip + "[/dim]";
  print_block(out);
}

void StreamRenderer::render_help(const std::vector<HelpEntry>& commands) {
  std::string out = plain_ ? "Commands" : "[bold cyan]Commands[/bold cyan]";
  for (const auto& command : commands) {
    std::string name(command.label);
    // Labels are padded to 22 bytes before escaping so descriptions line up; "/resume <thread_id>"
    // (19) gets three spaces, and longer labels are neither cut nor given a gap.
    if (name.size() < 22) name.append(22 - name.size(), ' ');
    out += "\n  " + escape_markup(name) + (plain_ ? escape_markup(command.description)
                                                  : "[dim]" + escape_markup(command.description) + "[/dim]");
  }
  // The tip names /quit, which has no row in the command table.
  std::string tail = "/quit also exits; any other line is sent to the agent.";
  out += plain_ ? "\n" + tail : "\n[dim]" + tail + "[/dim]";
  print_block(out);
}

}  // namespace vornik::renderer
