/*
 * Exercises the stream renderer by feeding it JSON messages and checking what reaches a console
 * whose output is captured in a string, byte for byte or by substring. Each test builds options
 * with `make`, pointing the renderer at a `Screen` and optionally at a writer that records every
 * artifact call in a `Recorded`. Two setups recur: the IM profile with plain output and no colour,
 * and the terminal profile with colour, a live status line and redrawn plans. The tests cover
 * streaming and held lines, generated files, reports, removal of control bytes from server text,
 * plans, questions, the thinking cache and tolerance of odd message shapes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "renderer/renderer.hpp"
#include "temp_dir.hpp"

namespace vornik::renderer {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The console's sink appends into this object's `text` through `this`, so a copy of a Screen would
// share the console but never see its output.
struct Screen {
  std::string text;
  std::shared_ptr<console::Console> console;

  // terminal: a colour terminal; otherwise a plain stream without colour.
  explicit Screen(bool terminal) {
    // The two flags move together: a terminal gets colour, anything else gets neither terminal
    // handling nor colour.
    console::ConsoleOptions opts;
    opts.force_terminal = terminal;
    opts.no_color = !terminal;
    console = std::make_shared<console::Console>(opts, [this](std::string_view b) { text.append(b); });
  }
  // Returning and emptying the buffer lets each later check see only what the next call wrote.
  std::string take() { return std::exchange(text, {}); }
};

// `hints` and `contents` gain one entry per writer call, in call order, so index 0 is the first
// file the renderer tried to save.
struct Recorded {
  std::vector<GeneratedFile> files;
  std::vector<std::optional<std::string>> hints;
  std::vector<Json> contents;
};

// `rec` is captured by reference and must outlive the returned writer; type "none" yields no
// files, any other type yields exactly one.
ArtifactWriter fake_writer(Recorded& rec) {
  return [&rec](const std::string& type, const std::string& path, const Json& content,
                const std::optional<std::string>& hint) {
    rec.hints.push_back(hint);
    rec.contents.push_back(content);
    std::vector<GeneratedFile> out;
    if (type == "none") return out;
    // With hint "T1" and path "report.csv" this gives
    // "/home/u/.vornik/T1/generated_files/0123456789_report.csv"; with no hint the folder is
    // "unknown-thread".
    out.emplace_back(path, "/home/u/.vornik/" + hint.value_or("unknown-thread") + "/generated_files/0123456789_" + path);
    return out;
  };
}

// With no writer given, the renderer's own writer is used (the thread-folder test relies on that);
// `sticky` enables in-place plan redraws.
StreamRenderer make(Screen& s, std::string_view profile, bool plain, ArtifactWriter w = {}, bool sticky = false) {
  StreamRendererOptions o;
  o.console = s.console;
  o.plain_output = plain;
  o.render_profile = std::string(profile);
  o.artifact_writer = std::move(w);
  o.sticky_collection_plan_live = sticky;
  return StreamRenderer(std::move(o));
}

Json msg(std::string_view text) { return Json::parse(text); }

// A recorded turn: progress, commentary, streamed answer, a plan, a question, a
// generated file, text with escape sequences and markup, and the end.
std::vector<Json> recorded_turn() {
  // In plain output only the completed commentary, the agent messages and the file notice appear;
  // progress, running commentary, thinking, the plan, the topic, the unknown type and "complete"
  // print nothing.
  return {
      msg(R"({"type":"step_started","title":"Searching"})"),
      msg(R"({"type":"agent_thinking","id":"t1","content":"hmm"})"),
      msg(R"({"type":"commentary","phase":"running","content":"working"})"),
      msg(R"({"type":"commentary","phase":"complete","content":"Looked up [bold]data[/bold]"})"),
      msg(R"({"type":"agent_message","content":"Hello, "})"),
      msg(R"({"type":"agent_message","content":"world!\nSecond"})"),
      msg(R"({"type":"collect_plan","title":"Plan","steps":["a",{"title":"b","status":"done"}]})"),
      msg(R"({"type":"file_monitor","file_type":"csv","file_path":"report.csv","content":"x,y"})"),
      msg(R"({"type":"agent_message","content":"Bye \u001b[31mred\u001b[0m [red]x[/red]"})"),
      msg(R"({"type":"topic_message","title":"A topic"})"),
      msg(R"({"type":"weird","n":1})"),
      msg(R"({"type":"complete"})"),
  };
}

// Both profiles must give identical bytes: the ESC bytes are dropped, leaving "[31mred[0m", and
// markup such as "[red]" is printed literally rather than interpreted.
TEST(StreamRendererPlain, RecordedTurnShowsOnlyUserVisibleTextByteForByte) {
  for (bool im : {true, false}) {
    Screen s(false);
    Recorded rec;
    auto r = make(s, im ? RENDER_PROFILE_IM : RENDER_PROFILE_TERMINAL, true, fake_writer(rec));
    r.set_artifact_thread_hint("T1");
    for (const auto& m : recorded_turn()) r.render_message(m);
    // Flushing makes sure a line the IM profile may still be holding reaches the screen before the
    // comparison.
    r.flush_deferred_output();
    EXPECT_EQ(s.text,
              "Looked up [bold]data[/bold]\n"
              "Hello, world!\n"
              "Second\n"
              "Generated a file: report.csv (/home/u/.vornik/T1/generated_files/0123456789_report.csv)\n"
              "Bye [31mred[0m [red]x[/red]\n")
        << (im ? "im" : "plain terminal profile");
    // Only the file_monitor message reaches the writer, and it carries the hint set above.
    ASSERT_EQ(rec.hints.size(), 1u);
    EXPECT_EQ(rec.hints[0], "T1");
    EXPECT_EQ(rec.contents[0], "x,y");
  }
}

// "part" stays held with no newline; the next frame completes "part one", a session notice first
// ends the held "part two", and turn_state IDLE ends "tail".
TEST(StreamRendererPlain, ImProfileHoldsAnUnfinishedLineUntilItEnds) {
  Screen s(false);
  auto r = make(s, RENDER_PROFILE_IM, true);
  r.render_message(msg(R"({"type":"agent_message","content":"part"})"));
  EXPECT_EQ(s.text, "");
  r.render_message(msg(R"({"type":"agent_message","content":" one\npart two"})"));
  EXPECT_EQ(s.take(), "part one\n");
  r.render_session_notice("thread_id=T1 | reuse with --thread-id T1 or /resume T1");
  EXPECT_EQ(s.take(), "part two\nthread_id=T1 | reuse with --thread-id T1 or /resume T1\n");
  r.render_message(msg(R"({"type":"agent_message","content":"tail"})"));
  r.render_message(msg(R"({"type":"turn_state","state":"IDLE"})"));
  EXPECT_EQ(s.take(), "tail\n");
}

// 100000 frames of "ab" must give 200000 letters with nothing between frames, plus the single
// newline that the flush adds: 200001 bytes.
TEST(StreamRendererPlain, ManySmallFramesArriveWhole) {
  Screen s(false);
  auto r = make(s, RENDER_PROFILE_IM, true);
  const Json frame = msg(R"({"type":"agent_message","content":"ab"})");
  std::size_t frames = 100000;
  for (std::size_t i = 0; i < frames; ++i) r.render_message(frame);
  r.flush_deferred_output();
  ASSERT_EQ(s.text.size(), 2 * frames + 1);
  EXPECT_EQ(s.text.find_first_not_of("ab"), 2 * frames);
  EXPECT_EQ(s.text.back(), '\n');
}

// No writer is passed, so files really land under the temporary home; the json_folder message
// yields one file per entry.
TEST(StreamRendererPlain, GeneratedFileWrittenUnderTheThreadFolder) {
  vornik::test_support::TempHome temp;
  const std::string home = temp.home().string();

  Screen s(false);
  auto r = make(s, RENDER_PROFILE_IM, true);
  r.set_artifact_thread_hint("thread-1");
  r.render_message(msg(R"({"type":"file_monitor","file_type":"json_folder","file_path":"out/",
                           "content":{"a.json":{"k":1},"b.txt":"two"}})"));
  r.render_message(msg(R"({"type":"file_monitor","file_type":"excel","file_path":"x.xlsx","content":"zz"})"));

  // Group 1 is the label, group 3 the absolute saved path; every printed line must match, so the
  // excel message with string content prints nothing at all.
  std::regex line(R"(Generated a file: (out/[ab]\.(json|txt)) \((/[^()\n]+)\))");
  std::istringstream lines(s.text);
  std::string l;
  std::vector<std::string> labels;
  while (std::getline(lines, l)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    labels.push_back(m[1]);
    std::filesystem::path p = m[3].str();
    EXPECT_EQ(p.parent_path(), std::filesystem::path(home) / ".vornik" / "thread-1" / "generated_files");
    EXPECT_TRUE(std::filesystem::is_regular_file(p));
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"out/a.json", "out/b.txt"}));
}

// A historical replay of a file message never calls the writer, while the live one calls it once;
// the thrown text is reported on one line with its ESC byte removed.
TEST(StreamRendererPlain, WriterFailureIsReportedAndReplayedFilesAreNotWrittenAgain) {
  Screen s(false);
  int calls = 0;
  auto r = make(s, RENDER_PROFILE_IM, true,
                [&](const std::string&, const std::string&, const Json&, const std::optional<std::string>&)
                    -> std::vector<GeneratedFile> {
                  ++calls;
                  throw std::runtime_error("disk \x1b[2Jfull");
                });
  const Json report = msg(R"({"type":"file_monitor","file_type":"csv","file_path":"r.csv","content":[1]})");
  r.render_message(report, /*historical=*/true);
  EXPECT_EQ(calls, 0);
  r.render_message(report);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(s.text, "Could not save the generated file r.csv: disk [2Jfull\n");
}

// Without the verbose flag only the detail's first line is shown; with it every line is shown; a
// missing detail drops the Detail line; markup stays literal.
TEST(StreamRendererPlain, ReportsAndNoticesAreExact) {
  Screen s(false);
  auto r = make(s, RENDER_PROFILE_IM, true);
  r.render_invocation_error("Upgrade failed.", "Check the wheel server URL and network connectivity, then retry.",
                            "line one\nline two", false);
  EXPECT_EQ(s.take(),
            "Error: Upgrade failed.\n"
            "Hint: Check the wheel server URL and network connectivity, then retry.\n"
            "Detail: line one\n");
  r.render_invocation_error("S [b]", "H", "line one\nline two", true);
  EXPECT_EQ(s.take(), "Error: S [b]\nHint: H\nDetail: line one\nline two\n");
  r.render_invocation_error("No final answer received.", "Retry.", std::nullopt, false);
  EXPECT_EQ(s.take(), "Error: No final answer received.\nHint: Retry.\n");
  r.render_session_notice("requested thread T1, server resumed T2", true);
  EXPECT_EQ(s.take(), "requested thread T1, server resumed T2\n");
}

// The live status starts with "\r\x1b[2K" (return to column one, erase the line), so the next
// output overwrites it.
TEST(StreamRendererTerminal, StreamsTextAndDrawsALiveStatusThatClearsBeforeOutput) {
  Screen s(true);
  auto r = make(s, RENDER_PROFILE_TERMINAL, false);
  r.render_message(msg(R"({"type":"step_started","title":"Searching the web"})"));
  std::string status = s.take();
  EXPECT_THAT(status, HasSubstr("\r\x1b[2K"));
  EXPECT_THAT(status, HasSubstr("Searching the web"));
  r.render_message(msg(R"({"type":"agent_message","content":"Hi"})"));
  EXPECT_EQ(s.take(), "\r\x1b[2KHi");  // status cleared, text shown at once
  // No status line while an answer line is open.
  r.render_message(msg(R"({"type":"step_progress","title":"more"})"));
  EXPECT_EQ(s.take(), "");
  // "complete" closes the open answer line with a single newline.
  r.render_message(msg(R"({"type":"complete"})"));
  EXPECT_EQ(s.take(), "\n");
  r.set_live_status_enabled(false);
  r.render_message(msg(R"({"type":"step_started","title":"x"})"));
  EXPECT_EQ(s.take(), "");
}

// A second stop prints nothing because no status line remains to clear.
TEST(StreamRendererTerminal, StopThinkingStatusClearsTheLine) {
  Screen s(true);
  auto r = make(s, RENDER_PROFILE_TERMINAL, false);
  r.render_message(msg(R"({"type":"agent_thinking","content":"..."})"));
  s.take();
  r.stop_thinking_status();
  EXPECT_EQ(s.take(), "\r\x1b[2K");
  r.stop_thinking_status();
  EXPECT_EQ(s.take(), "");
}

TEST(StreamRendererTerminal, NoServerTextCanInjectMarkupOrEscapes) {
  // The text mixes markup, a title-setting OSC ended by BEL, a clear-screen CSI, a CR, the C1 CSI
  // as UTF-8 bytes C2 9B, and an invalid byte FF.
  const std::string evil = "[red]x[/red] \x1b]0;t\x07 \x1b[2J \r \xc2\x9b" "1m \xff [link=http://e]y[/link]";
  // ESC, BEL, CR and C1 are removed, FF becomes U+FFFD (EF BF BD), and the markup survives as
  // literal text.
  const std::string shown_evil = "[red]x[/red] ]0;t [2J  1m \xEF\xBF\xBD [link=http://e]y[/link]";
  std::vector<Json> messages;
  // Each message carries the text in every field a message of that type might read.
  for (std::string type : {"agent_message", "error", "topic_message", "weird", "_raw"}) {
    Json m = {{"type", type}, {"content", evil}, {"message", evil}, {"raw", evil}};
    messages.push_back(m);
  }
  messages.push_back({{"type", "collection_plan"}, {"title", evil}, {"steps", Json::array({evil})}});
  messages.push_back({{"type", "step_started"}, {"title", evil}});
  messages.push_back({{"type", "file_monitor"}, {"file_type", "csv"}, {"file_path", evil}, {"content", "x"}});
  messages.push_back({{"type", evil}});

  for (bool terminal : {true, false}) {
    Screen s(terminal);
    Recorded rec;
    auto r = make(s, terminal ? RENDER_PROFILE_TERMINAL : RENDER_PROFILE_IM, !terminal, fake_writer(rec));
    for (const auto& m : messages) {
      r.render_message(m);
      r.flush_deferred_output();
    }
    r.render_session_notice(evil);
    r.render_invocation_error(evil, evil, evil, true);
    r.render_banner(evil, evil, evil, evil, false);
    r.render_thinking_history(evil);
    // Drop what the renderer itself draws (colours, hyperlinks it never makes, status clears).
    std::string out = std::regex_replace(s.text, std::regex("\x1b\\[[0-9;]*m|\r\x1b\\[2K"), "");
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    EXPECT_EQ(out.find('\x07'), std::string::npos);
    EXPECT_EQ(out.find('\r'), std::string::npos);
    EXPECT_EQ(out.find("\xc2\x9b"), std::string::npos);
    EXPECT_THAT(out, HasSubstr(shown_evil));
  }
}

// The glyphs mark done, in progress and pending; a step given as a bare string counts as pending.
TEST(StreamRendererTerminal, CollectionPlanIsAChecklistRedrawnOnlyWhenItChanges) {
  Screen s(true);
  auto r = make(s, RENDER_PROFILE_TERMINAL, false);
  const Json plan = msg(R"({"type":"collection_plan","title":"Collect",
      "steps":[{"title":"one","status":"done"},{"title":"two","status":"in_progress"},"three"]})");
  r.render_message(plan);
  // Removing colour codes and markup leaves only the text and glyphs to compare.
  std::string drawn = console::strip_markup(std::regex_replace(s.take(), std::regex("\x1b\\[[0-9;]*m"), ""));
  EXPECT_EQ(drawn, "Collect\n  ✓ one\n  ▸ two\n  ○ three\n");
  r.render_message(plan);
  EXPECT_EQ(s.take(), "");
  Json changed = plan;
  changed["steps"][1]["status"] = "done";
  r.render_message(changed);
  // "\x1b[4F" would move up over the title and three steps; without sticky mode the changed plan
  // is printed below instead.
  EXPECT_THAT(s.take(), Not(HasSubstr("\x1b[4F")));  // not sticky: printed anew
}

TEST(StreamRendererTerminal, StickyPlanIsRedrawnInPlaceWhileItIsTheLastOutput) {
  Screen s(true);
  auto r = make(s, RENDER_PROFILE_TERMINAL, false, {}, /*sticky=*/true);
  Json plan = msg(R"({"type":"collection_plan","steps":["a","b"]})");
  r.render_message(plan);
  s.take();
  plan["steps"][0] = Json{{"title", "a"}, {"status", "done"}};
  r.render_message(plan);
  EXPECT_THAT(s.take(), HasSubstr("\x1b[3F\x1b[J"));  // title line and two steps
  // Once text follows the plan, the plan is no longer the last output, so the next change cannot
  // be redrawn over it.
  r.render_message(msg(R"({"type":"agent_message","content":"text\n"})"));
  plan["steps"][1] = Json{{"title", "b"}, {"status", "done"}};
  s.take();
  r.render_message(plan);
  EXPECT_THAT(s.take(), Not(HasSubstr("F\x1b[J")));  // text came after it: drawn below
}

// All three type spellings give the same request; an option may be an object with a label, a bare
// string, a number turned into text ("7"), or an object with no label, which gives "".
TEST(StreamRendererAsk, AskMessagesOfEveryAliasBecomeRequests) {
  Screen s(true);
  auto r = make(s, RENDER_PROFILE_TERMINAL, false);
  for (std::string type : {"ask_message", "ask_user_input", "askuserinput"}) {
    Json m = msg(R"({"message_id":"m1","questions":[
        {"question":"Pick one","options":[{"label":"A"},"B",{"label":7},{"x":1}]},
        {"question":"Free"},
        "Bare text"]})");
    m["type"] = type;
    auto req = r.render_message(m);
    ASSERT_TRUE(req) << type;
    EXPECT_EQ(req->message_id, "m1");
    ASSERT_EQ(req->questions.size(), 3u);
    EXPECT_EQ(req->questions[0].question, "Pick one");
    std::vector<std::string> labels;
    for (const auto& o : req->questions[0].options) labels.push_back(o.label);
    EXPECT_EQ(labels, (std::vector<std::string>{"A", "B", "7", ""}));
    EXPECT_TRUE(req->questions[1].options.empty());
    EXPECT_EQ(req->questions[2].question, "Bare text");
  }
  // The type match is case-sensitive, and non-question messages return no request.
  EXPECT_FALSE(r.render_message(msg(R"({"type":"Ask_Message","questions":[]})")));
  EXPECT_FALSE(r.render_message(msg(R"({"type":"agent_message","content":"x"})")));
  // A numeric message_id becomes "5", and questions that are not an array give an empty list while
  // still producing a request.
  auto odd = r.render_message(msg(R"({"type":"ask_message","questions":"nope","message_id":5})"));
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->message_id, "5");
  EXPECT_TRUE(odd->questions.empty());
}

// During replay the request is returned at once but drawn only on flush, and a second flush draws
// nothing again.
TEST(StreamRendererAsk, ReplayedQuestionsAreHeldUntilFlushed) {
  Screen s(true);
  auto r = make(s, RENDER_PROFILE_TERMINAL, false);
  r.begin_historical_replay();
  auto req = r.render_message(msg(R"({"type":"ask_message","message_id":"m","questions":[
      {"question":"Which?","options":["x"]}]})"), true);
  ASSERT_TRUE(req);
  EXPECT_EQ(s.take(), "");
  r.flush_pending_historical_asks();
  std::string out = console::strip_markup(std::regex_replace(s.take(), std::regex("\x1b\\[[0-9;]*m"), ""));
  EXPECT_THAT(out, HasSubstr("Which?"));
  EXPECT_THAT(out, HasSubstr("- x"));
  r.flush_pending_historical_asks();
  EXPECT_EQ(s.take(), "");
}

// The request keeps the texts as sent (the answers are keyed by them); drawing cleans them.
TEST(StreamRendererAsk, RequestKeepsTextsAsSentAndDrawingCleansThem) {
  Screen s(true);
  auto r = make(s, RENDER_PROFILE_TERMINAL, false);
  r.begin_historical_replay();
  const Json m = {{"type", "ask_message"},
                  {"message_id", "m\r1"},
                  {"questions", Json::array({{{"question", "Deploy?\r\nNow\u001b"}, {"options", {"prod\u009b"}}}})}};
  auto req = r.render_message(m, true);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->message_id, "m\r1");
  EXPECT_EQ(req->questions.at(0).question, "Deploy?\r\nNow\x1b");
  EXPECT_EQ(req->questions.at(0).options.at(0).label, "prod\xc2\x9b");
  r.flush_pending_historical_asks();
  std::string out = console::strip_markup(std::regex_replace(s.take(), std::regex("\x1b\\[[0-9;]*m"), ""));
  EXPECT_THAT(out, HasSubstr("? Deploy?\nNow\n"));
  EXPECT_THAT(out, HasSubstr("- prod\n"));
  EXPECT_EQ(out.find_first_of("\r\x1b"), std::string::npos) << out;
}

// Fragments with the same id are joined in arrival order ("first " + "second"), a fragment with no
// id is listed as "thinking-1", and the selector "ab" picks only ab12.
TEST(StreamRendererThinking, BlocksAreCachedByIdAndListedBySelector) {
  Screen s(false);
  auto r = make(s, RENDER_PROFILE_IM, true);
  r.render_thinking_history();
  EXPECT_EQ(s.take(), "no cached thinking blocks\n");
  r.render_message(msg(R"({"type":"agent_thinking","id":"ab12","content":"first "})"));
  r.render_message(msg(R"({"type":"thinking_commentary","id":"cd34","content":"other"})"));
  r.render_message(msg(R"({"type":"agent_thinking","id":"ab12","content":"second"})"));
  r.render_message(msg(R"({"type":"agent_thinking","content":"anon"})"));
  EXPECT_EQ(s.take(), "");  // never part of the transcript
  r.render_thinking_history("ab");
  EXPECT_EQ(s.take(), "thinking ab12\nfirst second\n");
  r.render_thinking_history();
  EXPECT_EQ(s.take(), "thinking ab12\nfirst second\nthinking cd34\nother\nthinking thinking-1\nanon\n");
  r.render_thinking_history("zz");
  EXPECT_EQ(s.take(), "no cached thinking block matches zz\n");
}

// With the last argument true the banner hides the endpoint, the user and the thread.
TEST(StreamRendererMisc, HelpBannerAndTolerantShapes) {
  Screen s(false);
  auto r = make(s, RENDER_PROFILE_IM, true);
  const std::vector<HelpEntry> commands{{"/help", "show available commands"},
                                         {"/resume <thread_id>", "resume a specific thread"}};
  r.render_help(commands);
  std::string help = s.take();
  for (const auto& entry : commands) {
    EXPECT_THAT(help, HasSubstr(entry.label));
    EXPECT_THAT(help, HasSubstr(entry.description));
  }
  r.render_banner("wss://agent.example/ws", "u1", "T1", "en", false);
  std::string banner = s.take();
  EXPECT_THAT(banner, HasSubstr("wss://agent.example/ws"));
  EXPECT_THAT(banner, HasSubstr("T1"));
  r.render_banner("wss://agent.example/ws", "u1", "T1", std::nullopt, true);
  banner = s.take();
  EXPECT_THAT(banner, Not(HasSubstr("agent.example")));
  EXPECT_THAT(banner, Not(HasSubstr("u1")));
  EXPECT_THAT(banner, Not(HasSubstr("T1")));

  // Shapes the conventions do not promise must not crash in either profile.
  Screen t(true);
  auto rt = make(t, RENDER_PROFILE_TERMINAL, false);
  for (StreamRenderer* each : {&r, &rt}) {
    each->render_message(Json::array({1, 2}));
    each->render_message(Json("text"));
    each->render_message(msg(R"({"type":7})"));
    each->render_message(msg(R"({"type":"agent_message","content":{"a":[1]}})"));
    each->render_message(msg(R"({"type":"agent_message"})"));
    each->render_message(msg(R"({"type":"collection_plan","steps":{"a":1},"title":[1]})"));
    each->render_message(msg(R"({"type":"step_started","title":null,"content":5})"));
    each->render_message(msg(R"({"type":"agent_thinking","id":3,"content":{"x":1}})"));
    each->render_message(msg(R"({"type":"error"})"));
    each->render_message(msg(R"({"type":"topic_message","payload":{"name":"N"}})"));
    each->flush_deferred_output();
  }
  // In the plain profile only object content, printed as compact JSON, and an error with no text,
  // printed as its whole message, reach the screen.
  EXPECT_EQ(s.text, "{\"a\":[1]}\nError: {\"type\":\"error\"}\n");
  // The terminal profile takes the topic name from the payload object.
  EXPECT_THAT(t.text, HasSubstr("topic: N"));
}

// An unknown profile name is rejected, and so are options left at their defaults.
TEST(StreamRendererMisc, RejectsAnUnknownProfile) {
  Screen s(false);
  EXPECT_THROW(make(s, "tty", false), std::invalid_argument);
  StreamRendererOptions o;
  EXPECT_THROW(StreamRenderer{o}, std::invalid_argument);
}

}  // namespace
}  // namespace vornik::renderer
