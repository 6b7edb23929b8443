/*
 * Converts between seconds since 1970 and date-time text. Writing splits the count into a day and
 * a second of the day, turns the day into a date and prints it in UTC. Reading walks the text from
 * left to right, checks each field, turns the date back into a day count and subtracts the offset,
 * so neither the original offset nor a fraction survives a round trip.
 */
#include "core/archive/timestamp.hpp"

#include <cstdio>

#include "core/archive/text.hpp"

namespace archive {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's civil-date algorithms).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last.
  y -= m <= 2;
  // An era is 400 years, or 146097 days. Taking off 399 first makes the division round down for
  // negative years: -1 falls in era -1, not 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The fraction gives the days before a month counted from March: for April, (153 * 1 + 2) / 5 =
  // 31.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the number of days from 0000-03-01 to 1970-01-01, so that date gives 4 * 146097 +
  // 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. Without this the last day of an era, 146096,
  // would land in year 400 instead of 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // `mp` counts from March, so 0 to 9 are March to December, and 10 and 11 are January and
  // February of the next civil year.
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, since it indexes the table unchecked.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : days[m - 1];
}

constexpr const char* fallback_text = "1970-01-01T00:00:00Z";

}  // namespace

std::string write_timestamp(std::int64_t seconds) {
  // Floor division keeps the second of the day in 0..86399 for negative counts.
  std::int64_t days = seconds / 86400;
  std::int64_t secs = seconds % 86400;
  // For -1 the division gives day 0 and second -1; the correction makes it day -1, second 86399,
  // which is 1969-12-31T23:59:59Z.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  if (y < -262143 || y > 262142) return fallback_text;
  char year[32];
  // Years past 9999 get a plus sign and negative ones a minus, as in -0001. read_timestamp takes
  // exactly four digits, so it refuses these forms.
  if (y >= 0 && y <= 9999) std::snprintf(year, sizeof year, "%04lld", static_cast<long long>(y));
  else if (y > 9999) std::snprintf(year, sizeof year, "+%lld", static_cast<long long>(y));
  else std::snprintf(year, sizeof year, "-%04lld", static_cast<long long>(-y));
  char out[64];
  std::snprintf(out, sizeof out, "%s-%02u-%02uT%02d:%02d:%02dZ", year, m, d, static_cast<int>(secs / 3600),
                static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  return out;
}

std::expected<std::int64_t, std::string> read_timestamp(std::string_view given) {
  auto fail = [&] { return std::unexpected("data non valida: " + std::string(given)); };
  std::string_view s = trim(given);
  std::size_t i = 0;
  // Moves `i` and sets `out` only when all n characters are digits; on failure both stay as they
  // were.
  auto digits = [&](std::size_t n, int& out) {
    if (i + n > s.size()) return false;
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    i += n;
    return true;
  };
  auto expect = [&](char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  int year, month, day, hour, minute, second;
  if (!digits(4, year) || !expect('-') || !digits(2, month) || !expect('-') || !digits(2, day)) return fail();
  // The month is tested before days_in_month uses it as an index, so the order of these tests
  // matters.
  if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > days_in_month(year, month)) return fail();
  if (i >= s.size() || (s[i] != 'T' && s[i] != 't' && s[i] != ' ')) return fail();
  ++i;
  if (!digits(2, hour) || !expect(':') || !digits(2, minute) || !expect(':') || !digits(2, second)) return fail();
  if (hour > 23 || minute > 59 || second > 60) return fail();
  if (second == 60) second = 59;  // a leap second reads as the last second of its minute
  if (expect('.')) {
    std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    // A point needs at least one digit after it. The digits are then dropped, which rounds down to
    // the whole second.
    if (i == start) return fail();
  }
  std::int64_t offset = 0;
  if (expect('Z') || expect('z')) {
    offset = 0;
  } else {
    int sign;
    if (expect('+')) sign = 1;
    else if (expect('-')) sign = -1;
    else if (s.substr(i, 3) == "\xE2\x88\x92") i += 3, sign = -1;  // U+2212 MINUS SIGN
    else return fail();
    int oh, om;
    if (!digits(2, oh) || !expect(':') || !digits(2, om)) return fail();
    if (oh > 23 || om > 59) return fail();
    offset = sign * (oh * 3600 + om * 60);
  }
  // Anything left after the offset makes the whole text fail.
  if (i != s.size()) return fail();
  // The offset is subtracted to reach UTC: 1970-01-01T01:00:00+02:00 gives 3600 - 7200 = -3600.
  return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
}

}  // namespace archive
