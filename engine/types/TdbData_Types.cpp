// The type cache and factories, the base class of the type family, and the
// stored images and typed accessors of every kind (see TdbData.h).
//
// Relies on TdbCommon for errors and on TdbCollation for string types.
#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <map>
#include <mutex>

#include "TdbCollation.h"
#include "TdbData.h"
#include "TdbDataPrivate.h"

namespace tdb {

using namespace data;

// ---------------------------------------------------------------------------
// Shared helpers.

namespace data {

// Widens each byte to one UTF-16 unit without decoding, so it gives correct text only for ASCII
// input such as digits and the fixed type names.
std::u16string Ascii(std::string_view text) { return std::u16string(text.begin(), text.end()); }
// Decimal text of a signed 64-bit number, for example -42 gives u"-42"; used for error arguments
// and inside enum cache keys.
std::u16string IntText(int64_t v) { return Ascii(std::to_string(v)); }
// Formats in general notation with 15 significant digits, so 0.1 reads "0.1" and 1e20 reads
// "1e+20"; 64 characters leave ample room for any double at that precision.
std::u16string DoubleText(double v) {
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::general, 15);
  // to_chars writes no terminating zero, so the length comes from the end pointer it returns.
  return Ascii(std::string_view(buffer, size_t(result.ptr - buffer)));
}
// Template names are plain ASCII, so byte widening is enough; SQL names go through the UTF-8
// converter instead.
std::u16string TplNameW(const TTdbDataType* type) { return Ascii(type->GetTplName()); }
std::u16string SqlNameW(const TTdbDataType* type) { return TdbUtf8ToUtf16(type->GetSqlName()); }

// Throws an unnumbered exception that carries only the message text.
void RaisePlain(std::u16string message) { throw Exception(std::move(message)); }

// Joins both names into one argument, for example "Blob->Integer", and raises engine error 44 with
// it.
void RaiseMismatch(std::u16string_view from, std::u16string_view to) {
  std::u16string arg(from);
  arg += u"->";
  arg += to;
  throw ETdbEngine(44, {arg});
}

// Raises engine error 81 with four arguments: the offending value as text, the type's SQL name,
// and both bounds, each already formatted by the caller (digits, dates or times).
void RaiseRange(std::u16string_view value, const TTdbDataType* type, std::u16string_view min,
                std::u16string_view max) {
  throw ETdbEngine(81, {value, SqlNameW(type), min, max});
}

// Engine error 178, which takes no arguments.
void RaiseDivisionByZero() { throw ETdbEngine(178, {}); }

// Frees the heap buffer of an owned string or blob cell, then zeroes the whole cell. A reference
// points into a record image and a borrowed buffer belongs elsewhere, so neither is freed.
// Afterwards the cell reads as unassigned, with every field zero.
void ReleaseBuffer(TTdbDataValue& value) {
  if (value.Assigned && !IsReference(value) && !value.Borrowed) {
    // The kind decides which pointer field holds the buffer: strings keep it in Y.YStr, blobs in
    // B.Blob.
    int16_t kind = ValueKind(value);
    if (IsStringKind(kind)) std::free(value.Y.YStr);
    if (kind == ctBlob) std::free(value.B.Blob);
  }
  // Zeroing after the free leaves no dangling pointer and clears Assigned, Null and ColumnType
  // together.
  std::memset(&value, 0, sizeof value);
}

// Grows the buffer to at least size bytes and never shrinks it, with 16 bytes as the smallest
// allocation. Example: allocated 16 and size 40 reallocates to 40; a later size 10 keeps the 40
// bytes. If realloc fails, the old buffer and count stay unchanged and bad_alloc is thrown.
uint8_t* ReserveBuffer(uint8_t*& buffer, uint32_t& allocated, uint32_t size) {
  // A null buffer is allocated even for size 0, so the returned pointer is never null.
  if (size > allocated || !buffer) {
    uint32_t want = std::max<uint32_t>(size, 16);
    void* p = std::realloc(buffer, want);
    if (!p) throw std::bad_alloc();
    buffer = static_cast<uint8_t*>(p);
    allocated = want;
  }
  return buffer;
}

// Folds only ASCII a to z to upper case; every other character, accented letters included, must
// match exactly. Different lengths return false at once.
bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  auto up = [](char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - 32) : c; };
  for (size_t i = 0; i < a.size(); ++i)
    if (up(a[i]) != up(b[i])) return false;
  return true;
}

}  // namespace data

// Display name of each column kind; an unknown code gives an empty string, which GetSqlName and
// GetTplName pass on for the kinds they do not rename.
std::string ColumnTypeName(int16_t columnType) {
  switch (columnType) {
    case ctChar: return "Char";
    case ctString: return "String";
    case ctInt16: return "Int16";
    case ctFloat: return "Float";
    case ctByte: return "Byte";
    case ctBoolean: return "Boolean";
    case ctDate: return "Date";
    case ctMemo: return "Memo";
    case ctEnum: return "Enum";
    case ctRecordId: return "RecordId";
    case ctLink: return "Link";
    case ctBlob: return "Blob";
    case ctRelation: return "Relation";
    case ctTime: return "Time";
    case ctLongInt: return "LongInt";
    case ctDateTime: return "DateTime";
    case ctWideString: return "WideString";
    case ctWideMemo: return "WideMemo";
    case ctInt64: return "Int64";
    case ctGuid: return "Guid";
    default: return "";
  }
}

// The same seven kinds that GetDataType builds as TTdbIntegerType.
bool IsIntegerKind(int16_t c) {
  return c == ctInt16 || c == ctByte || c == ctBoolean || c == ctRecordId || c == ctLink || c == ctLongInt ||
         c == ctInt64;
}
// The four kinds whose owned cells keep a heap buffer in Y.YStr (see ReleaseBuffer).
bool IsStringKind(int16_t c) { return c == ctString || c == ctMemo || c == ctWideString || c == ctWideMemo; }
// The 8-bit members of the four string kinds; the wide ones are excluded.
bool IsAnsiKind(int16_t c) { return c == ctString || c == ctMemo; }
// Blob counts as a memo kind here, beside both text memos.
bool IsMemoKind(int16_t c) { return c == ctMemo || c == ctWideMemo || c == ctBlob; }

// ---------------------------------------------------------------------------
// Dates.

namespace {
// Gregorian rule: 2000 is a leap year, 1900 is not.
bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// m must lie in 1..12; IsValidDate checks the month before calling, because && stops at the first
// false test.
int DaysInMonth(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}
// Days since 1.1.1970 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // The arithmetic starts each year in March so that the leap day falls at the year's end; January
  // and February count toward the previous year.
  y -= m <= 2;
  // Rounds toward minus infinity for negative years, so every era spans exactly 400 years.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  // Day of the year counted from March 1: March 1 gives 0, and January 1 gives (153*10+2)/5 = 306.
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Worked check: 1.1.1970 gives y 1969, era 4, yoe 369, doy 306, doe 135080, and 4*146097 +
  // 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}
// Inverse of DaysFromCivil with the same March-based year, so z = 0 yields 1970, month 1, day 1.
void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  d = int(doy - (153 * mp + 2) / 5 + 1);
  m = int(mp < 10 ? mp + 3 : mp - 9);
  y += m <= 2;
}
// Day count of 30.12.1899 from 1.1.1970; subtracting it makes 30.12.1899 day 0 for the day numbers
// below.
const int64_t KEpochShift = DaysFromCivil(1899, 12, 30);
}  // namespace

// Packs the day into the low 5 bits, the month into the next 4, and the year above them. Example:
// year 2, month 3, day 4 gives 2*512 + 3*32 + 4 = 1124. Packed 0 fails IsValidDate, and the Date
// kinds use it as NULL.
int32_t PackDate(int year, int month, int day) { return year * 512 + month * 32 + day; }

// Inverse of PackDate for non-negative values: 1124 gives year 2, month 3, day 4.
void UnpackDate(int32_t packed, int& year, int& month, int& day) {
  year = packed / 512;
  month = (packed / 32) % 16;
  day = packed % 32;
}

// Accepts years 1..9999 and days by the month's length and the leap rule; packed 0 fails because
// its year, month and day are all 0.
bool IsValidDate(int year, int month, int day) {
  return year >= 1 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 && day <= DaysInMonth(year, month);
}

// Converts a packed date to a day number with 30.12.1899 as day 0, so 31.12.1899 gives 1.
int64_t DateToDayNumber(int32_t packed) {
  int y, m, d;
  UnpackDate(packed, y, m, d);
  return DaysFromCivil(y, m, d) - KEpochShift;
}

// Inverse of DateToDayNumber. It returns -1 when the year falls outside 1..9999, and the date
// setters turn that into a range error.
int32_t DayNumberToDate(int64_t dayNumber) {
  int64_t y;
  int m, d;
  CivilFromDays(dayNumber + KEpochShift, y, m, d);
  if (y < 1 || y > 9999) return -1;
  return PackDate(int(y), m, d);
}

// ---------------------------------------------------------------------------
// Value cells.

void InitValue(TTdbDataValue& value) { std::memset(&value, 0, sizeof value); }

// The cell starts all-zero, meaning unassigned.
TTdbValue::TTdbValue() { InitValue(FValue); }
// Releases any owned buffer; cells that are references or borrowed leave their bytes alone.
TTdbValue::~TTdbValue() { TTdbDataType::DoneValue(FValue); }

// ---------------------------------------------------------------------------
// The type cache.

class TTdbTypeCache {
 public:
  // Returns the cached type for key and calls make only on the first request. The lock covers both
  // the lookup and the construction, so threads asking for one key share one instance. The map
  // owns each type through unique_ptr and never erases entries, so returned pointers stay valid.
  // If make throws, the slot stays empty and the next call tries again.
  template <class Make>
  const TTdbDataType* Intern(const std::string& key, Make make) {
    std::lock_guard<std::mutex> lock(FMutex);
    // operator[] inserts an empty slot on the first use of a key; make fills it.
    auto& slot = FTypes[key];
    if (!slot) slot = make();
    return slot.get();
  }
  // Never destroyed: tables closed by exit handlers still use the types.
  static TTdbTypeCache& Instance() {
    // Function-local static initialisation runs once, with the thread safety the language
    // guarantees.
    static TTdbTypeCache& cache = *new TTdbTypeCache;
    return cache;
  }

 private:
  std::mutex FMutex;
  // Keyed by the text that Key builds, so the key's layout alone decides which requests share a
  // type.
  std::map<std::string, std::unique_ptr<TTdbDataType>> FTypes;
};

namespace {
// Appends each number followed by a comma, then the text as UTF-8. For example, Key({3, 1, 4})
// gives "3,1,4,". Keys with different counts of numbers differ in their count of commas.
std::string Key(std::initializer_list<int64_t> parts, std::u16string_view text = {}) {
  std::string key;
  for (int64_t p : parts) key += std::to_string(p) + ',';
  key += TdbUtf16ToUtf8(text);
  return key;
}
}  // namespace

// One null type per level.
const TTdbDataType* TTdbDataType::GetNullType(int16_t level) {
  return TTdbTypeCache::Instance().Intern(Key({ctNullType, level}),
                                          [&] { return std::make_unique<TTdbNullType>(level); });
}

// Interns one instance per kind, nullability and level for kinds without extra parameters.
// Parameterised kinds delegate with default parameters: Float with scale 2, the date kinds with
// precision 4, memos with unlimited length, Blob with INT32_MAX. ctString and ctWideString fall to
// the default branch and give nullptr; the size overload below builds them.
const TTdbDataType* TTdbDataType::GetDataType(int16_t columnType, bool nullable, int16_t level) {
  // Example: a nullable Char at level 3 becomes non-nullable here, and its key then carries false,
  // so both requests share one instance.
  nullable = nullable && MayBeNullable(columnType, level);  // the level decides for some kinds
  auto& cache = TTdbTypeCache::Instance();
  // Built once before the switch; only the branches that intern directly use it.
  std::string key = Key({columnType, nullable, level});
  switch (columnType) {
    case ctNullType: return GetNullType(level);
    case ctChar:
      return cache.Intern(key, [&] { return std::make_unique<TTdbCharType>(nullable, level); });
    // All seven integer kinds share one class and differ by columnType.
    case ctInt16: case ctByte: case ctBoolean: case ctRecordId: case ctLink: case ctLongInt: case ctInt64:
      return cache.Intern(key, [&] { return std::make_unique<TTdbIntegerType>(columnType, nullable, level); });
    case ctFloat: return GetFloatType(ctFloat, nullable, 2, level);
    case ctRelation:
      return cache.Intern(key, [&] { return std::make_unique<TTdbRelationType>(nullable, level); });
    case ctGuid:
      return cache.Intern(key, [&] { return std::make_unique<TTdbGuidType>(nullable, level); });
    case ctDate: case ctTime: case ctDateTime: return GetDateTimeType(columnType, nullable, 4, level);
    case ctMemo: case ctWideMemo: return GetStringType(columnType, nullable, 0, u"", level);
    case ctBlob: return GetBinaryType(columnType, nullable, INT32_MAX, level);
    default: return nullptr;
  }
}

// Only the fixed string kinds use size, converted by CalcMaxLength; every other kind ignores it.
const TTdbDataType* TTdbDataType::GetDataType(int16_t columnType, bool nullable, int32_t size, int16_t level) {
  if (columnType == ctString || columnType == ctWideString)
    return GetStringType(columnType, nullable, TTdbStringType::CalcMaxLength(columnType, nullable, size, level), u"",
                         level);
  return GetDataType(columnType, nullable, level);
}

const TTdbStringType* TTdbDataType::GetStringType(int16_t columnType, bool nullable, int32_t maxLength,
                                                  const std::u16string& collationName, int16_t level) {
  bool wide = columnType == ctWideString || columnType == ctWideMemo;
  nullable = nullable && MayBeNullable(columnType, level);
  if (columnType == ctMemo || columnType == ctWideMemo) {
    maxLength = INT32_MAX;
  } else if (columnType == ctString || columnType == ctWideString) {
    // 16382 wide units take 32764 bytes, the same byte limit as the ANSI kinds.
    int32_t limit = wide ? 16382 : 32764;
    if (maxLength < 1 || maxLength > limit) throw ETdbEngine(189, {maxLength, 1, limit});
  } else {
    return nullptr;
  }
  TTdbCollation::Get(collationName);  // error 138 for an unknown name, before anything is cached
  const TTdbDataType* type = TTdbTypeCache::Instance().Intern(
      Key({columnType, nullable, level, maxLength}, collationName), [&]() -> std::unique_ptr<TTdbDataType> {
        if (wide) return std::make_unique<TTdbWideStringType>(columnType, nullable, maxLength, collationName, level);
        return std::make_unique<TTdbAnsiStringType>(columnType, nullable, maxLength, collationName, level);
      });
  // For a key of this form, the entry is created only by the lambda above, which builds string
  // subclasses.
  return static_cast<const TTdbStringType*>(type);
}

// Rounds the length up to a coarse grid so that similar lengths share one cached type. Up to 10
// gives 10; 11..100 round to tens (47 gives 50); up to 1000 round to hundreds (101 gives 200); up
// to 10000 round to thousands (4321 gives 5000). Anything larger gets the kind's maximum.
const TTdbStringType* TTdbDataType::GetApproxStringType(int16_t columnType, bool nullable, int32_t maxLength,
                                                        const std::u16string& collationName, int16_t level) {
  auto roundUp = [](int32_t v, int32_t grid) { return (v + grid - 1) / grid * grid; };
  if (maxLength <= 10) maxLength = 10;
  else if (maxLength <= 100) maxLength = roundUp(maxLength, 10);
  else if (maxLength <= 1000) maxLength = roundUp(maxLength, 100);
  else if (maxLength <= 10000) maxLength = roundUp(maxLength, 1000);
  else maxLength = columnType == ctWideString || columnType == ctWideMemo ? 16382 : 32764;
  if ((columnType == ctWideString || columnType == ctWideMemo) && maxLength > 16382) maxLength = 16382;
  return GetStringType(columnType, nullable, maxLength, collationName, level);
}

// Each maximum size gets its own cache entry.
const TTdbDataType* TTdbDataType::GetBinaryType(int16_t columnType, bool nullable, int32_t maxSize, int16_t level) {
  if (columnType != ctBlob) return nullptr;  // code 22 is reserved
  return TTdbTypeCache::Instance().Intern(Key({columnType, nullable, level, maxSize}), [&] {
    return std::make_unique<TTdbBinaryType>(columnType, nullable, maxSize, level);
  });
}

// One instance per scale, nullability and level.
const TTdbDataType* TTdbDataType::GetFloatType(int16_t columnType, bool nullable, int16_t scale, int16_t level) {
  if (columnType != ctFloat) return nullptr;
  return TTdbTypeCache::Instance().Intern(Key({columnType, nullable, level, scale}), [&] {
    return std::make_unique<TTdbFloatType>(nullable, scale, level);
  });
}

// The key includes whether the stored image carries a null byte, so two types that differ only
// there are distinct instances.
const TTdbDataType* TTdbDataType::GetDateTimeType(int16_t columnType, bool nullable, int16_t precision,
                                                  bool hasNullByte, int16_t level) {
  if (columnType != ctDate && columnType != ctTime && columnType != ctDateTime) return nullptr;
  return TTdbTypeCache::Instance().Intern(Key({columnType, nullable, level, precision, hasNullByte}), [&] {
    return std::make_unique<TTdbDateTimeType>(columnType, nullable, precision, hasNullByte, level);
  });
}

const TTdbDataType* TTdbDataType::GetDateTimeType(int16_t columnType, bool nullable, int16_t precision,
                                                  int16_t level) {
  // Only nullable Time gets a null byte; Date and DateTime built here mark NULL by zero contents
  // instead (see IsNull).
  return GetDateTimeType(columnType, nullable, precision, nullable && columnType == ctTime, level);
}

// Builds the key text from the name and every item in order. For example, name "Color" with Red=1
// and Blue=2 gives "5:Color2|3:Red1;4:Blue2;". The same items in another order, or names that
// differ only in case, give another type, even though HasItems would call them equal.
const TTdbDataType* TTdbDataType::GetEnumType(bool nullable, bool flags, const std::vector<TTdbEnumItem>& items,
                                              int16_t level, const std::u16string& name) {
  // Every name travels with its length in front, so that no choice of characters in
  // the names (separators, "=", digits) can make two different item lists spell
  // the same key.
  auto counted = [](const std::u16string& part) { return IntText(int64_t(part.size())) + u':' + part; };
  std::u16string text = counted(name) + IntText(int64_t(items.size())) + u'|';
  for (const auto& item : items) text += counted(item.Name) + IntText(item.Value) + u';';
  return TTdbTypeCache::Instance().Intern(Key({ctEnum, nullable, level, flags}, text), [&] {
    return std::make_unique<TTdbEnumType>(nullable, flags, items, name, level);
  });
}

// Numbers the parsed names 1, 2, 3 and so on, or 1, 2, 4, 8 when flags is set.
const TTdbDataType* TTdbDataType::GetEnumType(bool nullable, bool flags, std::u16string_view enumNames,
                                              char16_t separator, char16_t quote, int16_t level) {
  std::vector<TTdbEnumItem> items;
  int32_t value = 1;
  for (auto& itemName : TTdbEnumType::CalcEnumNames(enumNames, separator, quote)) {
    items.push_back({itemName, value});
    value = flags ? value * 2 : value + 1;
  }
  return GetEnumType(nullable, flags, items, level);
}

// Maps each memo type to the longest fixed string of the same width, keeping nullability,
// collation and level; every other type is returned unchanged, and null gives null.
const TTdbDataType* TTdbDataType::GetVariableType(const TTdbDataType* dataType) {
  if (!dataType) return nullptr;
  int16_t code = dataType->GetColumnType();
  if (code == ctMemo || code == ctWideMemo)
    return GetStringType(code == ctMemo ? ctString : ctWideString, dataType->GetNullable(),
                         code == ctMemo ? 32764 : 16382,
                         static_cast<const TTdbStringType*>(dataType)->GetCollationName(), dataType->GetLevel());
  return dataType;
}

// Maps column kinds to level-6 types. ANSI and wide text become nullable strings of length 16382,
// the narrower integers widen to nullable Int64, Enum becomes a non-nullable Byte, and Float,
// Boolean, Blob and the date kinds keep their kind. Other kinds, such as Char, RecordId, Link,
// Relation and Guid, give nullptr.
const TTdbDataType* TTdbDataType::GetVevavOZDataType(int16_t columnType) {
  switch (columnType) {
    case ctString: case ctMemo: return GetStringType(ctString, true, 16382, u"", 6);
    case ctWideString: case ctWideMemo: return GetStringType(ctWideString, true, 16382, u"", 6);
    case ctInt16: case ctByte: case ctLongInt: case ctInt64: return GetDataType(ctInt64, true, 6);
    case ctFloat: case ctBoolean: case ctDate: case ctBlob: case ctTime: case ctDateTime:
      return GetDataType(columnType, true, 6);
    case ctEnum: return GetDataType(ctByte, false, 6);
    default: return nullptr;
  }
}

// RecordId is never nullable. At levels up to 3, Char and both fixed string kinds cannot be
// nullable either; everything else may be.
bool TTdbDataType::MayBeNullable(int16_t columnType, int16_t level) {
  if (columnType == ctRecordId) return false;
  if (level <= 3) return columnType != ctChar && columnType != ctString && columnType != ctWideString;
  return true;
}

// ---------------------------------------------------------------------------
// TTdbDataType base.

TTdbDataType::TTdbDataType(int16_t columnType, bool nullable, int16_t level)
    : FLevel(level), FColumnType(columnType), FNullable(nullable) {}

// Renames the kinds whose SQL spelling differs from ColumnTypeName; Char defines its own name
// further down.
std::string TTdbDataType::GetSqlName() const {
  switch (FColumnType) {
    case ctInt16: return "SmallInt";
    case ctFloat: return "DOUBLE";
    case ctByte: return "Byte";
    case ctBoolean: return "Boolean";
    case ctDate: return "Date";
    case ctRecordId: return "RecordId";
    case ctLink: return "Link";
    case ctRelation: return "Relation";
    case ctTime: return "Time";
    case ctLongInt: return "Integer";
    case ctDateTime: return "TimeStamp";
    case ctInt64: return "BigInt";
    case ctGuid: return "Guid";
    default: return ColumnTypeName(FColumnType);
  }
}

// Groups kinds into families for mismatch messages: every text kind is "String", every integer
// kind is "Integer".
std::string TTdbDataType::GetTplName() const {
  switch (FColumnType) {
    case ctChar: case ctString: case ctMemo: case ctWideString: case ctWideMemo: return "String";
    case ctInt16: case ctByte: case ctBoolean: case ctRecordId: case ctLink: case ctLongInt: case ctInt64:
      return "Integer";
    case ctFloat: return "Real";
    case ctDate: return "Date";
    case ctTime: return "Time";
    case ctDateTime: return "DateTime";
    case ctBlob: return "Blob";
    case ctRelation: return "Relation";
    case ctGuid: return "Guid";
    default: return ColumnTypeName(FColumnType);
  }
}

// True only for an assigned cell whose ValueKind equals this kind; the null type compares the raw
// ColumnType instead.
bool TTdbDataType::HasValueType(const TTdbDataValue& value) const {
  if (!value.Assigned) return false;
  if (FColumnType == ctNullType) return value.ColumnType == ctNullType;
  return ValueKind(value) == FColumnType;
}

// Returns this when nothing changes; otherwise fetches the cached twin.
const TTdbDataType* TTdbDataType::GetNullableType(bool nullable) const {
  if (nullable == FNullable) return this;
  return GetLevelOrNullableTwin(nullable, FLevel);
}

// As GetNullableType, but varying the level.
const TTdbDataType* TTdbDataType::GetLevelType(int16_t level) const {
  if (level == FLevel) return this;
  return GetLevelOrNullableTwin(FNullable, level);
}

// Rebuilds the same kind through its factory with every type parameter carried over (length,
// collation, scale, precision, items, maximum size), so the result is the cached instance of the
// new combination.
const TTdbDataType* TTdbDataType::GetLevelOrNullableTwin(bool nullable, int16_t level) const {
  switch (FColumnType) {
    case ctString: case ctMemo: case ctWideString: case ctWideMemo: {
      auto s = static_cast<const TTdbStringType*>(this);
      return GetStringType(FColumnType, nullable, s->GetMaxLength(), s->GetCollationName(), level);
    }
    case ctFloat:
      return GetFloatType(ctFloat, nullable, static_cast<const TTdbFloatType*>(this)->GetScale(), level);
    case ctTime: case ctDate: case ctDateTime: {
      auto d = static_cast<const TTdbDateTimeType*>(this);
      // For Time, the null byte follows nullability exactly, as the short GetDateTimeType overload
      // gives. Date and DateTime keep a null byte only if the original had one and the twin is
      // nullable.
      bool flag = FColumnType == ctTime ? nullable : d->GetHasNullByte() && nullable;
      return GetDateTimeType(FColumnType, nullable, d->GetPrecision(), flag, level);
    }
    case ctEnum: {
      auto e = static_cast<const TTdbEnumType*>(this);
      return GetEnumType(nullable, e->GetFlags(), e->GetItems(), level, e->GetName());
    }
    case ctBlob:
      return GetBinaryType(ctBlob, nullable, static_cast<const TTdbBinaryType*>(this)->GetMaxSize(), level);
    default: return GetDataType(FColumnType, nullable, level);
  }
}

// Fixed-size kinds: every value has the type's data size.
int32_t TTdbDataType::GetSize(const TTdbDataValue&) const { return GetDataSize(); }

// Returns early on self-copy, because DoneValue would otherwise release the source before Assign
// reads it. Assign converts through this type's accessors.
void TTdbDataType::CopyTo(const TTdbDataValue& value, TTdbDataValue& other) const {
  if (&value == &other) return;
  DoneValue(other);
  Assign(other, value, this);
}

// The store is unused here; the copy goes through CopyTo.
void TTdbDataType::CopyInto(const TTdbDataValue& value, TTdbDataValue& other, TTdbByteStore&) const {
  CopyTo(value, other);
}

// Turns the cell into a view of record bytes at ref. It first releases any buffer the cell owned;
// afterwards the cell owns nothing, and ReferenceBit in ColumnType marks it as a view.
void TTdbDataType::SetReference(TTdbDataValue& value, uint8_t* ref) const {
  if (FColumnType == ctNullType) RaisePlain(u"Null type cannot be a reference.");
  DoneValue(value);
  value.Assigned = true;
  value.ColumnType = int16_t(FColumnType | ReferenceBit);
  value.DataPtr = ref;
}

// Copies the pointer only, so both cells then view the same bytes.
void TTdbDataType::SetReference(TTdbDataValue& value, const TTdbDataValue& other, const TTdbDataType*) const {
  if (!IsReference(other)) RaisePlain(u"The value is not a reference.");
  SetReference(value, other.DataPtr);
}

void TTdbDataType::DoneValue(TTdbDataValue& value) { ReleaseBuffer(value); }

// Prepares a cell to receive a value of this type. References are left as they are, since writes
// go to the record bytes. An owned cell of the same kind keeps its contents, and a string or blob
// cell keeps its buffer for reuse. Any other cell is released and retyped. Callers write the
// contents and Null afterwards.
void TTdbDataType::Stamp(TTdbDataValue& value) const {
  if (IsReference(value)) return;
  // Fixed-size kinds only: nothing needs releasing when the kind already matches.
  if (value.Assigned && ValueKind(value) == FColumnType && !IsStringKind(FColumnType) && FColumnType != ctBlob) {
    value.Null = false;
    return;
  }
  if (value.Assigned && (IsStringKind(FColumnType) || FColumnType == ctBlob) && ValueKind(value) == FColumnType &&
      !value.Borrowed) {
    value.Null = false;
    return;  // keep the buffer for reuse
  }
  // A borrowed buffer is let go, never reused: the store's bytes stay as they are.
  ReleaseBuffer(value);
  value.Assigned = true;
  value.ColumnType = FColumnType;
}

// A zero byte at FlagOffset means NULL. Only callers whose layout has a null byte may use it; the
// IsNull methods check GetHasNullByte first.
bool TTdbDataType::RefFlagNull(const TTdbDataValue& value) const { return value.DataPtr[FlagOffset()] == 0; }
void TTdbDataType::RefSetFlag(TTdbDataValue& value, bool present) const {
  value.DataPtr[FlagOffset()] = present ? 1 : 0;
}

// Raises engine error 47 with the SQL name, or with an enum's own name when it has one.
void TTdbDataType::CheckNullable() const {
  if (!FNullable) {
    std::u16string name = SqlNameW(this);
    if (FColumnType == ctEnum && !static_cast<const TTdbEnumType*>(this)->GetName().empty())
      name = static_cast<const TTdbEnumType*>(this)->GetName();
    throw ETdbEngine(47, {name});
  }
}

// Base behaviour: checks nullability, retypes the cell, and sets the flag.
void TTdbDataType::SetNull(TTdbDataValue& value) const {
  CheckNullable();
  Stamp(value);
  value.Null = true;
}

// Names both sides by their template family, for example "Real->Guid".
void TTdbDataType::FailMismatch(const TTdbDataType* from, const TTdbDataType* to) const {
  RaiseMismatch(TplNameW(from), TplNameW(to));
}

// Converts other's value into this cell through the accessor pair of this kind; for example, a
// Float target reads GetDouble, so Integer 7 becomes 7.0. A NULL source gives NULL if this type is
// nullable and its default otherwise, for example 0 for a non-nullable Integer. A source that
// cannot convert raises in its Get accessor. Enum and every integer kind take the default branch
// through GetInteger.
void TTdbDataType::Assign(TTdbDataValue& value, const TTdbDataValue& other, const TTdbDataType* otherType) const {
  if (otherType->IsNull(other)) {
    if (FNullable) SetNull(value);
    else GetDefault(value);
    return;
  }
  switch (FColumnType) {
    case ctFloat: SetDouble(value, otherType->GetDouble(other)); break;
    case ctDate: SetDate(value, otherType->GetDate(other)); break;
    case ctTime: SetTime(value, otherType->GetTime(other)); break;
    case ctDateTime: SetTimeStamp(value, otherType->GetTimeStamp(other)); break;
    case ctChar: SetAnsiString(value, otherType->GetAnsiString(other)); break;
    case ctGuid: SetGuid(value, otherType->GetGuid(other)); break;
    case ctBlob: {
      std::vector<uint8_t> bytes = otherType->GetBytes(other);
      SetBytes(value, bytes, {});
      // BlobType is copied only from an owned blob cell; otherwise it stays at the 0 that SetBytes
      // wrote.
      if (!IsReference(other) && ValueKind(other) == ctBlob) value.BlobType = other.BlobType;
      break;
    }
    // Relation and null targets hold no value, so they become NULL whatever the source holds.
    case ctRelation: case ctNullType: Stamp(value); value.Null = true; break;
    default: SetInteger(value, otherType->GetInteger(other)); break;
  }
}

// Accessors the base does not support.
void TTdbDataType::SetInteger(TTdbDataValue&, int64_t) const { RaisePlain(u"Cannot assign integer."); }
// Every Raise helper throws, so these bodies never return a value.
int64_t TTdbDataType::GetInteger(const TTdbDataValue&) const { RaisePlain(u"Is not an integer."); }
void TTdbDataType::SetDouble(TTdbDataValue&, double) const { RaisePlain(u"Cannot assign double."); }
// Raises the numbered mismatch error 44 instead of a plain message, for example "Guid->Double".
double TTdbDataType::GetDouble(const TTdbDataValue&) const { RaiseMismatch(TplNameW(this), u"Double"); }
void TTdbDataType::SetGuid(TTdbDataValue&, const TTdbGuid&) const { RaisePlain(u"Cannot assign GUID."); }
TTdbGuid TTdbDataType::GetGuid(const TTdbDataValue&) const { RaisePlain(u"Is not a GUID."); }
void TTdbDataType::SetTime(TTdbDataValue&, int64_t) const { RaisePlain(u"Cannot assign time."); }
int64_t TTdbDataType::GetTime(const TTdbDataValue&) const { RaisePlain(u"Is not a time."); }
void TTdbDataType::SetDate(TTdbDataValue&, int32_t) const { RaisePlain(u"Cannot assign date."); }
int32_t TTdbDataType::GetDate(const TTdbDataValue&) const { RaisePlain(u"Is not a date."); }
void TTdbDataType::SetTimeStamp(TTdbDataValue&, TTdbTimeStamp) const { RaisePlain(u"Cannot assign time stamp."); }
// Names the source by its SQL name, for example "Guid->DateTime", unlike GetDouble.
TTdbTimeStamp TTdbDataType::GetTimeStamp(const TTdbDataValue&) const {
  RaiseMismatch(SqlNameW(this), u"DateTime");
}
void TTdbDataType::SetAnsiString(TTdbDataValue&, std::string_view) const {
  RaisePlain(u"Cannot assign ANSI string.");
}
void TTdbDataType::SetAnsiStringRef(TTdbDataValue&, std::string_view) const {
  RaisePlain(u"Cannot assign ANSI string reference.");
}
std::string TTdbDataType::GetAnsiString(const TTdbDataValue&) const { RaisePlain(u"Is not an ANSI string."); }
void TTdbDataType::SetWideString(TTdbDataValue&, std::u16string_view) const {
  RaisePlain(u"Cannot assign Unicode string.");
}
std::u16string TTdbDataType::GetWideString(const TTdbDataValue&) const { RaisePlain(u"Is not a wide string."); }
void TTdbDataType::SetObject(TTdbDataValue&, void*) const { RaisePlain(u"Cannot assign object."); }
void* TTdbDataType::GetObject(const TTdbDataValue&) const { RaisePlain(u"Is not a class."); }
void TTdbDataType::SetBytes(TTdbDataValue&, std::span<const uint8_t>, std::span<const uint8_t>) const {
  RaisePlain(u"Cannot assign bytes.");
}
std::vector<uint8_t> TTdbDataType::GetBytes(const TTdbDataValue&) const { RaisePlain(u"Is not a binary."); }

// ---------------------------------------------------------------------------
// Null type and relation type.

void TTdbNullType::GetDefault(TTdbDataValue& value) const { SetNull(value); }
// Every bound of the null type is NULL.
void TTdbNullType::GetMaximum(TTdbDataValue& value) const { SetNull(value); }
void TTdbNullType::GetMinimum(TTdbDataValue& value) const { SetNull(value); }
// Skips CheckNullable, so the null type accepts NULL whatever its nullable flag says. SetReference
// refuses this kind, so the cell is always owned.
void TTdbNullType::SetNull(TTdbDataValue& value) const {
  ReleaseBuffer(value);
  value.Assigned = true;
  value.ColumnType = ctNullType;
  value.Null = true;
}

// Relations store no contents: the default, both bounds and SetNull all produce NULL.
void TTdbRelationType::GetDefault(TTdbDataValue& value) const { Stamp(value); value.Null = true; }
void TTdbRelationType::GetMaximum(TTdbDataValue& value) const { GetDefault(value); }
void TTdbRelationType::GetMinimum(TTdbDataValue& value) const { GetDefault(value); }
// A reference to a relation always reads as NULL.
bool TTdbRelationType::IsNull(const TTdbDataValue& value) const { return IsReference(value) || value.Null; }
void TTdbRelationType::SetNull(TTdbDataValue& value) const { GetDefault(value); }

// ---------------------------------------------------------------------------
// Integer kinds.

namespace {
// Byte and Boolean take 1 byte, Int16 2, Int64 8, and LongInt, RecordId and Link 4.
int IntegerWidth(int16_t code) {
  switch (code) {
    case ctInt16: return 2;
    case ctByte: case ctBoolean: return 1;
    case ctInt64: return 8;
    default: return 4;
  }
}
}  // namespace

// Caches the flag offset (-1 when there is no null byte), the value offset and the width, which
// ReadStored uses without asking again.
TTdbIntegerType::TTdbIntegerType(int16_t columnType, bool nullable, int16_t level)
    : TTdbNumericType(columnType, nullable, level) {
  FStoredFlagAt = int8_t(GetHasNullByte() ? FlagOffset() : -1);
  FStoredValueAt = int8_t(ValueOffset());
  FStoredWidth = int8_t(IntegerWidth(columnType));
}

// For example, a nullable Int16 with a null byte needs 3 bytes, a LongInt without one needs 4.
int16_t TTdbIntegerType::GetDataSize() const {
  return int16_t(IntegerWidth(FColumnType) + (GetHasNullByte() ? 1 : 0));
}
// Kinds where 0 means NULL need no null byte even when nullable.
bool TTdbIntegerType::GetHasNullByte() const { return FNullable && !NullIsZero(); }

// Byte, Boolean, RecordId and Link never go below 0.
int64_t TTdbIntegerType::MinValue() const {
  switch (FColumnType) {
    case ctInt16: return -32768;
    case ctByte: case ctBoolean: case ctRecordId: case ctLink: return 0;
    case ctLongInt: return INT32_MIN;
    default: return INT64_MIN;
  }
}

int64_t TTdbIntegerType::MaxValue() const {
  switch (FColumnType) {
    case ctInt16: return 32767;
    case ctByte: return 255;
    case ctBoolean: return 1;
    case ctRecordId: case ctLink: case ctLongInt: return INT32_MAX;
    default: return INT64_MAX;
  }
}

// For kinds where 0 means NULL, writes 0 directly, bypassing SetInteger's range check and its
// routing to SetNull. IsNull then reports NULL for the result, because it treats Number 0 as NULL
// for these kinds.
void TTdbIntegerType::GetDefault(TTdbDataValue& value) const {
  if (NullIsZero()) {  // 0 is NULL for these kinds
    Stamp(value);
    if (IsReference(value)) WriteLE(value.DataPtr, 4, 0);
    else value.Number = 0, value.Null = false;
    return;
  }
  SetInteger(value, 0);
}
void TTdbIntegerType::GetMaximum(TTdbDataValue& value) const { SetInteger(value, MaxValue()); }
// Nullable types at level 4 or above sort NULL first, so NULL is the minimum. Where 0 means NULL,
// 1 is the smallest real value. Otherwise MinValue is used, for example -32768 for Int16.
void TTdbIntegerType::GetMinimum(TTdbDataValue& value) const {
  if (FNullable && FLevel >= 4) SetNull(value);
  else if (NullIsZero()) SetInteger(value, 1);
  else SetInteger(value, MinValue());
}

// Returns false for NULL and leaves number at 0. With a null byte, a zero flag means NULL; without
// one, kinds where 0 means NULL test the first four bytes of the image for zero. Any other stored
// value is read back and true is returned.
bool TTdbIntegerType::ReadStored(const uint8_t* stored, int64_t& number) const {
  number = 0;
  if (FStoredFlagAt >= 0 ? stored[FStoredFlagAt] == 0 : NullIsZero() && ReadLE(stored, 4, true) == 0) return false;
  // Byte and Boolean, the 1-byte kinds, are unsigned; the wider ones signed.
  const uint8_t* p = stored + FStoredValueAt;
  switch (FStoredWidth) {
    case 1: number = p[0]; break;
    case 2: number = ReadLE(p, 2, true); break;
    case 8: number = ReadLE(p, 8, true); break;
    default: number = ReadLE(p, 4, true); break;
  }
  return true;
}

// An owned cell is NULL if its Null flag is set, or, for kinds where 0 means NULL, if Number is 0.
bool TTdbIntegerType::IsNull(const TTdbDataValue& value) const {
  int64_t number;
  if (IsReference(value)) return !ReadStored(value.DataPtr, number);
  return value.Null || (NullIsZero() && value.Number == 0);
}

// A reference has its value bytes zeroed and, if there is a null byte, its flag cleared. For kinds
// where 0 means NULL, the zeros themselves mark NULL.
void TTdbIntegerType::SetNull(TTdbDataValue& value) const {
  CheckNullable();
  Stamp(value);
  if (IsReference(value)) {
    int offset = ValueOffset();
    std::memset(value.DataPtr + offset, 0, size_t(IntegerWidth(FColumnType)));
    if (GetHasNullByte()) RefSetFlag(value, false);
  } else {
    value.Number = 0;
    value.Null = true;
  }
}

// The range check comes first: for example, Byte given 256 raises error 81 with "256", "0" and
// "255". A nullable 0, for kinds where 0 means NULL, is then routed to SetNull, so owned cells
// also carry the Null flag.
void TTdbIntegerType::SetInteger(TTdbDataValue& value, int64_t v) const {
  if (v < MinValue() || v > MaxValue()) RaiseRange(IntText(v), this, IntText(MinValue()), IntText(MaxValue()));
  if (NullIsZero() && v == 0 && FNullable) {
    SetNull(value);
    return;
  }
  Stamp(value);
  if (IsReference(value)) {
    WriteLE(value.DataPtr + ValueOffset(), IntegerWidth(FColumnType), v);
    if (GetHasNullByte()) RefSetFlag(value, true);
  } else {
    value.Number = v;
    value.Null = false;
  }
}

// NULL reads as 0 in both a reference and an owned cell.
int64_t TTdbIntegerType::GetInteger(const TTdbDataValue& value) const {
  if (IsReference(value)) {
    int64_t number;
    ReadStored(value.DataPtr, number);
    return number;
  }
  return value.Null ? 0 : value.Number;
}

// Converts exactly while the magnitude stays within 2^53.
double TTdbIntegerType::GetDouble(const TTdbDataValue& value) const { return double(GetInteger(value)); }

// ---------------------------------------------------------------------------
// Float.

namespace {
// The largest finite double: the maximum and minimum must bound every value a
// Float can hold (they serve as open bounds of index searches), and values
// beyond 1E16 written earlier must stay readable and copyable.
constexpr double KFloatLimit = 1.7976931348623157e308;
}

// 8 bytes of double, plus a flag byte when nullable, giving 9.
int16_t TTdbFloatType::GetDataSize() const { return int16_t(8 + (GetHasNullByte() ? 1 : 0)); }
bool TTdbFloatType::GetHasNullByte() const { return FNullable; }
void TTdbFloatType::GetDefault(TTdbDataValue& value) const { SetDouble(value, 0); }
void TTdbFloatType::GetMaximum(TTdbDataValue& value) const { SetDouble(value, KFloatLimit); }
// Nullable types at level 4 or above have NULL as their minimum; otherwise it is the most negative
// finite double.
void TTdbFloatType::GetMinimum(TTdbDataValue& value) const {
  if (FNullable && FLevel >= 4) SetNull(value);
  else SetDouble(value, -KFloatLimit);
}

// A reference without a null byte is never NULL.
bool TTdbFloatType::IsNull(const TTdbDataValue& value) const {
  if (IsReference(value)) return GetHasNullByte() && RefFlagNull(value);
  return value.Null;
}

// Clears both the 8 value bytes and the flag; CheckNullable has already guaranteed that a flag
// exists.
void TTdbFloatType::SetNull(TTdbDataValue& value) const {
  CheckNullable();
  Stamp(value);
  if (IsReference(value)) {
    std::memset(value.DataPtr + ValueOffset(), 0, 8);
    RefSetFlag(value, false);
  } else {
    value.Double = 0;
    value.Null = true;
  }
}

void TTdbFloatType::SetInteger(TTdbDataValue& value, int64_t v) const { SetDouble(value, double(v)); }

void TTdbFloatType::SetDouble(TTdbDataValue& value, double v) const {
  // NaN and infinities are kept out of stored values: they have no place in
  // the order of an index.
  if (!(v >= -KFloatLimit && v <= KFloatLimit))
    RaiseRange(DoubleText(v), this, DoubleText(-KFloatLimit), DoubleText(KFloatLimit));
  // The double's bit pattern goes through an integer into WriteLE; GetDouble reverses this with
  // ReadLE into the same bit pattern.
  Stamp(value);
  if (IsReference(value)) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    WriteLE(value.DataPtr + ValueOffset(), 8, int64_t(bits));
    if (GetHasNullByte()) RefSetFlag(value, true);
  } else {
    value.Double = v;
    value.Null = false;
  }
}

// A NULL reference reads as 0 before any bytes are read.
double TTdbFloatType::GetDouble(const TTdbDataValue& value) const {
  if (IsReference(value)) {
    if (GetHasNullByte() && RefFlagNull(value)) return 0;
    uint64_t bits = uint64_t(ReadLE(value.DataPtr + ValueOffset(), 8, false));
    double v;
    std::memcpy(&v, &bits, 8);
    return v;
  }
  return value.Null ? 0 : value.Double;
}

// ---------------------------------------------------------------------------
// Enumerations.

TTdbEnumType::TTdbEnumType(bool nullable, bool flags, std::vector<TTdbEnumItem> items, std::u16string name,
                           int16_t level)
    : TTdbDataType(ctEnum, nullable, level), FName(std::move(name)), FFlags(flags), FEnumItems(std::move(items)) {
  // Set only for non-nullable types that have an item valued 0. Zero is then a real value and
  // IsNull never reports NULL; for nullable types, byte 0 always means NULL.
  for (const auto& item : FEnumItems) FZeroIsItem |= !nullable && item.Value == 0;
}

// The enum's own name if it has one, otherwise the SQL name.
std::string TTdbEnumType::DisplayName() const {
  return FName.empty() ? GetSqlName() : TdbUtf16ToUtf8(FName);
}

// Picks the item valued 0 if there is one, else the first item, else 0. For example, items 1, 2, 4
// give 1, and items 3, 0 give 0. The byte is written without SetInteger's checks.
void TTdbEnumType::GetDefault(TTdbDataValue& value) const {
  int32_t v = FEnumItems.empty() ? 0 : FEnumItems.front().Value;
  for (const auto& item : FEnumItems)
    if (item.Value == 0) v = 0;
  Stamp(value);
  // Only the low byte is stored, so values 128..255 become their low byte (see GetInteger).
  if (IsReference(value)) value.DataPtr[0] = uint8_t(v);
  else value.Byte = uint8_t(v);
}

// The largest item value, written through SetInteger's checks; with no items, the default byte 0.
void TTdbEnumType::GetMaximum(TTdbDataValue& value) const {
  if (FEnumItems.empty()) return GetDefault(value);
  auto it = std::max_element(FEnumItems.begin(), FEnumItems.end(),
                             [](const auto& a, const auto& b) { return a.Value < b.Value; });
  SetInteger(value, it->Value);
}

// NULL for nullable types at level 4 or above, or when there are no items; otherwise the smallest
// item value.
void TTdbEnumType::GetMinimum(TTdbDataValue& value) const {
  if ((FNullable && FLevel >= 4) || FEnumItems.empty()) return SetNull(value);
  auto it = std::min_element(FEnumItems.begin(), FEnumItems.end(),
                             [](const auto& a, const auto& b) { return a.Value < b.Value; });
  SetInteger(value, it->Value);
}

// Tests only the stored byte: 0 is NULL unless zero is an item. The cell's Null flag plays no
// part.
bool TTdbEnumType::IsNull(const TTdbDataValue& value) const {
  return !FZeroIsItem && (IsReference(value) ? value.DataPtr[0] : value.Byte) == 0;
}

// Writes byte 0, which IsNull reads as NULL for every nullable enum.
void TTdbEnumType::SetNull(TTdbDataValue& value) const {
  CheckNullable();
  Stamp(value);
  if (IsReference(value)) value.DataPtr[0] = 0;
  else value.Byte = 0;
}

// Only values in -128..255 that name an item pass. Example: with items 1 and 200, setting 200
// stores byte 200 because no item equals -56; if -56 were also an item, 200 would raise "Enum
// overflow".
void TTdbEnumType::SetInteger(TTdbDataValue& value, int64_t v) const {
  // A value of 128 to 255 reads back as itself only when no item has the
  // byte's signed value (see GetInteger).
  bool known = false, clash = false;
  for (const auto& item : FEnumItems) {
    known |= item.Value == v;
    clash |= v >= 128 && item.Value == int8_t(uint8_t(v));
  }
  if (!known || clash || v < -128 || v > 255) RaisePlain(u"Enum overflow");
  Stamp(value);
  if (IsReference(value)) value.DataPtr[0] = uint8_t(v);
  else value.Byte = uint8_t(v);
}

// The byte is signed, but item values 128 to 255 (the eighth flag) are stored
// as their low byte too: a negative byte that names no item but whose unsigned
// reading does is that item.
int64_t TTdbEnumType::GetInteger(const TTdbDataValue& value) const {
  // Example: stored byte 200 reads as 200 when 200 is an item and -56 is not; in every other case
  // it reads as -56.
  uint8_t stored = IsReference(value) ? value.DataPtr[0] : value.Byte;
  if (stored < 128) return stored;
  bool signedItem = false, unsignedItem = false;
  for (const auto& item : FEnumItems) {
    signedItem |= item.Value == int8_t(stored);
    unsignedItem |= item.Value == stored;
  }
  return unsignedItem && !signedItem ? int64_t(stored) : int64_t(int8_t(stored));
}

// For example, count 3 with ',' and '"' gives "Enum1","Enum2","Enum3" with each name quoted; a
// zero quote omits the quotes, and a count below 1 gives an empty string.
std::u16string TTdbEnumType::CalcDefaultEnumNames(int32_t enumCount, char16_t separator, char16_t quote) {
  std::u16string out;
  for (int32_t i = 1; i <= enumCount; ++i) {
    if (i > 1) out += separator;
    if (quote) out += quote;
    out += u"Enum" + IntText(i);
    if (quote) out += quote;
  }
  return out;
}

// Splits at separators outside quotes and drops the quote characters. For example, a, "b,c" gives
// pieces "a" and " b,c" before Trimmed. Empty input gives no names, while "a," gives two, the
// second empty.
std::vector<std::u16string> TTdbEnumType::CalcEnumNames(std::u16string_view enumNames, char16_t separator,
                                                        char16_t quote) {
  std::vector<std::u16string> names;
  std::u16string current;
  bool quoted = false, any = false;
  for (char16_t c : enumNames) {
    any = true;
    if (quote && c == quote) {
      quoted = !quoted;
    } else if (c == separator && !quoted) {
      names.push_back(Trimmed(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (any) names.push_back(Trimmed(current));
  return names;
}

// Exact value match; the first matching item wins, and an empty string means no item has that
// value.
std::u16string TTdbEnumType::FindEnumName(int32_t value) const {
  for (const auto& item : FEnumItems)
    if (item.Value == value) return item.Name;
  return u"";
}

// Matches names ignoring ASCII case only; the first match wins, and value is left untouched when
// nothing matches.
bool TTdbEnumType::TryFindEnumValue(std::u16string_view name, int32_t& value) const {
  for (const auto& item : FEnumItems)
    if (EqualsNoCase(item.Name, name)) {
      value = item.Value;
      return true;
    }
  return false;
}

// Raises with the name and DisplayName when no item matches.
int32_t TTdbEnumType::FindEnumValue(std::u16string_view name) const {
  int32_t value = 0;
  if (!TryFindEnumValue(name, value))
    RaisePlain(TdbFormat(u"\"%s\" is not a valid enumeration value for %s.", {name, DisplayName()}));
  return value;
}

bool TTdbEnumType::HasEnumName(std::u16string_view name) const {
  int32_t v;
  return TryFindEnumValue(name, v);
}

// Needs the same count and order, equal values, and names equal ignoring ASCII case.
bool TTdbEnumType::HasItems(const std::vector<TTdbEnumItem>& items) const {
  if (items.size() != FEnumItems.size()) return false;
  for (size_t i = 0; i < items.size(); ++i)
    if (items[i].Value != FEnumItems[i].Value || !EqualsNoCase(items[i].Name, FEnumItems[i].Name)) return false;
  return true;
}

// An index out of range gives an empty name; GetEnumValue below gives 0.
std::u16string TTdbEnumType::GetEnumName(int32_t index) const {
  return index >= 0 && index < GetItemCount() ? FEnumItems[size_t(index)].Name : u"";
}
int32_t TTdbEnumType::GetEnumValue(int32_t index) const {
  return index >= 0 && index < GetItemCount() ? FEnumItems[size_t(index)].Value : 0;
}

// ---------------------------------------------------------------------------
// Guid.

void TTdbGuidType::GetDefault(TTdbDataValue& value) const { SetGuid(value, TTdbGuid{}); }
// All 16 bytes 0xFF bound every GUID from above; the minimum is the all-zero default, or NULL for
// nullable types at level 4 or above.
void TTdbGuidType::GetMaximum(TTdbDataValue& value) const {
  TTdbGuid g;
  std::memset(g.Bytes, 0xFF, 16);
  SetGuid(value, g);
}
void TTdbGuidType::GetMinimum(TTdbDataValue& value) const {
  if (FNullable && FLevel >= 4) SetNull(value);
  else GetDefault(value);
}
// A reference without a null byte is never NULL.
bool TTdbGuidType::IsNull(const TTdbDataValue& value) const {
  if (IsReference(value)) return GetHasNullByte() && RefFlagNull(value);
  return value.Null;
}
void TTdbGuidType::SetNull(TTdbDataValue& value) const {
  CheckNullable();
  Stamp(value);
  if (IsReference(value)) {
    std::memset(value.DataPtr + ValueOffset(), 0, 16);
    RefSetFlag(value, false);
  } else {
    value.Guid = TTdbGuid{};
    value.Null = true;
  }
}
// The 16 raw bytes are copied unchanged.
void TTdbGuidType::SetGuid(TTdbDataValue& value, const TTdbGuid& v) const {
  Stamp(value);
  if (IsReference(value)) {
    std::memcpy(value.DataPtr + ValueOffset(), v.Bytes, 16);
    if (GetHasNullByte()) RefSetFlag(value, true);
  } else {
    value.Guid = v;
    value.Null = false;
  }
}
// NULL reads as the all-zero GUID.
TTdbGuid TTdbGuidType::GetGuid(const TTdbDataValue& value) const {
  TTdbGuid g{};
  if (IsReference(value)) {
    if (!(GetHasNullByte() && RefFlagNull(value))) std::memcpy(g.Bytes, value.DataPtr + ValueOffset(), 16);
  } else if (!value.Null) {
    g = value.Guid;
  }
  return g;
}

// ---------------------------------------------------------------------------
// Date, Time, DateTime.

int16_t TTdbDateTimeType::GetDataSize() const {
  // Date takes 4 bytes and DateTime 8 (date and milliseconds). Time takes 2 bytes at precision up
  // to 2 (whole minutes) and 4 otherwise (milliseconds). A null byte adds 1, so a nullable Time of
  // precision 4 with one needs 5.
  int size = FColumnType == ctDate ? 4 : FColumnType == ctDateTime ? 8 : FPrecision <= 2 ? 2 : 4;
  return int16_t(size + (FHasNullByte ? 1 : 0));
}

// Defaults: MinDate for Date, midnight for Time, MinDate at 0 ms for DateTime.
void TTdbDateTimeType::GetDefault(TTdbDataValue& value) const {
  if (FColumnType == ctDate) SetDate(value, MinDate);
  else if (FColumnType == ctTime) SetTime(value, 0);
  else SetTimeStamp(value, {MinDate, 0});
}

// Maxima: MaxDate, the last tick of the day, and MaxDate at its last millisecond.
void TTdbDateTimeType::GetMaximum(TTdbDataValue& value) const {
  if (FColumnType == ctDate) SetDate(value, MaxDate);
  else if (FColumnType == ctTime) SetTime(value, TicksPerDay - 1);
  else SetTimeStamp(value, {MaxDate, MillisecondsPerDay - 1});
}

// NULL for nullable types at level 4 or above. DateTime writes date 0 and time 0 directly, because
// SetTimeStamp would turn {0, 0} into SetNull, which raises for non-nullable types.
void TTdbDateTimeType::GetMinimum(TTdbDataValue& value) const {
  if (FNullable && FLevel >= 4) return SetNull(value);
  if (FColumnType == ctDateTime) {
    Stamp(value);  // date 0 time 0, the smallest stamp
    if (IsReference(value)) std::memset(value.DataPtr + ValueOffset(), 0, 8);
    else value.Stamp = {0, 0}, value.Null = false;
    return;
  }
  GetDefault(value);
}

// With a null byte, the flag decides. Without one, Time is never NULL, Date is NULL when its 4
// bytes are zero, and DateTime when both halves are zero. An owned cell checks Null first and then
// the same zero rules.
bool TTdbDateTimeType::IsNull(const TTdbDataValue& value) const {
  if (IsReference(value)) {
    if (FHasNullByte) return RefFlagNull(value);
    const uint8_t* p = value.DataPtr + ValueOffset();
    if (FColumnType == ctTime) return false;
    return ReadLE(p, 4, true) == 0 && (FColumnType == ctDate || ReadLE(p + 4, 4, true) == 0);
  }
  if (value.Null) return true;
  if (FColumnType == ctDate) return value.Stamp.Date == 0;
  if (FColumnType == ctDateTime) return !FHasNullByte && value.Stamp.Date == 0 && value.Stamp.Time == 0;
  return false;
}

// Zeroes the value bytes, which is the data size minus the flag byte.
void TTdbDateTimeType::SetNull(TTdbDataValue& value) const {
  CheckNullable();
  Stamp(value);
  if (IsReference(value)) {
    std::memset(value.DataPtr + ValueOffset(), 0, size_t(GetDataSize() - (FHasNullByte ? 1 : 0)));
    if (FHasNullByte) RefSetFlag(value, false);
  } else {
    value.Number = 0;
    value.Stamp = {0, 0};
    value.Null = true;
  }
}

// Only Time and DateTime accept a time; other kinds fall to the base, which raises. DateTime keeps
// its date (MinDate if it was NULL) and replaces the milliseconds. Time truncates to its precision
// unit: an hour at precision 1 or below, a minute at 2, a second at 3, a millisecond above; so
// 10:17:45.5 at precision 2 becomes 10:17.
void TTdbDateTimeType::SetTime(TTdbDataValue& value, int64_t ticks) const {
  if (FColumnType != ctTime && FColumnType != ctDateTime) return TTdbDataType::SetTime(value, ticks);
  // Checked before the milliseconds are narrowed to 32 bits.
  if (ticks < 0 || ticks >= TicksPerDay) RaiseRange(IntText(ticks), this, u"0", IntText(TicksPerDay - 1));
  if (FColumnType == ctDateTime) {
    TTdbTimeStamp s = IsNull(value) ? TTdbTimeStamp{MinDate, 0} : GetTimeStamp(value);
    return SetTimeStamp(value, {s.Date, int32_t(ticks / TicksPerMillisecond)});
  }
  int64_t unit = FPrecision <= 1 ? 60 * 60 * 1000 * TicksPerMillisecond
               : FPrecision == 2 ? 60 * 1000 * TicksPerMillisecond
               : FPrecision == 3 ? 1000 * TicksPerMillisecond
                                 : TicksPerMillisecond;
  ticks -= ticks % unit;
  Stamp(value);
  if (IsReference(value)) {
    // References store whole minutes in 2 bytes at precision up to 2 and milliseconds in 4 bytes
    // otherwise; owned cells keep the ticks as they are.
    int64_t stored = FPrecision <= 2 ? ticks / (60000 * TicksPerMillisecond) : ticks / TicksPerMillisecond;
    WriteLE(value.DataPtr + ValueOffset(), FPrecision <= 2 ? 2 : 4, stored);
    if (FHasNullByte) RefSetFlag(value, true);
  } else {
    value.Number = ticks;
    value.Null = false;
  }
}

// DateTime reports its milliseconds as ticks, and a 2-byte Time reference converts minutes back to
// ticks; NULL reads as 0.
int64_t TTdbDateTimeType::GetTime(const TTdbDataValue& value) const {
  if (FColumnType == ctDateTime) return int64_t(GetTimeStamp(value).Time) * TicksPerMillisecond;
  if (FColumnType != ctTime) return TTdbDataType::GetTime(value);
  if (IsNull(value)) return 0;
  if (IsReference(value)) {
    int64_t stored = ReadLE(value.DataPtr + ValueOffset(), FPrecision <= 2 ? 2 : 4, true);
    return FPrecision <= 2 ? stored * 60000 * TicksPerMillisecond : stored * TicksPerMillisecond;
  }
  return value.Number;
}

// DateTime gets the date at time 0, replacing any time it held. Packed 0 becomes NULL. An invalid
// date raises error 81 with the packed number and the MinDate and MaxDate bounds.
void TTdbDateTimeType::SetDate(TTdbDataValue& value, int32_t date) const {
  if (FColumnType == ctDateTime) return SetTimeStamp(value, {date, 0});
  if (FColumnType != ctDate) return TTdbDataType::SetDate(value, date);
  if (date == 0) return SetNull(value);
  int y, m, d;
  UnpackDate(date, y, m, d);
  if (!IsValidDate(y, m, d)) RaiseRange(IntText(date), this, IntText(MinDate), IntText(MaxDate));
  Stamp(value);
  if (IsReference(value)) WriteLE(value.DataPtr + ValueOffset(), 4, date);
  else value.Stamp = {date, 0}, value.Null = false;
  if (IsReference(value) && FHasNullByte) RefSetFlag(value, true);
}

// NULL reads as packed 0.
int32_t TTdbDateTimeType::GetDate(const TTdbDataValue& value) const {
  if (FColumnType == ctDateTime) return GetTimeStamp(value).Date;
  if (FColumnType != ctDate) return TTdbDataType::GetDate(value);
  if (IsNull(value)) return 0;
  if (IsReference(value)) return int32_t(ReadLE(value.DataPtr + ValueOffset(), 4, true));
  return value.Stamp.Date;
}

// Date keeps only the date and Time only the milliseconds. {0, 0} becomes NULL. An invalid date,
// or milliseconds outside one day, raises with the stamp as text. References store the date and
// then the milliseconds as two 4-byte fields.
void TTdbDateTimeType::SetTimeStamp(TTdbDataValue& value, TTdbTimeStamp v) const {
  if (FColumnType == ctDate) return SetDate(value, v.Date);
  if (FColumnType == ctTime) return SetTime(value, int64_t(v.Time) * TicksPerMillisecond);
  if (v.Date == 0 && v.Time == 0) return SetNull(value);
  int y, m, d;
  UnpackDate(v.Date, y, m, d);
  if (!IsValidDate(y, m, d) || v.Time < 0 || v.Time >= MillisecondsPerDay)
    RaiseRange(DateText(v.Date) + u"_" + TimeText(int64_t(v.Time) * TicksPerMillisecond, 4), this,
               u"01.01.0001_00:00:00.000", u"31.12.9999_23:59:59.999");
  Stamp(value);
  if (IsReference(value)) {
    WriteLE(value.DataPtr + ValueOffset(), 4, v.Date);
    WriteLE(value.DataPtr + ValueOffset() + 4, 4, v.Time);
    if (FHasNullByte) RefSetFlag(value, true);
  } else {
    value.Stamp = v;
    value.Null = false;
  }
}

// NULL reads as {0, 0}.
TTdbTimeStamp TTdbDateTimeType::GetTimeStamp(const TTdbDataValue& value) const {
  if (IsNull(value)) return {0, 0};
  if (FColumnType == ctDate) return {GetDate(value), 0};
  if (FColumnType == ctTime) return {0, int32_t(GetTime(value) / TicksPerMillisecond)};
  if (IsReference(value))
    return {int32_t(ReadLE(value.DataPtr + ValueOffset(), 4, true)),
            int32_t(ReadLE(value.DataPtr + ValueOffset() + 4, 4, true))};
  return value.Stamp;
}

// Numbers as dates count days since 30.12.1899 with the time as the fraction;
// numbers as times count minutes since midnight.
void TTdbDateTimeType::SetDouble(TTdbDataValue& value, double v) const {
  if (FColumnType == ctTime) {
    // Minutes wrap into one day, like the whole minutes of SetInteger.
    if (!std::isfinite(v)) RaiseRange(DoubleText(v), this, TimeText(0, 4), TimeText(TicksPerDay - 1, 4));
    // Example: 1500 minutes gives fmod 60, so 01:00, and -30 gives -1800000 ms plus one day, so
    // 23:30. The final modulo folds a value that rounds up to a full day back to midnight.
    int64_t ms = std::llround(std::fmod(v, 1440.0) * 60000.0) % MillisecondsPerDay;
    return SetTime(value, (ms < 0 ? ms + MillisecondsPerDay : ms) * TicksPerMillisecond);
  }
  // The 1e9-day bound keeps the conversions below in range; DayNumberToDate then enforces years
  // 1..9999.
  if (!std::isfinite(v) || std::fabs(v) > 1e9) RaiseRange(DoubleText(v), this, u"01.01.0001", u"31.12.9999");
  // floor, not truncation: -0.25 is day -1 at 18:00, since -0.25 minus -1 leaves 0.75 of a day.
  double days = std::floor(v);
  int64_t ms = int64_t(std::llround((v - days) * MillisecondsPerDay));
  int64_t day = int64_t(days);
  // Rounding can reach exactly one full day; that day carries into the date.
  if (ms >= MillisecondsPerDay) ms -= MillisecondsPerDay, ++day;
  int32_t date = DayNumberToDate(day);
  if (date < 0) RaiseRange(DoubleText(v), this, u"01.01.0001", u"31.12.9999");
  // Date drops the time fraction.
  SetTimeStamp(value, {date, FColumnType == ctDate ? 0 : int32_t(ms)});
}

// Time gives minutes with a fraction, so 06:30 reads 390.0. The date kinds give days since
// 30.12.1899 plus the fraction of the day, so noon of day 2 reads 2.5; NULL reads 0.
double TTdbDateTimeType::GetDouble(const TTdbDataValue& value) const {
  if (IsNull(value)) return 0;
  if (FColumnType == ctTime) return double(GetTime(value)) / double(60000 * TicksPerMillisecond);
  TTdbTimeStamp s = GetTimeStamp(value);
  return double(DateToDayNumber(s.Date)) + double(s.Time) / MillisecondsPerDay;
}

// Time takes whole minutes modulo one day: 1500 gives 01:00 and -1 gives 23:59. The date kinds
// take a day number at time 0, bounded to plus or minus 1e9 before DayNumberToDate checks the year
// range.
void TTdbDateTimeType::SetInteger(TTdbDataValue& value, int64_t v) const {
  if (FColumnType == ctTime) {
    int64_t minutes = v % (24 * 60);
    if (minutes < 0) minutes += 24 * 60;
    return SetTime(value, minutes * 60000 * TicksPerMillisecond);
  }
  if (v < -1000000000 || v > 1000000000) RaiseRange(IntText(v), this, u"01.01.0001", u"31.12.9999");
  int32_t date = DayNumberToDate(v);
  if (date < 0) RaiseRange(IntText(v), this, u"01.01.0001", u"31.12.9999");
  SetTimeStamp(value, {date, 0});
}

// ---------------------------------------------------------------------------
// Char.

std::string TTdbCharType::GetSqlName() const { return FNullable ? "CHAR(1)" : "CHAR(1) NOT NULL"; }
// The default is a space, the maximum byte 255, and the minimum byte 0, or NULL for nullable types
// at level 4 or above.
void TTdbCharType::GetDefault(TTdbDataValue& value) const { WriteByte(value, ' '); }
void TTdbCharType::GetMaximum(TTdbDataValue& value) const { WriteByte(value, 255); }
void TTdbCharType::GetMinimum(TTdbDataValue& value) const {
  if (FNullable && FLevel >= 4) SetNull(value);
  else WriteByte(value, 0);
}
// A reference without a null byte is never NULL.
bool TTdbCharType::IsNull(const TTdbDataValue& value) const {
  if (IsReference(value)) return GetHasNullByte() && RefFlagNull(value);
  return value.Null;
}
void TTdbCharType::SetNull(TTdbDataValue& value) const {
  CheckNullable();
  Stamp(value);
  if (IsReference(value)) {
    value.DataPtr[ValueOffset()] = 0;
    RefSetFlag(value, false);
  } else {
    value.Byte = 0;
    value.Null = true;
  }
}

// Below level 2, a stored byte passes through Oem850ToAnsi1252 on read, and WriteByte applies
// Ansi1252ToOem850 on write; owned cells hold the converted byte.
uint8_t TTdbCharType::ReadByte(const TTdbDataValue& value) const {
  if (!IsReference(value)) return value.Byte;
  uint8_t b = value.DataPtr[ValueOffset()];
  return FLevel < 2 ? Oem850ToAnsi1252(b) : b;
}

void TTdbCharType::WriteByte(TTdbDataValue& value, uint8_t b) const {
  Stamp(value);
  if (IsReference(value)) {
    value.DataPtr[ValueOffset()] = FLevel < 2 ? Ansi1252ToOem850(b) : b;
    if (GetHasNullByte()) RefSetFlag(value, true);
  } else {
    value.Byte = b;
    value.Null = false;
  }
}

// More than one byte raises. Empty text gives NULL when nullable and the default space otherwise,
// so "" into a non-nullable Char reads back as " ".
void TTdbCharType::SetAnsiString(TTdbDataValue& value, std::string_view str) const {
  if (str.size() > 1) RaisePlain(u"String too long");
  if (str.empty()) {
    if (FNullable) SetNull(value);
    else GetDefault(value);
    return;
  }
  WriteByte(value, uint8_t(str[0]));
}

// NULL reads as an empty string.
std::string TTdbCharType::GetAnsiString(const TTdbDataValue& value) const {
  if (IsNull(value)) return "";
  return std::string(1, char(ReadByte(value)));
}

// Goes through the 1252 code page both ways, so the one-byte limit applies to the converted text.
void TTdbCharType::SetWideString(TTdbDataValue& value, std::u16string_view str) const {
  SetAnsiString(value, TTdbCodePage::Get(1252).FromUnicode(str));
}

std::u16string TTdbCharType::GetWideString(const TTdbDataValue& value) const {
  return TTdbCodePage::Get(1252).ToUnicode(GetAnsiString(value));
}

// ---------------------------------------------------------------------------
// Binary.

void TTdbBinaryType::GetDefault(TTdbDataValue& value) const { SetBytes(value, {}, {}); }
// 256 bytes of 0xFF serve as the maximum; the minimum and the default are empty, which IsNull
// reads as NULL.
void TTdbBinaryType::GetMaximum(TTdbDataValue& value) const {
  std::vector<uint8_t> high(256, 0xFF);
  SetBytes(value, high, {});
}
void TTdbBinaryType::GetMinimum(TTdbDataValue& value) const { SetBytes(value, {}, {}); }
// A reference counts only the 4 bytes at the start of its image, which IsNull reads; an owned cell
// counts its current length.
int32_t TTdbBinaryType::GetSize(const TTdbDataValue& value) const {
  return IsReference(value) ? 4 : int32_t(value.B.BlobLength);
}
// Copies the bytes out first so that DoneValue on other cannot pull them away, then keeps the
// source's BlobType. A reference source raises in GetBytes.
void TTdbBinaryType::CopyTo(const TTdbDataValue& value, TTdbDataValue& other) const {
  if (&value == &other) return;
  std::vector<uint8_t> bytes = GetBytes(value);
  const int16_t blobType = IsReference(value) ? int16_t(0) : value.BlobType;
  DoneValue(other);
  SetBytes(other, bytes, {});
  other.BlobType = blobType;
}
// Every empty blob is NULL, as is an unassigned cell or one holding another kind.
bool TTdbBinaryType::IsNull(const TTdbDataValue& value) const {
  if (IsReference(value)) return ReadLE(value.DataPtr, 4, false) == 0;
  return !value.Assigned || ValueKind(value) != ctBlob || value.B.BlobLength == 0;
}
// Skips CheckNullable. Setting the length to 0 keeps the buffer for reuse.
void TTdbBinaryType::SetNull(TTdbDataValue& value) const {
  Stamp(value);
  if (IsReference(value)) WriteLE(value.DataPtr, 4, 0);
  else value.B.BlobLength = 0;
}
// Concatenates both parts and silently truncates to FMaxLength: with a maximum of 4, parts of 3
// and 3 bytes keep the first 4. References are refused, and BlobType is reset to 0.
void TTdbBinaryType::SetBytes(TTdbDataValue& value, std::span<const uint8_t> part1,
                              std::span<const uint8_t> part2) const {
  if (IsReference(value)) RaisePlain(u"Cannot assign bytes.");
  size_t total = part1.size() + part2.size();
  if (total > size_t(FMaxLength)) total = size_t(FMaxLength);
  // Build the new contents aside, so that a source inside this cell stays valid.
  std::vector<uint8_t> bytes(part1.begin(), part1.end());
  bytes.insert(bytes.end(), part2.begin(), part2.end());
  bytes.resize(total);
  Stamp(value);
  // The buffer only grows, so a shorter value reuses the earlier allocation.
  uint8_t* buffer = ReserveBuffer(value.B.Blob, value.B.BlobSize, uint32_t(total));
  if (total) std::memcpy(buffer, bytes.data(), total);
  value.B.BlobLength = uint32_t(total);
  value.BlobType = 0;
}
// Returns a copy of the current length; an unassigned cell, another kind, or a missing buffer
// gives an empty vector.
std::vector<uint8_t> TTdbBinaryType::GetBytes(const TTdbDataValue& value) const {
  if (IsReference(value)) RaisePlain(u"Is not a binary.");
  if (!value.Assigned || ValueKind(value) != ctBlob || !value.B.Blob) return {};
  return std::vector<uint8_t>(value.B.Blob, value.B.Blob + value.B.BlobLength);
}

}  // namespace tdb
