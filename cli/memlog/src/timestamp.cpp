// Timestamps: the text the store writes and the lenient reader used for sorting.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "memlog/memlog.hpp"
#include "text.hpp"

namespace vornik::memlog {
namespace {

namespace chrono = std::chrono;
using chrono::sys_days;
using chrono::year_month_day;

// A cursor over the timestamp text.
struct Reader {
  std::string_view s;
  std::size_t i = 0;

  // peek yields '\0' at the end, so eat and the digit tests below fail there without reading past
  // the text.
  bool done() const { return i == s.size(); }
  char peek() const { return done() ? '\0' : s[i]; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++i;
    return true;
  }
  // Exactly `n` ASCII digits.
  std::optional<int> digits(std::size_t n) {
    // i never passes s.size(), so this subtraction cannot wrap; on any failure i is left
    // unchanged.
    if (s.size() - i < n) return std::nullopt;
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const char c = s[i + k];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    i += n;
    return v;
  }
  // One or more digits after a decimal mark, as microseconds (extra digits dropped).
  std::optional<int> fraction() {
    // A missing decimal mark is not an error: the value just has no fraction, so 0 microseconds.
    if (!eat('.') && !eat(',')) return 0;
    std::size_t n = 0;
    int micros = 0;
    while (!done() && s[i] >= '0' && s[i] <= '9') {
      // Only the first six digits count and the rest are consumed: ".5" gives 5 and is scaled
      // below to 500000, while ".1234567" gives 123456.
      if (n < 6) micros = micros * 10 + (s[i] - '0');
      ++n;
      ++i;
    }
    if (n == 0) return std::nullopt;
    for (std::size_t k = n; k < 6; ++k) micros *= 10;
    return micros;
  }
};

// The Monday of ISO week 1: the week that holds the year's first Thursday, and so January 4.
sys_days week1_monday(int y) {
  const sys_days jan4{chrono::year{y} / chrono::January / 4};
  // Subtracting weekdays gives 0 to 6 days back to Monday: for 2020, January 4 is a Saturday, so
  // it steps back 5 days to 2019-12-30.
  return jan4 - (chrono::weekday{jan4} - chrono::Monday);
}

// YYYY-MM-DD, YYYYMMDD, YYYY-Www[-D] or YYYYWww[D].
std::optional<year_month_day> read_date(Reader& r) {
  const auto year = r.digits(4);
  // Year 0000 is refused.
  if (!year || *year < 1) return std::nullopt;
  // A dash after the year selects the extended form, which then needs a dash before the day too.
  const bool extended = r.eat('-');
  if (r.eat('W')) {
    const auto week = r.digits(2);
    if (!week) return std::nullopt;
    int weekday = 1;
    // In the basic form, any digit right after the week is taken as the weekday, so "2020W013" is
    // week 1, day 3; without one, the weekday stays 1 (Monday).
    if (!r.done() && (extended ? r.peek() == '-' : (r.peek() >= '0' && r.peek() <= '9'))) {
      if (extended) r.eat('-');
      const auto wd = r.digits(1);
      if (!wd) return std::nullopt;
      weekday = *wd;
    }
    if (*week < 1 || *week > 53 || weekday < 1 || weekday > 7) return std::nullopt;
    const sys_days monday = week1_monday(*year);
    // Only a long year has a week 53: its 53rd Monday comes before the next year's week 1.
    if (*week == 53 && monday + chrono::weeks{52} >= week1_monday(*year + 1)) return std::nullopt;
    const year_month_day date{monday + chrono::weeks{*week - 1} + chrono::days{weekday - 1}};
    // Week dates can fall in the neighbouring year, for example week 1 of year 1 may start in year
    // 0, so the result is range-checked again.
    if (date.year() < chrono::year{1} || date.year() > chrono::year{9999}) return std::nullopt;
    return date;
  }
  const auto month = r.digits(2);
  if (!month) return std::nullopt;
  if (extended && !r.eat('-')) return std::nullopt;
  const auto day = r.digits(2);
  if (!day) return std::nullopt;
  const year_month_day date{chrono::year{*year}, chrono::month{static_cast<unsigned>(*month)},
                            chrono::day{static_cast<unsigned>(*day)}};
  // ok() refuses month 13, day 00 and days such as February 30.
  if (!date.ok()) return std::nullopt;
  return date;
}

struct Clock {
  // All zero by default, so a date alone means midnight.
  int hour = 0, minute = 0, second = 0, micros = 0;
};

// HH[:MM[:SS[.f]]] or HH[MM[SS[.f]]].
std::optional<Clock> read_clock(Reader& r) {
  Clock c;
  const auto h = r.digits(2);
  if (!h) return std::nullopt;
  c.hour = *h;
  // The separator after the hour fixes the form, so "10:3015" stops after the minutes and the
  // leftover digits then fail the whole timestamp.
  const bool extended = r.peek() == ':';
  auto more = [&] {
    if (extended) return r.peek() == ':';
    return r.peek() >= '0' && r.peek() <= '9';
  };
  if (more()) {
    if (extended) r.eat(':');
    const auto m = r.digits(2);
    if (!m) return std::nullopt;
    c.minute = *m;
    if (more()) {
      if (extended) r.eat(':');
      const auto sec = r.digits(2);
      if (!sec) return std::nullopt;
      c.second = *sec;
      // A fraction is read only after seconds.
      const auto f = r.fraction();
      if (!f) return std::nullopt;
      c.micros = *f;
    }
  }
  // Refuses 24:00 and a leap second 60.
  if (c.hour > 23 || c.minute > 59 || c.second > 59) return std::nullopt;
  return c;
}

// ±HH[:MM[:SS[.f]]] as signed microseconds east of UTC.
std::optional<std::int64_t> read_offset(Reader& r) {
  const char sign = r.peek();
  if (sign != '+' && sign != '-') return std::nullopt;
  ++r.i;
  const auto c = read_clock(r);
  if (!c) return std::nullopt;
  const std::int64_t micros =
      ((c->hour * 60LL + c->minute) * 60 + c->second) * 1000000LL + c->micros;
  return sign == '-' ? -micros : micros;
}

// Skips one whole code point (the date/time separator may be any one character).
bool skip_code_point(Reader& r) {
  if (r.done()) return false;
  const auto b = static_cast<unsigned char>(r.s[r.i]);
  // The length comes from the lead byte alone; continuation bytes are not checked.
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || r.i + n > r.s.size()) return false;
  r.i += n;
  return true;
}

double parse_text(std::string_view raw) {
  std::string text(detail::trim(raw));
  if (text.empty()) return 0.0;
  std::string replaced;
  // Every 'Z' anywhere is rewritten, so "...Z" becomes the offset "+00:00".
  for (const char c : text) {
    if (c == 'Z') replaced += "+00:00";
    else replaced += c;
  }
  Reader r{replaced};
  const auto date = read_date(r);
  // 0.0 is the result for any text that cannot be read, and so sorts it first.
  if (!date) return 0.0;
  Clock clock;
  std::optional<std::int64_t> offset;
  if (!r.done()) {
    // 'T', a space or any other single character separates date and time.
    if (!skip_code_point(r)) return 0.0;
    const auto c = read_clock(r);
    if (!c) return 0.0;
    clock = *c;
    if (!r.done()) {
      offset = read_offset(r);
      if (!offset || !r.done()) return 0.0;
      // Offsets of a whole day or more, either way, are refused.
      if (*offset <= -86400000000LL || *offset >= 86400000000LL) return 0.0;
    }
  }
  if (offset) {
    const std::int64_t days = sys_days{*date}.time_since_epoch().count();
    // Example: 1970-01-02T00:00+01:00 is day 1, so 86400000000 - 3600000000 = 82800000000 µs,
    // returned as 82800.0.
    const std::int64_t micros =
        ((days * 24 + clock.hour) * 60 + clock.minute) * 60000000LL + clock.second * 1000000LL +
        clock.micros - *offset;
    return static_cast<double>(micros) / 1e6;
  }
  // No offset: local time of this machine.
  std::tm tm{};
  tm.tm_year = static_cast<int>(date->year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(date->month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(date->day()));
  tm.tm_hour = clock.hour;
  tm.tm_min = clock.minute;
  tm.tm_sec = clock.second;
  // -1 lets mktime decide whether daylight saving applies.
  tm.tm_isdst = -1;
  // -1 is also a real time, one second before the epoch, so it is refused only when mktime set
  // errno.
  errno = 0;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1) && errno != 0) return 0.0;
  return static_cast<double>(t) + clock.micros / 1e6;
}

}  // namespace

std::string utc_now_iso() {
  // Flooring to microseconds keeps at most six fraction digits.
  const auto now = chrono::floor<chrono::microseconds>(chrono::system_clock::now());
  const sys_days today = chrono::floor<chrono::days>(now);
  const year_month_day date{today};
  // The time since midnight, split into hours, minutes, seconds and the subsecond remainder.
  const chrono::hh_mm_ss time{now - today};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                        static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                        static_cast<int>(time.seconds().count()));
  // The fraction is written only when it is not zero, always as six digits.
  if (const auto micros = time.subseconds().count(); micros != 0)
    n += std::snprintf(buf + n, sizeof buf - n, ".%06lld", static_cast<long long>(micros));
  return std::string(buf, static_cast<std::size_t>(n)) + "+00:00";
}

double parse_timestamp(const Json& value) {
  // Falsy values give 0.0 before the type is looked at.
  if (detail::is_falsy(value)) return 0.0;
  switch (value.type()) {
    // A boolean that gets here gives 1.0.
    case Json::value_t::boolean: return 1.0;
    // Numbers are returned unchanged, on the same scale as the seconds parsed from text.
    case Json::value_t::number_integer: return static_cast<double>(value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return static_cast<double>(value.get<std::uint64_t>());
    case Json::value_t::number_float: return value.get<double>();
    case Json::value_t::string: return parse_text(value.get_ref<const std::string&>());
    // Any other type gives 0.0.
    default: return 0.0;
  }
}

}  // namespace vornik::memlog
