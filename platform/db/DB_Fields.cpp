// Fields: typed access to one column of the active record over the native buffers
// the dataset fills, with the conversions each kind allows, and the blob kinds
// that read and write whole values through the dataset's blob streams.
#include "DB.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <limits>

namespace db {

namespace {

// Converts UTF-16 text to UTF-8 so the standard number parsers, which take char ranges, can read
// it.
std::string Narrow(std::u16string_view text) { return tdb::TdbUtf16ToUtf8(text); }

std::u16string Widen(std::string_view text) { return tdb::TdbUtf8ToUtf16(text); }

// Strips only the space character at both ends; tabs and other whitespace stay, so a tab-padded
// number fails to parse.
std::u16string_view Trimmed(std::u16string_view text) {
  while (!text.empty() && text.front() == u' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == u' ') text.remove_suffix(1);
  return text;
}

// Parses a whole integer text; nullopt when it is not one.
std::optional<std::int64_t> ParseInteger(std::u16string_view text) {
  const std::string narrow = Narrow(Trimmed(text));
  std::int64_t value = 0;
  // std::from_chars rejects a leading '+', so it is stepped over here and " +42 " reads as 42.
  const char* begin = narrow.data() + (!narrow.empty() && narrow[0] == '+' ? 1 : 0);
  const auto [end, error] = std::from_chars(begin, narrow.data() + narrow.size(), value);
  // Out-of-range values such as "99999999999999999999" give result_out_of_range and so nullopt, as
  // does trailing text like "4x", where the parse stops before the end.
  if (narrow.empty() || error != std::errc{} || end != narrow.data() + narrow.size()) return std::nullopt;
  return value;
}

// Parses a number with '.' as the decimal separator; nullopt when it is not one.
std::optional<double> ParseFloat(std::u16string_view text) {
  const std::string narrow = Narrow(Trimmed(text));
  double value = 0;
  const char* begin = narrow.data() + (!narrow.empty() && narrow[0] == '+' ? 1 : 0);
  // from_chars ignores the locale, so ',' is never a separator and "1,5" fails; in general format
  // it also accepts "inf" and "nan".
  const auto [end, error] = std::from_chars(begin, narrow.data() + narrow.size(), value);
  if (narrow.empty() || error != std::errc{} || end != narrow.data() + narrow.size()) return std::nullopt;
  return value;
}

// The shortest text that reads back as the same double, at most `precision`
// significant digits.
std::u16string FloatText(double value, int precision) {
  char buffer[64];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, precision);
  // If the conversion fails the text is empty rather than partial.
  std::string text(buffer, error == std::errc{} ? end : buffer);
  // Trailing zeros of a fraction say nothing.
  if (text.find('.') != std::string::npos && text.find('e') == std::string::npos) {
    // A '.' is present, so find_last_not_of cannot return npos; "1.50" becomes "1.5" and "2.0"
    // becomes "2." before the next line drops the dot.
    text.erase(text.find_last_not_of('0') + 1);
    if (text.back() == '.') text.pop_back();
  }
  return Widen(text);
}

// Yields only the last two decimal digits, zero-padded: 7 gives "07" and 123 gives "23".
std::u16string TwoDigits(int value) {
  return std::u16string{static_cast<char16_t>(u'0' + value / 10 % 10), static_cast<char16_t>(u'0' + value % 10)};
}

}  // namespace

// ---------------------------------------------------------------------------
// TField

TField::TField(TFieldType dataType, int size) : FDataType(dataType), FSize(size) {}

TField::~TField() = default;

// The base kind reports no native bytes; kinds with a fixed native width override this.
int TField::GetDataSize() const { return 0; }

// A field with size 4 and no explicit width shows 10 wide; one with size 30 shows 30.
int TField::GetDisplayWidth() const { return FDisplayWidth > 0 ? FDisplayWidth : std::max(FSize, 10); }

// Finds the position by identity through a linear scan of the dataset's fields, returning -1 when
// detached or not found.
int TField::GetIndex() const {
  if (!FDataSet) return -1;
  for (int i = 0; i < FDataSet->GetFieldCount(); ++i)
    if (&FDataSet->GetField(i) == this) return i;
  return -1;
}

// Editable only when the field is not read-only or calculated and it has a dataset that itself
// allows changes.
bool TField::GetCanModify() const {
  return !FReadOnly && FDataSet && FDataSet->GetCanModify() && !GetCalculated();
}

// Fails without a dataset or with an inactive one; IsNull calls this with a null buffer and reads
// the result only as presence.
bool TField::GetData(void* buffer) const {
  return FDataSet && FDataSet->GetActive() && FDataSet->GetFieldData(*this, buffer);
}

void TField::SetData(const void* buffer) {
  // Without a dataset the access error is raised with a placeholder instead of dereferencing the
  // null pointer on the next line.
  if (!FDataSet) DatabaseErrorFmt(SFieldAccessError, {FFieldName, u"(no dataset)"});
  FDataSet->SetFieldData(*this, buffer);
}

bool TField::IsNull() const { return !GetData(nullptr); }

// Writes a null buffer, the write-side counterpart of IsNull's null-buffer read.
void TField::Clear() { SetData(nullptr); }

void TField::Changed() {
  if (OnChange) OnChange(*this);
}

void TField::AccessError(std::u16string_view typeName) const {
  DatabaseErrorFmt(SFieldAccessError, {GetDisplayName(), typeName});
}

// All three numbers are printed with up to 15 significant digits.
void TField::RangeError(double value, double min, double max) const {
  DatabaseErrorFmt(SFieldRangeError, {FloatText(value, 15), GetDisplayName(), FloatText(min, 15), FloatText(max, 15)});
}

// Each base accessor raises an access error naming the requested type; kinds override only the
// conversions they support.
std::u16string TField::GetAsString() const { AccessError(u"String"); }
void TField::SetAsString(std::u16string_view) { AccessError(u"String"); }
std::int32_t TField::GetAsInteger() const { AccessError(u"Integer"); }
void TField::SetAsInteger(std::int32_t) { AccessError(u"Integer"); }
// LargeInt reads fall back to the Integer accessor, so a kind supporting only Integer still
// answers LargeInt.
std::int64_t TField::GetAsLargeInt() const { return GetAsInteger(); }
void TField::SetAsLargeInt(std::int64_t value) {
  // A value such as 3,000,000,000 cannot pass through the 32-bit setter and raises instead of
  // wrapping.
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
    AccessError(u"LargeInt");
  SetAsInteger(static_cast<std::int32_t>(value));
}
double TField::GetAsFloat() const { AccessError(u"Float"); }
void TField::SetAsFloat(double) { AccessError(u"Float"); }
bool TField::GetAsBoolean() const { AccessError(u"Boolean"); }
void TField::SetAsBoolean(bool) { AccessError(u"Boolean"); }
TDateTime TField::GetAsDateTime() const { AccessError(u"DateTime"); }
void TField::SetAsDateTime(TDateTime) { AccessError(u"DateTime"); }
TBlobData TField::GetAsBytes() const { AccessError(u"Bytes"); }
void TField::SetAsBytes(const TBlobData&) { AccessError(u"Bytes"); }
TVariant TField::GetAsVariant() const { AccessError(u"Variant"); }

void TField::SetAsVariant(const TVariant& value) {
  // Dispatches on the variant's alternative: empty clears the field, integers go through
  // SetAsLargeInt so range checks apply, dates unwrap to their value, and the final branch takes
  // the byte alternative.
  std::visit(
      [this](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) Clear();
        else if constexpr (std::is_same_v<T, bool>) SetAsBoolean(v);
        else if constexpr (std::is_same_v<T, std::int64_t>) SetAsLargeInt(v);
        else if constexpr (std::is_same_v<T, double>) SetAsFloat(v);
        else if constexpr (std::is_same_v<T, TVarDate>) SetAsDateTime(v.Value);
        else if constexpr (std::is_same_v<T, std::u16string>) SetAsString(v);
        else SetAsBytes(v);
      },
      value);
}

// ---------------------------------------------------------------------------
// TStringField

std::u16string TStringField::GetAsString() const {
  // One more element than the size keeps a value of exactly GetSize characters zero-terminated.
  std::u16string buffer(static_cast<std::size_t>(GetSize()) + 1, u'\0');
  // A null field reads as empty text; only IsNull tells it apart from an empty string.
  if (!GetData(buffer.data())) return {};
  // The native text ends at its first zero, so the string is cut there.
  buffer.resize(std::char_traits<char16_t>::length(buffer.data()));
  return buffer;
}

void TStringField::SetAsString(std::u16string_view value) {
  // The whole native buffer: the text cut to the size, zeros after it.
  std::u16string buffer(static_cast<std::size_t>(GetSize()) + 1, u'\0');
  // Longer text is cut silently: with size 5, "abcdefg" is stored as "abcde".
  const std::u16string_view text = value.substr(0, static_cast<std::size_t>(GetSize()));
  std::copy(text.begin(), text.end(), buffer.begin());
  SetData(buffer.data());
}

std::int32_t TStringField::GetAsInteger() const {
  // Parsing goes through 64 bits first, so "3000000000" raises an invalid-value error instead of
  // wrapping to a negative number.
  const std::int64_t value = GetAsLargeInt();
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
    DatabaseErrorFmt(SInvalidValue, {GetAsString(), GetDisplayName()});
  return static_cast<std::int32_t>(value);
}

std::int64_t TStringField::GetAsLargeInt() const {
  const std::u16string text = GetAsString();
  // Empty text, including a null field, reads as 0 rather than raising.
  if (text.empty()) return 0;
  const auto value = ParseInteger(text);
  if (!value) DatabaseErrorFmt(SInvalidValue, {text, GetDisplayName()});
  return *value;
}

void TStringField::SetAsInteger(std::int32_t value) { SetAsLargeInt(value); }
// The decimal text is subject to the size cut, so a size-3 field given 12345 stores "123".
void TStringField::SetAsLargeInt(std::int64_t value) { SetAsString(Widen(std::to_string(value))); }

double TStringField::GetAsFloat() const {
  const std::u16string text = GetAsString();
  if (text.empty()) return 0;
  const auto value = ParseFloat(text);
  if (!value) DatabaseErrorFmt(SInvalidValue, {text, GetDisplayName()});
  return *value;
}

// Up to 15 significant digits, so 0.1 is stored as "0.1" rather than a long expansion.
void TStringField::SetAsFloat(double value) { SetAsString(FloatText(value, 15)); }

bool TStringField::GetAsBoolean() const {
  const std::u16string text = GetAsString();
  if (text.empty()) return false;
  const char16_t first = text[0];
  // Only the first character counts: "yes", "true", "Y" and "10" read true; "no", "False" and "0"
  // read false.
  return first == u'T' || first == u't' || first == u'Y' || first == u'y' || first == u'1';
}

// The words survive even a size-1 field as "T" and "F", which GetAsBoolean still reads correctly.
void TStringField::SetAsBoolean(bool value) { SetAsString(value ? u"True" : u"False"); }

TVariant TStringField::GetAsVariant() const {
  // Null gives the empty variant, while empty but present text gives an empty string.
  if (IsNull()) return {};
  return GetAsString();
}

// ---------------------------------------------------------------------------
// TIntegerField

int TIntegerField::GetDataSize() const {
  switch (GetDataType()) {
    case ftByte: case ftShortint: return 1;
    case ftSmallint: case ftWord: return 2;
    case ftLargeint: return 8;
    // The default covers ftInteger and any other kind not listed, stored in 4 bytes.
    default: return 4;
  }
}

// Unsigned kinds start at 0; signed ones at the minimum of their width, for example Shortint at
// -128.
std::int64_t TIntegerField::GetMinValue() const {
  switch (GetDataType()) {
    case ftByte: case ftWord: return 0;
    case ftShortint: return std::numeric_limits<std::int8_t>::min();
    case ftSmallint: return std::numeric_limits<std::int16_t>::min();
    case ftLargeint: return std::numeric_limits<std::int64_t>::min();
    default: return std::numeric_limits<std::int32_t>::min();
  }
}

std::int64_t TIntegerField::GetMaxValue() const {
  switch (GetDataType()) {
    // Byte tops out at 255 and Word at 65535, above their signed counterparts' 127 and 32767.
    case ftByte: return std::numeric_limits<std::uint8_t>::max();
    case ftShortint: return std::numeric_limits<std::int8_t>::max();
    case ftSmallint: return std::numeric_limits<std::int16_t>::max();
    case ftWord: return std::numeric_limits<std::uint16_t>::max();
    case ftLargeint: return std::numeric_limits<std::int64_t>::max();
    default: return std::numeric_limits<std::int32_t>::max();
  }
}

std::int64_t TIntegerField::GetAsLargeInt() const {
  // Eight zeroed bytes hold the widest kind; memcpy reads the narrower kinds without alignment
  // concerns, and a null field returns 0.
  std::byte raw[8] = {};
  if (!GetData(raw)) return 0;
  switch (GetDataType()) {
    case ftByte: return std::to_integer<std::uint8_t>(raw[0]);
    // The same raw byte 0xFF reads as 255 for Byte but -1 for Shortint.
    case ftShortint: return static_cast<std::int8_t>(std::to_integer<std::uint8_t>(raw[0]));
    case ftSmallint: { std::int16_t v; std::memcpy(&v, raw, 2); return v; }
    case ftWord: { std::uint16_t v; std::memcpy(&v, raw, 2); return v; }
    case ftLargeint: { std::int64_t v; std::memcpy(&v, raw, 8); return v; }
    default: { std::int32_t v; std::memcpy(&v, raw, 4); return v; }
  }
}

std::int32_t TIntegerField::GetAsInteger() const {
  const std::int64_t value = GetAsLargeInt();
  // Only Largeint values can fall outside 32 bits here, and those raise an access error.
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
    AccessError(u"Integer");
  return static_cast<std::int32_t>(value);
}

void TIntegerField::SetAsLargeInt(std::int64_t value) {
  // The check runs before anything is written: 300 into a Byte field raises a range error citing 0
  // and 255.
  if (value < GetMinValue() || value > GetMaxValue())
    RangeError(static_cast<double>(value), static_cast<double>(GetMinValue()), static_cast<double>(GetMaxValue()));
  std::byte raw[8] = {};
  // Little-endian hosts: the low bytes of the 64-bit value are the narrow value.
  std::memcpy(raw, &value, sizeof value);
  SetData(raw);
}

void TIntegerField::SetAsFloat(double value) {
  // Infinity and NaN are rejected before rounding; finite values round half away from zero, so 2.5
  // stores 3 and -2.5 stores -3, then face the range check.
  if (!std::isfinite(value)) DatabaseErrorFmt(SInvalidValue, {FloatText(value, 15), GetDisplayName()});
  SetAsLargeInt(std::llround(value));
}

std::u16string TIntegerField::GetAsString() const {
  // Null reads as empty text, not "0".
  if (IsNull()) return {};
  return Widen(std::to_string(GetAsLargeInt()));
}

void TIntegerField::SetAsString(std::u16string_view value) {
  // Blank or all-space text clears the field instead of raising.
  if (Trimmed(value).empty()) {
    Clear();
    return;
  }
  // ParseInteger trims on its own, so the untrimmed value is passed unchanged.
  const auto parsed = ParseInteger(value);
  if (!parsed) DatabaseErrorFmt(SInvalidValue, {value, GetDisplayName()});
  SetAsLargeInt(*parsed);
}

TVariant TIntegerField::GetAsVariant() const {
  if (IsNull()) return {};
  // Every width is returned as the 64-bit integer alternative.
  return GetAsLargeInt();
}

// ---------------------------------------------------------------------------
// TFloatField

double TFloatField::GetAsFloat() const {
  double value = 0;
  // Null reads as 0.
  return GetData(&value) ? value : 0;
}

void TFloatField::SetAsFloat(double value) { SetData(&value); }

std::int32_t TFloatField::GetAsInteger() const {
  // Rounds half away from zero; NaN fails both comparisons of the negated test and raises as well.
  const double value = std::round(GetAsFloat());
  if (!(value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max()))
    AccessError(u"Integer");
  return static_cast<std::int32_t>(value);
}

std::int64_t TFloatField::GetAsLargeInt() const {
  const double value = std::round(GetAsFloat());
  // Magnitudes beyond 9.2e18, a little under the 64-bit limit of about 9.22e18, and NaN raise.
  if (!(value >= -9.2e18 && value <= 9.2e18)) AccessError(u"LargeInt");
  return static_cast<std::int64_t>(value);
}

std::u16string TFloatField::GetAsString() const {
  if (IsNull()) return {};
  // The field's own precision limits the significant digits shown.
  return FloatText(GetAsFloat(), FPrecision);
}

void TFloatField::SetAsString(std::u16string_view value) {
  // Blank text clears the field rather than storing 0.
  if (Trimmed(value).empty()) {
    Clear();
    return;
  }
  const auto parsed = ParseFloat(value);
  if (!parsed) DatabaseErrorFmt(SInvalidValue, {value, GetDisplayName()});
  SetAsFloat(*parsed);
}

TVariant TFloatField::GetAsVariant() const {
  if (IsNull()) return {};
  return GetAsFloat();
}

// ---------------------------------------------------------------------------
// TBooleanField

bool TBooleanField::GetAsBoolean() const {
  std::int16_t value = 0;
  // Stored as a 16-bit integer where any nonzero value is true; null reads false.
  return GetData(&value) && value != 0;
}

void TBooleanField::SetAsBoolean(bool value) {
  const std::int16_t raw = value ? 1 : 0;
  SetData(&raw);
}

std::u16string TBooleanField::GetAsString() const {
  if (IsNull()) return {};
  return GetAsBoolean() ? u"True" : u"False";
}

void TBooleanField::SetAsString(std::u16string_view value) {
  const std::u16string_view text = Trimmed(value);
  // Accepts the words True/T and False/F, plus 1 and 0; blank clears, and anything else, such as
  // "Yes", raises, unlike TStringField's first-letter reading.
  if (text.empty()) Clear();
  else if (SameText(text, u"True") || SameText(text, u"T") || text == u"1") SetAsBoolean(true);
  else if (SameText(text, u"False") || SameText(text, u"F") || text == u"0") SetAsBoolean(false);
  else DatabaseErrorFmt(SInvalidValue, {value, GetDisplayName()});
}

TVariant TBooleanField::GetAsVariant() const {
  if (IsNull()) return {};
  return GetAsBoolean();
}

// ---------------------------------------------------------------------------
// TDateTimeField

int TDateTimeField::GetDataSize() const { return GetDataType() == ftDateTime ? 8 : 4; }

TDateTime TDateTimeField::GetAsDateTime() const {
  // DateTime holds a millisecond timestamp as a double, date a day count and time a millisecond
  // count; a null field reads as 0.
  if (GetDataType() == ftDateTime) {
    double ms = 0;
    return GetData(&ms) ? TimeStampMsToDateTime(ms) : 0;
  }
  std::int32_t raw = 0;
  if (!GetData(&raw)) return 0;
  // Any kind other than ftDate and ftDateTime is read as a time.
  return GetDataType() == ftDate ? DaysToDateTime(raw) : TimeMsToDateTime(raw);
}

void TDateTimeField::SetAsDateTime(TDateTime value) {
  if (GetDataType() == ftDateTime) {
    const double ms = DateTimeToTimeStampMs(value);
    SetData(&ms);
    return;
  }
  // Writing mirrors the read: date kinds store days and every other 4-byte kind stores
  // milliseconds.
  const std::int32_t raw = GetDataType() == ftDate ? DateTimeToDays(value) : DateTimeToTimeMs(value);
  SetData(&raw);
}

std::u16string TDateTimeField::GetAsString() const {
  if (IsNull()) return {};
  const TDateTimeParts p = DecodeDateTime(GetAsDateTime());
  std::u16string date = Widen(std::to_string(p.Year));
  // Years are zero-padded to four digits, so 987 prints as "0987".
  date.insert(0, 4 - std::min<std::size_t>(date.size(), 4), u'0');
  date += u"-" + TwoDigits(p.Month) + u"-" + TwoDigits(p.Day);
  std::u16string time = TwoDigits(p.Hour) + u":" + TwoDigits(p.Minute) + u":" + TwoDigits(p.Second);
  // Milliseconds appear only when nonzero, always as three digits: 5 gives ".005" and 250 gives
  // ".250".
  if (p.Ms != 0) time += u"." + TwoDigits(p.Ms / 10) + static_cast<char16_t>(u'0' + p.Ms % 10);
  switch (GetDataType()) {
    case ftDate: return date;
    case ftTime: return time;
    default: return date + u" " + time;
  }
}

void TDateTimeField::SetAsString(std::u16string_view value) {
  const std::string text = Narrow(Trimmed(value));
  if (text.empty()) {
    Clear();
    return;
  }
  // These defaults fill whatever the text omits, so a time-only field gets this date part and a
  // date with no time gets midnight.
  int y = 1899, mo = 12, d = 30, h = 0, mi = 0, s = 0, ms = 0;
  int matched = 0;
  if (GetDataType() == ftTime) {
    // At least hours and minutes are required: "12:30" sets 12, 30 and leaves seconds and
    // milliseconds 0.
    matched = std::sscanf(text.c_str(), "%d:%d:%d.%d", &h, &mi, &s, &ms);
    if (matched < 2) DatabaseErrorFmt(SInvalidValue, {value, GetDisplayName()});
  } else {
    matched = std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d.%d", &y, &mo, &d, &h, &mi, &s, &ms);
    // Year, month and day are required; the day is checked only against 1 to 31 here, whatever the
    // month.
    if (matched < 3 || mo < 1 || mo > 12 || d < 1 || d > 31) DatabaseErrorFmt(SInvalidValue, {value, GetDisplayName()});
  }
  if (h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59 || ms < 0 || ms > 999)
    DatabaseErrorFmt(SInvalidValue, {value, GetDisplayName()});
  SetAsDateTime(EncodeDateTime(y, mo, d, h, mi, s, ms));
}

TVariant TDateTimeField::GetAsVariant() const {
  if (IsNull()) return {};
  // Wrapping in TVarDate keeps the variant distinct from a plain float.
  return TVarDate{GetAsDateTime()};
}

// ---------------------------------------------------------------------------
// TBlobField

std::int64_t TBlobField::GetBlobSize() const {
  if (IsNull()) return 0;
  // Opens a read stream just for its size; the const_cast is needed because CreateBlobStream takes
  // a mutable field.
  return GetDataSet()->CreateBlobStream(const_cast<TBlobField&>(*this), bmRead)->GetSize();
}

TBlobData TBlobField::GetAsBytes() const {
  // No dataset or an inactive one gives empty bytes rather than an error.
  if (!GetDataSet() || !GetDataSet()->GetActive()) return {};
  auto stream = GetDataSet()->CreateBlobStream(const_cast<TBlobField&>(*this), bmRead);
  // Rewinds first so the whole value is read.
  stream->SetPosition(0);
  return stream->ReadAll();
}

void TBlobField::SetAsBytes(const TBlobData& value) {
  if (!GetDataSet()) AccessError(u"Bytes");
  auto stream = GetDataSet()->CreateBlobStream(*this, bmWrite);
  // The whole value goes to the write stream in one WriteBuffer call.
  stream->WriteBuffer(value.data(), static_cast<std::int64_t>(value.size()));
}

std::u16string TBlobField::GetAsString() const {
  const TBlobData bytes = GetAsBytes();
  if (GetDataType() == ftWideMemo) {
    // Bytes are taken as UTF-16 code units in host order; an odd count such as 3 bytes gives 2
    // units, the last with a zero high byte from the zero-filled string.
    std::u16string text((bytes.size() + 1) / 2, u'\0');
    std::memcpy(text.data(), bytes.data(), bytes.size());
    return text;
  }
  // Other blob kinds hold single-byte text decoded as code page 1252.
  return tdb::TdbCp1252ToUtf16(bytes);
}

void TBlobField::SetAsString(std::u16string_view value) {
  if (GetDataType() == ftWideMemo) {
    // Two bytes per code unit, the inverse of the raw copy in GetAsString.
    SetAsBytes(TBlobData(reinterpret_cast<const char*>(value.data()), value.size() * 2));
    return;
  }
  SetAsBytes(tdb::TdbUtf16ToCp1252(value));
}

TVariant TBlobField::GetAsVariant() const {
  if (IsNull()) return {};
  // Memo kinds give a text variant and other blob kinds give bytes; null gives the empty variant.
  if (GetDataType() == ftMemo || GetDataType() == ftWideMemo || GetDataType() == ftFmtMemo) return GetAsString();
  return GetAsBytes();
}

void TBlobField::LoadFromStream(TStream& stream) {
  // The source is rewound, so its whole content becomes the value whatever its position was.
  stream.SetPosition(0);
  SetAsBytes(stream.ReadAll());
}

void TBlobField::SaveToStream(TStream& stream) const {
  const TBlobData bytes = GetAsBytes();
  // The target stream is not rewound before the write.
  stream.WriteBuffer(bytes.data(), static_cast<std::int64_t>(bytes.size()));
}

// ---------------------------------------------------------------------------

TFieldClass DefaultFieldClass(TFieldType type) {
  // Returns a factory for the type's default field kind, or an empty one for a non-blob type with
  // no mapping.
  switch (type) {
    case ftString: case ftFixedChar:
      // Plain strings default to size 20.
      return [type] { return std::make_unique<TStringField>(20, type); };
    case ftWideString: case ftFixedWideChar:
      return [] { return std::make_unique<TWideStringField>(); };
    case ftGuid: return [] { return std::make_unique<TGuidField>(); };
    case ftSmallint: return [] { return std::make_unique<TSmallintField>(); };
    case ftWord: return [] { return std::make_unique<TWordField>(); };
    case ftAutoInc: return [] { return std::make_unique<TAutoIncField>(); };
    case ftLargeint: return [] { return std::make_unique<TLargeintField>(); };
    case ftInteger: case ftByte: case ftShortint: case ftLongWord:
      // LongWord is stored as Largeint because its unsigned 32-bit range, up to 4294967295, does
      // not fit a signed 32-bit field.
      return [type] { return std::make_unique<TIntegerField>(type == ftLongWord ? ftLargeint : type); };
    case ftFloat: case ftBCD: case ftFMTBcd: case ftExtended:
      // BCD and Extended values are held as doubles.
      return [type] { return std::make_unique<TFloatField>(type); };
    case ftCurrency: return [] { return std::make_unique<TCurrencyField>(); };
    case ftBoolean: return [] { return std::make_unique<TBooleanField>(); };
    case ftDate: return [] { return std::make_unique<TDateField>(); };
    case ftTime: return [] { return std::make_unique<TTimeField>(); };
    case ftDateTime: case ftTimeStamp: return [] { return std::make_unique<TDateTimeField>(); };
    case ftMemo: return [] { return std::make_unique<TMemoField>(); };
    case ftWideMemo: return [] { return std::make_unique<TWideMemoField>(); };
    case ftGraphic: return [] { return std::make_unique<TGraphicField>(); };
    default:
      if (IsBlobType(type)) return [type] { return std::make_unique<TBlobField>(type); };
      return {};
  }
}

}  // namespace db
