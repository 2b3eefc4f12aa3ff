// Folder and file names made from outside text.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "spoolmark/spoolmark.hpp"

namespace {

using vornik::spoolmark::safe_filename;
using vornik::spoolmark::sanitize_path_segment;

// Builds the long inputs for the length caps.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct NameCase {
  std::string input;
  std::string expected;
};

// Blanks at both ends, the ideographic space among them, are trimmed; letters and digits of any
// script plus _, - and . stay, and each other code point or stray byte becomes one _. The default
// cap is 128 code points and 255 bytes, cut only between code points: 200 a give 128, 200 é (2
// bytes each) give 127, 100 日 (3 bytes each) give 85.
TEST(Names, PathSegmentKeepsUnicodeLettersAndDigitsOnly) {
  const std::vector<NameCase> cases = {
      {"  a/b  ", "a_b"},
      {"Åé_ü-.9", "Åé_ü-.9"},
      {".", "."},
      {"..", ".."},
      {"", ""},
      {" \t\u3000", ""},
      {"日本語スレッド", "日本語スレッド"},
      {"Ωмир١٢٣", "Ωмир١٢٣"},        // Greek, Cyrillic, Arabic-Indic digits
      {"हिन्दी", "ह_न_द_"},              // vowel signs and virama are marks, not letters
      {"²½Ⅻ", "²½Ⅻ"},               // digit, numeric and letter-number
      {"€😀©", "___"},
      {"e\u0301", "e_"},             // a combining accent is no letter
      {"a:b\\c\x01 d", "a_b_c__d"},
      {"a\xff" "b\xc3", "a_b_"},     // stray bytes
      {"../../etc", ".._.._etc"},
      {repeat("a", 200), repeat("a", 128)},
      {repeat("é", 200), repeat("é", 127)},    // 255-byte cut falls between code points
      {repeat("日", 100), repeat("日", 85)},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_path_segment(c.input), c.expected) << c.input;
  // A second argument sets a smaller cap.
  EXPECT_EQ(sanitize_path_segment("abcdef", 3), "abc");
}

struct FileCase {
  std::string name;
  std::string default_name;
  std::string ext;
  std::string expected;
};

// Only the last component that is neither empty nor . counts: dir/sub/ gives sub, a/./ gives a;
// empty, . and / take the default, while .. stays. The extension is added unless the name already
// ends with it in any case; the cap here is 120 x, or 85 日 for 255 bytes.
TEST(Names, FileNameTakesTheLastComponent) {
  const std::vector<FileCase> cases = {
      {"report.v2", "output", "", "report.v2"},
      {"a b(1).txt", "output", "", "a_b_1_.txt"},
      {"", "output", "", "output"},
      {".", "output", "", "output"},
      {"..", "output", "", ".."},
      {"dir/sub/", "output", "", "sub"},
      {"/", "artifact", "", "artifact"},
      {"a/./", "output", "", "a"},
      {"/abs/path/x.json", "output", "", "x.json"},
      {"data", "output", ".csv", "data.csv"},
      {"DATA.CSV", "output", ".csv", "DATA.CSV"},
      {"", "out", ".csv", "out.csv"},
      {"Übersicht 2024.md", "output", "", "Übersicht_2024.md"},
      {repeat("x", 150), "output", "", repeat("x", 120)},
      {repeat("日", 120), "output", "", repeat("日", 85)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(safe_filename(c.name, c.default_name, c.ext), c.expected) << c.name;
  }
  EXPECT_EQ(safe_filename(""), "output");
}

}  // namespace
