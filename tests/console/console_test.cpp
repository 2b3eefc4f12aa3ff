#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "console/console.hpp"
#include "console/text_scan.hpp"
#include "scoped_env.hpp"

namespace vornik::console {
namespace {

struct RenderCase {
  const char* name;
  std::string markup;
  std::string ansi;
  std::string plain;
};

void PrintTo(const RenderCase& c, std::ostream* os) { *os << c.name; }

class RenderMarkup : public ::testing::TestWithParam<RenderCase> {};

TEST_P(RenderMarkup, AnsiAndPlain) {
  const auto& c = GetParam();
  EXPECT_EQ(render_markup(c.markup, true), c.ansi);
  EXPECT_EQ(render_markup(c.markup, false), c.plain);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RenderMarkup,
    ::testing::Values(
        RenderCase{"plain", "hello", "hello", "hello"},
        RenderCase{"dim", "[dim]x[/dim]", "\x1b[2mx\x1b[0m", "x"},
        RenderCase{"bold_cyan", "[bold cyan]Resume[/bold cyan] y", "\x1b[1;36mResume\x1b[0m y", "Resume y"},
        RenderCase{"colours", "[green]a[/green][red]b[/red][yellow]c[/yellow]",
                   "\x1b[32ma\x1b[0m\x1b[31mb\x1b[0m\x1b[33mc\x1b[0m", "abc"},
        RenderCase{"nesting", "[bold]a[red]b[/red]c[/bold]", "\x1b[1ma\x1b[0m\x1b[1;31mb\x1b[0m\x1b[1mc\x1b[0m",
                   "abc"},
        RenderCase{"close_last", "[dim]a[/]b", "\x1b[2ma\x1b[0mb", "ab"},
        RenderCase{"close_out_of_order", "[bold][red]a[/bold]b[/red]", "\x1b[1;31ma\x1b[0m\x1b[31mb\x1b[0m", "ab"},
        RenderCase{"background", "[white on blue]x[/]", "\x1b[37;44mx\x1b[0m", "x"},
        RenderCase{"bright_and_256", "[bright_red]a[/][color(208)]b[/]", "\x1b[91ma\x1b[0m\x1b[38;5;208mb\x1b[0m",
                   "ab"},
        RenderCase{"hex", "[#ff8000]a[/]", "\x1b[38;2;255;128;0ma\x1b[0m", "a"},
        RenderCase{"link", "[link=https://x.test/a]here[/link]",
                   "\x1b]8;;https://x.test/a\x1b\\here\x1b]8;;\x1b\\", "here"},
        RenderCase{"unknown_words_literal", "[1] [DEBUG][SEND] [foo]x[/foo]", "[1] [DEBUG][SEND] [foo]x[/foo]",
                   "[1] [DEBUG][SEND] [foo]x[/foo]"},
        RenderCase{"unmatched_close_literal", "a[/dim]", "a[/dim]", "a[/dim]"},
        RenderCase{"unclosed_open", "[red]a", "\x1b[31ma\x1b[0m", "a"},
        RenderCase{"escaped_bracket", "\\[dim]x", "[dim]x", "[dim]x"},
        RenderCase{"escaped_backslash_then_tag", "\\\\[dim]x[/dim]", "\\\x1b[2mx\x1b[0m", "\\x"},
        RenderCase{"lone_backslash", "C:\\temp", "C:\\temp", "C:\\temp"},
        RenderCase{"brackets_in_text", "a [b [dim]c[/dim]", "a [b \x1b[2mc\x1b[0m", "a [b c"},
        RenderCase{"control_chars_removed", "[red]a\x1b[2Jb\r\n\tc\x07[/red]", "\x1b[31ma[2Jb\n\tc\x1b[0m",
                   "a[2Jb\n\tc"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EscapeMarkup, OutsideTextPrintsLiterally) {
  const std::vector<std::string> texts = {
      "[bold]not bold[/bold]", "[/]", "C:\\dir\\", "\\[x]", "trailing \\", "[link=http://evil]x[/link]", ""};
  for (const auto& text : texts) {
    EXPECT_EQ(render_markup(escape_markup(text), true), text) << text;
    // Wrapped in a real tag, the tag still closes after the escaped text.
    EXPECT_EQ(render_markup("[dim]" + escape_markup(text) + "[/dim]", false), text) << text;
  }
  EXPECT_EQ(render_markup("[dim]" + escape_markup("C:\\dir\\") + "[/dim]", true), "\x1b[2mC:\\dir\\\x1b[0m");
}

TEST(StyleValidation, KnownAndUnknown) {
  for (const char* ok : {"bold", "bold cyan", "dim", "red on white", "#00ff00", "color(1)", "rgb(1,2,3)",
                         "bright_black", "italic underline", "link https://x"}) {
    EXPECT_TRUE(is_valid_style(ok)) << ok;
  }
  for (const char* bad : {"", "DEBUG", "1", "bold purple", "on", "#12345", "color(300)", "Bold", "rgb(1,2)"}) {
    EXPECT_FALSE(is_valid_style(bad)) << bad;
  }
}

struct Captured {
  std::string out;
  Sink sink() {
    return [this](std::string_view s) { out += s; };
  }
};

TEST(ConsoleModes, ColourOnlyOnColourTerminal) {
  struct Mode {
    std::optional<bool> terminal;
    bool no_color;
    ColorSystem system;
    bool ansi;
  };
  const std::vector<Mode> modes = {
      {true, false, ColorSystem::Auto, true},   {false, false, ColorSystem::Auto, false},
      {true, true, ColorSystem::Auto, false},   {true, false, ColorSystem::None, false},
      {std::nullopt, false, ColorSystem::Auto, false},  // an injected sink is not a terminal
  };
  for (const auto& m : modes) {
    Captured cap;
    Console console(ConsoleOptions{m.terminal, m.no_color, m.system, true}, cap.sink());
    console.print("[green]ok[/green]");
    EXPECT_EQ(cap.out, m.ansi ? "\x1b[32mok\x1b[0m\n" : "ok\n");
    EXPECT_EQ(console.ansi_enabled(), m.ansi);
    EXPECT_EQ(console.no_color(), m.no_color);
  }
}

TEST(ConsoleModes, NoColorEnvironmentWhenNotGiven) {
  vornik::test_support::ScopedEnv env("NO_COLOR", "1");
  Console with_env(ConsoleOptions{true, std::nullopt}, [](std::string_view) {});
  EXPECT_TRUE(with_env.no_color());
  env.set("NO_COLOR", "");
  Console empty_env(ConsoleOptions{true, std::nullopt}, [](std::string_view) {});
  EXPECT_FALSE(empty_env.no_color());
  env.unset("NO_COLOR");
  Console explicit_off(ConsoleOptions{true, true}, [](std::string_view) {});
  EXPECT_TRUE(explicit_off.no_color());
}

TEST(ConsolePrint, LiteralTextAndEnd) {
  Captured cap;
  Console console(ConsoleOptions{true, false}, cap.sink());
  console.print_text("[red]x[/red]", "bold");
  console.print_text("a", "", "");
  console.print_text("b", "NotAStyle");
  console.print("", "");
  console.print();
  EXPECT_EQ(cap.out, "\x1b[1m[red]x[/red]\x1b[0m\nab\n\n");
}

TEST(ConsolePrint, ClearOnlyOnTerminal) {
  Captured term, plain;
  Console(ConsoleOptions{.force_terminal = true}, term.sink()).clear();
  Console(ConsoleOptions{.force_terminal = false}, plain.sink()).clear();
  EXPECT_EQ(term.out, "\x1b[2J\x1b[H");
  EXPECT_EQ(plain.out, "");
}

TEST(ConsolePrint, ConcurrentPrintsStayWhole) {
  std::vector<std::string> writes;
  Console console(ConsoleOptions{true, false}, [&](std::string_view s) { writes.emplace_back(s); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&console, t] {
      for (int i = 0; i < 200; ++i) console.print("[green]line " + std::to_string(t) + "[/green]");
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(writes.size(), 800u);
  for (const auto& w : writes) {
    EXPECT_TRUE(w.starts_with("\x1b[32mline ") && w.ends_with("\x1b[0m\n")) << w;
  }
}

TEST(ConsolePrint, LiteralTextPrintsAsItsEscapedMarkupWould) {
  // Unstyled literal text skips the markup round trip; the bytes must be the same.
  const std::vector<std::string> texts = {
      "plain text", "[bold]x[/bold] [/] [link=http://e]y[/link]", "C:\\dir\\ \\[x] trailing \\",
      "a\x1b[2Jb\r\n\tc\x07\x7f d", "c1 \xc2\x9b" "1m and split \xc2\x01\x9b" "x", "\xc2", "\x9b" "start",
      "utf-8 \xc3\xa9 \xe2\x82\xac \xe4\xb8\xad \xf0\x9f\x98\x80 \xff\xfe stray", std::string("nul\0inside", 11),
      "", std::string(100, 'a') + "\x1b" + std::string(100, 'b'),
  };
  for (bool terminal : {true, false}) {
    for (const auto& text : texts) {
      for (std::string_view style : {"", "NotAStyle"}) {
        Captured cap;
        Console console(ConsoleOptions{terminal, false}, cap.sink());
        console.print_text(text, style, "<end>");
        EXPECT_EQ(cap.out, render_markup(escape_markup(text), terminal) + "<end>") << text;
      }
    }
  }
}

TEST(ConsoleOutputBatch, PrintsMeetTheSinkInOneWriteAtFlush) {
  std::vector<std::string> writes;
  Console console(ConsoleOptions{true, false}, [&](std::string_view s) { writes.emplace_back(s); });
  std::string expected;
  {
    OutputBatch batch(console);
    EXPECT_TRUE(console.batching());
    for (int i = 0; i < 100; ++i) {
      console.print_text("chunk " + std::to_string(i) + " [x]\x1b", {}, "");
      expected += "chunk " + std::to_string(i) + " [x]";
    }
    console.print("[green]ok[/green]");
    console.write_raw("\r");
    console.print_text("tail", "bold", "");
    expected += "\x1b[32mok\x1b[0m\n\r\x1b[1mtail\x1b[0m";
    EXPECT_TRUE(writes.empty());
  }
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0], expected);
  EXPECT_FALSE(console.batching());
  console.print_text("after");
  EXPECT_EQ(writes.size(), 2u);
  console.flush();  // nothing batched: nothing written
  EXPECT_EQ(writes.size(), 2u);
}

TEST(ConsoleOutputBatch, ABatchIsBoundedAndNeverLost) {
  std::vector<std::string> writes;
  auto sink = [&](std::string_view s) { writes.emplace_back(s); };
  {
    Console console(ConsoleOptions{false, true}, sink);
    console.begin_batch();
    const std::string line(1000, 'x');
    for (int i = 0; i < 200; ++i) console.print_text(line);
    // Written in pieces of at least the limit while batching; the rest when the console goes.
    ASSERT_FALSE(writes.empty());
    for (const auto& w : writes) EXPECT_GE(w.size(), Console::BATCH_LIMIT);
  }
  std::size_t total = 0;
  for (const auto& w : writes) total += w.size();
  EXPECT_EQ(total, 200u * 1001u);
}

TEST(ConsolePrompt, DefaultShownEscapedAndStyled) {
  Captured plain, styled;
  Console(ConsoleOptions{false, false}, plain.sink()).print(prompt_markup("Resume session", "1"), "");
  Console(ConsoleOptions{false, false}, plain.sink()).print(prompt_markup("Name", std::nullopt), "");
  EXPECT_EQ(plain.out, "Resume session (1): Name: ");
  Console(ConsoleOptions{true, false}, styled.sink()).print(prompt_markup("[bold]Your answer[/bold]", "[x]"), "");
  EXPECT_EQ(styled.out, "\x1b[1mYour answer\x1b[0m \x1b[1;36m([x])\x1b[0m: ");
}

// The scan looks at many bytes at a time; every byte value, at every offset around the
// block edges, must stop it exactly where a byte-by-byte reading would.
TEST(TextScan, PrintablePrefixStopsAtTheFirstByteThatNeedsCleaning) {
  auto expected = [](std::string_view text, bool high_bytes) {
    std::size_t i = 0;
    for (; i < text.size(); ++i) {
      auto c = static_cast<unsigned char>(text[i]);
      if (high_bytes) c &= 0x7F;
      if (c < 0x20 || c > 0x7E) break;
    }
    return i;
  };
  for (int byte = 0; byte < 256; ++byte) {
    for (std::size_t at = 0; at <= 34; ++at) {
      std::string text(at, 'x');
      text += static_cast<char>(byte);
      text += std::string(20, 'y');
      for (bool high_bytes : {false, true})
        EXPECT_EQ(printable_prefix(text, high_bytes), expected(text, high_bytes))
            << "byte " << byte << " at " << at << (high_bytes ? " (high bytes kept)" : "");
    }
  }
}

}  // namespace
}  // namespace vornik::console
