// Bracket-markup console: rendering outside text must never let it steer the terminal.
#include <console/console.hpp>

#include "fuzz_support.hpp"

using namespace vornik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);

  // Escaped outside text prints as itself, made safe, whether or not colour is on.
  const std::string escaped = console::escape_markup(input);
  const std::string clean = console::sanitize_text(input);
  FUZZ_CHECK(console::render_markup(escaped, false) == clean);
  FUZZ_CHECK(console::render_markup(escaped, true) == clean);
  FUZZ_CHECK(clean.find('\x1b') == std::string::npos);
  FUZZ_CHECK(fuzz::free_of_controls(clean));
  FUZZ_CHECK(console::sanitize_text(clean) == clean);

  // A literal print without a style is that same clean text, printed alone or batched with others.
  for (bool terminal : {false, true}) {
    std::string printed;
    console::Console con(console::ConsoleOptions{terminal, false}, [&](std::string_view b) { printed.append(b); });
    con.print_text(input, {}, "");
    FUZZ_CHECK(printed == clean);
    con.begin_batch();
    con.print_text(input, {}, "");
    con.print_text(input, {}, "");
    con.flush();
    FUZZ_CHECK(printed == clean + clean + clean);
  }

  // Any markup at all: the plain form carries no control character; the styled form
  // carries escape codes only from the console's own styles.
  const std::string plain = console::render_markup(input, false);
  FUZZ_CHECK(plain == console::strip_markup(input));
  FUZZ_CHECK(fuzz::free_of_controls(plain));
  const std::string styled = console::render_markup(input, true);
  (void)console::is_valid_style(input);
  // Remove the console's own SGR and OSC 8 sequences: each text between them is clean, and
  // together they are the plain text (the plain form also drops a C1 control that only
  // forms where two texts meet).
  std::string rest;
  std::string segment;
  auto end_segment = [&] {
    FUZZ_CHECK(fuzz::free_of_controls(segment));
    rest += segment;
    segment.clear();
  };
  for (std::size_t i = 0; i < styled.size();) {
    if (styled.compare(i, 1, "\x1b") == 0) end_segment();
    if (styled.compare(i, 2, "\x1b[") == 0) {
      std::size_t m = styled.find('m', i);
      FUZZ_CHECK(m != std::string::npos);
      for (std::size_t k = i + 2; k < m; ++k) FUZZ_CHECK((styled[k] >= '0' && styled[k] <= '9') || styled[k] == ';');
      i = m + 1;
    } else if (styled.compare(i, 4, "\x1b]8;") == 0) {
      std::size_t st = styled.find("\x1b\\", i + 4);
      FUZZ_CHECK(st != std::string::npos);
      FUZZ_CHECK(fuzz::free_of_controls(std::string_view(styled).substr(i + 4, st - i - 4)));
      i = st + 2;
    } else {
      FUZZ_CHECK(styled[i] != '\x1b');
      segment += styled[i++];
    }
  }
  end_segment();
  FUZZ_CHECK(console::sanitize_text(rest) == plain);
  return 0;
}
