// What a failure report shows of outside text: every secret masked before the text is cut,
// so a secret the cut would split leaves no part of itself on screen.
#include <gmock/gmock.h>

#include "driver/report.hpp"
#include "driver_test_support.hpp"

namespace vornik::pilotdeck {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* SECRET = "tok-secret-0123";

// Outside text whose secret starts a few bytes before the cut.
std::string straddling_text() {
  return std::string(MAX_REPORTED_TEXT - 5, 'x') + SECRET + " and more text after it";
}

TEST(FailureReport, SecretAcrossTheCutIsMaskedWhole) {
  struct Case {
    const char* name;
    std::exception_ptr failure;
  };
  const Case cases[] = {
      {"failure text", std::make_exception_ptr(std::runtime_error(straddling_text()))},
      {"invocation detail",
       std::make_exception_ptr(CliInvocationError("config", "Bad settings.", "Fix them.", straddling_text()))},
      {"invocation hint", std::make_exception_ptr(CliInvocationError("config", "Bad settings.", straddling_text()))},
  };
  for (const Case& c : cases) {
    testing::RecordingConsole out;
    renderer::StreamRendererOptions options;
    options.console = out.console;
    options.plain_output = true;
    renderer::StreamRenderer renderer(std::move(options));
    // With debug the detail is shown whole, so nothing but the report's own bound cuts it.
    report_failure(renderer, c.failure, false, true, {SECRET});
    EXPECT_THAT(*out.text, Not(HasSubstr("tok-"))) << c.name;
    EXPECT_THAT(*out.text, HasSubstr("xxx***")) << c.name;
  }
}

TEST(FailureReport, ReportableTextMasksThenBounds) {
  EXPECT_EQ(reportable_text("ab " + std::string(SECRET) + " cd", {SECRET}, 6), "ab ***…");
  EXPECT_EQ(reportable_text("short", {SECRET}), "short");
}

}  // namespace
}  // namespace vornik::pilotdeck
