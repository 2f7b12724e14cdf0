// Fields read the current row's text as strings, numbers, flags, dates and bytes,
// and write converted values into the edit buffer; blob streams read a copy of a
// binary value.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "Uni.h"
#include "UniValues.h"

namespace unidac {
namespace {

// Every conversion failure raises EUniError with code 0 and quotes both the text and the field
// name.
[[noreturn]] void RaiseConversion(const std::string& text, const std::string& field,
                                  const char* kind) {
  throw EUniError(0, "'" + text + "' is not a valid " + kind + " value for field '" + field + "'");
}

// Words compare without regard to case. Any other text is read as a number, where nonzero means
// true: "0.0" is false and "2" is true.
std::optional<bool> ParseBooleanText(std::string_view text) {
  std::string upper(text);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (upper == "TRUE" || upper == "T" || upper == "Y" || upper == "YES") return true;
  if (upper == "FALSE" || upper == "F" || upper == "N" || upper == "NO") return false;
  // ParseFloat is given the original text, not the upper-cased copy.
  if (const auto number = ParseFloat(text)) return *number != 0;
  return std::nullopt;
}

}  // namespace

const TUniColumn& TUniField::Column() const {
  // Close clears FColumns while fields outlive it, so an index past the columns means the table is
  // not open.
  if (FIndex >= FTable->FColumns.size()) {
    throw EUniError(0, "Table '" + FTable->FTableName + "' is not open");
  }
  return FTable->FColumns[FIndex];
}

const std::string& TUniField::GetFieldName() const { return Column().Name; }

TFieldType TUniField::GetDataType() const { return Column().DataType; }

// In edit mode CurrentValue answers the edit buffer, so a field reads back what was just assigned
// to it.
const TUniValue& TUniField::Value() const { return FTable->CurrentValue(FIndex); }

bool TUniField::GetIsNull() const { return !Value().has_value(); }

std::string TUniField::GetAsString() const {
  const TUniValue& value = Value();
  if (!value) return {};
  // Boolean columns show as "True" or "False" whatever the stored text is, so a stored "1" reads
  // as "True".
  if (GetDataType() == ftBoolean) return GetAsBoolean() ? "True" : "False";
  return *value;
}

std::int64_t TUniField::GetAsLargeInt() const {
  const TUniValue& value = Value();
  // A NULL value reads as 0, like the other numeric getters.
  if (!value) return 0;
  if (const auto integer = ParseInteger(*value)) return *integer;
  const auto number = ParseFloat(*value);
  // Text that is not an integer is read as a float and rounded half away from zero, so "12.5"
  // gives 13. The 9.2e18 bound keeps llround below the int64 limit.
  if (!number || std::fabs(*number) >= 9.2e18) RaiseConversion(*value, GetFieldName(), "integer");
  return static_cast<std::int64_t>(std::llround(*number));
}

int TUniField::GetAsInteger() const {
  const std::int64_t value = GetAsLargeInt();
  // A value beyond int raises, quoting the number itself rather than the stored text.
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
    RaiseConversion(std::to_string(value), GetFieldName(), "integer");
  }
  return static_cast<int>(value);
}

double TUniField::GetAsFloat() const {
  const TUniValue& value = Value();
  if (!value) return 0;
  const auto number = ParseFloat(*value);
  if (!number) RaiseConversion(*value, GetFieldName(), "float");
  return *number;
}

bool TUniField::GetAsBoolean() const {
  const TUniValue& value = Value();
  if (!value) return false;
  const auto flag = ParseBooleanText(*value);
  if (!flag) RaiseConversion(*value, GetFieldName(), "boolean");
  return *flag;
}

TDateTime TUniField::GetAsDateTime() const {
  const TUniValue& value = Value();
  if (!value) return 0;
  const TFieldType type = GetDataType();
  std::optional<TDateTime> result;
  // Date, time and date-time columns use their own format. Any other column tries a date-time,
  // then a time, so a text column holding "12:00" gives 0.5.
  if (type == ftDate || type == ftTime || type == ftDateTime) {
    result = TextToDateTime(*value, type);
  } else {
    result = ParseDateTimeText(*value);
    if (!result) result = ParseTimeText(*value);
  }
  if (!result) RaiseConversion(*value, GetFieldName(), "date and time");
  return *result;
}

std::span<const std::uint8_t> TUniField::GetAsBytes() const {
  const TUniValue& value = Value();
  if (!value) return {};
  // The span points into the current value's own string, not into a copy, so it lasts only while
  // that value is unchanged.
  return {reinterpret_cast<const std::uint8_t*>(value->data()), value->size()};
}

void TUniField::Assign(TUniValue value) {
  // Writes need dsEdit, reached through TUniTable::Edit. FModified marks the column, so Post puts
  // it into the UPDATE.
  if (FTable->FState != dsEdit) {
    throw EUniError(0, "Table '" + FTable->FTableName + "' is not in edit mode");
  }
  FTable->FEditRow.at(FIndex) = std::move(value);
  FTable->FModified.at(FIndex) = true;
}

void TUniField::SetAsString(std::string_view value) {
  // Boolean text is normalized through SetAsBoolean to "1" or "0"; other columns store the text
  // unchanged.
  if (GetDataType() == ftBoolean) {
    const auto flag = ParseBooleanText(value);
    if (!flag) RaiseConversion(std::string(value), GetFieldName(), "boolean");
    return SetAsBoolean(*flag);
  }
  Assign(std::string(value));
}

void TUniField::SetAsInteger(int value) { Assign(std::to_string(value)); }

void TUniField::SetAsLargeInt(std::int64_t value) { Assign(std::to_string(value)); }

void TUniField::SetAsFloat(double value) {
  if (!std::isfinite(value)) throw EUniError(0, "Not a finite number for '" + GetFieldName() + "'");
  char buffer[64];
  // std::to_chars writes the shortest text that reads back as the same double, for example 0.1 as
  // "0.1".
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  Assign(std::string(buffer, result.ptr));
}

void TUniField::SetAsBoolean(bool value) { Assign(std::string(value ? "1" : "0")); }

void TUniField::SetAsDateTime(TDateTime value) {
  const TFieldType type = GetDataType();
  // Columns that are neither date nor time get the full date-and-time text.
  Assign(DateTimeToText(value, type == ftDate || type == ftTime ? type : ftDateTime));
}

// Stores NULL and marks the column modified, so Post writes it as NULL.
void TUniField::Clear() { Assign(std::nullopt); }

std::size_t TUniBlobStream::Read(void* buffer, std::size_t count) {
  const auto size = static_cast<std::int64_t>(FBytes.size());
  // Seek may leave the position past the end, so the space left is clamped at 0 and Read then
  // answers 0.
  const auto available = static_cast<std::size_t>(std::max<std::int64_t>(0, size - FPosition));
  const std::size_t n = std::min(count, available);
  if (n > 0) std::memcpy(buffer, FBytes.data() + FPosition, n);
  FPosition += static_cast<std::int64_t>(n);
  return n;
}

std::int64_t TUniBlobStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  // Any origin other than soBeginning or soCurrent counts from the end.
  const std::int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? FPosition : GetSize();
  const std::int64_t target = base + offset;
  // Seeking past the end is allowed; only a position before the start is refused.
  if (target < 0) throw EUniError(0, "Seek before the start of a blob stream");
  FPosition = target;
  return FPosition;
}

}  // namespace unidac
