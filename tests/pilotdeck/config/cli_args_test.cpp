/*
 * Tests parse_args, which turns a list of command-line words into a ParsedArgs record or throws
 * ArgsExit carrying an exit code, a text and an error flag. The cases cover the defaults, where
 * options may stand relative to the subcommand word, how repeated options resolve, decimal-only
 * numbers, UTF-8 checks on texts bound for the services, and the exits for version and help.
 * Version and help exit with code 0, and every usage error exits with code 2. Each test builds its
 * own word list, so no state passes between tests.
 */
#include "config/cli_args.hpp"
#include "test_support.hpp"

namespace vornik::pilotdeck {
namespace {

// With no words at all the command falls back to "run", every optional field stays empty or false,
// and timeout takes its default of 1000000 seconds.
TEST(ParseArgs, DefaultsWithoutArguments) {
  ParsedArgs args = parse_args(std::vector<std::string>{});
  EXPECT_EQ(args.command, "run");
  EXPECT_FALSE(args.url || args.token || args.user_id || args.thread_id || args.language || args.config ||
               args.system_prompt || args.query || args.scenario || args.file_api_url || args.attachment ||
               args.attachments || args.default_freeform_answer || args.idle_finish_seconds || args.wheel_server_url);
  EXPECT_EQ(args.timeout, 1000000);
  EXPECT_FALSE(args.debug || args.hide_session_details || args.non_interactive || args.plain_output ||
               args.prompt_shell || args.upgrade);
}

// Every run option lands in its field, before the subcommand word and after `run`.
TEST(ParseArgs, EveryRunOptionOnBothParsers) {
  // --attachment is given twice to show that it collects into a vector, while --attachments stays
  // a single text.
  const std::vector<std::string> options = {
      "--url", "ws://h", "--token", "t", "--user-id", "u", "--thread-id", "th", "--language", "ja",
      "--config", "{a:1}", "--system-prompt", "sp", "--query", "q", "--scenario", "sc",
      "--file-api-url", "http://f", "--attachment", "a1", "--attachment", "a2", "--attachments", "b1,b2",
      "--timeout", "30", "--debug", "--hide-session-details", "--non-interactive", "--plain-output",
      "--prompt-shell", "--default-freeform-answer", "ok", "--idle-finish-seconds", "2.5",
      "--wheel-server-url", "http://w/", "--upgrade"};
  // With false the options stand alone, so run is implied; with true "run" is put in front and the
  // options follow the subcommand.
  for (bool after_run : {false, true}) {
    std::vector<std::string> argv = options;
    if (after_run) argv.insert(argv.begin(), "run");
    ParsedArgs a = parse_args(argv);
    EXPECT_EQ(a.command, "run");
    EXPECT_EQ(a.url, "ws://h");
    EXPECT_EQ(a.token, "t");
    EXPECT_EQ(a.user_id, "u");
    EXPECT_EQ(a.thread_id, "th");
    EXPECT_EQ(a.language, "ja");
    EXPECT_EQ(a.config, "{a:1}");
    EXPECT_EQ(a.system_prompt, "sp");
    EXPECT_EQ(a.query, "q");
    EXPECT_EQ(a.scenario, "sc");
    EXPECT_EQ(a.file_api_url, "http://f");
    // Repeated --attachment values keep their command-line order, a1 before a2.
    EXPECT_EQ(a.attachment, (std::vector<std::string>{"a1", "a2"}));
    EXPECT_EQ(a.attachments, "b1,b2");
    EXPECT_EQ(a.timeout, 30);
    EXPECT_TRUE(a.debug && a.hide_session_details && a.non_interactive && a.plain_output && a.prompt_shell &&
                a.upgrade);
    EXPECT_EQ(a.default_freeform_answer, "ok");
    // The text "2.5" becomes a double; it can be compared exactly because 2.5 is representable in
    // binary.
    EXPECT_EQ(a.idle_finish_seconds, 2.5);
    EXPECT_EQ(a.wheel_server_url, "http://w/");
  }
}

// A wrapper script that appends its own --url to the user's arguments must work: the last
// value of a single-value option wins.
TEST(ParseArgs, SingleValueOptionGivenTwiceTakesTheLast) {
  // Repeats are mixed across text, integer, double and flag options; a repeated flag such as
  // --debug is not refused and simply stays true.
  ParsedArgs a = parse_args(std::vector<std::string>{"--query", "a", "--query", "b", "--url", "ws://A", "--url",
                                                     "ws://B", "--timeout", "5", "--timeout", "7", "--debug",
                                                     "--debug", "--idle-finish-seconds", "1", "--idle-finish-seconds",
                                                     "2"});
  EXPECT_EQ(a.query, "b");
  EXPECT_EQ(a.url, "ws://B");
  EXPECT_EQ(a.timeout, 7);
  EXPECT_TRUE(a.debug);
  EXPECT_EQ(a.idle_finish_seconds, 2.0);
  // The rule that the last value wins also holds when the options follow an explicit run.
  ParsedArgs after_run = parse_args(std::vector<std::string>{"run", "--url", "ws://A", "--url", "ws://B"});
  EXPECT_EQ(after_run.url, "ws://B");
}

// The comma list is one text that the driver splits: a second one replaces the first, brackets
// belong to the names, and the words after it are not its values.
TEST(ParseArgs, AttachmentListIsOneText) {
  // The second list replaces the first as a whole rather than merging with it, and its brackets
  // stay part of the text.
  EXPECT_EQ(parse_args(std::vector<std::string>{"--attachments", "a,b", "--attachments", "[c],[d]"}).attachments,
            "[c],[d]");
  // "b" is a stray positional word, not a second list entry, so the whole command line is refused.
  EXPECT_THROW(parse_args(std::vector<std::string>{"--attachments", "a", "b"}), ArgsExit);
}

// login and logout become the command, and options may come before them; RejectedCommandLines
// shows that no option may follow them.
TEST(ParseArgs, SubcommandsAndOptionsBeforeThem) {
  EXPECT_EQ(parse_args(std::vector<std::string>{"login"}).command, "login");
  EXPECT_EQ(parse_args(std::vector<std::string>{"logout"}).command, "logout");
  ParsedArgs a = parse_args(std::vector<std::string>{"--debug", "login"});
  EXPECT_EQ(a.command, "login");
  EXPECT_TRUE(a.debug);
}

TEST(ParseArgs, NumbersAreDecimal) {
  // A leading zero does not mean octal: "010" reads as ten.
  EXPECT_EQ(parse_args(std::vector<std::string>{"--timeout", "010"}).timeout, 10);
  // The inline --option=value form is accepted, and the parser keeps a negative timeout as given.
  EXPECT_EQ(parse_args(std::vector<std::string>{"--timeout=-5"}).timeout, -5);
  EXPECT_EQ(parse_args(std::vector<std::string>{"--idle-finish-seconds", "0"}).idle_finish_seconds, 0.0);
  // Exponent notation is accepted for the idle time, so "1e1" gives 10.0; the hex-float "0x1p3" in
  // RejectedCommandLines is not.
  EXPECT_EQ(parse_args(std::vector<std::string>{"--idle-finish-seconds", "1e1"}).idle_finish_seconds, 10.0);
}

TEST(ParseArgs, RejectedCommandLines) {
  // Each entry fails for one reason: an unknown option or word, an option missing its value, a
  // timeout that is hex or fractional, an idle time that is not a decimal number, an option after
  // login or logout, a second subcommand after run, or a stray positional word.
  const std::vector<std::vector<std::string>> rejected = {
      {"--bogus"},        {"frob"},           {"--url"},
      {"--timeout", "0x10"}, {"--timeout", "1.5"}, {"--idle-finish-seconds", "fast"},
      {"--idle-finish-seconds", "0x1p3"}, {"login", "--debug"}, {"logout", "--query", "x"},
      {"run", "logout"}, {"--url", "a", "extra"}};
  for (const auto& argv : rejected) {
    try {
      parse_args(argv);
      // Reaching this point means parse_args returned normally, so the word list is reported as
      // wrongly accepted.
      ADD_FAILURE() << "accepted: " << ::testing::PrintToString(argv);
    } catch (const ArgsExit& e) {
      // Every rejection is a usage error: exit code 2, the error flag set, and a message that is
      // never empty.
      EXPECT_EQ(e.exit_code(), 2) << ::testing::PrintToString(argv);
      EXPECT_TRUE(e.is_error());
      EXPECT_FALSE(e.text().empty());
    }
  }
}

// Texts that go to the services must be UTF-8: another byte is refused with a usage error
// naming the option, before anything is connected. File names are bytes and pass as given.
TEST(ParseArgs, TextsThatAreNotUtf8AreRefusedNamingTheOption) {
  // The final byte has no continuation bytes after it, so the string is not valid UTF-8.
  const std::string latin1 = "caf\xe9";
  const std::string cut = "\xe2\x82";  // a sequence that stops short
  // Every option whose value is sent to the services is checked, both as a separate word before
  // the options and in the --option=value form after run.
  for (const char* option : {"--query", "--config", "--system-prompt", "--language", "--scenario", "--user-id",
                             "--thread-id", "--token", "--url", "--file-api-url", "--wheel-server-url",
                             "--default-freeform-answer"}) {
    for (const auto& [argv, bad] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{option, latin1}, latin1}, {{"run", std::string(option) + "=" + cut}, cut}}) {
      SCOPED_TRACE(::testing::PrintToString(argv));
      try {
        parse_args(argv);
        ADD_FAILURE() << "accepted";
      } catch (const ArgsExit& e) {
        EXPECT_EQ(e.exit_code(), 2);
        // The message names the option, for example "--query: the value is not valid UTF-8 text".
        EXPECT_NE(e.text().find(std::string(option) + ": the value is not valid UTF-8 text"), std::string::npos)
            << e.text();
        // The message must not contain the offending bytes.
        EXPECT_EQ(e.text().find(bad), std::string::npos) << "the bad bytes are not repeated";
      }
    }
  }
  // Attachment paths containing the same invalid byte are accepted unchanged, and a well-formed
  // UTF-8 query is accepted as given.
  const ParsedArgs args = parse_args(std::vector<std::string>{"--attachment", "/tmp/" + latin1, "--attachments",
                                                              "a.txt," + latin1, "--query", "caf\u00e9"});
  EXPECT_EQ(args.attachment, std::vector<std::string>{"/tmp/" + latin1});
  EXPECT_EQ(args.attachments, "a.txt," + latin1);
  EXPECT_EQ(args.query, "caf\u00e9");
}

TEST(ParseArgs, VersionAndHelp) {
  // Both spellings of the version flag end parsing with an ArgsExit at exit code 0, whose text is
  // the version line; no ParsedArgs is returned.
  for (const char* flag : {"-v", "--version"}) {
    try {
      parse_args(std::vector<std::string>{flag});
      ADD_FAILURE() << flag;
    } catch (const ArgsExit& e) {
      EXPECT_EQ(e.exit_code(), 0);
      EXPECT_EQ(e.text(), "vornik cli-v20260916031552-530-839d23a\n");
    }
  }
  try {
    parse_args(std::vector<std::string>{"--help"});
    ADD_FAILURE();
  } catch (const ArgsExit& e) {
    EXPECT_EQ(e.exit_code(), 0);
    // Help also exits with code 0; each fragment must appear in its text, covering the tool line,
    // each subcommand, and several option descriptions including the timeout default.
    for (const char* text :
         {"Agent Loop CLI for websocket streaming messages.", "Log in via browser OAuth flow.",
          "Clear saved OAuth tokens and log out.", "Start an agent session (default).",
          "Auth token. If omitted, VORNIK_AUTH_TOKEN is used.",
          "Config object sent in query payload. Accepts JSON like '{\"harbrook_account\":\"123\"}' or "
          "PowerShell-friendly object text like \"{harbrook_account:123}\".",
          "One-shot mode timeout in seconds (default: 1000000).", "Upgrade CLI from wheel server and exit."}) {
      EXPECT_NE(e.text().find(text), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace vornik::pilotdeck
