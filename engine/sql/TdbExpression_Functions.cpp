// The standard functions, aggregates, CAST, CURRENTRECORDID and the data functions
// borrowed from the procedural language: their typing and evaluation. A scalar
// function of a NULL argument is NULL; math outside a function's domain is NULL
// where the dialect says so and error 43 where a result cannot be represented.
#include <sys/random.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <random>

#include "TdbCollation.h"
#include "TdbCommon.h"
#include "TdbExpression.h"

namespace tdb {

namespace {

constexpr int16_t KLevel = 6;

// Looks up the type of a column-type code with the same flag and KLevel that the string-type
// helpers below pass.
const TTdbDataType* Type(int16_t code) { return TTdbDataType::GetDataType(code, true, KLevel); }
const TTdbDataType* FloatType() { return Type(ctFloat); }

// Returns the collation name of a string type, and an empty name for a null or non-string type.
std::u16string CollationOf(const TTdbDataType* type) {
  return type && IsStringKind(type->GetColumnType()) ? static_cast<const TTdbStringType*>(type)->GetCollationName()
                                                      : std::u16string();
}

// An unbounded text result in the collation of `like` (when it is a string).
const TTdbDataType* TextResult(const TTdbDataType* like) {
  return TTdbDataType::GetStringType(ctWideMemo, true, 0, CollationOf(like), KLevel);
}

const TTdbDataType* NarrowText(int32_t size) { return TTdbDataType::GetStringType(ctString, true, size, u"", KLevel); }

std::u16string TypeName(const TTdbDataType* type) {
  return type ? TdbUtf8ToUtf16(type->GetSqlName()) : std::u16string(u"?");
}

// Parts of a date, time or timestamp value.
struct TStampParts {
  // Year, Month and Day stay 0 when the value carries no date, and the Year, Month and Day data
  // functions return them as they are.
  int Year = 0, Month = 0, Day = 0;
  int64_t Ms = 0;  // of the day
  bool HasDate = false;
};

// Splits a value into date parts and milliseconds of the day. A DATE gives its date with Ms 0, a
// TIME gives only Ms with HasDate false, and a timestamp gives both. Any other type is first
// converted to a timestamp.
TStampParts StampOf(const TTdbDataValue& value, const TTdbDataType* type) {
  TStampParts parts;
  int16_t kind = type->GetColumnType();
  TTdbTimeStamp stamp{0, 0};
  if (kind == ctDate) {
    stamp.Date = type->GetDate(value);
  } else if (kind == ctTime) {
    // TIME values are held in ticks, so they are scaled down to milliseconds here, while a
    // timestamp's Time is taken as milliseconds as it stands.
    parts.Ms = type->GetTime(value) / TicksPerMillisecond;
    return parts;
  } else if (kind == ctDateTime) {
    stamp = type->GetTimeStamp(value);
  } else {
    const TTdbDataType* target = Type(ctDateTime);
    TTdbValue converted;
    TTdbDataType::Convert(value, *converted, type, target, true);
    stamp = target->GetTimeStamp(*converted);
  }
  UnpackDate(stamp.Date, parts.Year, parts.Month, parts.Day);
  parts.Ms = stamp.Time;
  parts.HasDate = true;
  return parts;
}

// Monday 1 .. Sunday 7.
int IsoWeekDay(const TStampParts& p) {
  int64_t days = DateToDayNumber(PackDate(p.Year, p.Month, p.Day));  // 30.12.1899 was a Saturday
  // The double modulo keeps negative day numbers in 0..6. Day 0 gives (0+5)%7+1 = 6, Saturday, and
  // day -1 gives ((-1+5)%7+7)%7+1 = 5, Friday.
  return int(((days + 5) % 7 + 7) % 7) + 1;
}

int IsoWeek(const TStampParts& p) {
  int64_t day = DateToDayNumber(PackDate(p.Year, p.Month, p.Day));
  // Moves to the Thursday of the same Monday-based week. That Thursday's year is the ISO year, and
  // its distance from 1 January of that year in whole weeks gives the week: a Thursday on 8
  // January is in week 2.
  int64_t thursday = day - IsoWeekDay(p) + 4;
  int year, month, d;
  UnpackDate(DayNumberToDate(thursday), year, month, d);
  int64_t firstOfYear = DateToDayNumber(PackDate(year, 1, 1));
  return int((thursday - firstOfYear) / 7 + 1);
}

// Indexed by the ISO weekday minus one, so Monday comes first.
const char16_t* KWeekDayNames[] = {u"Monday", u"Tuesday", u"Wednesday", u"Thursday", u"Friday", u"Saturday", u"Sunday"};

// Format 2 or less gives hh:mm, 3 adds seconds and anything larger adds milliseconds too. For
// example, 45296789 ms gives 12:34, 12:34:56 or 12:34:56.789.
std::u16string FormatTime(int64_t ms, int format) {
  if (format <= 2) return TdbFormat(u"%.2d:%.2d", {ms / 3600000, ms / 60000 % 60});
  if (format == 3) return TdbFormat(u"%.2d:%.2d:%.2d", {ms / 3600000, ms / 60000 % 60, ms / 1000 % 60});
  return TdbFormat(u"%.2d:%.2d:%.2d.%.3d", {ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000});
}

std::u16string FormatDate(const TStampParts& p) { return TdbFormat(u"%.2d.%.2d.%.4d", {p.Day, p.Month, p.Year}); }

// The time format of TimeStr and DateTimeStr: 0 or absent 3, smaller 2, larger 4.
int TimeFormat(int64_t selector) { return selector == 0 ? 3 : selector < 3 ? 2 : selector > 4 ? 4 : int(selector); }

// Fills p with the local calendar date and the local time of day in milliseconds, including the
// sub-second part of the realtime clock.
void Now(TStampParts& p) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  p.Year = local.tm_year + 1900, p.Month = local.tm_mon + 1, p.Day = local.tm_mday;
  p.Ms = ((local.tm_hour * 60 + local.tm_min) * 60 + local.tm_sec) * 1000LL + ts.tv_nsec / 1000000;
  p.HasDate = true;
}

std::mt19937_64& RandomEngine() {
  // Each thread has its own engine, seeded once from std::random_device on the thread's first use,
  // so threads never share generator state.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return engine;
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared parts.

namespace {

// Walks a syntax tree and either resets or advances each aggregating function it meets. Nodes that
// are not a TTdbFunction, or not an aggregation, are passed over.
class TAggregateVisitor : public TTdbSyntaxNodeVisitor {
 public:
  explicit TAggregateVisitor(bool reset) : FReset(reset) {}
  void PerformOperation(TTdbSyntaxNode& node) override {
    auto* function = dynamic_cast<TTdbFunction*>(&node);
    if (!function || !function->IsAggregation()) return;
    if (FReset) function->ResetAggregations();
    else function->CalcAggregations();
  }

 private:
  bool FReset;
};

}  // namespace

// Clears the accumulators of each aggregating function below root. CalcAggregates then adds the
// current row's argument to each of them.
void ResetAggregates(TTdbSyntaxNode& root) {
  TAggregateVisitor visitor(true);
  root.TraverseDepthFirst(visitor);
}

void CalcAggregates(TTdbSyntaxNode& root) {
  TAggregateVisitor visitor(false);
  root.TraverseDepthFirst(visitor);
}

// Keeps the context's decimal character for REALVAL and prepares each argument in order. An
// argument whose type is still unknown afterwards stops preparation with error 44, naming its SQL
// text.
void TTdbFunction::Prepare(TTplContext& context, TTdbPrepareOptions options, const TOuterReferenceCallback& outer) {
  FDecimalChar = context.FDecimalChar;
  for (auto& a : FArgumentList) {
    a->Prepare(context, options, outer);
    if (!a->GetDataType()) throw ETdbEngine(44, u"Unknown parameter type: \"" + a->GetSqlText() + u"\"");
  }
}

// Evaluates the arguments left to right and stops with false at the first NULL, so later arguments
// are not evaluated. On true, values holds one pointer per argument to the value its expression
// returned.
bool TTdbFunction::CalculateArguments(std::vector<TTdbDataValue*>& values, TTdbRltnIdxSet& rltnIdxs) {
  for (auto& a : FArgumentList) {
    TTdbDataValue& v = a->Calculate(rltnIdxs);
    if (a->GetDataType()->IsNull(v)) return false;
    values.push_back(&v);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Standard functions.

void TSqlStdFunction::Prepare(TTplContext& context, TTdbPrepareOptions options, const TOuterReferenceCallback& outer) {
  TTdbFunction::Prepare(context, options, outer);
  // The result type is chosen per function from the first argument's type. needString admits the
  // string kinds and the NULL type and raises 44 for anything else.
  const TTdbDataType* arg = FArgumentList.empty() ? nullptr : FArgumentList[0]->GetDataType();
  auto needString = [&] {
    if (!IsStringKind(arg->GetColumnType()) && arg->GetColumnType() != ctNullType)
      throw ETdbEngine(44, TypeName(arg) + u"-> String");
  };
  switch (FSqlFunction) {
    case sftAbs: case sftCeiling: case sftFloor: case sftExp: case sftLog: case sftSqrt: case sftFrac: case sftInt:
    case sftRound: case sftRealVal: case sftAvg:
      FResultType = FloatType();
      break;
    case sftRandom: FResultType = Type(ctInt64); break;
    case sftUpper: case sftLower: case sftSubString: case sftTrimBoth: case sftTrimLeading: case sftTrimTrailing:
      needString();
      FResultType = arg->GetNullableType(true);
      break;
    case sftLen: case sftChar_Length: case sftCount: FResultType = Type(ctLongInt); break;
    case sftChr: FResultType = TTdbDataType::GetStringType(ctWideString, true, 1, u"", KLevel); break;
    case sftExchange: case sftFillStr: needString(); FResultType = TextResult(arg); break;
    case sftNTimes: case sftDigitStr: FResultType = NarrowText(255); break;
    case sftStr:
      FResultType = arg->GetColumnType() == ctEnum ? TTdbDataType::GetStringType(ctWideString, true, 40, u"", KLevel)
                                                   : NarrowText(40);
      break;
    case sftExtractWeekDayName: FResultType = TTdbDataType::GetStringType(ctWideString, true, 20, u"", KLevel); break;
    case sftCurrent_Date: FResultType = Type(ctDate); break;
    case sftCurrent_Time: FResultType = Type(ctTime); break;
    case sftCurrent_Timestamp: FResultType = Type(ctDateTime); break;
    case sftMax: case sftMin: case sftFirst: case sftLast: case sftPick: FResultType = SqlNullableType(arg); break;
    case sftSum: {
      int16_t kind = arg->GetColumnType();
      // SUM of a non-boolean integer kind adds in 64 bits and SUM of FLOAT stays FLOAT. Any other
      // argument type, booleans included, is refused.
      if (IsIntegerKind(kind) && kind != ctBoolean) FResultType = Type(ctInt64);
      else if (kind == ctFloat) FResultType = FloatType();
      else throw ETdbEngine(44, u"SUM");
      break;
    }
    default:
      // Codes from sftExtractYear on are the EXTRACT parts, which give integers; EXTRACT of the
      // weekday name was typed as text above.
      if (FSqlFunction >= sftExtractYear) FResultType = Type(ctLongInt);
      else throw ETdbEngine(187, GetFunctionName(FSqlFunction));
      break;
  }
  const int16_t kind = arg ? arg->GetColumnType() : ctNullType;
  // Integer SUM, MAX and MIN accumulate in FInteger through AggregateInteger instead of converting
  // each value into FValue1. COUNT and the other aggregates never take this path.
  FIntegerAggregate = (FSqlFunction == sftSum || FSqlFunction == sftMax || FSqlFunction == sftMin) &&
                      IsIntegerKind(kind) && kind != ctBoolean && IsIntegerKind(FResultType->GetColumnType());
  // Starts with empty accumulators, so the first group is counted from zero.
  ResetAggregations();
}

// Frees the held value and zeroes the counters. With FHasValue false, the next value is treated as
// the first again by FIRST, MAX, MIN and SUM.
void TSqlStdFunction::ResetAggregations() {
  TTdbFunction::ResetAggregations();
  TTdbDataType::DoneValue(*FValue1);
  FHasValue = false;
  FCount = 0;
  FSum = 0;
}

void TSqlStdFunction::CalcAggregations() {
  // A scalar function hands over to the base class; an aggregate evaluates its one argument for
  // the current row and adds it.
  if (!IsAggregation()) return TTdbFunction::CalcAggregations();
  AddAggregateValue(FArgumentList[0]->Calculate());
}

void TSqlStdFunction::AddAggregateValue(TTdbDataValue& v) {
  TTdbExpression& argument = *FArgumentList[0];
  const TTdbDataType* type = argument.GetDataType();
  // NULLs never reach an accumulator, so COUNT(x) counts only non-NULL values and AVG divides by
  // their number.
  if (type->IsNull(v)) return;
  if (FIntegerAggregate) return AggregateInteger(type->GetInteger(v));
  // keep converts the value into the result type, so FValue1 always holds a value of FResultType.
  auto keep = [&] {
    TTdbDataType::Convert(v, *FValue1, type, FResultType, true);
    FHasValue = true;
  };
  switch (FSqlFunction) {
    case sftCount: ++FCount; break;
    case sftAvg: FSum += type->GetDouble(v), ++FCount; break;
    case sftFirst: case sftPick: if (!FHasValue) keep(); break;
    case sftLast: keep(); break;
    case sftMax: case sftMin: {
      int c = FHasValue ? TTdbDataType::Compare(v, *FValue1, type, FResultType) : cmpNull;
      // Only a strictly greater value (MAX) or a strictly smaller one (MIN) replaces the held one,
      // so among equal values the first stays.
      if (!FHasValue || c == (FSqlFunction == sftMax ? cmpGreater : cmpLess)) keep();
      break;
    }
    case sftSum:
      if (!FHasValue) {
        keep();
      } else {
        TTdbValue sum;
        // The sum is built in a temporary and then copied back, so FValue1 is never both operand
        // and target of one addition. An out-of-range error 81 from the addition becomes error 43
        // naming SUM and its argument.
        try {
          TTdbDataType::Calculate(dboPlus, *FValue1, v, *sum, FResultType, type, FResultType);
        } catch (const ETdbEngine& e) {
          if (e.GetCode() == 81) throw ETdbEngine(43, u"SUM(" + argument.GetSqlText() + u")");
          throw;
        }
        FResultType->CopyTo(*sum, *FValue1);
      }
      break;
    default: break;
  }
}

void TSqlStdFunction::AddAggregateRows(int64_t rows, TTdbDataValue& v) {
  // COUNT adds the whole row count at once when the value is non-NULL. Every other aggregate adds
  // the same value rows times, so SUM of 5 over 3 rows is 5+5+5, with an overflow check at each
  // step.
  if (FSqlFunction == sftCount && !FIntegerAggregate) {
    if (!FArgumentList[0]->GetDataType()->IsNull(v)) FCount += rows;
    return;
  }
  for (int64_t r = 0; r < rows; ++r) AddAggregateValue(v);
}

void TSqlStdFunction::AggregateInteger(int64_t v) {
  if (!FHasValue) {
    FInteger = v;
    FHasValue = true;
    return;
  }
  switch (FSqlFunction) {
    case sftMax: FInteger = std::max(FInteger, v); break;
    case sftMin: FInteger = std::min(FInteger, v); break;
    default:
      // Only SUM reaches this branch, since FIntegerAggregate is set only for SUM, MAX and MIN. An
      // overflow such as 9223372036854775807 + 1 raises error 43 instead of wrapping.
      if (__builtin_add_overflow(FInteger, v, &FInteger))
        throw ETdbEngine(43, u"SUM(" + FArgumentList[0]->GetSqlText() + u")");
      break;
  }
}

void TSqlStdFunction::DoCalculate(TTdbDataValue& result, TTdbRltnIdxSet& rltnIdxs) {
  if (!IsAggregation()) return CalculateScalar(result, rltnIdxs);
  // An integer aggregate with no non-NULL input yields NULL rather than 0.
  if (FIntegerAggregate && FSqlFunction != sftCount)
    return FHasValue ? FResultType->SetInteger(result, FInteger) : FResultType->SetNull(result);
  switch (FSqlFunction) {
    // COUNT of an empty group is 0. AVG of no values is NULL, and AVG of 1, 2 and 4 is 7/3.
    case sftCount: return FResultType->SetInteger(result, FCount);
    case sftAvg: return FCount ? FResultType->SetDouble(result, FSum / double(FCount)) : FResultType->SetNull(result);
    default: return FHasValue ? FResultType->CopyTo(*FValue1, result) : FResultType->SetNull(result);
  }
}

void TSqlStdFunction::CalculateScalar(TTdbDataValue& result, TTdbRltnIdxSet& rltnIdxs) {
  std::vector<TTdbDataValue*> values;
  // Any NULL argument makes the whole result NULL, so the cases below see only non-NULL values.
  if (!CalculateArguments(values, rltnIdxs)) return FResultType->SetNull(result);
  auto type = [&](int i) { return FArgumentList[i]->GetDataType(); };
  auto number = [&](int i) { return type(i)->GetDouble(*values[i]); };
  auto integer = [&](int i) { return type(i)->GetInteger(*values[i]); };
  auto text = [&](int i) { return type(i)->GetWideString(*values[i]); };
  // Infinite or NaN results, such as EXP(1000), are refused with error 43 rather than stored.
  auto setDouble = [&](double d) {
    if (!std::isfinite(d)) throw ETdbEngine(43, GetFunctionName(FSqlFunction));
    FResultType->SetDouble(result, d);
  };
  auto setText = [&](std::u16string_view s) { FResultType->SetWideString(result, s); };
  // Reads the clock on each call, so CURRENT_DATE, CURRENT_TIME and CURRENT_TIMESTAMP give the
  // moment of this evaluation.
  auto stampParts = [&]() {
    TStampParts p;
    Now(p);
    return p;
  };
  switch (FSqlFunction) {
    case sftAbs: return setDouble(std::fabs(number(0)));
    case sftCeiling: case sftFloor: {
      double d = FSqlFunction == sftCeiling ? std::ceil(number(0)) : std::floor(number(0));
      // A result outside the 32-bit integer range becomes NULL, for example CEILING(3e9).
      if (d < INT32_MIN || d > INT32_MAX) return FResultType->SetNull(result);
      return setDouble(d);
    }
    case sftExp: return setDouble(std::exp(number(0)));
    // Outside the domain the result is NULL rather than an error: LOG of 0 or of a negative
    // number, and SQRT of a negative number.
    case sftLog: return number(0) > 0 ? setDouble(std::log(number(0))) : FResultType->SetNull(result);
    case sftSqrt: return number(0) >= 0 ? setDouble(std::sqrt(number(0))) : FResultType->SetNull(result);
    // The fraction keeps the sign, so FRAC(-2.75) is -0.75.
    case sftFrac: return setDouble(number(0) - std::trunc(number(0)));
    case sftInt: {
      double d = std::trunc(number(0));
      // The range test is negated so that NaN fails it too. The bounds are those of int64, so
      // INT(1e19) raises error 81 with the value and the range.
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
        throw ETdbEngine(81, {TdbFormatArg(number(0)), TdbFormatArg(u"function Int"),
                              TdbFormatArg(u"-9223372036854775808"), TdbFormatArg(u"9223372036854775807")});
      return setDouble(d);
    }
    case sftRound: {
      // Halves go to the even neighbour (the default rounding of the FPU).
      int64_t places = std::clamp<int64_t>(integer(1), -300, 300);
      double scale = std::pow(10.0, double(places));
      double scaled = number(0) * scale;
      // If scaling overflows, the number is returned unchanged instead of becoming infinite.
      if (!std::isfinite(scaled)) return setDouble(number(0));
      return setDouble(std::nearbyint(scaled) / scale);
    }
    case sftRealVal: {
      // The session's decimal character is turned into '.' before parsing, so with ',' as the
      // decimal character, '3,5' reads as 3.5. Text that does not parse raises error 46 with the
      // rewritten text.
      std::u16string s = text(0);
      for (char16_t& c : s)
        if (c == FDecimalChar) c = u'.';
      TTdbValue v;
      try {
        FloatType()->ConvertFromString(*v, s);
      } catch (const Exception&) {
        throw ETdbEngine(46, s);
      }
      return setDouble(FloatType()->GetDouble(*v));
    }
    case sftRandom: {
      int64_t n = integer(0);
      // A bound of 0 or less gives 0; otherwise the result lies in 0 .. n-1.
      return FResultType->SetInteger(result, n > 0 ? int64_t(RandomEngine()() % uint64_t(n)) : 0);
    }
    case sftUpper: case sftLower: {
      // Case is mapped by the argument's own collation, which Prepare required to be a string
      // type.
      const TTdbCollation& collation = static_cast<const TTdbStringType*>(type(0))->GetCollation();
      return setText(FSqlFunction == sftUpper ? collation.ToUpper(text(0)) : collation.ToLower(text(0)));
    }
    // The length counts UTF-16 code units, so a character outside the basic plane counts as 2.
    case sftLen: case sftChar_Length: return FResultType->SetInteger(result, int64_t(text(0).size()));
    case sftChr: {
      int64_t code = integer(0);
      // The result is one UTF-16 code unit, so codes above 0xFFFF raise error 43.
      if (code < 0 || code > 0xFFFF) throw ETdbEngine(43, u"CHR");
      return setText(std::u16string(1, char16_t(code)));
    }
    case sftSubString: {
      std::u16string s = text(0);
      int64_t start = integer(1);
      // start is 1-based, and a start outside 1 .. length gives an empty result. A missing or
      // negative count runs to the end, so SUBSTRING('abcdef', 2, 3) is 'bcd'; substr clamps a
      // count that runs past the end.
      if (start < 1 || start > int64_t(s.size())) return setText(u"");
      int64_t count = values.size() > 2 ? integer(2) : -1;
      return setText(std::u16string_view(s).substr(size_t(start - 1), count < 0 ? std::u16string::npos : size_t(count)));
    }
    case sftTrimBoth: case sftTrimLeading: case sftTrimTrailing: {
      std::u16string s = text(0);
      std::u16string chars = values.size() > 1 ? text(1) : std::u16string();
      // Only the first character of the second argument is trimmed, or a space when that argument
      // is missing or empty. For example, trimming 'xxaxx' by 'x' on both sides gives 'a'.
      char16_t c = chars.empty() ? u' ' : chars[0];
      size_t begin = 0, end = s.size();
      if (FSqlFunction != sftTrimTrailing)
        while (begin < end && s[begin] == c) ++begin;
      if (FSqlFunction != sftTrimLeading)
        while (end > begin && s[end - 1] == c) --end;
      return setText(std::u16string_view(s).substr(begin, end - begin));
    }
    case sftExchange: {
      std::u16string s = text(0), from = text(1), to = text(2);
      if (from.empty()) return setText(s);
      // The places first, so that a result too long to hold is refused before it is built.
      TSqlTextSearch search(from);
      std::vector<size_t> places;
      // Each search resumes after the previous match, so matches never overlap: searching 'aaa'
      // for 'aa' finds one place.
      for (size_t at = search.Find(s); at != std::u16string::npos; at = search.Find(s, at + from.size()))
        places.push_back(at);
      size_t growth = to.size() > from.size() ? to.size() - from.size() : 0;
      // Dividing the free room by the number of places, rather than multiplying growth by it,
      // keeps the test itself from overflowing. For example, 3 places that each grow by 3 need at
      // least 9 units of room below SqlMaxComputedText.
      if (growth && !places.empty() &&
          growth > (SqlMaxComputedText - std::min(s.size(), SqlMaxComputedText)) / places.size())
        throw ETdbEngine(43, u"EXCHANGE");
      std::u16string out;
      out.reserve(s.size() + places.size() * to.size());
      size_t done = 0;
      for (size_t at : places) out.append(s, done, at - done).append(to), done = at + from.size();
      out.append(s, done);
      return setText(out);
    }
    case sftNTimes: {
      std::u16string s = text(0), out;
      // Appends whole copies until the count runs out or 255 units are reached, then cuts the
      // result to 255. An empty text gives an empty result.
      for (int64_t n = integer(1); n > 0 && out.size() < 255 && !s.empty(); --n) out += s;
      return setText(std::u16string_view(out).substr(0, 255));
    }
    case sftFillStr: {
      // FILLSTR(s, n, c): s filled up to n characters with the first character of c.
      std::u16string s = text(0), fill = text(2);
      // The width is capped at 16382. A text that is already that long or longer, or an empty
      // fill, is returned unchanged.
      int64_t width = std::min<int64_t>(integer(1), 16382);
      if (!fill.empty() && int64_t(s.size()) < width) s.append(size_t(width - int64_t(s.size())), fill[0]);
      return setText(s);
    }
    case sftDigitStr: {
      int64_t n = integer(0);
      // The magnitude is negated in unsigned arithmetic, so the most negative int64 also yields
      // its digits. The sign is dropped: -42 gives '42'.
      uint64_t magnitude = n < 0 ? uint64_t(0) - uint64_t(n) : uint64_t(n);
      return setText(TdbFormat(u"%s", {std::to_string(magnitude)}));
    }
    case sftStr: {
      if (type(0)->GetColumnType() == ctEnum) return setText(type(0)->ConvertToString(*values[0]));
      // Width is clamped to 0..40 and pads on the left. Decimals are clamped to 0..20, and %g is
      // used when they are absent. The third character of the fourth argument replaces '.', so
      // STR(3.14159, 8, 2) is '    3.14'.
      int64_t width = values.size() > 1 ? std::clamp<int64_t>(integer(1), 0, 40) : 0;
      int64_t decimals = values.size() > 2 ? std::clamp<int64_t>(integer(2), 0, 20) : -1;
      std::u16string formats = values.size() > 3 ? text(3) : std::u16string();
      char16_t decimalChar = formats.size() >= 3 ? formats[2] : u'.';
      std::u16string s = decimals < 0 ? TdbFormat(u"%g", {number(0)}) : TdbFormat(u"%.*f", {decimals, number(0)});
      for (char16_t& c : s)
        if (c == u'.') c = decimalChar;
      if (int64_t(s.size()) < width) s.insert(0, size_t(width - int64_t(s.size())), u' ');
      return setText(s);
    }
    case sftCurrent_Date: {
      TStampParts p = stampParts();
      return FResultType->SetDate(result, PackDate(p.Year, p.Month, p.Day));
    }
    // The milliseconds of the day become TIME ticks, while the timestamp below keeps plain
    // milliseconds.
    case sftCurrent_Time: return FResultType->SetTime(result, stampParts().Ms * TicksPerMillisecond);
    case sftCurrent_Timestamp: {
      TStampParts p = stampParts();
      return FResultType->SetTimeStamp(result, {PackDate(p.Year, p.Month, p.Day), int32_t(p.Ms)});
    }
    default: break;
  }
  // EXTRACT.
  TStampParts p = StampOf(*values[0], type(0));
  // Codes from sftExtractHour on are time parts, which also work on a TIME value; a date part of a
  // TIME raises error 44.
  bool timePart = FSqlFunction >= sftExtractHour;
  if (!timePart && !p.HasDate) throw ETdbEngine(44, TypeName(type(0)) + u"->DATE");
  int64_t part = 0;
  switch (FSqlFunction) {
    case sftExtractYear: part = p.Year; break;
    case sftExtractMonth: part = p.Month; break;
    case sftExtractDay: part = p.Day; break;
    case sftExtractWeekDay: part = IsoWeekDay(p); break;
    case sftExtractWeekDayName: return setText(KWeekDayNames[IsoWeekDay(p) - 1]);
    case sftExtractWeek: part = IsoWeek(p); break;
    case sftExtractHour: part = p.Ms / 3600000; break;
    case sftExtractMinute: part = p.Ms / 60000 % 60; break;
    case sftExtractSecond: part = p.Ms / 1000 % 60; break;
    case sftExtractMillisecond: part = p.Ms % 1000; break;
    default: throw ETdbEngine(187, GetFunctionName(FSqlFunction));
  }
  FResultType->SetInteger(result, part);
}

// ---------------------------------------------------------------------------
// CAST and CURRENTRECORDID.

void TSqlCastFunction::Prepare(TTplContext& context, TTdbPrepareOptions options, const TOuterReferenceCallback& outer) {
  TTdbFunction::Prepare(context, options, outer);
  // A null FTargetType means the target type text did not resolve to a type, which is reported as
  // error 187.
  if (!FTargetType) throw ETdbEngine(187, u"CAST AS " + FTargetTypeText);
  const TTdbDataType* from = FArgumentList[0]->GetDataType();
  // Convertibility is checked once here, so evaluation only has to convert.
  if (!TTdbDataType::CanConvert(from, FTargetType, true)) throw ETdbEngine(44, TypeName(from) + u"->" + TypeName(FTargetType));
  FResultType = FTargetType->GetNullableType(true);
}

void TSqlCastFunction::DoCalculate(TTdbDataValue& result, TTdbRltnIdxSet& rltnIdxs) {
  TTdbDataValue& v = FArgumentList[0]->Calculate(rltnIdxs);
  TTdbDataType::Convert(v, result, FArgumentList[0]->GetDataType(), FResultType, true);
}

// Keeps the context for DoCalculate, which reads through its accessors, so the context must
// outlive this node.
void TSqlCurrentRecordIdFunction::Prepare(TTplContext& context, TTdbPrepareOptions, const TOuterReferenceCallback&) {
  // The record id is the table's column of the record-id type.
  FContext = &context;
  // FBinding is cleared before the lookup. Error 50 with the table name is raised when there is no
  // accessor set, no matching column, or a column that is not of the record-id type.
  FBinding = {};
  if (!context.FAccessors || !context.FAccessors->FindColumn(FTableName, u"", FBinding) ||
      FBinding.DataType->GetColumnType() != ctRecordId)
    throw ETdbEngine(50, FTableName);
  FResultType = Type(ctLongInt);
}

void TSqlCurrentRecordIdFunction::DoCalculate(TTdbDataValue& result, TTdbRltnIdxSet& rltnIdxs) {
  TTdbValue id;
  // Reads the bound column of the current row and sets the relation's position, masked to 0..255,
  // in rltnIdxs before converting the id to LONGINT.
  FContext->FAccessors->ReadColumn(FBinding.RltnPos, FBinding.FieldNo, *id);
  rltnIdxs.set(size_t(FBinding.RltnPos) & 255);
  TTdbDataType::Convert(*id, result, FBinding.DataType, FResultType, true);
}

// ---------------------------------------------------------------------------
// Data functions.

void TVevavOzFunction::Prepare(TTplContext& context, TTdbPrepareOptions options, const TOuterReferenceCallback& outer) {
  TTdbFunction::Prepare(context, options, outer);
  // The descriptor's column type picks the result: wide text becomes unbounded text in the first
  // argument's collation, narrow text becomes 255 units, and anything else keeps its own type.
  switch (FDataFunc->FResultColumnType) {
    case ctWideString: FResultType = TextResult(FArgumentList.empty() ? nullptr : FArgumentList[0]->GetDataType()); break;
    case ctString: FResultType = NarrowText(255); break;
    default: FResultType = Type(FDataFunc->FResultColumnType); break;
  }
}

void TVevavOzFunction::DoCalculate(TTdbDataValue& result, TTdbRltnIdxSet& rltnIdxs) {
  std::vector<TTdbDataValue*> values;
  if (!CalculateArguments(values, rltnIdxs)) return FResultType->SetNull(result);
  auto type = [&](int i) { return FArgumentList[i]->GetDataType(); };
  auto number = [&](int i) { return type(i)->GetDouble(*values[i]); };
  auto integer = [&](int i) { return type(i)->GetInteger(*values[i]); };
  auto text = [&](int i) { return type(i)->GetWideString(*values[i]); };
  // optional gives argument i when it was passed and the fallback otherwise.
  auto optional = [&](int i, int64_t fallback) { return int(values.size()) > i ? integer(i) : fallback; };
  auto setText = [&](std::u16string_view s) { FResultType->SetWideString(result, s); };
  auto setInt = [&](int64_t v) { FResultType->SetInteger(result, v); };
  auto setDouble = [&](double d) {
    if (!std::isfinite(d)) throw ETdbEngine(43, FDataFunc->FName);
    FResultType->SetDouble(result, d);
  };
  auto makeDate = [&](int64_t y, int64_t m, int64_t d) {
    // Ranges first: a month or day beyond 32 bits must not wrap into a valid one.
    if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1 || d > 31 || !IsValidDate(int(y), int(m), int(d)))
      throw ETdbEngine(158, TdbFormat(u"%d.%d.%d", {d, m, y}));
    return PackDate(int(y), int(m), int(d));
  };
  auto makeMs = [&](int64_t h, int64_t m, int64_t s, int64_t ms) {
    if (h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 59 || ms < 0 || ms > 999)
      throw ETdbEngine(158, TdbFormat(u"%d:%d:%d.%d", {h, m, s, ms}));
    // The largest accepted time is 23:59:59.999, that is 86399999 ms, which fits in int32.
    return int32_t(((h * 60 + m) * 60 + s) * 1000 + ms);
  };
  switch (FDataFunc->FId) {
    case dfSin: return setDouble(std::sin(number(0)));
    case dfCos: return setDouble(std::cos(number(0)));
    case dfArcTan: return setDouble(std::atan(number(0)));
    case dfAscii: {
      std::u16string s = text(0);
      // Returns the code of the first UTF-16 unit; an empty text gives NULL.
      return s.empty() ? FResultType->SetNull(result) : setInt(s[0]);
    }
    case dfPos: {  // Pos(part, text): 1-based, 0 when absent
      std::u16string part = text(0);
      // For example, Pos('lo', 'hello') is 4.
      size_t at = TSqlTextSearch(part).Find(text(1));
      return setInt(at == std::u16string::npos ? 0 : int64_t(at) + 1);
    }
    case dfScan: {  // Scan(text, characters): the first character of text that is one of characters
      // For example, Scan('hello', 'xl') is 3, the place of the first 'l'.
      size_t at = text(0).find_first_of(text(1));
      return setInt(at == std::u16string::npos ? 0 : int64_t(at) + 1);
    }
    case dfLeftStr: case dfRightStr: {
      std::u16string s = text(0);
      // n is clamped to 0 .. length, so RightStr('hello', 2) is 'lo' and a count beyond the length
      // gives the whole text.
      size_t n = size_t(std::clamp<int64_t>(integer(1), 0, int64_t(s.size())));
      return setText(FDataFunc->FId == dfLeftStr ? s.substr(0, n) : s.substr(s.size() - n));
    }
    case dfFillStr: {  // FillStr(character, n)
      std::u16string c = text(0);
      int64_t n = std::clamp<int64_t>(integer(1), 0, 16382);
      return setText(c.empty() ? std::u16string() : std::u16string(size_t(n), c[0]));
    }
    case dfHexStr: {
      // The integer is read as unsigned, so -1 gives sixteen F digits. digits pads with zeros up
      // to at most 16, so HexStr(255, 4) is '00FF'.
      uint64_t v = uint64_t(integer(0));
      std::u16string hex;
      do hex.insert(hex.begin(), u"0123456789ABCDEF"[v & 15]), v >>= 4;
      while (v);
      int64_t digits = std::clamp<int64_t>(optional(1, 0), 0, 16);
      if (int64_t(hex.size()) < digits) hex.insert(0, size_t(digits - int64_t(hex.size())), u'0');
      return setText(hex);
    }
    case dfNewGuid: {
      TTdbGuid guid;
      // If getrandom fails or returns fewer bytes, every byte is drawn from the thread's engine
      // instead.
      if (getrandom(guid.Bytes, sizeof guid.Bytes, 0) != ssize_t(sizeof guid.Bytes))
        for (uint8_t& b : guid.Bytes) b = uint8_t(RandomEngine()());
      guid.Bytes[7] = uint8_t((guid.Bytes[7] & 0x0F) | 0x40);  // version 4 (Data3, little-endian)
      // The top two bits of byte 8 are set to 10.
      guid.Bytes[8] = uint8_t((guid.Bytes[8] & 0x3F) | 0x80);
      return FResultType->SetGuid(result, guid);
    }
    case dfCombineDateTime: {
      // The date comes from the first value and the milliseconds of the day from the second. A
      // TIME as the first argument has year 0 and so raises error 158 in makeDate.
      TStampParts date = StampOf(*values[0], type(0)), time = StampOf(*values[1], type(1));
      return FResultType->SetTimeStamp(result, {makeDate(date.Year, date.Month, date.Day), int32_t(time.Ms)});
    }
    case dfMakeTime:
      return FResultType->SetTime(result, makeMs(integer(0), integer(1), optional(2, 0), optional(3, 0)) * TicksPerMillisecond);
    case dfMakeDate: return FResultType->SetDate(result, makeDate(integer(0), integer(1), integer(2)));
    case dfMakeDateTime:
      return FResultType->SetTimeStamp(result, {makeDate(integer(0), integer(1), integer(2)),
                                                makeMs(integer(3), integer(4), optional(5, 0), optional(6, 0))});
    default: break;
  }
  // Year, Month and Day give 0 for a TIME value, while Week, WeekDayNo and DayOfWeek check HasDate
  // and give 0 or empty text.
  TStampParts p = StampOf(*values[0], type(0));
  switch (FDataFunc->FId) {
    case dfYear: return setInt(p.Year);
    case dfMonth: return setInt(p.Month);
    case dfDay: return setInt(p.Day);
    case dfWeek: return setInt(p.HasDate ? IsoWeek(p) : 0);
    case dfWeekDayNo: return setInt(p.HasDate ? IsoWeekDay(p) : 0);
    case dfDayOfWeek: return setText(p.HasDate ? KWeekDayNames[IsoWeekDay(p) - 1] : u"");
    case dfHour: return setInt(p.Ms / 3600000);
    case dfMinute: return setInt(p.Ms / 60000 % 60);
    case dfSecond: return setInt(p.Ms / 1000 % 60);
    case dfMillisecond: return setInt(p.Ms % 1000);
    // TimeStr and DateTimeStr take the format selector from the second argument, and an absent
    // selector gives hh:mm:ss. DateStr writes dd.mm.yyyy.
    case dfTimeStr: return setText(FormatTime(p.Ms, TimeFormat(optional(1, 0))));
    case dfDateStr: return setText(FormatDate(p));
    case dfDateTimeStr: return setText(FormatDate(p) + u" " + FormatTime(p.Ms, TimeFormat(optional(1, 0))));
    // A data function id not handled above raises error 187 with the function's name.
    default: throw ETdbEngine(187, FDataFunc->FName);
  }
}

}  // namespace tdb
