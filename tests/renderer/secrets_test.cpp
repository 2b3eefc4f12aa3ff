// The run's secrets in what the service sends: an agent that repeats the token it received
// must not get it printed, whole or cut between two streamed pieces, in any form.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "renderer/renderer.hpp"

namespace vornik::renderer {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The quote in the middle is the one character the encodings in FORMS change, so each form is a
// different byte string; the checks below look for SECRET and q-tok apart, so leaking either half
// still fails.
const std::string SECRET = "SECRET\"q-tok";

// The forms in which a peer may repeat it: as is, percent-encoded, JSON-escaped.
const std::string FORMS[] = {SECRET, "SECRET%22q-tok", "SECRET\\\"q-tok", "%53ECRET\\u0022q-tok"};

struct Profile {
  const char* name;
  bool terminal;
};
const Profile SETUPS[] = {{"terminal", true}, {"im", false}};

// A renderer whose console appends every write to text, so text holds exactly what would reach the
// screen.
struct Screen {
  std::string text;
  std::shared_ptr<console::Console> console;
  std::unique_ptr<StreamRenderer> renderer;

  explicit Screen(const Profile& setup) {
    console::ConsoleOptions opts;
    opts.force_terminal = setup.terminal;
    opts.no_color = !setup.terminal;
    // The callback captures this, so a Screen has to stay where it was built; the tests never copy
    // or move one.
    console = std::make_shared<console::Console>(opts, [this](std::string_view b) { text.append(b); });
    StreamRendererOptions o;
    o.console = console;
    o.plain_output = !setup.terminal;
    o.render_profile = std::string(setup.terminal ? RENDER_PROFILE_TERMINAL : RENDER_PROFILE_IM);
    // Writes nothing to disk: each file is reported at a fixed place under the home folder, so
    // file_monitor messages can render.
    o.artifact_writer = [](const std::string&, const std::string& path, const Json&,
                           const std::optional<std::string>&) {
      return std::vector<GeneratedFile>{{path, "/home/u/.vornik/t/generated_files/" + path}};
    };
    renderer = std::make_unique<StreamRenderer>(std::move(o));
    // Both secrets apply to every later message; short12 shows, at the end of the first test, what
    // happens to one below the minimum length.
    renderer->set_secrets({SECRET, "short12"});
  }
  void show(const Json& msg, bool historical = false) { renderer->render_message(msg, historical); }
  void answer(std::string_view piece) { show({{"type", "agent_message"}, {"content", piece}}); }
};

TEST(StreamRendererSecrets, NoTextFromTheServiceShowsASecret) {
  for (const Profile& setup : SETUPS) {
    for (const std::string& form : FORMS) {
      Screen run(setup);
      auto& r = *run.renderer;
      run.answer("your token is " + form + " ok\n");
      // A JSON dump escapes the quote in SECRET, so what reaches the mask here is the JSON-escaped
      // form.
      run.show({{"type", "agent_message"}, {"content", {{"echo", SECRET}}}});  // drawn as JSON
      run.show({{"type", "error"}, {"message", "err " + form}});
      run.show({{"type", "topic_message"}, {"title", "topic " + form}});
      run.show({{"type", "topic_message"}, {"payload", {{"name", form}}}});
      run.show({{"type", "_raw"}, {"raw", form}});
      run.show({{"type", "mystery"}, {"value", form}});
      run.show({{"type", "step_started"}, {"title", form}});
      run.show({{"type", "commentary"}, {"phase", "complete"}, {"content", form}});
      run.show({{"type", "collection_plan"}, {"title", form}, {"steps", Json::array({form, {{"title", form}}})}});
      run.show({{"type", "file_monitor"}, {"file_type", "txt"}, {"file_path", form}, {"content", "x"}});
      run.show({{"type", "file_monitor"}, {"file_type", "txt"}, {"file_path", form}}, true);
      run.show({{"type", "agent_thinking"}, {"id", form}, {"content", "thought " + form}});
      r.render_thinking_history();
      r.begin_historical_replay();
      run.show({{"type", "ask_message"}, {"questions", Json::array({{{"question", form}, {"options", {form}}}})}},
               true);
      r.flush_pending_historical_asks();
      r.render_session_notice("notice " + form);
      r.render_invocation_error("summary " + form, "hint " + form, "detail " + form, true);
      r.render_banner("wss://agent", "u1", form, std::nullopt, false);
      r.flush_deferred_output();
      const std::string out = run.text;
      EXPECT_THAT(out, Not(HasSubstr("SECRET"))) << setup.name << ", " << form << ":\n" << out;
      EXPECT_THAT(out, Not(HasSubstr("q-tok"))) << setup.name << ", " << form;
      // Every form must become exactly ***: SECRET%22q-tok turns into *** and not ***%22q-tok or
      // SECRET***.
      EXPECT_THAT(out, HasSubstr("your token is *** ok\n")) << setup.name << ", " << form;
      EXPECT_THAT(out, HasSubstr("err ***")) << setup.name << ", " << form;
    }
  }
  // A secret shorter than the minimum would garble ordinary words: it stays.
  Screen run(SETUPS[1]);
  run.answer("a short12 word\n");
  EXPECT_EQ(run.text, "a short12 word\n");
}

// Streamed answer text is masked wherever the service cuts it, and only a tail that could
// begin a secret waits for the next piece: the rest is on screen at once.
TEST(StreamRendererSecrets, ASecretCutBetweenTwoPiecesIsMasked) {
  for (const Profile& setup : SETUPS) {
    for (const std::string& form : FORMS) {
      const std::string head = "your token is ";
      const std::string text = head + form + " ok\nbye";
      const std::string whole = "your token is *** ok\nbye\n";
      // Every cut from 0 to text.size(), both ends included, so an empty first piece and an empty
      // second piece are tried too.
      for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        Screen run(setup);
        run.answer(text.substr(0, cut));
        const std::string at_once = run.text;
        run.answer(text.substr(cut));
        // complete ends the answer and closes the line left open after bye, which is why whole
        // ends with a newline.
        run.show({{"type", "complete"}});
        ASSERT_EQ(run.text, whole) << setup.name << ", " << form << ", cut at " << cut;
        if (!setup.terminal) continue;  // the IM profile shows whole lines only
        // Up to the end of head, everything in the first piece shows at once; once the cut is
        // inside the form, only head shows, since the rest could still become the secret. For the
        // raw form (12 bytes, head 14 bytes), cut 20 shows the 14 bytes of head.
        std::string expected = text.substr(0, std::min(cut, head.size()));
        // With the whole form in the first piece, it shows masked: its bytes become three, so cut
        // 26 for the raw form gives whole's first 17 bytes, your token is ***.
        if (cut >= head.size() + form.size()) expected = whole.substr(0, cut - form.size() + 3);
        EXPECT_EQ(at_once, expected) << form << ", cut at " << cut;
      }
    }
  }
}

// Each way an answer can end must print a tail that never completed the secret, add a newline, and
// close the line.
TEST(StreamRendererSecrets, AHeldTailThatNeverBecomesASecretIsShownAtTheEnd) {
  struct Case {
    const char* name;
    std::function<void(StreamRenderer&)> end;
  };
  const Case ends[] = {
      {"complete", [](StreamRenderer& r) { r.render_message({{"type", "complete"}}); }},
      {"another message", [](StreamRenderer& r) { r.render_message({{"type", "error"}, {"message", "boom"}}); }},
      {"the line is ended", [](StreamRenderer& r) { r.ensure_line_start(); }},
      {"a new turn", [](StreamRenderer& r) { r.reset_turn_state(); }},
  };
  for (const Profile& setup : SETUPS) {
    for (const Case& c : ends) {
      Screen run(setup);
      // Ends with a prefix of SECRET and no newline, so the tail is held and the answer line stays
      // open.
      run.answer("almost SECRET\"q");
      EXPECT_TRUE(run.renderer->answer_line_open()) << setup.name << ", " << c.name;
      c.end(*run.renderer);
      EXPECT_THAT(run.text, HasSubstr("almost SECRET\"q\n")) << setup.name << ", " << c.name;
      EXPECT_FALSE(run.renderer->answer_line_open()) << setup.name << ", " << c.name;
    }
  }
}

}  // namespace
}  // namespace vornik::renderer
