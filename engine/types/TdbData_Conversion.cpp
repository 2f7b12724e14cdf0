// Conversions between kinds and the text forms of every kind (see TdbData.h).
//
// Text forms do not depend on the user's locale: floats use "." and dates the
// "dd.mm.yyyy" form. A failed conversion leaves the target cell as it was: every
// text is parsed completely before anything is stored.
#include <charconv>
#include <cmath>

#include "TdbData.h"
#include "TdbDataPrivate.h"

namespace tdb {

using namespace data;

// ---------------------------------------------------------------------------
// Text helpers.

namespace data {

// Strips only spaces and tabs at both ends. An all-blank text becomes empty.
std::u16string Trimmed(std::u16string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && (text[b] == u' ' || text[b] == u'\t')) ++b;
  while (e > b && (text[e - 1] == u' ' || text[e - 1] == u'\t')) --e;
  return std::u16string(text.substr(b, e - b));
}

namespace {
// Left-pads with zeros up to `width` and never truncates. For example, Digits(7,2) gives "07" and
// Digits(2024,2) gives "2024".
std::u16string Digits(int64_t v, int width) {
  std::u16string s = IntText(v);
  while (int(s.size()) < width) s.insert(s.begin(), u'0');
  return s;
}
// Empty is rejected, so text like "1..2" fails. Only ASCII digits count.
bool AllDigits(std::u16string_view s) {
  if (s.empty()) return false;
  for (char16_t c : s)
    if (c < u'0' || c > u'9') return false;
  return true;
}
// Splits at `sep` into exactly `count` digit groups.
bool SplitNumbers(std::u16string_view text, char16_t sep, int count, int64_t* out, size_t* widths) {
  for (int i = 0; i < count; ++i) {
    size_t pos = i + 1 < count ? text.find(sep) : std::u16string_view::npos;
    if (i + 1 < count && pos == std::u16string_view::npos) return false;
    std::u16string_view part = text.substr(0, pos);
    // At most 9 digits per group, which keeps the accumulation well inside int64.
    if (!AllDigits(part) || part.size() > 9) return false;
    out[i] = 0;
    for (char16_t c : part) out[i] = out[i] * 10 + (c - u'0');
    // Digit counts are kept so that ParseDate can spot two-digit years.
    widths[i] = part.size();
    text = pos == std::u16string_view::npos ? std::u16string_view() : text.substr(pos + 1);
  }
  return true;
}
}  // namespace

// Always dd.mm.yyyy. For example, day 5 of March 2024 gives "05.03.2024".
std::u16string DateText(int32_t packed) {
  int y, m, d;
  UnpackDate(packed, y, m, d);
  return Digits(d, 2) + u'.' + Digits(m, 2) + u'.' + Digits(y, 4);
}

// Precision 1 gives hours only, 2 adds minutes, 3 seconds and 4 milliseconds. Ticks are cut to
// whole milliseconds. For example, 45296789 ms at precision 4 gives "12:34:56.789".
std::u16string TimeText(int64_t ticks, int precision) {
  int64_t ms = ticks / TicksPerMillisecond;
  std::u16string s = Digits(ms / 3600000, 2);
  if (precision >= 2) s += u':' + Digits(ms / 60000 % 60, 2);
  if (precision >= 3) s += u':' + Digits(ms / 1000 % 60, 2);
  if (precision >= 4) s += u'.' + Digits(ms % 1000, 3);
  return s;
}

// The separator is chosen by the first present of '.', '/' and '-', giving dd.mm.yyyy, mm/dd/yyyy
// or yyyy-mm-dd. Any text containing a '.' is read in the dotted form.
bool ParseDate(std::u16string_view raw, int32_t& packed) {
  std::u16string text = Trimmed(raw);
  int64_t n[3];
  size_t w[3];
  int64_t y, m, d;
  size_t yearWidth;
  if (text.find(u'.') != std::u16string::npos) {
    if (!SplitNumbers(text, u'.', 3, n, w)) return false;
    d = n[0], m = n[1], y = n[2], yearWidth = w[2];
  } else if (text.find(u'/') != std::u16string::npos) {
    if (!SplitNumbers(text, u'/', 3, n, w)) return false;
    m = n[0], d = n[1], y = n[2], yearWidth = w[2];
  } else if (text.find(u'-') != std::u16string::npos) {
    if (!SplitNumbers(text, u'-', 3, n, w)) return false;
    y = n[0], m = n[1], d = n[2], yearWidth = w[0];
  } else {
    return false;
  }
  // A year of at most two digits lands below 30 in the 2000s and otherwise in the 1900s: "5.3.24"
  // becomes 2024 and "5.3.85" becomes 1985. "0024" has four digits and stays year 24.
  if (yearWidth <= 2) y += y < 30 ? 2000 : 1900;
  // `packed` is written only after every check passes.
  if (y > 9999 || !IsValidDate(int(y), int(m), int(d))) return false;
  packed = PackDate(int(y), int(m), int(d));
  return true;
}

// Takes one to three colon-separated groups (h, h:m or h:m:s). Missing groups stay 0.
bool ParseTime(std::u16string_view raw, int64_t& ticks) {
  std::u16string text = Trimmed(raw);
  int64_t parts[3] = {0, 0, 0};
  int count = 0;
  size_t i = 0;
  while (count < 3) {
    size_t start = i;
    int64_t v = 0;
    while (i < text.size() && text[i] >= u'0' && text[i] <= u'9' && i - start < 9) v = v * 10 + (text[i++] - u'0');
    if (i == start) return false;
    parts[count++] = v;
    if (i < text.size() && text[i] == u':' && count < 3) {
      ++i;
      continue;
    }
    break;
  }
  int64_t ms = 0;
  // A fraction, after '.' or ',', is allowed only after a full h:m:s. Only the first three digits
  // count: ".5" gives 500 ms and ".1234" gives 123 ms.
  if (i < text.size() && (text[i] == u'.' || text[i] == u',') && count == 3) {
    ++i;
    size_t start = i;
    int scale = 100;
    while (i < text.size() && text[i] >= u'0' && text[i] <= u'9') {
      if (scale) ms += (text[i] - u'0') * scale, scale /= 10;
      ++i;
    }
    if (i == start) return false;
  }
  // Any trailing character fails, so "12:30 PM" is rejected.
  if (i != text.size()) return false;
  // Ranges are checked after parsing. For example, "7:05" gives (7*3600+5*60)*1000 = 25500000 ms.
  if (parts[0] > 23 || parts[1] > 59 || parts[2] > 59) return false;
  ticks = ((parts[0] * 3600 + parts[1] * 60 + parts[2]) * 1000 + ms) * TicksPerMillisecond;
  return true;
}

// Accepts an optional sign followed by ASCII digits only. An empty or sign-only text fails with
// overflow false.
bool ParseInteger(std::u16string_view raw, int64_t& value, bool& overflow) {
  std::u16string text = Trimmed(raw);
  overflow = false;
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  if (i == text.size()) return false;
  // 128-bit accumulator, clamped at 2^64 once exceeded. A long digit string therefore cannot wrap
  // it, and overflow is recorded.
  unsigned __int128 v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < u'0' || text[i] > u'9') return false;
    v = v * 10 + unsigned(text[i] - u'0');
    if (v > (unsigned __int128)(1) << 64) overflow = true, v = (unsigned __int128)(1) << 64;
  }
  // The negative limit is 2^63, so "-9223372036854775808" parses. The positive limit is INT64_MAX.
  // Beyond either limit, overflow is reported and false returned.
  if (negative ? v > (unsigned __int128)(1) << 63 : v > INT64_MAX) {
    overflow = true;
    return false;
  }
  // Negation happens in 128 bits, so -2^63 converts without signed overflow.
  value = negative ? int64_t(-(__int128)v) : int64_t(v);
  return true;
}

}  // namespace data

// ---------------------------------------------------------------------------
// Base conversion rules.

bool TTdbDataType::ConvertNull(TTdbDataValue& target, const TTdbDataType* targetType, const TTdbDataValue& source,
                               const TTdbDataType* sourceType) const {
  // Handles a NULL source: a nullable target gets NULL, any other target its default. Returns
  // false so the caller converts non-NULL values itself.
  if (!sourceType->IsNull(source)) return false;
  if (targetType->GetNullable()) targetType->SetNull(target);
  else targetType->GetDefault(target);
  return true;
}

// Never converts into the null type. Otherwise only into itself, or into a string kind when
// explicit.
bool TTdbDataType::CanConvertTo(const TTdbDataType* other, bool explicitly) const {
  if (other->GetColumnType() == ctNullType) return false;
  return other == this || (explicitly && IsStringKind(other->GetColumnType()));
}

// NULL is accepted only by a nullable type.
bool TTdbDataType::CanConvertFrom(const TTdbDataType* other, bool explicitly) const {
  if (other->GetColumnType() == ctNullType) return FNullable;
  return other == this || (explicitly && IsStringKind(other->GetColumnType()));
}

// Order: NULL, then the same kind by Assign, then string through ConvertToString, then integer
// into integer or Float, then date kinds into Float through GetDouble. Anything else is a
// mismatch.
void TTdbDataType::ConvertTo(const TTdbDataValue& value, TTdbDataValue& other, const TTdbDataType* otherType) const {
  if (ConvertNull(other, otherType, value, this)) return;
  int16_t target = otherType->GetColumnType();
  if (target == FColumnType) return otherType->Assign(other, value, this);
  if (IsStringKind(target)) return otherType->SetWideString(other, ConvertToString(value));
  if (IsIntegerKind(FColumnType) && (IsIntegerKind(target) || target == ctFloat))
    return otherType->SetInteger(other, GetInteger(value));
  bool dateKind = FColumnType == ctDate || FColumnType == ctTime || FColumnType == ctDateTime;
  if (dateKind && target == ctFloat) return otherType->SetDouble(other, GetDouble(value));
  FailMismatch(this, otherType);
}

// Mirror of ConvertTo from the target's side. Integer sources go through SetInteger and string
// sources through ConvertFromString.
void TTdbDataType::ConvertFrom(TTdbDataValue& value, const TTdbDataValue& other, const TTdbDataType* otherType) const {
  if (ConvertNull(value, this, other, otherType)) return;
  int16_t source = otherType->GetColumnType();
  if (source == FColumnType) return Assign(value, other, otherType);
  if (IsIntegerKind(source)) return SetInteger(value, otherType->GetInteger(other));
  if (IsStringKind(source)) return ConvertFromString(value, otherType->GetWideString(other));
  FailMismatch(otherType, this);
}

// Raises error 52. Kinds with a text form override this.
std::u16string TTdbDataType::ConvertToString(const TTdbDataValue&) const {
  throw ETdbEngine(52, {u"Cannot convert to string"});
}

void TTdbDataType::ConvertFromString(TTdbDataValue&, std::u16string_view) const {
  RaiseMismatch(u"String", TplNameW(this));
}

// Convertible when either the source or the target accepts.
bool TTdbDataType::CanConvert(const TTdbDataType* from, const TTdbDataType* to, bool explicitly) {
  return from->CanConvertTo(to, explicitly) || to->CanConvertFrom(from, explicitly);
}

void TTdbDataType::Convert(const TTdbDataValue& from, TTdbDataValue& to, const TTdbDataType* fromType,
                           const TTdbDataType* toType, bool explicitly) {
  // A value of the kind of its target (a parameter or a result going into a column)
  // is assigned at once: the rules below would admit it and end in the same Assign,
  // which treats NULL as ConvertTo does, after several calls more per value.
  const int16_t kind = fromType->GetColumnType();
  // Direct Assign for the same non-null kind, when both sides are the same type object, Floats of
  // any scale, or an explicit string-to-string conversion.
  if (kind == toType->GetColumnType() && kind != ctNullType &&
      (fromType == toType || kind == ctFloat || (explicitly && IsStringKind(kind))))
    return toType->Assign(to, from, fromType);
  // The source is asked first, so that a narrowing (LongInt to Int16) goes
  // through the source's ConvertTo and its range check.
  if (fromType->CanConvertFrom(toType, explicitly) || fromType->CanConvertTo(toType, explicitly))
    return fromType->ConvertTo(from, to, toType);
  // If the source declines, the target's ConvertFrom is tried. If neither accepts, error 44 is
  // raised.
  if (toType->CanConvertFrom(fromType, explicitly)) return toType->ConvertFrom(to, from, fromType);
  RaiseMismatch(TplNameW(fromType), TplNameW(toType));
}

void TTdbDataType::Convert(TTdbDataValue& value, const TTdbDataType* fromType, const TTdbDataType* toType,
                           bool explicitly) {
  // Converts into a temporary, so a failing conversion raises before `value` is touched.
  TTdbValue result;
  Convert(value, *result, fromType, toType, explicitly);
  // The old contents are released only after the conversion succeeded.
  DoneValue(value);
  value = *result;
  // Resetting the temporary stops its destructor from freeing the buffer `value` now holds.
  InitValue(*result);  // ownership of the buffer moved to `value`
}

// The null type compares with every type.
bool TTdbNullType::CanCompareTo(const TTdbDataType*) const { return true; }
// Nothing converts into the null type but NULL itself.
bool TTdbNullType::CanConvertFrom(const TTdbDataType* other, bool) const {
  return other->GetColumnType() == ctNullType;
}
// NULL goes into any nullable type.
bool TTdbNullType::CanConvertTo(const TTdbDataType* other, bool) const { return other->GetNullable(); }
// A non-nullable target receives its default instead of NULL.
void TTdbNullType::ConvertTo(const TTdbDataValue&, TTdbDataValue& other, const TTdbDataType* otherType) const {
  if (otherType->GetNullable()) otherType->SetNull(other);
  else otherType->GetDefault(other);
}

// ---------------------------------------------------------------------------
// Integer kinds.

bool TTdbIntegerType::CanConvertFrom(const TTdbDataType* other, bool explicitly) const {
  // Implicitly, a type accepts only kinds that fit. Int16 takes Int16, Byte and Boolean; Byte
  // takes Byte and Boolean; Boolean takes only Boolean; RecordId, Link and LongInt take everything
  // but Int64; Int64 takes all. Explicitly, every integer kind and every string is allowed.
  int16_t s = other->GetColumnType();
  if (s == ctNullType || other == this) return true;
  if (IsStringKind(s)) return explicitly;
  if (!IsIntegerKind(s)) return false;
  if (explicitly) return true;
  switch (FColumnType) {
    case ctInt16: return s == ctInt16 || s == ctByte || s == ctBoolean;
    case ctByte: return s == ctByte || s == ctBoolean;
    case ctBoolean: return s == ctBoolean;
    case ctRecordId: case ctLink: case ctLongInt: return s != ctInt64;
    default: return true;  // Int64
  }
}

// NULL gives empty text, Boolean gives "True" or "False", and other kinds give decimal.
std::u16string TTdbIntegerType::ConvertToString(const TTdbDataValue& value) const {
  if (IsNull(value)) return u"";
  int64_t v = GetInteger(value);
  if (FColumnType == ctBoolean) return v ? u"True" : u"False";
  return IntText(v);
}

void TTdbIntegerType::ConvertFromString(TTdbDataValue& value, std::u16string_view str) const {
  // Only a truly empty string maps to NULL or the default. A blank one trims to empty in
  // ParseInteger and fails.
  if (str.empty()) return FNullable ? SetNull(value) : GetDefault(value);
  // Boolean accepts "True" or "False" in any case after trimming, or falls back to a number.
  if (FColumnType == ctBoolean) {
    std::u16string text = Trimmed(str);
    if (EqualsNoCase(text, u"True")) return SetInteger(value, 1);
    if (EqualsNoCase(text, u"False")) return SetInteger(value, 0);
  }
  int64_t v = 0;
  bool overflow = false;
  if (!ParseInteger(str, v, overflow)) {
    // Overflowing numbers, and any unparsable Boolean text, raise range error 81 with the type's
    // bounds. Other bad text raises mismatch error 44.
    if (overflow || FColumnType == ctBoolean)
      RaiseRange(Trimmed(str), this, IntText(MinValue()), IntText(MaxValue()));
    RaiseMismatch(u"String", TplNameW(this));
  }
  SetInteger(value, v);
}

// ---------------------------------------------------------------------------
// Float.

bool TTdbFloatType::CanConvertFrom(const TTdbDataType* other, bool explicitly) const {
  // Float accepts NULL, Float and every integer kind implicitly, and strings only when explicit.
  int16_t s = other->GetColumnType();
  if (s == ctNullType || s == ctFloat || IsIntegerKind(s)) return true;
  return explicitly && IsStringKind(s);
}

void TTdbFloatType::ConvertFrom(TTdbDataValue& value, const TTdbDataValue& other,
                                const TTdbDataType* otherType) const {
  if (ConvertNull(value, this, other, otherType)) return;
  // Float to Float goes through the double, so the source's scale does not carry over as in
  // Assign.
  if (otherType->GetColumnType() == ctFloat) return SetDouble(value, otherType->GetDouble(other));
  TTdbDataType::ConvertFrom(value, other, otherType);
}

std::u16string TTdbFloatType::ConvertToString(const TTdbDataValue& value) const {
  if (IsNull(value)) return u"";
  return DoubleText(GetDouble(value));
}

// Text is trimmed and non-ASCII characters become 0x7F, which from_chars rejects. A leading '+' is
// skipped. The whole text must parse to a finite number, so "inf", "nan" and "1,5" all fail.
void TTdbFloatType::ConvertFromString(TTdbDataValue& value, std::u16string_view str) const {
  if (str.empty()) return FNullable ? SetNull(value) : GetDefault(value);
  std::u16string text = Trimmed(str);
  std::string ascii;
  for (char16_t c : text) ascii += c < 128 ? char(c) : '\x7F';
  const char* begin = ascii.data();
  if (!ascii.empty() && ascii[0] == '+') ++begin;
  double v = 0;
  auto result = std::from_chars(begin, ascii.data() + ascii.size(), v);
  if (ascii.empty() || result.ec != std::errc() || result.ptr != ascii.data() + ascii.size() || !std::isfinite(v))
    RaisePlain(TdbFormat(u"Invalid double: \"%s\"", {std::u16string(str)}));
  SetDouble(value, v);
}

// ---------------------------------------------------------------------------
// Date and time kinds.

bool TTdbDateTimeType::CanConvertFrom(const TTdbDataType* other, bool explicitly) const {
  // Date converts explicitly from Float, LongInt and Int64. Time converts explicitly from Int16,
  // Float and LongInt. DateTime converts implicitly from Float, Date and Time. Strings need an
  // explicit conversion.
  int16_t s = other->GetColumnType();
  if (s == ctNullType || s == FColumnType) return true;
  if (IsStringKind(s)) return explicitly;
  switch (FColumnType) {
    case ctDate: return explicitly && (s == ctFloat || s == ctLongInt || s == ctInt64);
    case ctTime: return explicitly && (s == ctInt16 || s == ctFloat || s == ctLongInt);
    default: return s == ctFloat || s == ctDate || s == ctTime;
  }
}

void TTdbDateTimeType::ConvertFrom(TTdbDataValue& value, const TTdbDataValue& other,
                                   const TTdbDataType* otherType) const {
  if (ConvertNull(value, this, other, otherType)) return;
  int16_t s = otherType->GetColumnType();
  if (s == FColumnType) return Assign(value, other, otherType);
  // Numbers are handed to SetDouble or SetInteger, which decide how they map to a date or time.
  if (s == ctFloat) return SetDouble(value, otherType->GetDouble(other));
  if (IsIntegerKind(s)) return SetInteger(value, otherType->GetInteger(other));
  // Date or Time into a DateTime. A Time gets MinDate as its date.
  if (s == ctDate || s == ctTime) {  // into a DateTime
    TTdbTimeStamp stamp = otherType->GetTimeStamp(other);
    if (s == ctTime) stamp.Date = MinDate;
    return SetTimeStamp(value, stamp);
  }
  TTdbDataType::ConvertFrom(value, other, otherType);
}

std::u16string TTdbDateTimeType::ConvertToString(const TTdbDataValue& value) const {
  if (IsNull(value)) return u"";
  if (FColumnType == ctDate) return DateText(GetDate(value));
  // The Time precision is clamped: below 1 gives 2 (hh:mm), and above 4 gives 4.
  if (FColumnType == ctTime) return TimeText(GetTime(value), FPrecision < 1 ? 2 : FPrecision > 4 ? 4 : FPrecision);
  TTdbTimeStamp s = GetTimeStamp(value);
  // Date and full time joined by '_', for example "05.03.2024_12:34:56.789".
  return DateText(s.Date) + u'_' + TimeText(int64_t(s.Time) * TicksPerMillisecond, 4);
}

void TTdbDateTimeType::ConvertFromString(TTdbDataValue& value, std::u16string_view str) const {
  // Only empty text maps to NULL or the default. Error messages quote the untrimmed text.
  if (str.empty()) return FNullable ? SetNull(value) : GetDefault(value);
  std::u16string text = Trimmed(str);
  if (FColumnType == ctDate) {
    int32_t date;
    if (!ParseDate(text, date)) RaisePlain(TdbFormat(u"\"%s\" is not a valid date", {std::u16string(str)}));
    return SetDate(value, date);
  }
  if (FColumnType == ctTime) {
    int64_t ticks;
    if (!ParseTime(text, ticks)) RaisePlain(TdbFormat(u"\"%s\" is not a valid time", {std::u16string(str)}));
    return SetTime(value, ticks);
  }
  // Splits at the first '_', else at the first space. Without either, a ':' means time only and
  // anything else date only. A date alone falls at midnight.
  size_t split = text.find(u'_');
  if (split == std::u16string::npos) split = text.find(u' ');
  int32_t date = MinDate;  // a time alone is on 1 January of year 1
  int64_t ticks = 0;
  bool ok;
  if (split != std::u16string::npos)
    ok = ParseDate(std::u16string_view(text).substr(0, split), date) &&
         ParseTime(std::u16string_view(text).substr(split + 1), ticks);
  else if (text.find(u':') == std::u16string::npos)
    ok = ParseDate(text, date);
  else
    ok = ParseTime(text, ticks);
  if (!ok) RaisePlain(TdbFormat(u"\"%s\" is not a valid time stamp", {std::u16string(str)}));
  // Ticks are cut to whole milliseconds for the stamp's Time.
  SetTimeStamp(value, {date, int32_t(ticks / TicksPerMillisecond)});
}

// ---------------------------------------------------------------------------
// Enum, Guid, Char, Binary.

namespace {
// Accepts NULL and the same kind, and text when explicit.
bool OwnKindOrNullOrText(const TTdbDataType* self, const TTdbDataType* other, bool explicitly) {
  int16_t s = other->GetColumnType();
  if (s == ctNullType || s == self->GetColumnType()) return true;
  return explicitly && IsStringKind(s);
}
}  // namespace

bool TTdbEnumType::CanConvertFrom(const TTdbDataType* other, bool explicitly) const {
  return OwnKindOrNullOrText(this, other, explicitly);
}
bool TTdbGuidType::CanConvertFrom(const TTdbDataType* other, bool explicitly) const {
  return OwnKindOrNullOrText(this, other, explicitly);
}
bool TTdbCharType::CanConvertFrom(const TTdbDataType* other, bool explicitly) const {
  return OwnKindOrNullOrText(this, other, explicitly);
}
bool TTdbBinaryType::CanConvertFrom(const TTdbDataType* other, bool explicitly) const {
  return OwnKindOrNullOrText(this, other, explicitly);
}

std::u16string TTdbEnumType::ConvertToString(const TTdbDataValue& value) const {
  if (IsNull(value)) return u"";
  return FindEnumName(int32_t(GetInteger(value)));
}

// Tries a member name first. Then a number, which must fit int32 and name a member. Anything else
// raises.
void TTdbEnumType::ConvertFromString(TTdbDataValue& value, std::u16string_view str) const {
  if (str.empty()) return FNullable ? SetNull(value) : GetDefault(value);
  std::u16string text = Trimmed(str);
  int32_t v;
  if (TryFindEnumValue(text, v)) return SetInteger(value, v);
  int64_t number;
  bool overflow;
  if (ParseInteger(text, number, overflow)) {
    if (FindEnumName(int32_t(number)).empty() || number < INT32_MIN || number > INT32_MAX)
      RaisePlain(TdbFormat(u"\"%d\" is not a valid enumeration value for %s.", {number, DisplayName()}));
    return SetInteger(value, number);
  }
  RaisePlain(TdbFormat(u"\"%s\" is not a valid enumeration value for %s.", {std::u16string(str), DisplayName()}));
}

// Writes braces around 8-4-4-4-12 uppercase hex digits. The first three groups take their stored
// bytes in reverse. For example, stored bytes 00..0F give
// "{03020100-0504-0706-0809-0A0B0C0D0E0F}".
std::u16string TTdbGuidType::ConvertToString(const TTdbDataValue& value) const {
  if (IsNull(value)) return u"";
  TTdbGuid g = GetGuid(value);
  static const char hex[] = "0123456789ABCDEF";
  std::u16string s = u"{";
  auto put = [&](int from, int count, bool reversed) {
    for (int i = 0; i < count; ++i) {
      uint8_t b = g.Bytes[reversed ? from + count - 1 - i : from + i];
      s += char16_t(hex[b >> 4]);
      s += char16_t(hex[b & 15]);
    }
  };
  put(0, 4, true), s += u'-', put(4, 2, true), s += u'-', put(6, 2, true), s += u'-';
  put(8, 2, false), s += u'-', put(10, 6, false), s += u'}';
  return s;
}

// Needs exactly 38 characters after trimming, with braces at the ends and dashes at 9, 14, 19 and
// 24. Hex digits may be in any case.
void TTdbGuidType::ConvertFromString(TTdbDataValue& value, std::u16string_view str) const {
  if (str.empty()) return FNullable ? SetNull(value) : GetDefault(value);
  std::u16string text = Trimmed(str);
  auto fail = [] { RaiseMismatch(u"String", u"Guid"); };
  if (text.size() != 38 || text[0] != u'{' || text[37] != u'}') fail();
  static const int dashes[] = {9, 14, 19, 24};
  for (int d : dashes)
    if (text[size_t(d)] != u'-') fail();
  uint8_t bytes[16];
  int n = 0;
  for (size_t i = 1; i < 37; ++i) {
    if (text[i] == u'-') continue;
    auto nibble = [&](char16_t c) -> int {
      if (c >= u'0' && c <= u'9') return c - u'0';
      if (c >= u'a' && c <= u'f') return c - u'a' + 10;
      if (c >= u'A' && c <= u'F') return c - u'A' + 10;
      fail();
      return 0;
    };
    // The two digits of one byte may not be split by a dash or run past the closing brace.
    if (i + 1 >= 37 || text[i + 1] == u'-') fail();
    bytes[n++] = uint8_t(nibble(text[i]) * 16 + nibble(text[i + 1]));
    ++i;
  }
  // Exactly 16 bytes must have been read.
  if (n != 16) fail();
  TTdbGuid g;
  // Data1..Data3 are little-endian numbers; Data4 keeps its byte order.
  const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  // Reverses the first three groups back into stored order, the inverse of ConvertToString, so
  // text round-trips.
  for (int i = 0; i < 16; ++i) g.Bytes[i] = bytes[order[i]];
  SetGuid(value, g);
}

// The text form is the wide string itself.
std::u16string TTdbCharType::ConvertToString(const TTdbDataValue& value) const { return GetWideString(value); }

void TTdbCharType::ConvertFromString(TTdbDataValue& value, std::u16string_view str) const {
  // At most one character. Unlike the other kinds, an empty string is passed straight to
  // SetWideString.
  if (str.size() > 1) RaisePlain(u"String too long");
  SetWideString(value, str);
}

// Each byte becomes one character read as Windows-1252.
std::u16string TTdbBinaryType::ConvertToString(const TTdbDataValue& value) const {
  std::vector<uint8_t> bytes = GetBytes(value);
  return TdbCp1252ToUtf16(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Converts back to Windows-1252, one byte per character.
void TTdbBinaryType::ConvertFromString(TTdbDataValue& value, std::u16string_view str) const {
  std::string bytes = TdbUtf16ToCp1252(str);
  SetBytes(value, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, {});
}

}  // namespace tdb
