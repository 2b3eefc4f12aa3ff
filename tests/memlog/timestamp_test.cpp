// Writing and leniently reading the record timestamps.
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memlog/memlog.hpp"
#include "scoped_env.hpp"

namespace {

using vornik::memlog::Json;
using vornik::memlog::parse_timestamp;
using vornik::memlog::utc_now_iso;

// The stamp is UTC with an explicit "+00:00" offset and optionally six fraction digits. Parsing it
// back must land within 5 seconds of time().
TEST(Timestamp, NowIsUtcIsoWithOffsetAndOptionalMicros) {
  const std::string now = utc_now_iso();
  EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)")))
      << now;
  const double parsed = parse_timestamp(Json(now));
  EXPECT_NEAR(parsed, static_cast<double>(std::time(nullptr)), 5.0);
}

struct ParseCase {
  Json value;
  double expected;
};

TEST(Timestamp, ReadsValuesAndTextsWithOffsets) {
  const double base = 1704164645.0;  // 2024-01-02T03:04:05Z
  // Traced examples: "0534+0230" is 05:34 at +02:30, so 03:04:00 UTC, base - 5; "03Z" is 03:00:00,
  // base - (4*60+5) = base - 245; ".1234567" keeps six digits, +0.123456; "2024-W01-2" is the
  // Tuesday of the week starting Monday 2024-01-01, so January 2. "9999-W52-5" is 9999-12-31, so
  // "9999-W52-6" would fall in year 10000 and is refused, like week 53 of a 52-week year, hour 24,
  // second 60 and February 29 of a non-leap year.
  const std::vector<ParseCase> cases = {
      // Absent-like values and containers.
      {Json(), 0.0}, {Json(false), 0.0}, {Json(0), 0.0}, {Json(0.0), 0.0}, {Json(""), 0.0},
      {Json::array(), 0.0}, {Json::object(), 0.0}, {Json::array({1}), 0.0},
      {Json::object({{"a", 1}}), 0.0},
      // Numbers count as seconds; true is 1.
      {Json(true), 1.0}, {Json(42), 42.0}, {Json(-7), -7.0}, {Json(2.5), 2.5},
      // Digits in a text are not seconds.
      {Json("1700000000"), 0.0},
      // Texts with offsets convert exactly.
      {Json("2024-01-02T03:04:05+00:00"), base},
      {Json("2024-01-02T03:04:05Z"), base},
      {Json("  2024-01-02T03:04:05Z\n"), base},
      {Json("2024-01-02T03:04:05.250000+00:00"), base + 0.25},
      {Json("2024-01-02T03:04:05.5+00:00"), base + 0.5},
      {Json("2024-01-02T03:04:05,5+00:00"), base + 0.5},
      {Json("2024-01-02T03:04:05.1234567+00:00"), base + 0.123456},
      {Json("2024-01-02T05:04:05+02:00"), base},
      {Json("2024-01-02T00:04:05-03:00"), base},
      {Json("2024-01-02T0534+0230"), base - 5.0},
      {Json("20240102T030405Z"), base},
      {Json("2024-01-02 03:04:05+00:00"), base},
      {Json("2024-01-02T03:04+00:00"), base - 5.0},
      {Json("2024-01-02T03Z"), base - 245.0},
      {Json("2024-W01-2T03:04:05Z"), base},
      {Json("2024-02-29T00:00:00Z"), 1709164800.0},
      // Before 1970, century leap years, the first and the last day that can be written.
      {Json("1969-12-31T23:59:59Z"), -1.0},
      {Json("1900-03-01T00:00:00Z"), -2203891200.0},
      {Json("1600-02-29T00:00:00Z"), -11670998400.0},
      {Json("2000-02-29T12:00:00Z"), 951825600.0},
      {Json("0001-01-01T00:00:00Z"), -62135596800.0},
      // Week dates whose day falls in the year before or after, and the long years' week 53.
      {Json("2025-W01-1T00:00:00Z"), 1735516800.0},
      {Json("1969-W01-1T00:00:00Z"), -31708800.0},
      {Json("2021W011T00:00:00Z"), 1609718400.0},
      {Json("2020-W53-5T00:00:00Z"), 1609459200.0},
      {Json("2004-W53-7T00:00:00Z"), 1104624000.0},
      {Json("0001-W01-1T00:00:00Z"), -62135596800.0},
      {Json("9999-W52-5T00:00:00Z"), 253402214400.0},
      // Unusable texts.
      {Json("   "), 0.0}, {Json("yesterday"), 0.0}, {Json("2023-02-29T00:00:00Z"), 0.0},
      {Json("2024-13-01T00:00:00Z"), 0.0}, {Json("2024-01-02T24:00:00Z"), 0.0},
      {Json("2024-01-02T03:04:60Z"), 0.0}, {Json("2024-01-02T03:04:05+25:00"), 0.0},
      {Json("2024-01-02T03:04:05Zjunk"), 0.0},
      {Json("2024-1-2"), 0.0}, {Json("2024-01-02T03:04:05."), 0.0},
      {Json("1900-02-29T00:00:00Z"), 0.0}, {Json("2100-02-29T00:00:00Z"), 0.0},
      {Json("2024-04-31T00:00:00Z"), 0.0}, {Json("0000-01-01T00:00:00Z"), 0.0},
      {Json("2021-W53-1T00:00:00Z"), 0.0}, {Json("1900-W53-1T00:00:00Z"), 0.0},
      {Json("2024-W00-1T00:00:00Z"), 0.0}, {Json("2024-W01-8T00:00:00Z"), 0.0},
      {Json("9999-W52-6T00:00:00Z"), 0.0},
  };
  for (const auto& c : cases) {
    // EXPECT_DOUBLE_EQ needs the parsed seconds to match to within a few ulps, so fractions must
    // convert exactly.
    EXPECT_DOUBLE_EQ(parse_timestamp(c.value), c.expected) << c.value.dump();
  }
}

TEST(Timestamp, TextWithoutOffsetIsLocalTime) {
  double with_offset = 0, naive = 0, date_only = 0;
  {
    vornik::test_support::ScopedEnv tz("TZ", "UTC-02");  // POSIX sign: two hours east of UTC
    ::tzset();
    with_offset = parse_timestamp(Json("2024-01-02T03:04:05+02:00"));
    naive = parse_timestamp(Json("2024-01-02T03:04:05"));
    date_only = parse_timestamp(Json("2024-01-02"));
  }
  ::tzset();
  EXPECT_DOUBLE_EQ(naive, with_offset);
  // A date alone means local midnight, which is 03:04:05 earlier than the full stamp.
  EXPECT_DOUBLE_EQ(date_only, with_offset - (3 * 3600 + 4 * 60 + 5));
}

}  // namespace
