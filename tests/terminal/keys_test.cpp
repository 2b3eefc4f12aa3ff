/*
 * Checks KeyDecoder, which turns raw terminal bytes into Keys. feed returns the keys its bytes
 * complete and holds back a sequence that may still grow. flush settles whatever is held, as a
 * reader's timeout would, and waiting_for_escape tells the reader when such a timer is needed. The
 * cases cover single reads, reads split mid-sequence, malformed UTF-8 and the timeout.
 */
#include <gtest/gtest.h>

#include "terminal/keys.hpp"

namespace vornik::terminal {
namespace {

// Decodes a whole input as if the timer then fired, so a trailing Escape or an unfinished sequence
// still yields keys.
std::vector<Key> decode_all(std::string_view bytes) {
  KeyDecoder d;
  auto keys = d.feed(bytes);
  for (auto& k : d.flush()) keys.push_back(k);
  return keys;
}

// One table row: name labels a failure, bytes is the input and keys is the full expected output.
struct DecodeCase {
  const char* name;
  std::string bytes;
  std::vector<Key> keys;
};

TEST(KeyDecoder, DecodesKeysFromTable) {
  // Per the rows below, a modifier parameter turns Ctrl and Alt arrows into word moves but is
  // ignored for Shift. An Escape before a CSI Left or Right makes it a word move. An unbound
  // sequence comes back as unknown with its bytes, a stray byte becomes the replacement character,
  // and paste content is kept verbatim, escapes included, up to the end marker.
  const std::vector<DecodeCase> cases = {
      {"letters", "ab", {{KeyCode::text, "a"}, {KeyCode::text, "b"}}},
      {"enter cr", "\r", {{KeyCode::enter, ""}}},
      {"enter lf", "\n", {{KeyCode::enter, ""}}},
      {"tab", "\t", {{KeyCode::tab, ""}}},
      {"shift tab", "\x1b[Z", {{KeyCode::shift_tab, ""}}},
      {"backspace del", "\x7f", {{KeyCode::backspace, ""}}},
      {"backspace ctrl-h", "\x08", {{KeyCode::backspace, ""}}},
      {"ctrl c", "\x03", {{KeyCode::ctrl_c, ""}}},
      {"ctrl d", "\x04", {{KeyCode::ctrl_d, ""}}},
      {"arrows csi", "\x1b[A\x1b[B\x1b[C\x1b[D",
       {{KeyCode::up, ""}, {KeyCode::down, ""}, {KeyCode::right, ""}, {KeyCode::left, ""}}},
      {"arrows ss3", "\x1bOA\x1bOD", {{KeyCode::up, ""}, {KeyCode::left, ""}}},
      {"shift arrow modifier ignored", "\x1b[1;2C\x1b[1;5A", {{KeyCode::right, ""}, {KeyCode::up, ""}}},
      {"ctrl and alt arrows move by words", "\x1b[1;5C\x1b[1;5D\x1b[1;3C\x1b[1;7D\x1b[5D",
       {{KeyCode::word_right, ""}, {KeyCode::word_left, ""}, {KeyCode::word_right, ""}, {KeyCode::word_left, ""},
        {KeyCode::word_left, ""}}},
      {"rxvt ctrl and shift arrows", "\x1bOc\x1bOd\x1b[a\x1b[d",
       {{KeyCode::word_right, ""}, {KeyCode::word_left, ""}, {KeyCode::up, ""}, {KeyCode::left, ""}}},
      {"alt arrows as escape before csi", "\x1b\x1b[C\x1b\x1b[D\x1b\x1b[A",
       {{KeyCode::word_right, ""}, {KeyCode::word_left, ""}, {KeyCode::up, ""}}},
      {"alt b and f", "\x1b" "b\x1b" "f\x1b" "B", {{KeyCode::word_left, ""}, {KeyCode::word_right, ""}, {KeyCode::word_left, ""}}},
      {"alt d", "\x1b" "d\x1b" "D", {{KeyCode::alt_d, ""}, {KeyCode::alt_d, ""}}},
      {"ctrl b f p n as arrows", "\x02\x06\x10\x0e",
       {{KeyCode::left, ""}, {KeyCode::right, ""}, {KeyCode::up, ""}, {KeyCode::down, ""}}},
      {"alt backspace", "\x1b\x7f\x1b\x08", {{KeyCode::alt_backspace, ""}, {KeyCode::alt_backspace, ""}}},
      {"line editing controls", "\x01\x05\x0b\x0c\x15\x17",
       {{KeyCode::home, ""}, {KeyCode::end, ""}, {KeyCode::ctrl_k, ""}, {KeyCode::ctrl_l, ""}, {KeyCode::ctrl_u, ""},
        {KeyCode::ctrl_w, ""}}},
      {"yank, transpose, search, abort and undo", "\x19\x14\x12\x07\x1f",
       {{KeyCode::ctrl_y, ""}, {KeyCode::ctrl_t, ""}, {KeyCode::ctrl_r, ""}, {KeyCode::ctrl_g, ""}, {KeyCode::undo, ""}}},
      {"escape before a character is never split", "\x1b\xc3\xa9", {{KeyCode::escape, ""}, {KeyCode::text, "é"}}},
      {"home end variants", "\x1b[H\x1b[F\x1b[1~\x1b[4~\x1bOH\x1bOF\x1b[7~\x1b[8~",
       {{KeyCode::home, ""}, {KeyCode::end, ""}, {KeyCode::home, ""}, {KeyCode::end, ""},
        {KeyCode::home, ""}, {KeyCode::end, ""}, {KeyCode::home, ""}, {KeyCode::end, ""}}},
      {"delete", "\x1b[3~", {{KeyCode::delete_forward, ""}}},
      {"unbound sequence", "\x1b[5~", {{KeyCode::unknown, "\x1b[5~"}}},
      {"lone escape", "\x1b", {{KeyCode::escape, ""}}},
      {"escape then letter", "\x1bx", {{KeyCode::escape, ""}, {KeyCode::text, "x"}}},
      {"utf8 two and three bytes", "é中", {{KeyCode::text, "é"}, {KeyCode::text, "中"}}},
      {"utf8 four bytes", "😀", {{KeyCode::text, "😀"}}},
      {"invalid byte", "\xff", {{KeyCode::text, "\xEF\xBF\xBD"}}},
      {"other control", "\x1a", {{KeyCode::control, "\x1a"}}},
      {"bracketed paste", "\x1b[200~hi\tthere\n\x1b[201~x",
       {{KeyCode::paste, "hi\tthere\n"}, {KeyCode::text, "x"}}},
      {"paste holding escapes", "\x1b[200~a\x1b[Ab\x1b[201~", {{KeyCode::paste, "a\x1b[Ab"}}},
  };
  // Each row gets a fresh decoder, so no state leaks from one row to the next.
  for (const auto& c : cases) EXPECT_EQ(decode_all(c.bytes), c.keys) << c.name;
}

TEST(KeyDecoder, SequencesSplitAcrossReadsWaitForTheRest) {
  KeyDecoder d;
  // A lone Escape could start a sequence, so nothing comes out yet and the decoder asks for the
  // timer.
  EXPECT_TRUE(d.feed("\x1b").empty());
  EXPECT_TRUE(d.waiting_for_escape());
  EXPECT_TRUE(d.feed("[").empty());
  EXPECT_EQ(d.feed("A"), (std::vector<Key>{{KeyCode::up, ""}}));
  EXPECT_FALSE(d.waiting_for_escape());

  // Alt+Left cut after the first Escape.
  EXPECT_TRUE(d.feed("\x1b").empty());
  // The second Escape keeps the first one pending as an Alt prefix instead of settling it.
  EXPECT_TRUE(d.feed("\x1b").empty());
  EXPECT_EQ(d.feed("[D"), (std::vector<Key>{{KeyCode::word_left, ""}}));

  // A multi-byte character cut in the middle is not decoded early.
  EXPECT_TRUE(d.feed("\xe4\xb8").empty());
  EXPECT_EQ(d.feed("\xad"), (std::vector<Key>{{KeyCode::text, "中"}}));

  // Paste content and its end marker split anywhere.
  EXPECT_TRUE(d.feed("\x1b[200~ab").empty());
  // Inside a paste nothing waits on an Escape, so no timer runs while the end marker is awaited.
  EXPECT_FALSE(d.waiting_for_escape());
  // The partial end marker is held apart from the content, which has grown to abc.
  EXPECT_TRUE(d.feed("c\x1b[20").empty());
  EXPECT_EQ(d.feed("1~"), (std::vector<Key>{{KeyCode::paste, "abc"}}));
}

// Only an Escape gets the reader's timer: a key read after bytes that can no longer make a
// character must come out at once, not wait for more typing.
TEST(KeyDecoder, BytesThatCannotMakeACharacterHoldNoKeyBack) {
  // Every byte that cannot become part of a character yields one replacement-character key of its
  // own.
  const Key bad{KeyCode::text, "\xEF\xBF\xBD"};
  const std::vector<DecodeCase> cases = {
      {"lead byte no character starts with", "\xf5\r", {bad, {KeyCode::enter, ""}}},
      {"overlong lead", "\xc0\x03", {bad, {KeyCode::ctrl_c, ""}}},
      {"cut by a control", "\xe4\xb8\x03", {bad, bad, {KeyCode::ctrl_c, ""}}},
      {"cut by an Escape", "\xf0\x9f\x1b[A", {bad, bad, {KeyCode::up, ""}}},
      {"cut by the start of another character", "\xf0\xe4\xb8\xad", {bad, {KeyCode::text, "中"}}},
  };
  for (const auto& c : cases) {
    KeyDecoder d;
    EXPECT_EQ(d.feed(c.bytes), c.keys) << c.name;
    // An empty flush proves that no byte was kept back for the timer.
    EXPECT_TRUE(d.flush().empty()) << c.name;
  }
}

TEST(KeyDecoder, TimerSettlesIncompleteSequenceAsEscape) {
  KeyDecoder d;
  EXPECT_TRUE(d.feed("\x1b[").empty());
  // Settling an unfinished sequence gives Escape, then the held bytes decoded as ordinary input.
  EXPECT_EQ(d.flush(), (std::vector<Key>{{KeyCode::escape, ""}, {KeyCode::text, "["}}));
  EXPECT_FALSE(d.waiting_for_escape());
}

}  // namespace
}  // namespace vornik::terminal
