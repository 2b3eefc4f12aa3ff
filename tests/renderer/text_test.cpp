#include <gtest/gtest.h>

#include "renderer/text.hpp"

namespace vornik::renderer {
namespace {

TEST(CleanServerText, KeepsPrintableTextAndDropsControls) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"line\nnext\tcol", "line\nnext\tcol"},
      {"a\x1b[31mred\x1b[0m", "a[31mred[0m"},            // ESC removed, the rest is inert text
      {"title\x1b]0;pwned\x07" "end", "title]0;pwnedend"},   // OSC with BEL
      {"cr\rover", "crover"},
      {"del\x7f.", "del."},
      {"c1\xc2\x9b" "31m", "c131m"},                       // the one-byte CSI of the C1 range
      {"\xff\xfe", "\xEF\xBF\xBD\xEF\xBF\xBD"},            // invalid bytes
      {"cut\xe2\x82", "cut\xEF\xBF\xBD\xEF\xBF\xBD"},      // truncated sequence
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a UTF-16 surrogate
      {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},            // overlong
      {"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x99\x82", "caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x99\x82"},
      {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},                    // U+00A0 is not a control
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean_server_text(c.in), c.out) << c.in;
  }
  std::string with_nul("a\0b", 3);
  EXPECT_EQ(clean_server_text(with_nul), "ab");
}

}  // namespace
}  // namespace vornik::renderer
