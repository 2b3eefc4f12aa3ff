/*
 * Checks LineEditor, which takes one Key at a time through handle and returns an EditResult
 * telling its caller to accept, redraw, clear the screen, interrupt, end input or do nothing. text
 * and cursor expose the line, the cursor being a byte offset into it. render lays out the prompt,
 * input rows, completion menu and toolbar for a screen size, and final_frame gives what stays once
 * a line is sent. Most tests feed terminal bytes through KeyDecoder, so decoding and editing are
 * checked together.
 */
#include <gtest/gtest.h>

#include <optional>

#include "terminal/keys.hpp"
#include "terminal/line_editor.hpp"

namespace vornik::terminal {
namespace {

Key text(std::string s) { return Key{KeyCode::text, std::move(s)}; }
Key k(KeyCode c) { return Key{c, ""}; }

// Completes the first word against a fixed list, replacing that word wherever the cursor is.
std::vector<Completion> word_completer(std::string_view line, std::size_t) {
  static const std::vector<std::pair<std::string, std::string>> words = {
      {"/help", "help"}, {"/attach ", "queue"}, {"/attachments", "list"}, {"/resume ", "resume"}};
  // The word ends at the first space or at the line's end, and the cursor is ignored, so
  // completions come with the cursor anywhere.
  std::size_t end = line.find(' ');
  if (end == std::string_view::npos) end = line.size();
  std::string_view word = line.substr(0, end);
  std::vector<Completion> out;
  // An empty first word, or one without a leading slash, gets no completions.
  if (word.empty() || word[0] != '/') return out;
  // A prefix match: for /att, end is 4 and both /attach and /attachments come back, each replacing
  // bytes 0 to 4 and carrying its second string as meta text.
  for (const auto& [w, meta] : words)
    if (w.rfind(word, 0) == 0) out.push_back(Completion{w, 0, end, w, meta});
  return out;
}

// Each part carries its own style name, which the render tests check fragment by fragment.
PromptOptions options() {
  PromptOptions o;
  o.message = {{"prompt", "> "}};
  o.placeholder = {{"placeholder", "type here"}};
  o.bottom_toolbar = {{"bottom-toolbar", "bar"}};
  o.completer = word_completer;
  return o;
}

void type(LineEditor& e, std::string_view s) {
  // Sends one text key per byte, which suits the ASCII input the tests type; a multi-byte
  // character would arrive split.
  for (char c : s) e.handle(text(std::string(1, c)));
}

// Feeds bytes as the terminal sends them; gives the result of the last key.
EditResult press(LineEditor& e, std::string_view bytes) {
  // A fresh decoder is flushed at once, so a trailing Escape reaches the editor as an Escape key
  // instead of being held.
  KeyDecoder d;
  auto keys = d.feed(bytes);
  for (auto& k : d.flush()) keys.push_back(k);
  EditResult last = EditResult::none;
  for (const auto& k : keys) last = e.handle(k);
  return last;
}

TEST(LineEditor, EditsWithCursorMovementAndUtf8) {
  LineEditor e(options());
  type(e, "ac");
  e.handle(k(KeyCode::left));
  // The character is inserted at the cursor, between a and c.
  e.handle(text("中"));
  EXPECT_EQ(e.text(), "a中c");
  // Backspace removes all three bytes of the character before the cursor.
  e.handle(k(KeyCode::backspace));
  EXPECT_EQ(e.text(), "ac");
  e.handle(k(KeyCode::home));
  e.handle(k(KeyCode::delete_forward));
  EXPECT_EQ(e.text(), "c");
  e.handle(k(KeyCode::end));
  e.handle(text("é"));
  e.handle(k(KeyCode::left));
  // After cé, Left steps over the two bytes of é, which leaves byte offset 1.
  EXPECT_EQ(e.cursor(), 1u);
  e.handle(k(KeyCode::ctrl_d));  // with text, Ctrl+D deletes forward
  EXPECT_EQ(e.text(), "c");
  EXPECT_EQ(e.handle(k(KeyCode::enter)), EditResult::accept);
}

TEST(LineEditor, EndKeysAndInterrupt) {
  LineEditor e(options());
  // Ctrl+D on an empty line ends input, while Ctrl+C interrupts even with text.
  EXPECT_EQ(e.handle(k(KeyCode::ctrl_d)), EditResult::end_of_input);
  type(e, "x");
  EXPECT_EQ(e.handle(k(KeyCode::ctrl_c)), EditResult::interrupt);
  // An unbound control key changes nothing and asks for no redraw.
  EXPECT_EQ(e.handle(k(KeyCode::control)), EditResult::none);
}

// A paste keeps its line breaks and tabs: they are rows of the input, the cursor behind the
// last, and the line left on screen once sent shows them all.
TEST(LineEditor, PasteKeepsItsLinesAndTabs) {
  LineEditor e(options());
  // CR LF and a lone CR both become LF, and the Escape byte is dropped while the bytes after it
  // stay.
  e.handle(Key{KeyCode::paste, "line one\r\nline two\n\tindented three\rend\x1b[2J"});
  EXPECT_EQ(e.text(), "line one\nline two\n\tindented three\nend[2J");
  Frame f = e.render(40, 24);
  // Four text rows plus the toolbar; only the first row carries the prompt.
  ASSERT_EQ(f.lines.size(), 5u);
  EXPECT_EQ(f.lines[0], (Line{{"prompt", "> "}, {"", "line one"}}));
  EXPECT_EQ(f.lines[1], (Line{{"", "line two"}}));
  EXPECT_EQ(f.lines[2], (Line{{"", "    indented three"}}));
  EXPECT_EQ(f.lines[3], (Line{{"", "end[2J"}}));
  // The cursor follows the six characters of the fourth row, since continuation rows have no
  // prompt.
  EXPECT_EQ(f.cursor->row, 3);
  EXPECT_EQ(f.cursor->column, 6);
  // Home goes to the start of the whole text, so one Right gives column 3: two columns for the
  // prompt plus one.
  e.handle(k(KeyCode::home));
  e.handle(k(KeyCode::right));
  f = e.render(40, 24);
  EXPECT_EQ(f.cursor->row, 0);
  EXPECT_EQ(f.cursor->column, 3);
  for (int i = 0; i < 18; ++i) e.handle(k(KeyCode::right));  // behind the tab on the third row
  f = e.render(40, 24);
  // From byte 1, 18 steps reach byte 19. The first two rows with their breaks fill bytes 0 to 17
  // and the tab is byte 18, drawn four wide.
  EXPECT_EQ(f.cursor->row, 2);
  EXPECT_EQ(f.cursor->column, 4);
  // The frame left on screen keeps every row but drops the toolbar.
  EXPECT_EQ(e.final_frame().lines, (std::vector<Line>{{{"prompt", "> "}, {"", "line one"}},
                                                       {{"", "line two"}},
                                                       {{"", "    indented three"}},
                                                       {{"", "end[2J"}}}));
  EXPECT_EQ(e.handle(k(KeyCode::enter)), EditResult::accept);
}

// A byte that is not UTF-8, typed or pasted, is held as U+FFFD: the line shows what it will
// send, and what it sends is UTF-8.
TEST(LineEditor, BytesThatAreNotUtf8AreHeldAsReplacementCharacters) {
  LineEditor e(options());
  // The lone 0xE9 before a space, the stray 0xFF in the paste and the character cut short at the
  // paste's end each become U+FFFD; the cut one gives two, one per byte.
  press(e, "caf\xe9 \x1b[200~\xff line\xe2\x82\x1b[201~");
  EXPECT_EQ(e.text(), "caf\uFFFD \uFFFD line\uFFFD\uFFFD");
  EXPECT_EQ(press(e, "\r"), EditResult::accept);
}

TEST(LineEditor, MenuOpensWhileTypingAndTabMovesThroughIt) {
  LineEditor e(options());
  type(e, "/att");
  // Typing alone opens the menu with both matches, but nothing is selected until Tab.
  ASSERT_EQ(e.completions().size(), 2u);
  EXPECT_FALSE(e.selected());
  e.handle(k(KeyCode::tab));
  EXPECT_EQ(e.selected(), 0u);
  e.handle(k(KeyCode::tab));
  EXPECT_EQ(e.selected(), 1u);
  e.handle(k(KeyCode::down));
  EXPECT_EQ(e.selected(), 0u);  // wraps
  e.handle(k(KeyCode::up));
  EXPECT_EQ(e.selected(), 1u);
  // The selected row is already in the line: Enter accepts the line as shown.
  EXPECT_EQ(e.text(), "/attachments");
  // Enter accepts the line with the shown row and closes the menu.
  EXPECT_EQ(e.handle(k(KeyCode::enter)), EditResult::accept);
  EXPECT_TRUE(e.completions().empty());
}

// A line, the bytes typed at it, and what the editor shows afterwards.
struct KeysCase {
  const char* name;
  std::string start;
  // cursor and cursor_after are byte offsets into start and text.
  std::size_t cursor;
  std::string keys;
  std::string text;
  std::size_t cursor_after;
  std::optional<bool> menu = std::nullopt;  // whether the menu shows afterwards, when it matters
};

// Each row starts a fresh editor with no history and places the text and cursor with set_text. It
// then compares line, cursor and, when the row asks, whether the menu is open.
void check_cases(const std::vector<KeysCase>& cases) {
  for (const auto& c : cases) {
    LineEditor e(options());
    e.set_text(c.start, c.cursor);
    press(e, c.keys);
    EXPECT_EQ(e.text(), c.text) << c.name;
    EXPECT_EQ(e.cursor(), c.cursor_after) << c.name;
    if (c.menu) {
      EXPECT_EQ(!e.completions().empty(), *c.menu) << c.name;
    }
  }
}

TEST(LineEditor, TabPutsTheSelectedRowIntoTheLine) {
  // Per the rows, a single match completes at once and closes the menu. With several matches, each
  // Tab writes the next row into the line, Shift+Tab starts from the last, Escape restores what
  // was typed, and a typed key keeps the shown row and closes the menu. Only the first word is
  // replaced, and the cursor lands after the replacement: 8 is /attach plus its space.
  check_cases({
      {"single match completes on the first Tab", "", 0, "/he\t", "/help", 5, false},
      {"first Tab shows the first row", "", 0, "/att\t", "/attach ", 8, true},
      {"next Tab the next row", "", 0, "/att\t\t", "/attachments", 12, true},
      {"Tab wraps to the first row", "", 0, "/att\t\t\t", "/attach ", 8, true},
      {"Shift+Tab starts from the last row", "", 0, "/att\x1b[Z", "/attachments", 12, true},
      {"Shift+Tab goes back", "", 0, "/att\t\t\x1b[Z", "/attach ", 8, true},
      {"Down follows too", "", 0, "/att\t\x1b[B", "/attachments", 12, true},
      {"Escape gives back what was typed", "", 0, "/att\t\t\x1b", "/att", 4, false},
      {"typing goes on from the shown row", "", 0, "/att\t\tx", "/attachmentsx", 13, false},
      {"Tab with the menu closed opens it at the first row", "/att", 4, "\t", "/attach ", 8, true},
      {"only the command word is replaced", "/att x", 4, "\t", "/attach x", 8, true},
      {"and again for the next row", "/att x", 4, "\t\t", "/attachments x", 12, true},
      {"nothing to complete", "hello", 5, "\t", "hello", 5, false},
  });
}

TEST(LineEditor, SingleMatchRunsWithTabThenEnter) {
  LineEditor e(options());
  // Tab writes the single match in and closes the menu, so the next Enter accepts it.
  press(e, "/he\t");
  EXPECT_EQ(press(e, "\r"), EditResult::accept);
  EXPECT_EQ(e.text(), "/help");
}

TEST(LineEditor, EditingKeysFromTable) {
  // Ctrl+W cuts back to a blank and takes blanks before the cursor along, while Alt+Backspace
  // stops at the slash. Alt+B from 13, inside world, goes to its start at 10, and Alt+F from 5
  // skips the blank and stops after big at 9. Offsets are bytes: héllo is six, so wörld starts at
  // 7. A letter and its combining mark move, delete and cut as one.
  check_cases({
      {"ctrl+a to start", "hello", 5, "\x01X", "Xhello", 1},
      {"ctrl+e to end", "hello", 0, "\x05X", "helloX", 6},
      {"ctrl+u deletes to start", "hello world", 6, "\x15", "world", 0},
      {"ctrl+k deletes to end", "hello world", 5, "\x0b", "hello", 5},
      {"ctrl+w deletes the blank-separated word", "/attach ~/my.file", 17, "\x17", "/attach ", 8},
      {"ctrl+w takes blanks before the cursor along", "one two  ", 9, "\x17", "one ", 4},
      {"ctrl+w at start does nothing", "one", 0, "\x17", "one", 0},
      {"alt+backspace deletes a word part", "path/to/file", 12, "\x1b\x7f", "path/to/", 8},
      {"alt+b to the word start", "hello big world", 15, "\x1b" "b", "hello big world", 10},
      {"alt+b twice", "hello big world", 15, "\x1b" "b\x1b" "b", "hello big world", 6},
      {"alt+b inside a word", "hello big world", 13, "\x1b" "b", "hello big world", 10},
      {"alt+f to the word end", "hello big world", 0, "\x1b" "f", "hello big world", 5},
      {"alt+f skips separators first", "hello big world", 5, "\x1b" "f", "hello big world", 9},
      {"ctrl+left and ctrl+right", "hello big world", 15, "\x1b[1;5D\x1b[1;5D\x1b[1;5C", "hello big world", 9},
      {"rxvt ctrl+left", "ab cd", 5, "\x1bOd", "ab cd", 3},
      {"alt+left from rxvt", "ab cd", 5, "\x1b\x1b[D", "ab cd", 3},
      {"words of other scripts move as one", "héllo wörld", 13, "\x1b" "b", "héllo wörld", 7},
      {"wide characters move as one", "中文 字", 10, "\x1b[D", "中文 字", 7},
      {"backspace removes a wide character whole", "中文", 6, "\x7f", "中", 3},
      {"a combining mark goes with its letter", "e\xcc\x81x", 4, "\x1b[D\x1b[D", "e\xcc\x81x", 0},
      {"backspace takes the mark and the letter", "ae\xcc\x81", 4, "\x7f", "a", 1},
      {"delete takes the mark and the letter", "e\xcc\x81x", 0, "\x1b[3~", "x", 0},
      {"ctrl+w over wide characters", "说 中文", 10, "\x17", "说 ", 4},
  });
}

// readline's cut and paste: what Ctrl+U, Ctrl+K, Ctrl+W, Alt+D and Alt+Backspace cut, Ctrl+Y
// puts back at the cursor; cuts in a row add up on their side.
TEST(LineEditor, CtrlYPutsBackWhatWasCut) {
  // In the first row, Ctrl+U at 6 cuts hello and its space, leaving world. Ctrl+E goes to 5, and
  // Ctrl+Y puts the cut text there, so the cursor ends at 11. Two Ctrl+W in a row cut three, then
  // two and its space, and keep them as one text in line order. A move between cuts makes the next
  // cut replace what was kept.
  check_cases({
      {"ctrl+u then ctrl+y", "hello world", 6, "\x15\x05\x19", "worldhello ", 11},
      {"ctrl+k then at the start", "hello world", 5, "\x0b\x01\x19", " worldhello", 6},
      {"ctrl+w twice cuts both words as one", "one two three", 13, "\x17\x17\x01\x19", "two threeone ", 9},
      {"alt+d twice", "ab cd ef", 0, "\x1b" "d\x1b" "d\x05\x19", " efab cd", 8},
      {"alt+backspace", "path/to/file", 12, "\x1b\x7f\x01\x19", "filepath/to/", 4},
      {"a cut after a move starts afresh", "ab cd", 5, "\x17\x01\x0b\x19", "ab ", 3},
      {"ctrl+y again puts it back again", "ab", 2, "\x15\x19\x19", "abab", 4},
      {"nothing cut yet", "ab", 2, "\x19", "ab", 2},
      {"a wide character cut whole", "x中", 4, "\x17\x19\x19", "x中x中", 8},
  });
}

// readline's transpose-chars, a character being what the terminal draws as one.
TEST(LineEditor, CtrlTDragsTheCharacterBeforeTheCursor) {
  // In the drag row, abcd with the cursor at 1 becomes bacd, bcad, then bcda, and the cursor
  // follows the moved a to 2, 3 and 4. 中 is three bytes and the thumb with its tone is eight, so
  // both swap whole and the cursor stays at 11.
  check_cases({
      {"at the end the last two swap", "abc", 3, "\x14", "acb", 3},
      {"inside, the character under the cursor too", "abcd", 2, "\x14", "acbd", 3},
      {"again drags it further", "abcd", 1, "\x14\x14\x14", "bcda", 4},
      {"at the start nothing", "ab", 0, "\x14", "ab", 0},
      {"a single character stays", "a", 1, "\x14", "a", 1},
      {"wide character and emoji with a tone swap whole", "中👍🏽", 11, "\x14", "👍🏽中", 11},
      {"a combining mark stays with its letter", "e\xcc\x81x", 4, "\x14", "xe\xcc\x81", 4},
  });
}

// Ctrl+_ takes back one edit at a time: a typed word, a cut, a put back, a swap, a paste or a
// completion; the cursor goes back where it was.
TEST(LineEditor, CtrlUnderscoreUndoesEditByEdit) {
  // Typing undoes by words: after hello world, one undo leaves hello and its space, and a second
  // empties the line. Each deletion is its own step, so one undo after two Deletes at 2 restores
  // one letter and puts the cursor back at 2, even after Ctrl+E. Rows shown in turn from the menu
  // undo together, while a row that Escape took back leaves no step.
  check_cases({
      {"the last word typed", "", 0, "hello world\x1f", "hello ", 6},
      {"then the one before", "", 0, "hello world\x1f\x1f", "", 0},
      {"a cut", "hello world", 11, "\x17\x1f", "hello world", 11},
      {"a deletion, the cursor where it was", "hello", 2, "\x1b[3~\x1b[3~\x05\x1f", "helo", 2},
      {"a put back", "ab", 2, "\x15\x19\x19\x1f", "ab", 2},
      {"a swap", "abc", 3, "\x14\x1f", "abc", 3},
      {"a paste whole", "", 0, "ab\x1b[200~pasted text\x1b[201~\x1f", "ab", 2},
      {"rows shown in turn from the menu are one step", "", 0, "/att\t\t\x1f", "/att", 4, true},
      {"a menu closed with escape left nothing to undo", "", 0, "/att\t\x1b\x1f", "", 0},
      {"a row shown after escape is a step of its own", "", 0, "/att\x1b\t\x1f", "/att", 4, true},
      {"nothing to undo", "ab", 2, "\x1f", "ab", 2},
  });
}

// Up and Down in a text of several rows (a paste) move between its rows at the same column, or
// the nearest before it; only from the first or the last row do they walk the history.
TEST(LineEditor, UpAndDownMoveBetweenRowsBeforeTheHistory) {
  // Columns count as drawn. The cursor at column 1 lands before 中 at byte 5, since it spans
  // columns 0 and 1, and column 3 lands after x at byte 9. In the tab row, column 5 is past the
  // tab and x, so Down goes to byte 8. Ctrl+N twice, then Ctrl+P, goes from 1 to 5, to 9, and back
  // to 5.
  check_cases({
      {"up to the row above", "one\ntwo\nthree", 13, "\x1b[A", "one\ntwo\nthree", 7},
      {"up again to the first row", "one\ntwo\nthree", 13, "\x1b[A\x1b[A", "one\ntwo\nthree", 3},
      {"down to the row below", "one\ntwo\nthree", 1, "\x1b[B", "one\ntwo\nthree", 5},
      {"ctrl+p and ctrl+n too", "one\ntwo\nthree", 1, "\x0e\x0e\x10", "one\ntwo\nthree", 5},
      {"a wide character is not split", "abcd\n中x", 1, "\x1b[B", "abcd\n中x", 5},
      {"after a wide character", "abcd\n中x", 3, "\x1b[B", "abcd\n中x", 9},
      {"a tab counts as drawn", "\tx\nabcdef", 2, "\x1b[B", "\tx\nabcdef", 8},
      {"typing goes on in the row reached", "ab\ncd", 5, "\x1b[AX", "abX\ncd", 3},
  });
  LineEditor e(options(), {"older"});
  e.handle(Key{KeyCode::paste, "r1\nr2"});
  // The paste leaves the cursor at byte 5 on its second row; Up moves to the first row at the same
  // column, byte 2, and asks for a redraw.
  EXPECT_EQ(press(e, "\x1b[A"), EditResult::redraw);
  EXPECT_EQ(e.cursor(), 2u);  // still the paste, first row
  // Up from the first row leaves the rows and recalls history.
  press(e, "\x1b[A");
  EXPECT_EQ(e.text(), "older");
  press(e, "\x1b[B");
  EXPECT_EQ(e.text(), "r1\nr2");  // back, the cursor on the last row
  EXPECT_EQ(press(e, "\x1b[B"), EditResult::none);

  // A recalled line of several rows is walked row by row too.
  LineEditor h(options(), {"a1\na2", "b"});
  press(h, "\x1b[A\x1b[A");
  EXPECT_EQ(h.text(), "a1\na2");
  // The recalled line puts the cursor at its end, column 2 of its second row, so Up moves to byte
  // 2 of the first row instead of to older history.
  press(h, "\x1b[A");
  EXPECT_EQ(h.text(), "a1\na2");
  EXPECT_EQ(h.cursor(), 2u);
  press(h, "\x1b[B\x1b[B");
  EXPECT_EQ(h.text(), "b");
}

// Declared here because the search test uses it before its definition below.
std::string row_text(const Line& row);

// Ctrl+R: the newest earlier line holding what is typed, each Ctrl+R an older one; Enter runs
// it, Ctrl+G and Escape give back the line as it was, other keys keep it and act on it.
TEST(LineEditor, CtrlRSearchesTheHistoryBackwards) {
  // History is oldest first and holds repeats, which the search has to pass over.
  const std::vector<std::string> history = {"git commit -m x", "git status", "make test", "ls", "git commit -m x", "ls"};
  LineEditor e(options(), history);
  type(e, "draft");
  EXPECT_EQ(press(e, "\x12"), EditResult::redraw);
  EXPECT_TRUE(e.searching());
  Frame f = e.render(80, 24);
  // With an empty query, the search prompt shows the line being typed, unchanged.
  EXPECT_EQ(row_text(f.lines[0]), "(reverse-i-search)`': draft");
  type(e, "git");
  // The newest line holding git is the second copy of the commit line.
  EXPECT_EQ(e.text(), "git commit -m x");
  f = e.render(80, 24);
  EXPECT_EQ(row_text(f.lines[0]), "(reverse-i-search)`git': git commit -m x");
  // The search prompt through the colon and space takes 25 columns, and git sits at the start of
  // the line found.
  EXPECT_EQ(f.cursor->column, 25);  // on the match
  // The older copy of the commit line is skipped because it was already shown.
  press(e, "\x12");
  EXPECT_EQ(e.text(), "git status");
  press(e, "\x12");  // nothing older
  EXPECT_EQ(e.text(), "git status");
  EXPECT_EQ(row_text(e.render(80, 24).lines[0]), "(failed reverse-i-search)`git': git status");
  EXPECT_EQ(press(e, "\r"), EditResult::accept);
  EXPECT_EQ(e.text(), "git status");
  // The frame left on screen shows the normal prompt with the accepted line, not the search
  // prompt.
  EXPECT_EQ(e.final_frame().lines[0], (Line{{"prompt", "> "}, {"", "git status"}}));

  struct Case {
    const char* name;
    std::string keys;
    std::string text;
    std::size_t cursor;
    bool searching;
  };
  // Per the rows, Ctrl+G restores the cursor too, which is 0 after the earlier Ctrl+A. Backspace
  // searches again from the newest with the shorter query. Other keys end the search and act on
  // the found line, so Ctrl+E then ! appends. From make test, four Downs pass ls, the commit line
  // and ls again to reach the draft.
  const std::vector<Case> cases = {
      {"ctrl+g gives the line back", "dr\x01\x12make\x07", "dr", 0, false},
      {"escape gives the line back", "dr\x12make\x1b", "dr", 2, false},
      {"a line shown once is passed over", "\x12git\x12\x12", "git status", 0, true},
      {"a longer query first tries the line shown", "\x12git\x12 ", "git status", 0, true},
      {"no match keeps the line", "dr\x12zzz", "dr", 2, true},
      {"backspace searches again from the newest", "\x12git\x12\x7f", "git commit -m x", 0, true},
      {"backspace to nothing gives the line back", "dr\x12m\x7f", "dr", 2, true},
      {"other keys keep the line found and act", "\x12make\x05!", "make test!", 10, false},
      {"up goes on from the line found", "\x12make\x1b[A", "git status", 10, false},
      {"down past the newest gives back the draft", "dr\x12make\x1b[B\x1b[B\x1b[B\x1b[B", "dr", 2, false},
      {"a paste joins the query", "\x12\x1b[200~make\x1b[201~", "make test", 0, true},
  };
  for (const auto& c : cases) {
    LineEditor s(options(), history);
    press(s, c.keys);
    EXPECT_EQ(s.text(), c.text) << c.name;
    EXPECT_EQ(s.cursor(), c.cursor) << c.name;
    EXPECT_EQ(s.searching(), c.searching) << c.name;
  }

  LineEditor interrupted(options(), history);
  EXPECT_EQ(press(interrupted, "\x12ls\x03"), EditResult::interrupt);
  PromptOptions o = options();
  o.use_history = false;
  LineEditor off(std::move(o), history);
  // With history off, Ctrl+R neither searches nor asks for a redraw.
  EXPECT_EQ(press(off, "\x12"), EditResult::none);
  EXPECT_FALSE(off.searching());
}

TEST(LineEditor, CtrlLAsksForAClearScreenAndKeepsTheLine) {
  LineEditor e(options());
  type(e, "abc");
  // The editor only asks for the clear; the clearing is left to its caller, and the line stays.
  EXPECT_EQ(press(e, "\x0c"), EditResult::clear_screen);
  EXPECT_EQ(e.text(), "abc");
}

TEST(LineEditor, UpAndDownWalkTheHistoryAndKeepTheLineBeingTyped) {
  LineEditor e(options(), {"one", "two"});
  type(e, "dr");
  // The first Up keeps the draft and shows the newest entry with the cursor at its end.
  EXPECT_EQ(press(e, "\x1b[A"), EditResult::redraw);
  EXPECT_EQ(e.text(), "two");
  EXPECT_EQ(e.cursor(), 3u);
  press(e, "\x1b[A");
  EXPECT_EQ(e.text(), "one");
  EXPECT_EQ(press(e, "\x1b[A"), EditResult::none);  // nothing older
  EXPECT_EQ(e.text(), "one");
  press(e, "\x1b[B");
  EXPECT_EQ(e.text(), "two");
  press(e, "\x1b[B");
  // Down past the newest entry gives back the draft.
  EXPECT_EQ(e.text(), "dr");
  EXPECT_EQ(press(e, "\x1b[B"), EditResult::none);

  // While the menu shows, Up and Down move in it instead.
  LineEditor m(options(), {"one"});
  type(m, "/att");
  press(m, "\x1b[A");
  // With no row selected, Up picks the last row and writes it into the line.
  EXPECT_EQ(m.text(), "/attachments");

  // Behind the command word (in its argument) the menu only informs: Up and Down are the
  // history's, and the command word stays as typed.
  LineEditor arg(options(), {"one"});
  type(arg, "/attach foo");
  ASSERT_FALSE(arg.completions().empty());
  EXPECT_EQ(press(arg, "\x1b[B"), EditResult::none);  // nothing newer
  EXPECT_EQ(press(arg, "\x1b[B"), EditResult::none);
  EXPECT_EQ(arg.text(), "/attach foo");
  press(arg, "\x1b[A");
  EXPECT_EQ(arg.text(), "one");
  press(arg, "\x1b[B");
  EXPECT_EQ(arg.text(), "/attach foo");
  LineEditor blank(options(), {"one"});
  // The trailing space puts the cursor behind the command word even with no argument typed, so Up
  // goes to history.
  type(blank, "/resume ");
  press(blank, "\x1b[A");
  EXPECT_EQ(blank.text(), "one");

  PromptOptions o = options();
  o.use_history = false;
  LineEditor off(std::move(o), {"one"});
  EXPECT_EQ(press(off, "\x1b[A"), EditResult::none);
  EXPECT_EQ(off.text(), "");
}

TEST(AddToHistory, SkipsEmptyLinesAndRepeatsOfTheNewest) {
  struct Case {
    std::vector<std::string> before;
    std::string line;
    std::vector<std::string> after;
  };
  // Per the rows, empty or blank lines and a repeat of the newest entry are skipped, but a repeat
  // of an older entry is added.
  const std::vector<Case> cases = {
      {{}, "a", {"a"}},
      {{"a"}, "a", {"a"}},
      {{"a"}, "b", {"a", "b"}},
      {{"a", "b"}, "a", {"a", "b", "a"}},
      {{"a"}, "", {"a"}},
      {{"a"}, " \t ", {"a"}},
  };
  for (auto c : cases) {
    add_to_history(c.before, c.line);
    EXPECT_EQ(c.before, c.after) << c.line;
  }
}

TEST(LineEditor, EscapeClosesMenuAndSingleCompletionAppliesOnTab) {
  LineEditor e(options());
  type(e, "/r");
  // Escape closes the menu; Tab then completes again and, with one match, writes it in at once
  // with the cursor at the end.
  e.handle(k(KeyCode::escape));
  EXPECT_TRUE(e.completions().empty());
  e.handle(k(KeyCode::tab));
  EXPECT_EQ(e.text(), "/resume ");
  EXPECT_EQ(e.cursor(), e.text().size());
}

TEST(LineEditor, AcceptingCompletionKeepsTypedArgument) {
  LineEditor e(options());
  e.set_text("/res abc", 8);
  // The cursor at 8 is past the first word, yet Tab still replaces only that word and moves the
  // cursor to just after the replacement.
  e.handle(k(KeyCode::tab));
  EXPECT_EQ(e.text(), "/resume abc");
  EXPECT_EQ(e.cursor(), 8u);  // after "/resume "

  LineEditor f(options());
  f.set_text("/attach x", 9);
  f.handle(k(KeyCode::tab));
  f.handle(k(KeyCode::tab));  // second row
  f.handle(k(KeyCode::enter));
  EXPECT_EQ(f.text(), "/attachments x");
}

TEST(LineEditor, CompleterRangesOutsideTheLineAreIgnored) {
  PromptOptions o = options();
  // The replaced range ends at 99, past the two-byte line, so the completion is dropped and no
  // menu opens.
  o.completer = [](std::string_view, std::size_t) { return std::vector<Completion>{{"x", 0, 99, "x", ""}}; };
  LineEditor e(std::move(o));
  type(e, "ab");
  EXPECT_TRUE(e.completions().empty());
}

std::string row_text(const Line& row) {
  std::string out;
  for (const auto& f : row) out += f.text;
  return out;
}

TEST(LineEditor, RendersPlaceholderThenTextMenuAndToolbar) {
  LineEditor e(options());
  Frame f = e.render(40, 24);
  // Empty input shows the placeholder in its own style, with the cursor right after the two-column
  // prompt.
  ASSERT_EQ(f.lines.size(), 2u);
  EXPECT_EQ(f.lines[0], (Line{{"prompt", "> "}, {"placeholder", "type here"}}));
  EXPECT_EQ(f.cursor->column, 2);
  EXPECT_EQ(row_text(f.lines[1]), "bar" + std::string(37, ' '));  // toolbar fills the width

  type(e, "/at");
  // Tab writes the first row into the line, so cursor column 10 is the prompt's 2 plus /attach and
  // its space.
  e.handle(k(KeyCode::tab));
  f = e.render(40, 24);
  ASSERT_EQ(f.lines.size(), 4u);
  EXPECT_EQ(f.lines[0], (Line{{"prompt", "> "}, {"", "/attach "}}));
  EXPECT_EQ(f.cursor->column, 10);
  // Both texts are padded to shared widths across the rows, and the selected row takes the current
  // styles.
  EXPECT_EQ(f.lines[1], (Line{{"", "  "},
                              {MENU_CURRENT_STYLE, " /attach      "},
                              {MENU_META_CURRENT_STYLE, " queue "}}));
  EXPECT_EQ(f.lines[2], (Line{{"", "  "}, {MENU_STYLE, " /attachments "}, {MENU_META_STYLE, " list  "}}));

  // What stays on screen is the input row alone, with no menu, toolbar or cursor.
  Frame done = e.final_frame();
  EXPECT_EQ(done.lines, (std::vector<Line>{{{"prompt", "> "}, {"", "/attach "}}}));
  EXPECT_FALSE(done.cursor);
}

TEST(LineEditor, MenuShowsAtMostConfiguredRowsAroundSelection) {
  PromptOptions o = options();
  o.menu_rows = 2;
  LineEditor e(std::move(o));
  type(e, "/");
  // The two-row window follows the selection, so it shows the second and third matches.
  e.handle(k(KeyCode::up));  // selects the last of three
  Frame f = e.render(40, 24);
  ASSERT_EQ(f.lines.size(), 4u);
  EXPECT_NE(row_text(f.lines[1]).find("/attachments"), std::string::npos);
  EXPECT_NE(row_text(f.lines[2]).find("/resume"), std::string::npos);
}

TEST(LineEditor, ReservedMenuRowsKeepTheToolbarInPlace) {
  PromptOptions o = options();
  o.menu_rows = 3;
  // Reserved rows stay blank while the menu is closed, so the toolbar keeps its place.
  o.reserve_menu_rows = true;
  LineEditor e(std::move(o));
  Frame closed = e.render(40, 24);
  ASSERT_EQ(closed.lines.size(), 5u);  // input, three free rows, toolbar
  EXPECT_TRUE(closed.lines[1].empty() && closed.lines[3].empty());
  type(e, "/att");
  Frame open = e.render(40, 24);
  ASSERT_EQ(open.lines.size(), 5u);
  EXPECT_NE(row_text(open.lines[2]).find("/attachments"), std::string::npos);
  // Two matches fill two of the three rows and leave the third blank.
  EXPECT_TRUE(open.lines[3].empty());
  EXPECT_EQ(row_text(open.lines[4]).substr(0, 3), "bar");
}

// On a short screen the menu gets the rows the input line and the toolbar leave (the region
// keeps one row of the screen free), so both stay in view; an open menu shows at least a row.
TEST(LineEditor, ShortScreenGivesTheMenuFewerRows) {
  struct Case {
    const char* name;
    std::string typed;
    int width;
    int height;
    std::size_t menu_lines;
  };
  // The menu's room is the height less one free row, the toolbar and the input's rows: height 5
  // leaves 2 and height 3 leaves none. Fifty characters after a two-column prompt wrap to two rows
  // at width 40, leaving 1.
  const std::vector<Case> cases = {
      {"room for every reserved row", "", 40, 24, 3},
      {"room for two", "", 40, 5, 2},
      {"room for none", "", 40, 3, 0},
      {"a wrapped input line takes a row more", std::string(50, 'x'), 40, 5, 1},
      {"an open menu in the room there is", "/at", 40, 5, 2},
      {"an open menu shows a row even without room", "/at", 40, 3, 1},
  };
  for (const auto& c : cases) {
    PromptOptions o = options();
    o.menu_rows = 3;
    o.reserve_menu_rows = true;
    LineEditor e(std::move(o));
    type(e, c.typed);
    Frame f = e.render(c.width, c.height);
    // The expected count adds the input line and the toolbar to the menu rows.
    ASSERT_EQ(f.lines.size(), c.menu_lines + 2) << c.name;
    EXPECT_EQ(row_text(f.lines.back()).substr(0, 3), "bar") << c.name;
    if (c.typed == "/at") {
      EXPECT_NE(row_text(f.lines[1]).find("/attach"), std::string::npos) << c.name;
    }
  }
}

}  // namespace
}  // namespace vornik::terminal
