// The debug line of a frame shows no secret of the connection, in whatever form the frame
// carries it.
#include <gmock/gmock.h>

#include <wirelet/frame.hpp>

namespace vornik::wirelet {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(DebugLine, SecretsAreMaskedInEveryForm) {
  const std::vector<std::string> secrets = {"abc+def/ghi=", "pass/word"};
  const std::pair<std::string, std::string> cases[] = {
      {R"({"type":"echo","text":"your token is abc+def\/ghi="})", R"({"type":"echo","text":"your token is ***"})"},
      {R"({"type":"echo","text":"abc\u002bdef\u002fghi\u003d"})", R"({"type":"echo","text":"***"})"},
      {"closed: /ws?userToken=abc%2Bdef%2Fghi%3D", "closed: /ws?userToken=***"},
      {R"({"url":"ws://me:pass%2Fword@host"})", R"({"url":"ws://me:***@host"})"},
      // Members that hold a token are masked whole, whatever their value is.
      {R"({"user_token":"other"})", R"({"user_token":"***"})"},
  };
  for (const auto& [frame, shown] : cases) EXPECT_EQ(debug_frame_text(frame, false, secrets), shown) << frame;
  // Secrets too short to be told from ordinary words stay unmasked, as before.
  EXPECT_EQ(debug_frame_text("a short word", false, {"short", ""}), "a short word");
}

}  // namespace
}  // namespace vornik::wirelet
