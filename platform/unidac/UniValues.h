// Name comparison, and conversions between the text form in which the server sends values and the
// values that fields and filters work with: integers, floats, dates and times.
// Dates read as year, month and day separated by '-', '.' or '/' (a trailing '.'
// allowed, as Hungarian dates are written); times as hours and minutes, optionally
// seconds and a fraction, separated by ':' or '.'. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Uni.h"

namespace unidac {

// Field and column names compare without regard to ASCII case.
bool SameFieldName(std::string_view a, std::string_view b);

std::optional<std::int64_t> ParseInteger(std::string_view text);
std::optional<double> ParseFloat(std::string_view text);

// Days since 30 December 1899 of a valid calendar date, else nothing.
std::optional<TDateTime> ParseDateText(std::string_view text);
// Fraction of a day (may exceed 1 or be negative, as server TIME values can).
std::optional<TDateTime> ParseTimeText(std::string_view text);
// A date, optionally followed by ' ' or 'T' and a time.
std::optional<TDateTime> ParseDateTimeText(std::string_view text);
// The value of text read as a column of the given date or time type.
std::optional<TDateTime> TextToDateTime(std::string_view text, TFieldType type);
// The server's text for value as a column of the given date or time type.
std::string DateTimeToText(TDateTime value, TFieldType type);

}  // namespace unidac
