// Comparison of values and the common type of two types (see TdbData.h).
//
// Results: 0 when either side is NULL, 1 less, 2 equal, 3 greater. Strings are
// compared in TdbData_Strings.cpp.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "TdbData.h"
#include "TdbDataPrivate.h"

namespace tdb {

using namespace data;

namespace {
// Builds the three-way result from operator< alone, so any type with a less-than works here,
// including the byte vectors of Binary. Equal means neither side is less than the other.
template <class T>
int Order(const T& a, const T& b) {
  return a < b ? cmpLess : b < a ? cmpGreater : cmpEqual;
}
// Date and DateTime form one family for comparison and common types. Time is kept out, so a Time
// never meets a date.
bool IsDateKind(int16_t c) { return c == ctDate || c == ctDateTime; }
}  // namespace

// The base rule accepts only the same column kind. Kinds that mix with others widen this in their
// own overrides.
bool TTdbDataType::CanCompareTo(const TTdbDataType* other) const {
  return other->GetColumnType() == FColumnType;
}

// Always raises. Each kind that can be compared overrides this.
int TTdbDataType::CompareTo(const TTdbDataValue&, const TTdbDataValue&, const TTdbDataType*,
                            TTdbStrCmpOptions) const {
  RaisePlain(u"Cannot compare these types");
}

// The pair is comparable when either side accepts the other, so a narrow type can still be
// compared against a wider one.
bool TTdbDataType::CanCompare(const TTdbDataType* type1, const TTdbDataType* type2) {
  return type1->CanCompareTo(type2) || type2->CanCompareTo(type1);
}

// When type1 declines, type2 is asked with the values swapped, and the answer is mirrored. For
// example, type2 returning cmpLess (v2 < v1) becomes cmpGreater. cmpNull and cmpEqual pass through
// unchanged.
int TTdbDataType::Compare(const TTdbDataValue& v1, const TTdbDataValue& v2, const TTdbDataType* type1,
                          const TTdbDataType* type2, TTdbStrCmpOptions options) {
  if (type1->CanCompareTo(type2)) return type1->CompareTo(v1, v2, type2, options);
  int r = type2->CompareTo(v2, v1, type1, options);
  return r == cmpLess ? cmpGreater : r == cmpGreater ? cmpLess : r;
}

// Every integer kind compares with every other one, all through GetInteger as int64.
bool TTdbIntegerType::CanCompareTo(const TTdbDataType* other) const { return IsIntegerKind(other->GetColumnType()); }

int TTdbIntegerType::CompareTo(const TTdbDataValue& value, const TTdbDataValue& other,
                               const TTdbDataType* otherType, TTdbStrCmpOptions) const {
  // Fast path only when both cells reference stored images and the other type is this very object,
  // so both images share one layout.
  if (otherType == this && IsReference(value) && IsReference(other)) {
    // Two stored images of this very type (index keys): read both in place, as
    // IsNull and GetInteger would, without a call per field.
    const bool hasFlag = GetHasNullByte();
    // The value takes the data size less the flag byte, when there is one. For example, a data
    // size of 5 with a flag leaves a 4-byte value.
    const int flagAt = FlagOffset(), at = ValueOffset(), width = GetDataSize() - (hasFlag ? 1 : 0);
    // Byte and Boolean are read unsigned, so a stored 0xFF is 255 rather than -1.
    const bool isSigned = FColumnType != ctByte && FColumnType != ctBoolean;
    // With a flag byte, a zero flag means NULL. Without one, NULL is possible only where
    // NullIsZero holds, and then it means the first four bytes of the image read as zero.
    auto isNull = [&](const uint8_t* p) {
      return hasFlag ? p[flagAt] == 0 : NullIsZero() && ReadLE(p, 4, true) == 0;
    };
    // NULL on either side decides the result before any value is read.
    if (isNull(value.DataPtr) || isNull(other.DataPtr)) return cmpNull;
    return Order(ReadLE(value.DataPtr + at, width, isSigned), ReadLE(other.DataPtr + at, width, isSigned));
  }
  // General path: the other type may be any integer kind, so it reads through its own getters.
  if (!CanCompareTo(otherType)) RaisePlain(u"Cannot compare these types");
  if (IsNull(value) || otherType->IsNull(other)) return cmpNull;
  return Order(GetInteger(value), otherType->GetInteger(other));
}

// Float also accepts the null type and every integer kind.
bool TTdbFloatType::CanCompareTo(const TTdbDataType* other) const {
  int16_t c = other->GetColumnType();
  return c == ctFloat || c == ctNullType || IsIntegerKind(c);
}

int TTdbFloatType::CompareTo(const TTdbDataValue& value, const TTdbDataValue& other, const TTdbDataType* otherType,
                             TTdbStrCmpOptions) const {
  if (!CanCompareTo(otherType)) RaisePlain(u"Cannot compare these types");
  if (IsNull(value) || otherType->IsNull(other)) return cmpNull;
  // The float's FTolerance is handed to CompareDoubles, which decides when two near values count
  // as equal.
  return CompareDoubles(GetDouble(value), otherType->GetDouble(other), FTolerance);
}

// A Time compares only with a Time. Date and DateTime compare with each other in both directions.
bool TTdbDateTimeType::CanCompareTo(const TTdbDataType* other) const {
  int16_t c = other->GetColumnType();
  if (FColumnType == ctTime) return c == ctTime;
  return IsDateKind(c);
}

int TTdbDateTimeType::CompareTo(const TTdbDataValue& value, const TTdbDataValue& other,
                                const TTdbDataType* otherType, TTdbStrCmpOptions) const {
  if (!CanCompareTo(otherType)) RaisePlain(u"Cannot compare these types");
  if (IsNull(value) || otherType->IsNull(other)) return cmpNull;
  // Time values are ordered by their tick counts.
  if (FColumnType == ctTime) return Order(GetTime(value), otherType->GetTime(other));
  // Both sides are read as time stamps, so a Date can be set against a DateTime.
  TTdbTimeStamp a = GetTimeStamp(value), b = otherType->GetTimeStamp(other);
  // A stamp's Time must lie in [0, MillisecondsPerDay). Anything else throws before ordering.
  auto check = [](int32_t t) {
    if (t < 0 || t >= MillisecondsPerDay) throw EdwPreconditionFailed(u"Invalid time stamp in CompareTimeStamps");
  };
  check(a.Time);
  check(b.Time);
  // Differing dates are ordered by day number, not by packed value. The time decides only on equal
  // dates.
  if (a.Date != b.Date) return Order(DateToDayNumber(a.Date), DateToDayNumber(b.Date));
  return Order(a.Time, b.Time);
}

int TTdbCharType::CompareTo(const TTdbDataValue& value, const TTdbDataValue& other, const TTdbDataType* otherType,
                            TTdbStrCmpOptions) const {
  if (!CanCompareTo(otherType)) RaisePlain(u"Cannot compare these types");
  if (IsNull(value) || otherType->IsNull(other)) return cmpNull;
  // Orders by the first byte of the ANSI string, read unsigned, so characters above 127 sort after
  // ASCII.
  return Order(uint8_t(GetAnsiString(value)[0]), uint8_t(otherType->GetAnsiString(other)[0]));
}

int TTdbEnumType::CompareTo(const TTdbDataValue& value, const TTdbDataValue& other, const TTdbDataType* otherType,
                            TTdbStrCmpOptions) const {
  if (!CanCompareTo(otherType)) RaisePlain(u"Cannot compare these types");
  if (IsNull(value) || otherType->IsNull(other)) return cmpNull;
  // Enums order by numeric value, not by name.
  return Order(GetInteger(value), otherType->GetInteger(other));
}

int TTdbGuidType::CompareTo(const TTdbDataValue& value, const TTdbDataValue& other, const TTdbDataType* otherType,
                            TTdbStrCmpOptions) const {
  if (!CanCompareTo(otherType)) RaisePlain(u"Cannot compare these types");
  if (IsNull(value) || otherType->IsNull(other)) return cmpNull;
  TTdbGuid a = GetGuid(value), b = otherType->GetGuid(other);
  // Byte-wise order over the 16 stored bytes. memcmp's sign is mapped to the result codes.
  int r = std::memcmp(a.Bytes, b.Bytes, 16);
  return r < 0 ? cmpLess : r > 0 ? cmpGreater : cmpEqual;
}

int TTdbBinaryType::CompareTo(const TTdbDataValue& value, const TTdbDataValue& other, const TTdbDataType* otherType,
                              TTdbStrCmpOptions) const {
  if (!CanCompareTo(otherType)) RaisePlain(u"Cannot compare these types");
  if (IsNull(value) || otherType->IsNull(other)) return cmpNull;
  // Lexicographic byte order, in which a prefix sorts first. For example, {1,2} comes before
  // {1,2,0}.
  return Order(GetBytes(value), otherType->GetBytes(other));
}

// ---------------------------------------------------------------------------
// Common types.

const TTdbDataType* TTdbDataType::GetSuperType(const TTdbDataType* other) const {
  // The same object is its own common type. NULL joined with any type gives that type's nullable
  // form. Two different enum types have no common type, since ctEnum is excluded from the
  // same-kind rule.
  if (other == this) return this;
  if (other->GetColumnType() == ctNullType) return GetNullableType(true);
  if (FColumnType == ctNullType) return other->GetNullableType(true);
  if (other->GetColumnType() == FColumnType && FColumnType != ctEnum)
    return GetNullableType(FNullable || other->GetNullable());
  return nullptr;
}

// Asks type1 first, then type2, so a kind-specific override on either side gets the chance to
// answer.
const TTdbDataType* TTdbDataType::GetSuperType(const TTdbDataType* type1, const TTdbDataType* type2) {
  if (const TTdbDataType* t = type1->GetSuperType(type2)) return t;
  return type2->GetSuperType(type1);
}

// Picks the wider of the two per IsBigger, with ties going to this type, and makes it nullable if
// either side is.
const TTdbDataType* TTdbIntegerType::GetSuperType(const TTdbDataType* other) const {
  int16_t c = other->GetColumnType();
  if (!IsIntegerKind(c)) return TTdbDataType::GetSuperType(other);
  auto o = static_cast<const TTdbIntegerType*>(other);
  const TTdbDataType* wider = o->IsBigger(this) ? other : this;
  return wider->GetNullableType(FNullable || other->GetNullable());
}

const TTdbDataType* TTdbFloatType::GetSuperType(const TTdbDataType* other) const {
  int16_t c = other->GetColumnType();
  if (c == ctFloat) {
    auto o = static_cast<const TTdbFloatType*>(other);
    // Two floats combine to the larger scale at this type's level.
    return GetFloatType(ctFloat, FNullable || other->GetNullable(), std::max(FScale, o->GetScale()), FLevel);
  }
  // Float with an integer stays this float type.
  if (IsIntegerKind(c)) return GetNullableType(FNullable || other->GetNullable());
  return TTdbDataType::GetSuperType(other);
}

const TTdbDataType* TTdbDateTimeType::GetSuperType(const TTdbDataType* other) const {
  int16_t c = other->GetColumnType();
  bool nullable = FNullable || other->GetNullable();
  // Date joined with DateTime yields a DateTime type. The same kind, or a Time, falls through to
  // the base rules.
  if (IsDateKind(FColumnType) && IsDateKind(c) && c != FColumnType)
    return GetDateTimeType(ctDateTime, nullable, 4, FLevel);
  return TTdbDataType::GetSuperType(other);
}

}  // namespace tdb
