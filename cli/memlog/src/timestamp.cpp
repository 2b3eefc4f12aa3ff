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

// Days from 1970-01-01 to y-m-d in the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(int y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// A cursor over the timestamp text.
struct Reader {
  std::string_view s;
  std::size_t i = 0;

  bool done() const { return i == s.size(); }
  char peek() const { return done() ? '\0' : s[i]; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++i;
    return true;
  }
  // Exactly `n` ASCII digits.
  std::optional<int> digits(std::size_t n) {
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
    if (!eat('.') && !eat(',')) return 0;
    std::size_t n = 0;
    int micros = 0;
    while (!done() && s[i] >= '0' && s[i] <= '9') {
      if (n < 6) micros = micros * 10 + (s[i] - '0');
      ++n;
      ++i;
    }
    if (n == 0) return std::nullopt;
    for (std::size_t k = n; k < 6; ++k) micros *= 10;
    return micros;
  }
};

struct Date {
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
};

// YYYY-MM-DD, YYYYMMDD, YYYY-Www[-D] or YYYYWww[D].
std::optional<Date> read_date(Reader& r) {
  const auto year = r.digits(4);
  if (!year || *year < 1) return std::nullopt;
  const bool extended = r.eat('-');
  if (r.eat('W')) {
    const auto week = r.digits(2);
    if (!week) return std::nullopt;
    int weekday = 1;
    if (!r.done() && (extended ? r.peek() == '-' : (r.peek() >= '0' && r.peek() <= '9'))) {
      if (extended) r.eat('-');
      const auto wd = r.digits(1);
      if (!wd) return std::nullopt;
      weekday = *wd;
    }
    if (*week < 1 || *week > 53 || weekday < 1 || weekday > 7) return std::nullopt;
    // Week 1 holds the year's first Thursday; 1970-01-01 was a Thursday.
    const std::int64_t jan4 = days_from_civil(*year, 1, 4);
    const std::int64_t jan4_weekday = ((jan4 + 3) % 7 + 7) % 7;  // Monday = 0
    const std::int64_t week1_monday = jan4 - jan4_weekday;
    if (*week == 53) {
      const std::int64_t next_week1 = days_from_civil(*year + 1, 1, 4);
      const std::int64_t next_monday = next_week1 - (((next_week1 + 3) % 7 + 7) % 7);
      if (week1_monday + 52 * 7 >= next_monday) return std::nullopt;
    }
    std::int64_t z = week1_monday + (*week - 1) * 7 + (weekday - 1) + 719468;
    // Back to a civil date.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t civil_year = y + (m <= 2);
    if (civil_year < 1 || civil_year > 9999) return std::nullopt;
    return Date{static_cast<int>(civil_year), m, d};
  }
  const auto month = r.digits(2);
  if (!month) return std::nullopt;
  if (extended && !r.eat('-')) return std::nullopt;
  const auto day = r.digits(2);
  if (!day) return std::nullopt;
  if (*month < 1 || *month > 12) return std::nullopt;
  if (*day < 1 || static_cast<unsigned>(*day) > days_in_month(*year, *month)) return std::nullopt;
  return Date{*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)};
}

struct Clock {
  int hour = 0, minute = 0, second = 0, micros = 0;
};

// HH[:MM[:SS[.f]]] or HH[MM[SS[.f]]].
std::optional<Clock> read_clock(Reader& r) {
  Clock c;
  const auto h = r.digits(2);
  if (!h) return std::nullopt;
  c.hour = *h;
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
      const auto f = r.fraction();
      if (!f) return std::nullopt;
      c.micros = *f;
    }
  }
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
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || r.i + n > r.s.size()) return false;
  r.i += n;
  return true;
}

double parse_text(std::string_view raw) {
  std::string text(detail::trim(raw));
  if (text.empty()) return 0.0;
  std::string replaced;
  for (const char c : text) {
    if (c == 'Z') replaced += "+00:00";
    else replaced += c;
  }
  Reader r{replaced};
  const auto date = read_date(r);
  if (!date) return 0.0;
  Clock clock;
  std::optional<std::int64_t> offset;
  if (!r.done()) {
    if (!skip_code_point(r)) return 0.0;
    const auto c = read_clock(r);
    if (!c) return 0.0;
    clock = *c;
    if (!r.done()) {
      offset = read_offset(r);
      if (!offset || !r.done()) return 0.0;
      if (*offset <= -86400000000LL || *offset >= 86400000000LL) return 0.0;
    }
  }
  if (offset) {
    const std::int64_t days = days_from_civil(date->year, date->month, date->day);
    const std::int64_t micros =
        ((days * 24 + clock.hour) * 60 + clock.minute) * 60000000LL + clock.second * 1000000LL +
        clock.micros - *offset;
    return static_cast<double>(micros) / 1e6;
  }
  // No offset: local time of this machine.
  std::tm tm{};
  tm.tm_year = date->year - 1900;
  tm.tm_mon = static_cast<int>(date->month) - 1;
  tm.tm_mday = static_cast<int>(date->day);
  tm.tm_hour = clock.hour;
  tm.tm_min = clock.minute;
  tm.tm_sec = clock.second;
  tm.tm_isdst = -1;
  errno = 0;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1) && errno != 0) return 0.0;
  return static_cast<double>(t) + clock.micros / 1e6;
}

}  // namespace

std::string utc_now_iso() {
  const auto now = std::chrono::system_clock::now();
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::int64_t secs = micros / 1000000;
  std::int64_t frac = micros % 1000000;
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  const auto t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  if (frac == 0) {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d+00:00", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  } else {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld+00:00", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<long long>(frac));
  }
  return buf;
}

double parse_timestamp(const Json& value) {
  if (detail::is_falsy(value)) return 0.0;
  switch (value.type()) {
    case Json::value_t::boolean: return 1.0;
    case Json::value_t::number_integer: return static_cast<double>(value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return static_cast<double>(value.get<std::uint64_t>());
    case Json::value_t::number_float: return value.get<double>();
    case Json::value_t::string: return parse_text(value.get_ref<const std::string&>());
    default: return 0.0;
  }
}

}  // namespace vornik::memlog
