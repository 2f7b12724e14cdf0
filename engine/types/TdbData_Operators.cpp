// Operators: result types and calculation for numbers, dates and times (string
// operators live in TdbData_Strings.cpp). See TdbData.h.
//
// Integer arithmetic is exact in 128 bits and then checked against the 64-bit
// range, so overflow and division by zero raise engine errors instead of
// trapping or wrapping.
#include <cmath>

#include "TdbData.h"
#include "TdbDataPrivate.h"

namespace tdb {

using namespace data;

namespace {

// Builds the decimal text of a 128-bit value for range errors. The do-while loop emits "0" for
// zero. Digits are prepended, so -42 gives u = 42, then "2", then "42", and finally "-42".
std::u16string Int128Text(__int128 v) {
  bool negative = v < 0;
  // Negating v + 1 and adding 1 back in unsigned arithmetic gives the magnitude without
  // overflowing when v is the smallest __int128.
  unsigned __int128 u = negative ? (unsigned __int128)(-(v + 1)) + 1 : (unsigned __int128)v;
  std::u16string s;
  do {
    s.insert(s.begin(), char16_t(u'0' + int(u % 10)));
    u /= 10;
  } while (u);
  if (negative) s.insert(s.begin(), u'-');
  return s;
}

// Narrows an exact 128-bit result to int64, or raises a range error that quotes the full value and
// the int64 bounds. For example, INT64_MAX + 1 is held exactly in 128 bits and is rejected here
// instead of wrapping. Only the 64-bit range is tested, whatever resultType is.
int64_t Checked(__int128 v, const TTdbDataType* resultType) {
  if (v < INT64_MIN || v > INT64_MAX)
    RaiseRange(Int128Text(v), resultType, IntText(INT64_MIN), IntText(INT64_MAX));
  return int64_t(v);
}

// Float or any integer kind counts as a number for the float and date operators.
bool IsNumeric(const TTdbDataType* t) {
  return t->GetColumnType() == ctFloat || IsIntegerKind(t->GetColumnType());
}
// Time is deliberately not a date kind: it follows its own minute-based rules below.
bool IsDateKind(int16_t c) { return c == ctDate || c == ctDateTime; }

}  // namespace

// ---------------------------------------------------------------------------
// Base and dispatchers.

const TTdbDataType* TTdbDataType::GetResultDataType(TTdbDataUnaryOperator) const { return nullptr; }

// Returning nullptr means "this type does not handle the operator", which lets the static
// dispatcher go on to ask the other operand's type.
const TTdbDataType* TTdbDataType::GetResultDataTypeWith(TTdbDataBinaryOperator, const TTdbDataType*,
                                                        const TTdbDataType*) const {
  return nullptr;
}

// Reached only when a type overrides neither CalculateWith nor the result-type lookup for this
// operator.
void TTdbDataType::CalculateWith(TTdbDataBinaryOperator, const TTdbDataValue&, const TTdbDataValue&, TTdbDataValue&,
                                 const TTdbDataType*, const TTdbDataType*, const TTdbDataType*) const {
  RaisePlain(u"Cannot perform the operation on this data type.");
}

void TTdbDataType::CalculateWith(TTdbDataUnaryOperator, TTdbDataValue&, const TTdbDataValue&,
                                 const TTdbDataType*) const {
  RaisePlain(u"Cannot perform the operation on this data type.");
}

// The left operand's type is asked first and the first non-null answer wins. For Integer + Float
// the integer type declines because Float is not an integer kind, so the float type answers.
const TTdbDataType* TTdbDataType::GetResultDataType(TTdbDataBinaryOperator op, const TTdbDataType* type1,
                                                    const TTdbDataType* type2) {
  if (const TTdbDataType* t = type1->GetResultDataTypeWith(op, type1, type2)) return t;
  return type2->GetResultDataTypeWith(op, type1, type2);
}

// Uses the same lookup order as GetResultDataType, so the type that reported the result type is
// the one that computes it. resultType is expected to be that reported type.
void TTdbDataType::Calculate(TTdbDataBinaryOperator op, const TTdbDataValue& v1, const TTdbDataValue& v2,
                             TTdbDataValue& result, const TTdbDataType* type1, const TTdbDataType* type2,
                             const TTdbDataType* resultType) {
  if (type1->GetResultDataTypeWith(op, type1, type2))
    return type1->CalculateWith(op, v1, v2, result, type1, type2, resultType);
  if (type2->GetResultDataTypeWith(op, type1, type2))
    return type2->CalculateWith(op, v1, v2, result, type1, type2, resultType);
  RaisePlain(u"Cannot perform this operation on these data types.");
}

// ---------------------------------------------------------------------------
// Integers.

bool TTdbIntegerType::IsBigger(const TTdbIntegerType* other) const {
  // Ranks integer kinds: Boolean < Byte < Int16 < {RecordId, Link, LongInt} < Int64. The three
  // 32-bit kinds do not outrank each other, so IsBigger is false in both directions between them.
  int16_t o = other->GetColumnType();
  bool small = o == ctInt16 || o == ctByte || o == ctBoolean;
  switch (FColumnType) {
    case ctInt16: return o == ctByte || o == ctBoolean;
    case ctByte: return o == ctBoolean;
    case ctRecordId: case ctLink: case ctLongInt: return small;
    case ctInt64: return small || o == ctLongInt;
    default: return false;
  }
}

const TTdbDataType* TTdbIntegerType::GetResultDataTypeWith(TTdbDataBinaryOperator op, const TTdbDataType* type1,
                                                           const TTdbDataType* type2) const {
  if (!IsIntegerKind(type1->GetColumnType()) || !IsIntegerKind(type2->GetColumnType())) return nullptr;
  auto t1 = static_cast<const TTdbIntegerType*>(type1);
  auto t2 = static_cast<const TTdbIntegerType*>(type2);
  // t2's kind is chosen only when it strictly outranks t1. On equal rank, for example Link with
  // LongInt, t1's kind is kept.
  int16_t kind = t2->IsBigger(t1) ? t2->GetColumnType() : t1->GetColumnType();
  bool nullable = type1->GetNullable() || type2->GetNullable();
  bool wide = kind == ctRecordId || kind == ctLink || kind == ctLongInt || kind == ctInt64;
  int16_t code = -2;
  switch (op) {
    case dboPlus: case dboMinus:
      // Plus and minus widen one step, so Byte + Byte gives Int16 and Int16 gives LongInt. The
      // 32-bit kinds and Int64 give Int64. Boolean leaves code at -2, so no result type is
      // reported.
      code = kind == ctInt16 ? ctLongInt : kind == ctByte ? ctInt16 : wide ? ctInt64 : -2;
      break;
    case dboMultiply:
      // Multiplication widens Byte and Int16 straight to LongInt, because a product needs more
      // room than a sum. Boolean again gets no result type.
      code = kind == ctInt16 || kind == ctByte ? ctLongInt : wide ? ctInt64 : -2;
      break;
    // Integer division with '/' always yields a float, whatever the operand kinds.
    case dboDivide: return GetDataType(ctFloat, nullable, type1->GetLevel());
    default:  // div, mod, and, or
      // Every remaining operator folds RecordId, Link and LongInt to LongInt and keeps the other
      // kinds (Boolean, Byte, Int16, Int64) as they are.
      code = kind == ctRecordId || kind == ctLink || kind == ctLongInt ? ctLongInt : kind;
      break;
  }
  // The result's level is taken from the left operand.
  return code == -2 ? nullptr : GetDataType(code, nullable, type1->GetLevel());
}

void TTdbIntegerType::CalculateWith(TTdbDataBinaryOperator op, const TTdbDataValue& v1, const TTdbDataValue& v2,
                                    TTdbDataValue& result, const TTdbDataType* type1, const TTdbDataType* type2,
                                    const TTdbDataType* resultType) const {
  // Checked again so that a direct call with a non-integer operand raises an error instead of
  // reading integers from it.
  if (!GetResultDataTypeWith(op, type1, type2)) RaisePlain(u"Cannot perform this operation on these data types.");
  // A NULL on either side gives a NULL result before any value is read.
  if (type1->IsNull(v1) || type2->IsNull(v2)) return resultType->SetNull(result);
  // Two int64 operands fit in 128 bits with room to spare, so the sum, difference and product
  // below are exact and only Checked decides overflow.
  __int128 a = type1->GetInteger(v1), b = type2->GetInteger(v2);
  if (op == dboDivide) {
    // Raised before converting to double; otherwise the division would silently yield an infinity
    // or NaN.
    if (b == 0) RaiseDivisionByZero();
    // Operands beyond 2^53 in magnitude lose precision in the conversion to double.
    return resultType->SetDouble(result, double(a) / double(b));
  }
  __int128 r = 0;
  switch (op) {
    case dboPlus: r = a + b; break;
    case dboMinus: r = a - b; break;
    case dboMultiply: r = a * b; break;
    case dboDiv:
      if (b == 0) RaiseDivisionByZero();
      r = a / b;  // truncates toward zero; INT64_MIN div -1 is caught below
      break;
    case dboMod:
      if (b == 0) RaiseDivisionByZero();
      r = a % b;  // takes the sign of the dividend
      break;
    case dboAnd: r = a & b; break;
    case dboOr: r = a | b; break;
    default: break;
  }
  // Example: an Int64 result of INT64_MIN - 1 is exact here and is rejected by Checked.
  resultType->SetInteger(result, Checked(r, resultType));
}

const TTdbDataType* TTdbIntegerType::GetResultDataType(TTdbDataUnaryOperator op) const {
  // Minus, not and increment keep the operand's own type; anything else is declined.
  return op == duoMinus || op == duoNot || op == duoInc ? this : nullptr;
}

void TTdbIntegerType::CalculateWith(TTdbDataUnaryOperator op, TTdbDataValue& value, const TTdbDataValue& argument,
                                    const TTdbDataType* argumentType) const {
  if (!GetResultDataType(op)) RaisePlain(u"Cannot perform the operation on this data type.");
  if (argumentType->IsNull(argument)) return SetNull(value);
  __int128 a = argumentType->GetInteger(argument);
  // -INT64_MIN would overflow int64 but is exact in 128 bits, so Checked reports it as a range
  // error.
  __int128 r = op == duoMinus ? -a : op == duoNot ? ~a : a + 1;
  SetInteger(value, Checked(r, this));
}

// ---------------------------------------------------------------------------
// Floats.

const TTdbDataType* TTdbFloatType::GetResultDataTypeWith(TTdbDataBinaryOperator op, const TTdbDataType* type1,
                                                         const TTdbDataType* type2) const {
  // Handles only the four arithmetic operators. Any mix of integer and float reaches this method
  // because the integer type declines non-integer operands.
  if (op != dboPlus && op != dboMinus && op != dboMultiply && op != dboDivide) return nullptr;
  if (!IsNumeric(type1) || !IsNumeric(type2)) return nullptr;
  // FScale is that of the float type answering, which is the left operand's when both are floats,
  // since the left is asked first.
  return GetFloatType(ctFloat, type1->GetNullable() || type2->GetNullable(), FScale, type1->GetLevel());
}

void TTdbFloatType::CalculateWith(TTdbDataBinaryOperator op, const TTdbDataValue& v1, const TTdbDataValue& v2,
                                  TTdbDataValue& result, const TTdbDataType* type1, const TTdbDataType* type2,
                                  const TTdbDataType* resultType) const {
  if (!GetResultDataTypeWith(op, type1, type2)) RaisePlain(u"Cannot perform this operation on these data types.");
  if (type1->IsNull(v1) || type2->IsNull(v2)) return resultType->SetNull(result);
  double a = type1->GetDouble(v1), b = type2->GetDouble(v2);
  double r = 0;
  switch (op) {
    case dboPlus: r = a + b; break;
    case dboMinus: r = a - b; break;
    case dboMultiply: r = a * b; break;
    // Only divide reaches the default, because of the operator check above. Zero is rejected
    // instead of producing an infinity.
    default:
      if (b == 0) RaiseDivisionByZero();
      r = a / b;
      break;
  }
  resultType->SetDouble(result, r);
}

const TTdbDataType* TTdbFloatType::GetResultDataType(TTdbDataUnaryOperator op) const {
  // Unlike integers, bitwise not is not offered for floats.
  return op == duoMinus || op == duoInc ? this : nullptr;
}

void TTdbFloatType::CalculateWith(TTdbDataUnaryOperator op, TTdbDataValue& value, const TTdbDataValue& argument,
                                  const TTdbDataType* argumentType) const {
  if (!GetResultDataType(op)) RaisePlain(u"Cannot perform the operation on this data type.");
  if (argumentType->IsNull(argument)) return SetNull(value);
  double a = argumentType->GetDouble(argument);
  SetDouble(value, op == duoMinus ? -a : a + 1);
}

// ---------------------------------------------------------------------------
// Dates and times.

const TTdbDataType* TTdbDateTimeType::GetResultDataTypeWith(TTdbDataBinaryOperator op, const TTdbDataType* type1,
                                                            const TTdbDataType* type2) const {
  // Only plus and minus are defined for dates and times.
  if (op != dboPlus && op != dboMinus) return nullptr;
  int16_t c1 = type1->GetColumnType(), c2 = type2->GetColumnType();
  bool nullable = type1->GetNullable() || type2->GetNullable();
  int16_t level = type1->GetLevel();
  // Plus is commutative for a date or time and a number; minus needs the date first.
  const TTdbDataType* dated = type1;
  const TTdbDataType* number = type2;
  // For plus with the number first, swapping makes number + date behave as date + number. For
  // minus no swap happens, so number - date finds no numeric second operand and is declined
  // further down.
  if (op == dboPlus && IsNumeric(type1)) std::swap(dated, number);
  int16_t d = dated->GetColumnType(), n = number->GetColumnType();
  if (IsNumeric(number)) {
    if (IsDateKind(d)) {
      // A Date or DateTime plus whole days keeps the dated type. A fractional number of days needs
      // a time part, so the result is a DateTime with scale 4; Date + 1.5, for example, gives a
      // DateTime.
      if (IsIntegerKind(n)) return dated->GetNullableType(nullable);
      return GetDateTimeType(ctDateTime, nullable, 4, level);
    }
    // Time plus or minus any number stays a Time, because the calculation wraps it into one day.
    if (d == ctTime) return dated->GetNullableType(nullable);
    return nullptr;
  }
  if (op != dboMinus) return nullptr;
  // Date - Date counts whole days as LongInt. Any other Date/DateTime pairing gives fractional
  // days as Float, and Time - Time gives minutes as Float. Mixing Time with a date kind is
  // declined.
  if (c1 == ctDate && c2 == ctDate) return GetDataType(ctLongInt, nullable, level);
  if (IsDateKind(c1) && IsDateKind(c2)) return GetDataType(ctFloat, nullable, level);
  if (c1 == ctTime && c2 == ctTime) return GetDataType(ctFloat, nullable, level);
  return nullptr;
}

void TTdbDateTimeType::CalculateWith(TTdbDataBinaryOperator op, const TTdbDataValue& v1, const TTdbDataValue& v2,
                                     TTdbDataValue& result, const TTdbDataType* type1, const TTdbDataType* type2,
                                     const TTdbDataType* resultType) const {
  if (!GetResultDataTypeWith(op, type1, type2)) RaisePlain(u"Cannot perform this operation on these data types.");
  if (type1->IsNull(v1) || type2->IsNull(v2)) return resultType->SetNull(result);
  const TTdbDataValue* datedValue = &v1;
  const TTdbDataValue* numberValue = &v2;
  const TTdbDataType* dated = type1;
  const TTdbDataType* number = type2;
  // The same swap as in the result-type lookup, applied to the values as well, so the dated
  // operand and its value stay paired.
  if (op == dboPlus && IsNumeric(type1)) std::swap(dated, number), std::swap(datedValue, numberValue);
  double sign = op == dboMinus ? -1 : 1;
  int16_t d = dated->GetColumnType();

  if (IsNumeric(number)) {
    if (d == ctTime) {  // the number counts minutes; the result wraps into one day
      double minutes = number->GetDouble(*numberValue) * sign;
      if (!std::isfinite(minutes))  // a damaged stored double
        RaiseRange(DoubleText(minutes), resultType, TimeText(0, 4), TimeText(TicksPerDay - 1, 4));
      // fmod first reduces the minutes to under one day, so the millisecond count always fits
      // int64 even for huge inputs. The minutes are then rounded to milliseconds and scaled to
      // ticks; for example, 90.5 minutes becomes 5,430,000 ms.
      int64_t delta = int64_t(std::llround(std::fmod(minutes, 1440.0) * 60000.0)) * TicksPerMillisecond;
      // C++ % keeps the dividend's sign, so a negative sum is moved up by one day. For example,
      // 00:10 minus 20 minutes gives -10 minutes, which becomes 23:50.
      int64_t ticks = (dated->GetTime(*datedValue) + delta) % TicksPerDay;
      return resultType->SetTime(result, ticks < 0 ? ticks + TicksPerDay : ticks);
    }
    TTdbTimeStamp s = dated->GetTimeStamp(*datedValue);
    int64_t day = DateToDayNumber(s.Date);
    if (IsIntegerKind(number->GetColumnType())) {
      // Shifting by an integer number of days is done in 128 bits, so even an INT64_MAX shift
      // cannot overflow before the range test.
      __int128 shifted = (__int128)day + (__int128)number->GetInteger(*numberValue) * (op == dboMinus ? -1 : 1);
      // Day numbers beyond ±10,000,000 are refused before conversion, which keeps
      // DayNumberToDate's input small. A negative date from it is likewise treated as out of
      // range.
      int32_t date = shifted < -10000000 || shifted > 10000000 ? -1 : DayNumberToDate(int64_t(shifted));
      if (date < 0) RaiseRange(Int128Text(shifted), resultType, u"01.01.0001", u"31.12.9999");
      // A whole-day shift leaves the time of day untouched.
      return resultType->SetTimeStamp(result, {date, s.Time});
    }
    double offset = number->GetDouble(*numberValue) * sign * MillisecondsPerDay;
    // Works in milliseconds from day zero. For example, 18:00 (64,800,000 ms) plus 0.5 day
    // (43,200,000 ms) gives the next day plus 21,600,000 ms, which is 06:00.
    double total = double(day) * MillisecondsPerDay + s.Time + std::round(offset);
    // floor rather than truncation, so a negative offset borrows a whole day and leaves a
    // non-negative time of day.
    double days = std::floor(total / MillisecondsPerDay);
    // `!(<=)` also turns away NaN from a damaged stored double.
    int32_t date = !(std::fabs(days) <= 10000000) ? -1 : DayNumberToDate(int64_t(days));
    if (date < 0) RaiseRange(DoubleText(total / MillisecondsPerDay), resultType, u"01.01.0001", u"31.12.9999");
    return resultType->SetTimeStamp(result, {date, int32_t(total - days * MillisecondsPerDay)});
  }
  int16_t c2 = type2->GetColumnType();
  if (d == ctTime) {
    // Time - Time is measured in minutes and is not wrapped: 09:00 - 10:30 gives -90.
    double minutes = double(type1->GetTime(v1) - type2->GetTime(v2)) / double(60000 * TicksPerMillisecond);
    return resultType->SetDouble(result, minutes);
  }
  // Date - Date is an exact integer count of days.
  if (d == ctDate && c2 == ctDate)
    return resultType->SetInteger(result, DateToDayNumber(type1->GetDate(v1)) - DateToDayNumber(type2->GetDate(v2)));
  TTdbTimeStamp a = type1->GetTimeStamp(v1), b = type2->GetTimeStamp(v2);
  // Combines the day difference and the time difference. For example, day 2 06:00 minus day 1
  // 18:00 gives 1 + (-0.5) = 0.5.
  double days = double(DateToDayNumber(a.Date) - DateToDayNumber(b.Date)) + double(a.Time - b.Time) / MillisecondsPerDay;
  resultType->SetDouble(result, days);
}

}  // namespace tdb
