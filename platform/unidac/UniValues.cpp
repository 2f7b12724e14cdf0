// Text to value conversions for fields and filters; see UniValues.h.
#include "UniValues.h"

#include "DB.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace unidac {
namespace {

using db::CivilFromDays;
using db::DaysFromCivil;

// Converts between the day fractions of TDateTime and seconds; for example, 0.5 of a day is 43200
// seconds, which is 12:00:00.
constexpr double SecondsPerDay = 86400.0;

// Subtracting this offset from a DaysFromCivil count adds 25569 days. Adding it back before
// CivilFromDays undoes that, so reading and writing stay inverse to each other.
constexpr std::int64_t DaysFrom1970To1899 = -25569;  // 1899-12-30

// Gregorian rule: 2024 and 2000 are leap years, 1900 and 2023 are not.
bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Needs m in 1..12. ReadDate checks the month range before the day check, so the short-circuit
// keeps days[m - 1] in bounds.
int DaysInMonth(int y, int m) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

// Reads an unsigned decimal number at pos; answers its digit count (0: none).
std::size_t ReadDigits(std::string_view text, std::size_t& pos, long& value) {
  const std::size_t start = pos;
  value = 0;
  // Stops after 9 digits, so the value stays below 1,000,000,000 and fits even a 32-bit long. A
  // tenth digit is left at pos, where the caller's separator or end check then fails.
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 9) {
    value = value * 10 + (text[pos] - '0');
    ++pos;
  }
  return pos - start;
}

bool IsDateSeparator(char c) { return c == '-' || c == '.' || c == '/'; }
bool IsTimeSeparator(char c) { return c == ':' || c == '.'; }

// Reads a date at pos, leaves pos after it.
std::optional<TDateTime> ReadDate(std::string_view text, std::size_t& pos) {
  long year, month, day;
  // The year must be followed at once by '-', '.' or '/'.
  if (ReadDigits(text, pos, year) == 0 || pos >= text.size() || !IsDateSeparator(text[pos])) {
    return std::nullopt;
  }
  // The separator after the month must be the same character, so "2024-03/05" is refused.
  const char separator = text[pos++];
  if (ReadDigits(text, pos, month) == 0 || pos >= text.size() || text[pos] != separator) {
    return std::nullopt;
  }
  ++pos;
  if (ReadDigits(text, pos, day) == 0) return std::nullopt;
  // A trailing '.' is taken only for dot-separated dates, so "2024-03-05." still fails the end
  // check.
  if (pos < text.size() && text[pos] == '.' && separator == '.') ++pos;  // "2024.03.05."
  // Checks the calendar, for example 2023-02-29 fails because DaysInMonth gives 28; year 0 is also
  // refused.
  if (year < 1 || month < 1 || month > 12 || day < 1 ||
      day > DaysInMonth(static_cast<int>(year), static_cast<int>(month))) {
    return std::nullopt;
  }
  // The result is always a whole number of days, that is, midnight of that date.
  return static_cast<TDateTime>(DaysFromCivil(year, static_cast<unsigned>(month),
                                              static_cast<unsigned>(day)) -
                                DaysFrom1970To1899);
}

// Reads a time at pos, leaves pos after it.
std::optional<TDateTime> ReadTime(std::string_view text, std::size_t& pos) {
  // A leading '-' makes the whole duration negative, as in "-01:30", which gives -0.0625.
  bool negative = false;
  if (pos < text.size() && text[pos] == '-') {
    negative = true;
    ++pos;
  }
  long hours, minutes, seconds = 0;
  // Hours may have up to 9 digits and are not capped at 23, so "25:00" gives 25/24, which is more
  // than one day.
  if (ReadDigits(text, pos, hours) == 0 || pos >= text.size() || !IsTimeSeparator(text[pos])) {
    return std::nullopt;
  }
  const char separator = text[pos++];
  // Minutes need exactly two digits: "7:05" passes, "7:5" and "7:60" do not.
  if (ReadDigits(text, pos, minutes) != 2 || minutes > 59) return std::nullopt;
  double fraction = 0;
  // Seconds must use the same separator as the minutes and start with a digit. Otherwise the
  // separator stays unread, so "12:30:" then fails AtEnd.
  if (pos + 1 < text.size() && text[pos] == separator && text[pos + 1] >= '0' &&
      text[pos + 1] <= '9') {
    ++pos;
    if (ReadDigits(text, pos, seconds) != 2 || seconds > 59) return std::nullopt;
    if (pos + 1 < text.size() && text[pos] == '.' && text[pos + 1] >= '0' && text[pos + 1] <= '9') {
      ++pos;
      long digits;
      const std::size_t count = ReadDigits(text, pos, digits);
      // For "12:30:15.25" this gives digits 25 with a count of 2, so the fraction is 0.25. Digits
      // past the ninth are skipped by the loop below and do not count.
      fraction = static_cast<double>(digits) / std::pow(10.0, static_cast<double>(count));
      while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    }
  }
  // 12:30:15.25 gives 45015.25 seconds, which is about 0.52101 of a day.
  const double total = static_cast<double>(hours * 3600 + minutes * 60 + seconds) + fraction;
  return (negative ? -total : total) / SecondsPerDay;
}

// Only spaces count as blanks here, so a trailing tab makes a parse fail.
bool AtEnd(std::string_view text, std::size_t pos) {
  while (pos < text.size() && text[pos] == ' ') ++pos;
  return pos == text.size();
}

std::size_t SkipBlanks(std::string_view text, std::size_t pos) {
  while (pos < text.size() && text[pos] == ' ') ++pos;
  return pos;
}

}  // namespace

// Lengths must match first; the characters are then compared one byte at a time through
// std::toupper.
bool SameFieldName(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) ==
                  std::toupper(static_cast<unsigned char>(y));
         });
}

std::optional<std::int64_t> ParseInteger(std::string_view text) {
  std::size_t pos = SkipBlanks(text, 0);
  // std::from_chars does not take a '+' sign, so one is skipped here; blanks are allowed before it
  // and after the number.
  if (pos < text.size() && text[pos] == '+') ++pos;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data() + pos, text.data() + text.size(), value);
  // An overflowing number such as "99999999999999999999" gives result_out_of_range and so nothing.
  // Trailing non-blank text also fails.
  if (ec != std::errc() || !AtEnd(text, static_cast<std::size_t>(end - text.data()))) {
    return std::nullopt;
  }
  return value;
}

std::optional<double> ParseFloat(std::string_view text) {
  std::size_t pos = SkipBlanks(text, 0);
  if (pos < text.size() && text[pos] == '+') ++pos;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data() + pos, text.data() + text.size(), value);
  // std::from_chars reads "inf" and "nan", and isfinite refuses both, so only finite numbers pass.
  if (ec != std::errc() || !AtEnd(text, static_cast<std::size_t>(end - text.data())) ||
      !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

std::optional<TDateTime> ParseDateText(std::string_view text) {
  std::size_t pos = SkipBlanks(text, 0);
  auto value = ReadDate(text, pos);
  return value && AtEnd(text, pos) ? value : std::nullopt;
}

std::optional<TDateTime> ParseTimeText(std::string_view text) {
  std::size_t pos = SkipBlanks(text, 0);
  auto value = ReadTime(text, pos);
  return value && AtEnd(text, pos) ? value : std::nullopt;
}

// A date alone gives midnight. With a time, "2024-03-05T12:00" gives the date plus 0.5.
std::optional<TDateTime> ParseDateTimeText(std::string_view text) {
  std::size_t pos = SkipBlanks(text, 0);
  auto date = ReadDate(text, pos);
  if (!date) return std::nullopt;
  if (AtEnd(text, pos)) return date;
  if (text[pos] != ' ' && text[pos] != 'T') return std::nullopt;
  pos = SkipBlanks(text, pos + 1);
  auto time = ReadTime(text, pos);
  // A negative time is refused after a date. Hours over 23 roll into the next day, so "2024-03-05
  // 25:00" is the 6th at 01:00.
  if (!time || *time < 0 || !AtEnd(text, pos)) return std::nullopt;
  return *date + *time;
}

std::optional<TDateTime> TextToDateTime(std::string_view text, TFieldType type) {
  switch (type) {
    case ftDate: return ParseDateText(text);
    case ftTime: return ParseTimeText(text);
    // Every other type, ftDateTime included, reads as a date with an optional time.
    default: return ParseDateTimeText(text);
  }
}

// TIME text is a signed duration rounded to whole seconds, with hours not wrapped: 1.5 days writes
// "36:00:00".
std::string DateTimeToText(TDateTime value, TFieldType type) {
  char buffer[48];
  if (type == ftTime) {
    const auto seconds = static_cast<long long>(std::llround(value * SecondsPerDay));
    const long long magnitude = seconds < 0 ? -seconds : seconds;
    std::snprintf(buffer, sizeof buffer, "%s%02lld:%02lld:%02lld", seconds < 0 ? "-" : "",
                  magnitude / 3600, magnitude / 60 % 60, magnitude % 60);
    return buffer;
  }
  auto total = static_cast<long long>(std::llround(value * SecondsPerDay));
  long long days = total / 86400;
  long long seconds = total % 86400;
  // Floor-adjusts negative totals, so the time of day stays in 0..86399. For example, -0.25 gives
  // total -21600, which becomes days -1 and seconds 64800, that is, 18:00 on the day before
  // 1899-12-30.
  if (seconds < 0) {
    seconds += 86400;
    --days;
  }
  int year, month, day;
  CivilFromDays(days + DaysFrom1970To1899, year, month, day);
  if (type == ftDate) {
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", year, month, day);
  } else {
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02lld:%02lld:%02lld", year, month, day,
                  seconds / 3600, seconds / 60 % 60, seconds % 60);
  }
  return buffer;
}

}  // namespace unidac
