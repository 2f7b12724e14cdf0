// Preparation and evaluation of expressions and conditions: literals, binding of
// columns and parameters, typing, arithmetic with explicit overflow checks,
// three-valued comparisons, IN, BETWEEN, LIKE, HAS and CASE. See TdbExpression.h.
#include <algorithm>
#include <charconv>
#include <cmath>

#include "TdbCollation.h"
#include "TdbCommon.h"
#include "TdbExpression.h"

namespace tdb {

namespace {

// Level given to the literal, text and NULL types that this file builds itself.
constexpr int16_t KLevel = 6;
// Longest text kept as a wide string. SqlTextType switches to a wide memo above it, and a
// parameter that meets a string column is given this length.
constexpr int32_t KMaxWideString = 16382;

// Narrows UTF-16 to single bytes for std::from_chars. Any character from 0x80 up becomes '?',
// which no numeric parse accepts, so such text fails instead of being misread.
std::string Ascii(std::u16string_view text) {
  std::string s;
  for (char16_t c : text) s += c < 0x80 ? char(c) : '?';
  return s;
}

// Succeeds only when the whole text is a base-10 integer that fits int64_t. An empty text,
// trailing characters or an out-of-range value all return false.
bool ReadInt(std::u16string_view text, int64_t& v) {
  std::string s = Ascii(text);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

// Works as ReadInt, but also rejects infinities and NaN, so "inf" and an out-of-range "1e999"
// never become a float value.
bool ReadDouble(std::u16string_view text, double& v) {
  std::string s = Ascii(text);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size() && std::isfinite(v);
}

// False on empty input, so an empty part such as the middle of "1..2024" is rejected.
bool AllDigits(std::u16string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; });
}

// Keeps empty pieces so callers can check counts exactly: "1..2024" yields three parts with an
// empty middle, and an empty text yields one empty part.
std::vector<std::u16string_view> Split(std::u16string_view text, char16_t separator) {
  std::vector<std::u16string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::u16string_view::npos ? std::u16string_view::npos : end - start));
    if (end == std::u16string_view::npos) return parts;
    start = end + 1;
  }
}

// d.m.y; a year of one or two digits is 20yy below 30 and 19yy otherwise.
bool ReadDate(std::u16string_view text, int32_t& packed) {
  // Each part must be all digits, with at most 2, 2 and 4 digits. The ReadInt results are ignored
  // because such parts always parse. Example: "5.3.24" gives 5 March 2024 and "5.3.95" gives 1995;
  // a three-digit year is kept as written.
  auto parts = Split(text, u'.');
  if (parts.size() != 3 || !AllDigits(parts[0]) || !AllDigits(parts[1]) || !AllDigits(parts[2])) return false;
  if (parts[0].size() > 2 || parts[1].size() > 2 || parts[2].size() > 4) return false;
  int64_t day = 0, month = 0, year = 0;
  ReadInt(parts[0], day), ReadInt(parts[1], month), ReadInt(parts[2], year);
  if (parts[2].size() <= 2) year += year < 30 ? 2000 : 1900;
  // The day's range within its month is left to IsValidDate, so "31.2.2024" fails here before
  // PackDate is reached.
  if (!IsValidDate(int(year), int(month), int(day))) return false;
  packed = PackDate(int(year), int(month), int(day));
  return true;
}

// h:m[:s[.fraction]] as milliseconds since midnight.
bool ReadTime(std::u16string_view text, int64_t& ms) {
  // Takes two or three colon-separated parts. A fraction is allowed only after the seconds and is
  // split off at the first dot of the third part.
  auto parts = Split(text, u':');
  if (parts.size() < 2 || parts.size() > 3) return false;
  std::u16string_view fraction;
  if (parts.size() == 3) {
    size_t dot = parts[2].find(u'.');
    if (dot != std::u16string_view::npos) fraction = parts[2].substr(dot + 1), parts[2] = parts[2].substr(0, dot);
  }
  int64_t h = 0, m = 0, s = 0, f = 0;
  // Hours, minutes and seconds each take one or two digits; their ranges are checked after
  // parsing.
  for (auto p : parts)
    if (!AllDigits(p) || p.size() > 2) return false;
  ReadInt(parts[0], h), ReadInt(parts[1], m);
  if (parts.size() == 3) ReadInt(parts[2], s);
  if (!fraction.empty()) {
    if (!AllDigits(fraction)) return false;
    // Only the first three fraction digits count, padded on the right with zeros: ".5" is 500 ms,
    // ".25" is 250 and ".1239" is 123.
    std::u16string three(fraction.substr(0, 3));
    three.resize(3, u'0');
    ReadInt(three, f);
  }
  // Example: "12:30:15.25" passes and yields ((12*60+30)*60+15)*1000+250 = 45015250 ms, while
  // "24:00" fails here.
  if (h > 23 || m > 59 || s > 59) return false;
  ms = ((h * 60 + m) * 60 + s) * 1000 + f;
  return true;
}

// Every overflow report goes through here, so arithmetic errors carry the SQL text of the failing
// expression.
[[noreturn]] void RaiseOverflow(std::u16string_view sqlText) { throw ETdbEngine(43, sqlText); }

// Runs `compute`; an overflow of the type system (81) or an infinite float result
// becomes error 43 naming `sqlText`.
template <class F>
void Checked(F&& compute, const TTdbDataType* resultType, TTdbDataValue& result, auto&& sqlText) {
  // sqlText is a callable that is evaluated only when an error is raised, so building the text
  // costs nothing on success. Engine errors with other codes pass through unchanged.
  try {
    compute();
  } catch (const ETdbEngine& e) {
    if (e.GetCode() == 81) RaiseOverflow(sqlText());
    throw;
  }
  // A float result is also checked after the computation: an infinite, non-NULL value is reported
  // as the same overflow as error 81.
  if (resultType && resultType->GetColumnType() == ctFloat && !resultType->IsNull(result) &&
      !std::isfinite(resultType->GetDouble(result)))
    RaiseOverflow(sqlText());
}

// Used in type-mismatch messages, where "?" stands for an operand that has no type.
std::u16string TypeName(const TTdbDataType* type) {
  return type ? TdbUtf8ToUtf16(type->GetSqlName()) : std::u16string(u"?");
}

}  // namespace

const TTdbDataType* SqlNullableType(const TTdbDataType* type) {
  // A record id becomes a nullable long integer of the same level instead of a nullable record id.
  // CASE uses this for its result, which may be NULL.
  if (type->GetColumnType() == ctRecordId) return TTdbDataType::GetDataType(ctLongInt, true, type->GetLevel());
  return type->GetNullableType(true);
}

// A string type that holds `length` characters in `collation`: a wide string, or a
// wide memo beyond what a string holds.
const TTdbDataType* SqlTextType(int32_t length, const std::u16string& collation) {
  // Example: length 0 gives a wide string of length 1, 16382 gives a wide string, and 16383 gives
  // a wide memo with length argument 0.
  if (length > KMaxWideString) return TTdbDataType::GetStringType(ctWideMemo, true, 0, collation, KLevel);
  return TTdbDataType::GetStringType(ctWideString, true, std::max<int32_t>(length, 1), collation, KLevel);
}

int16_t ClassifySqlNumber(std::u16string_view text) {
  // The order of tests matters. An underscore means date-time even with dots, and exactly two dots
  // mean a date. A colon then means a time, so "12:30:15.5" with one dot is a time. Three or more
  // dots are error 41. Only then is integer tried before float: "15" is an integer, while "1.5"
  // and "1e3" are floats.
  if (text.find(u'_') != std::u16string_view::npos) return ctDateTime;
  size_t dots = std::count(text.begin(), text.end(), u'.');
  if (dots == 2) return ctDate;
  if (text.find(u':') != std::u16string_view::npos) return ctTime;
  if (dots >= 3) throw ETdbEngine(41, text);
  int64_t i;
  double d;
  if (ReadInt(text, i)) return ctInt64;
  if (ReadDouble(text, d)) return ctFloat;
  throw ETdbEngine(46, text);
}

std::unique_ptr<TTdbSimpleFactor> TTdbSimpleFactor::CreateLiteral(std::u16string_view text, int16_t columnType) {
  // The literal's text is kept in FColumnName, from which PrepareLiteral later retypes string
  // literals.
  std::unique_ptr<TTdbSimpleFactor> f(new TTdbSimpleFactor);
  f->FType = sftLiteral;
  f->FLiteralColumnType = columnType;
  f->FColumnName = text;
  TTdbDataValue& value = *f->FLiteralValue;
  // Sets FLiteralType as a side effect and returns it, so the value can be written in the same
  // expression.
  auto type = [&](int16_t code) { return f->FLiteralType = TTdbDataType::GetDataType(code, true, KLevel); };
  switch (columnType) {
    case ctNullType: type(ctNullType)->SetNull(value); break;
    case ctString: case ctWideString:
      // Sized to the text and capped at INT32_MAX; a long text becomes a wide memo through
      // SqlTextType.
      f->FLiteralType = SqlTextType(int32_t(std::min<size_t>(text.size(), INT32_MAX)), u"");
      f->FLiteralType->SetWideString(value, text);
      break;
    // Any text that EqualText does not find equal to TRUE stores 0.
    case ctBoolean: type(ctBoolean)->SetInteger(value, EqualText(text, u"TRUE") ? 1 : 0); break;
    case ctDate: {
      int32_t packed;
      if (!ReadDate(text, packed)) throw ETdbEngine(158, text);
      type(ctDate)->SetDate(value, packed);
      break;
    }
    case ctTime: {
      int64_t ms;
      if (!ReadTime(text, ms)) throw ETdbEngine(158, text);
      // ReadTime yields milliseconds, but the stored time is in ticks.
      type(ctTime)->SetTime(value, ms * TicksPerMillisecond);
      break;
    }
    case ctDateTime: {
      // The date is everything before the first underscore and the time everything after it, e.g.
      // "5.3.2024_12:30".
      size_t underscore = text.find(u'_');
      int32_t packed;
      int64_t ms;
      if (underscore == std::u16string_view::npos || !ReadDate(text.substr(0, underscore), packed) ||
          !ReadTime(text.substr(underscore + 1), ms))
        throw ETdbEngine(158, text);
      type(ctDateTime)->SetTimeStamp(value, {packed, int32_t(ms)});
      break;
    }
    case ctFloat: {
      double d;
      if (!ReadDouble(text, d)) throw ETdbEngine(46, text);
      type(ctFloat)->SetDouble(value, d);
      break;
    }
    // Typed with the requested integer kind itself, not always with a 64-bit kind.
    default: {  // the integer kinds
      int64_t i;
      if (!ReadInt(text, i)) throw ETdbEngine(46, text);
      type(columnType)->SetInteger(value, i);
      break;
    }
  }
  return f;
}

// ---------------------------------------------------------------------------
// Factors.

void TTdbFactor::PrepareSign() {
  // FUnsignedType keeps the operand's own type. DoCalculate results are in that type, and
  // Calculate negates from it into FDataType.
  FUnsignedType = FDataType;
  if (FSign != sfsMinus || !FDataType) return;
  // The negated type may differ from the operand's. A type without unary minus is error 44,
  // reported as "<type>->-".
  const TTdbDataType* negated = FDataType->GetResultDataType(duoMinus);
  if (!negated) throw ETdbEngine(44, TypeName(FDataType) + u"->-");
  FDataType = negated;
}

TTdbDataValue& TTdbFactor::Calculate(TTdbRltnIdxSet& rltnIdxs) {
  try {
    // DoCalculate may return a column buffer, the literal or a variable's value, so a negation is
    // written into FValue and never back into that value.
    TTdbDataValue& value = DoCalculate(rltnIdxs);
    if (FSign != sfsMinus) return value;
    Checked([&] { FDataType->CalculateWith(duoMinus, *FValue, value, FUnsignedType); }, FDataType, *FValue,
            [&] { return GetSqlText(); });
    return *FValue;
  } catch (const ETdbEngine&) {
    throw;
  } catch (const Exception& e) {
    // A value the type system cannot convert ('x' as a date) fails the statement
    // as an engine error with the type system's message, as every other error of
    // evaluation does, so that the statement records it.
    throw ETdbEngine(135, e.GetMessage());
  }
}

const TTdbDataType* TTdbSimpleFactor::ReferenceColumnType() const {
  // Only a reference that is a bare column name gives a type; a reference to any other expression
  // gives nothing.
  if (!FReference || !FReference->IsColumnName()) return nullptr;
  return FReference->GetDataType();
}

void TTdbSimpleFactor::Prepare(TTplContext& context, TTdbPrepareOptions options, const TOuterReferenceCallback& outer) {
  // Kept for DoCalculate and ReadInteger, which read columns through its accessors.
  FContext = &context;
  switch (FType) {
    case sftColumn: PrepareColumn(context, outer); break;
    case sftOuterReference:
      // A factor that became an outer reference while being prepared as a column is bound again,
      // so a later preparation can find the column locally. Other outer references keep their
      // variable.
      if (FWasOuterColumn) {
        FType = sftColumn;
        PrepareColumn(context, outer);
      }
      break;
    case sftLiteral: PrepareLiteral(context, options); break;
    case sftParameter: PrepareParameter(context); break;
    case sftExpression:
      FExpression->Prepare(context, options, outer);
      FDataType = FExpression->GetDataType();
      break;
    case sftFunction:
      FSqlFunction->Prepare(context, options, outer);
      FDataType = FSqlFunction->GetResultType();
      break;
    default: break;
  }
  // Runs after every branch, since the sign check needs the final FDataType.
  PrepareSign();
}

void TTdbSimpleFactor::PrepareColumn(TTplContext& context, const TOuterReferenceCallback& outer) {
  // Cleared both before and after the lookup, so a failed FindColumn leaves no partial binding
  // behind for DoCalculate.
  FBinding = {};
  if (context.FAccessors && context.FAccessors->FindColumn(FQualifier, FColumnName, FBinding)) {
    FDataType = FBinding.DataType;
    return;
  }
  FBinding = {};
  // When the column is not found locally, the outer callback may supply a variable of an enclosing
  // query, which the factor then reads. Otherwise error 50 names the column.
  if (outer) {
    if (TTdbSqlVariable* variable = outer(FQualifier, FColumnName)) {
      FType = sftOuterReference;
      FWasOuterColumn = true;
      FVariable = variable;
      FDataType = variable->GetDataType();
      return;
    }
  }
  throw ETdbEngine(50, GetColumnNameOrLiteral());
}

void TTdbSimpleFactor::PrepareLiteral(const TTplContext& context, TTdbPrepareOptions options) {
  // Only string literals are retyped; other literals keep the type CreateLiteral gave them.
  if (IsStringKind(FLiteralColumnType)) {
    // A text compared with a column takes the column's collation, or the column's
    // type when that is not a string; never a shorter string type (no truncation).
    const TTdbDataType* column = ReferenceColumnType();
    if (column && IsStringKind(column->GetColumnType())) {
      auto* stringType = static_cast<const TTdbStringType*>(column);
      // The length comes from the literal's own text, not from the column, while the collation
      // comes from the column.
      FLiteralType = SqlTextType(int32_t(FColumnName.size()), stringType->GetCollationName());
      FLiteralType->SetWideString(*FLiteralValue, FColumnName);
    } else if (column && column->GetColumnType() != ctNullType) {
      // Converted once here to the column's nullable variable type. Example: '2024' against an
      // integer column becomes an integer value, so rows compare numbers rather than texts.
      const TTdbDataType* target = TTdbDataType::GetVariableType(column)->GetNullableType(true);
      std::u16string text = FColumnName;
      // With local formats a number may be written with the session's decimal
      // character ('2,5' for a float column).
      if ((options & tpoLocalFormats) && target->GetColumnType() == ctFloat && context.FDecimalChar != u'.')
        for (char16_t& c : text)
          if (c == context.FDecimalChar) c = u'.';
      TTdbValue converted;
      try {
        target->ConvertFromString(*converted, text);
      } catch (const ETdbEngine&) {
        throw;
      } catch (const Exception&) {
        // A text that is no value of the column's type is a statement error, as
        // the same literal written without quotes would be.
        int16_t kind = target->GetColumnType();
        // Dates and times report error 158 with the original text, as CreateLiteral does for an
        // unquoted one; other kinds report error 44.
        if (kind == ctDate || kind == ctTime || kind == ctDateTime) throw ETdbEngine(158, FColumnName);
        throw ETdbEngine(44, u"String->" + TdbUtf8ToUtf16(target->GetSqlName()));
      }
      // Copied into the literal's own value, so the result no longer depends on the temporary.
      target->CopyTo(*converted, *FLiteralValue);
      FLiteralType = target;
    } else {
      // With no column to follow, the literal is a wide string typed by its text alone.
      FLiteralType = SqlTextType(int32_t(FColumnName.size()), u"");
      FLiteralType->SetWideString(*FLiteralValue, FColumnName);
    }
  }
  FDataType = FLiteralType;
}

void TTdbSimpleFactor::PrepareParameter(TTplContext& context) {
  // A parameter cannot be bound without a variable list; error 50 names it.
  if (!context.FVariables) throw ETdbEngine(50, FColumnName);
  FVariable = context.FVariables->Find(FColumnName);
  // Parameters of one name share one variable, which is added on first use.
  if (!FVariable) FVariable = &context.FVariables->Add(FColumnName);
  // Typed from the column it meets; a text in the column's collation, but never
  // cut to the column's length (a pattern may be longer than the values).
  const TTdbDataType* column = ReferenceColumnType();
  // Only the first reference that has a column types the variable. A parameter that meets no
  // column and has no type keeps FDataType null, which CheckTypes and PrepareChain report as error
  // 144.
  if (!FVariable->GetDataType() && column) {
    FVariable->SetDataType(IsStringKind(column->GetColumnType())
                               ? SqlTextType(KMaxWideString, static_cast<const TTdbStringType*>(column)->GetCollationName())
                               : TTdbDataType::GetVariableType(column)->GetNullableType(true));
  }
  FDataType = FVariable->GetDataType();
}

TTdbDataValue& TTdbSimpleFactor::DoCalculate(TTdbRltnIdxSet& rltnIdxs) {
  switch (FType) {
    case sftLiteral: return *FLiteralValue;
    case sftColumn:
      // Each evaluation reads the current row into FValue and marks the relation position, masked
      // to its low 8 bits, in rltnIdxs. The AND and OR evaluation passes these sets up.
      FContext->FAccessors->ReadColumn(FBinding.RltnPos, FBinding.FieldNo, *FValue);
      rltnIdxs.set(size_t(FBinding.RltnPos) & 255);
      return *FValue;
    case sftParameter:
    case sftOuterReference:
      // A parameter or outer variable is read where it lies. A missing or valueless variable is
      // error 161, with ":" before its name.
      if (!FVariable || !FVariable->HasValue()) throw ETdbEngine(161, u":" + FColumnName);
      return FVariable->GetValue();
    case sftExpression: return FExpression->Calculate(rltnIdxs);
    case sftFunction: FSqlFunction->DoCalculate(*FValue, rltnIdxs); return *FValue;
    default: throw ETdbEngine(161, GetSqlText());
  }
}

int TTdbSimpleFactor::ReadInteger(int64_t& number, TTdbRltnIdxSet& rltnIdxs) const {
  // Returns -1 for anything but a prepared column, which tells EvaluateIntegerTest to fall back to
  // general evaluation. Otherwise it returns the accessor's result, where EvaluateIntegerTest
  // takes zero as NULL and a positive value as a number read.
  if (FType != sftColumn || !FContext || !FContext->FAccessors) return -1;
  rltnIdxs.set(size_t(FBinding.RltnPos) & 255);
  return FContext->FAccessors->ReadInteger(FBinding.RltnPos, FBinding.FieldNo, number);
}

// ---------------------------------------------------------------------------
// Arithmetic: chains applied from left to right.

// Operands joined by operators of one precedence (a term's factors, an
// expression's terms), typed and computed from left to right.
template <class TItem>
const TTdbDataType* PrepareChain(std::vector<TItem>& items, std::vector<const TTdbDataType*>& stepTypes) {
  // items must not be empty, since items[0] starts the chain. stepTypes[i-1] is the type after
  // applying item i, so a + b - c has two entries.
  stepTypes.clear();
  const TTdbDataType* type = items[0].Operand->GetDataType();
  for (size_t i = 1; i < items.size(); ++i) {
    const TTdbDataType* right = items[i].Operand->GetDataType();
    // Names the operand without a type. Only the first operand can be the untyped one here, since
    // every later accumulated type is a result type.
    if (!type || !right) {
      std::u16string text;
      items[type ? i : i - 1].Operand->SqlText(text);
      throw ETdbEngine(144, text);
    }
    // Each step is typed from the accumulated type, so a chain is left-associative.
    const TTdbDataType* result = TTdbDataType::GetResultDataType(items[i].Op, type, right);
    if (!result) throw ETdbEngine(44, TypeName(type) + u"->" + TypeName(right));
    stepTypes.push_back(result);
    type = result;
  }
  return type;
}

template <class TItem, class TOwner>
TTdbDataValue& CalculateChain(std::vector<TItem>& items, const std::vector<const TTdbDataType*>& stepTypes,
                              TTdbValue& first, TTdbValue& second, TTdbRltnIdxSet& rltnIdxs, const TOwner& owner) {
  // A single operand's value is returned as it is, without a step.
  TTdbDataValue* acc = &items[0].Operand->Calculate(rltnIdxs);
  if (items.size() == 1) return *acc;
  const TTdbDataType* accType = items[0].Operand->GetDataType();
  TTdbDataValue* cells[2] = {&*first, &*second};  // the result never overwrites an operand
  for (size_t i = 1; i < items.size(); ++i) {
    auto& operand = *items[i].Operand;
    TTdbDataValue& right = operand.Calculate(rltnIdxs);
    // Results alternate between the two cells: step 1 writes second, step 2 first and step 3
    // second again. So the output cell is never the one acc points at.
    TTdbDataValue* out = cells[i & 1];
    const TTdbDataType* stepType = stepTypes[i - 1];
    Checked([&] { TTdbDataType::Calculate(items[i].Op, *acc, right, *out, accType, operand.GetDataType(), stepType); },
            stepType, *out, [&] {
              std::u16string text;
              owner.SqlText(text);
              return text;
            });
    // The returned value lives in first or second, which the owner keeps until its next Calculate.
    acc = out, accType = stepType;
  }
  return *acc;
}

void TTdbTerm::Prepare(TTplContext& context, TTdbPrepareOptions options, const TOuterReferenceCallback& outer) {
  for (auto& item : FFactors) item.Operand->Prepare(context, options, outer);
  FDataType = PrepareChain(FFactors, FStepTypes);
}

TTdbDataValue& TTdbTerm::Calculate(TTdbRltnIdxSet& rltnIdxs) {
  return CalculateChain(FFactors, FStepTypes, FValue, FScratch, rltnIdxs, *this);
}

void TTdbExpression::Prepare(TTplContext& context, TTdbPrepareOptions options, const TOuterReferenceCallback& outer) {
  for (auto& item : FTerms) item.Operand->Prepare(context, options, outer);
  FDataType = PrepareChain(FTerms, FStepTypes);
}

TTdbDataValue& TTdbExpression::Calculate(TTdbRltnIdxSet& rltnIdxs) {
  return CalculateChain(FTerms, FStepTypes, FValue, FScratch, rltnIdxs, *this);
}

// For callers that do not track relations; the set is discarded.
TTdbDataValue& TTdbExpression::Calculate() {
  TTdbRltnIdxSet ignored;
  return Calculate(ignored);
}

// ---------------------------------------------------------------------------
// CASE.

void TTdbSqlCaseOperation::Prepare(TTplContext& context, TTdbPrepareOptions options, const TOuterReferenceCallback& outer) {
  // Conditions are prepared before the branches. FThenExpressions holds one THEN per WHEN, plus an
  // ELSE as its last item when it has one item more.
  for (auto& c : FWhenConditions) c->Prepare(context, options, outer);
  const TTdbDataType* type = nullptr;
  for (auto& e : FThenExpressions) {
    e->Prepare(context, options, outer);
    const TTdbDataType* t = e->GetDataType();
    // NULL-typed branches take no part in the type, and if all of them are NULL the CASE has the
    // NULL type. Otherwise the types are merged pairwise through GetSuperType, and error 44 is
    // raised when two types have none.
    if (!t || t->GetColumnType() == ctNullType) continue;
    if (!type) {
      type = t;
      continue;
    }
    const TTdbDataType* super = TTdbDataType::GetSuperType(type, t);
    if (!super) throw ETdbEngine(44, TypeName(t) + u"->" + TypeName(type));
    type = super;
  }
  // Made nullable because a CASE with no WHEN holding and no ELSE yields NULL.
  FDataType = type ? SqlNullableType(type) : TTdbDataType::GetNullType(KLevel);
  PrepareSign();
}

TTdbDataValue& TTdbSqlCaseOperation::DoCalculate(TTdbRltnIdxSet& rltnIdxs) {
  TTdbExpression* chosen = nullptr;
  // The first WHEN that is TRUE wins; UNKNOWN counts as not holding.
  for (size_t i = 0; i < FWhenConditions.size() && !chosen; ++i)
    if (FWhenConditions[i]->EvaluateTruth(rltnIdxs) == ttTrue) chosen = FThenExpressions[i].get();
  if (!chosen && FThenExpressions.size() > FWhenConditions.size()) chosen = FThenExpressions.back().get();
  // No WHEN held and no ELSE: NULL, never the previous row's value.
  if (!chosen) {
    FUnsignedType->SetNull(*FValue);
    return *FValue;
  }
  TTdbDataValue& value = chosen->Calculate(rltnIdxs);
  // Converted into the CASE's unsigned type, since branches may differ in type; Calculate then
  // applies any sign.
  TTdbDataType::Convert(value, *FValue, chosen->GetDataType(), FUnsignedType, true);
  return *FValue;
}

// ---------------------------------------------------------------------------
// Conditions.

static bool IsBareOperand(const TTdbExpression* e) {
  // Only an unsigned literal or parameter that stands alone counts; -:p or 1+:p are typed by
  // themselves.
  TTdbFactor* f = e ? e->GetSimpleFactor() : nullptr;
  return f && f->GetSign() == sfsNone && (f->IsLiteral() || f->IsParam());
}

// Prepares `first` and then `second`, giving a bare literal or parameter the other
// side as its reference (so it is typed after the column it meets).
static void PreparePair(TTdbExpression& left, TTdbExpression* right, TTplContext& context, TTdbPrepareOptions options,
                        const TOuterReferenceCallback& outer) {
  // With a bare left and a non-bare right, as in :p = Col, the right is prepared first so the left
  // can be typed after it. When both are bare, the left is prepared without a reference.
  if (right && IsBareOperand(&left) && !IsBareOperand(right)) {
    right->Prepare(context, options, outer);
    left.SetReferenceExpression(right);
    left.Prepare(context, options, outer);
    return;
  }
  left.Prepare(context, options, outer);
  if (!right) return;
  if (IsBareOperand(right)) right->SetReferenceExpression(&left);
  right->Prepare(context, options, outer);
}

void TTdbBooleanFactor::PrepareOperands(TTplContext& context, TTdbPrepareOptions options,
                                        const TOuterReferenceCallback& outer) {
  PreparePair(*FExpressionLeft, FExpressionRight.get(), context, options, outer);
  if (FExpressionRightEx) {
    // BETWEEN's second bound and the IN items are typed from the left operand, which PreparePair
    // has already prepared.
    if (IsBareOperand(FExpressionRightEx.get())) FExpressionRightEx->SetReferenceExpression(FExpressionLeft.get());
    FExpressionRightEx->Prepare(context, options, outer);
  }
  if (FValueSet)
    for (int i = 0; i < FValueSet->GetExpressionCount(); ++i) {
      TTdbExpression& e = FValueSet->GetExpressions(i);
      if (IsBareOperand(&e)) e.SetReferenceExpression(FExpressionLeft.get());
      e.Prepare(context, options, outer);
    }
}

void TTdbBooleanFactor::CheckComparable(const TTdbExpression& left, const TTdbExpression& right) const {
  if (!TTdbDataType::CanCompare(left.GetDataType(), right.GetDataType()))
    throw ETdbEngine(44, TypeName(right.GetDataType()) + u"->" + TypeName(left.GetDataType()));
}

void TTdbBooleanFactor::CheckTypes() const {
  // Missing operands are null entries here and are skipped; IN items are appended.
  std::vector<const TTdbExpression*> operands = {FExpressionLeft.get(), FExpressionRight.get(), FExpressionRightEx.get()};
  if (FValueSet)
    for (int i = 0; i < FValueSet->GetExpressionCount(); ++i) operands.push_back(&FValueSet->GetExpressions(i));
  for (const TTdbExpression* e : operands)
    if (e && !e->GetDataType()) throw ETdbEngine(144, e->GetSqlText());
  switch (FComparisonOperator) {
    case tcoIsNull: case tcoIsNotNull: return;
    case tcoLike: case tcoHas: case tcoContains:
      // Both sides must be text or the NULL type; no conversion is tried.
      for (const TTdbExpression* e : {FExpressionLeft.get(), FExpressionRight.get()})
        if (e && !IsStringKind(e->GetDataType()->GetColumnType()) && e->GetDataType()->GetColumnType() != ctNullType)
          throw ETdbEngine(44, TypeName(e->GetDataType()) + u"-> String");
      return;
    default:
      // Every other operand is checked against the left one, not against each other: both bounds
      // for BETWEEN and each item for IN.
      for (size_t i = 1; i < operands.size(); ++i)
        if (operands[i]) CheckComparable(*FExpressionLeft, *operands[i]);
  }
}

// column = 'text*' with jokers on: a LIKE of the prefix.
void TTdbBooleanFactor::ApplyJokers(TTplContext& context, TTdbPrepareOptions options, const TOuterReferenceCallback& outer) {
  // Runs after the operands are prepared, so the left type is known, and before CheckTypes, which
  // then checks the new LIKE.
  if (!(options & tpoUseJokers) || FComparisonOperator != tcoEqual || !FExpressionRight) return;
  auto* literal = dynamic_cast<TTdbSimpleFactor*>(FExpressionRight->GetSimpleFactor());
  if (!literal || !literal->IsLiteral() || !FExpressionLeft->GetDataType() ||
      !IsStringKind(FExpressionLeft->GetDataType()->GetColumnType()))
    return;
  std::u16string text = literal->GetColumnNameOrLiteral();
  // Only a trailing '*' counts: Name = 'Mei*' becomes Name LIKE 'Mei%', and other '*' characters
  // stay in the pattern unchanged.
  if (text.empty() || text.back() != u'*') return;
  text.back() = u'%';
  // The new literal is prepared against the left column, so it takes that column's collation.
  FExpressionRight = TTdbExpression::CreateLiteral(text, ctWideString);
  FExpressionRight->SetReferenceExpression(FExpressionLeft.get());
  FExpressionRight->Prepare(context, options, outer);
  FComparisonOperator = tcoLike;
}

void TTdbBooleanFactor::Prepare(TTplContext& context, TTdbPrepareOptions options, const TOuterReferenceCallback& outer) {
  FOptions = options;
  // A factor that holds a condition has no operands of its own, so all preparation is delegated to
  // it.
  if (FSearchCondition) return FSearchCondition->Prepare(context, options, outer);
  PrepareOperands(context, options, outer);
  ApplyJokers(context, options, outer);
  CheckTypes();
  // Called last, so that it sees the final operator after ApplyJokers.
  PrepareIntegerTest();
}

void TTdbBooleanFactor::PrepareIntegerTest() {
  // Reset first, so a re-preparation never keeps a test from an earlier one.
  FIntegerTest = {};
  switch (FComparisonOperator) {
    case tcoEqual: case tcoUnequal: case tcoLess: case tcoLessOrEqual: case tcoGreater: case tcoGreaterOrEqual: break;
    default: return;
  }
  // Only a plain comparison of two operands qualifies.
  if (FSearchCondition || FExpressionRightEx || FValueSet || !FExpressionRight) return;
  auto bare = [](const TTdbExpression& e) { return dynamic_cast<TTdbSimpleFactor*>(e.GetSimpleFactor()); };
  auto integer = [](const TTdbSimpleFactor* f) {
    return f && f->GetDataType() && IsIntegerKind(f->GetDataType()->GetColumnType());
  };
  // The column side must be a bound column factor of an integer kind, and the constant an unsigned
  // integer literal or parameter.
  auto column = [&](const TTdbSimpleFactor* f) { return integer(f) && f->GetType() == sftColumn && f->IsColumnName(); };
  auto constant = [&](const TTdbSimpleFactor* f) {
    return integer(f) && f->GetSign() == sfsNone && (f->IsLiteral() || f->IsParam());
  };
  TTdbSimpleFactor* left = bare(*FExpressionLeft);
  TTdbSimpleFactor* right = bare(*FExpressionRight);
  TIntegerTest test{FExpressionLeft.get(), FExpressionRight.get(), FComparisonOperator};
  if (column(left) && constant(right)) {
    test.Column = left, test.Constant = right, test.Op = FComparisonOperator;
  } else if (column(right) && constant(left)) {
    // The operands are swapped so the column is always on the left: 5 < Col is tested as Col > 5.
    test.Column = right, test.Constant = left, test.Op = MirroredComparison(FComparisonOperator);
  } else {
    return;
  }
  // A literal is read once here, including whether it is NULL. A parameter stays unfixed and is
  // read at evaluation.
  if (test.Constant->IsLiteral()) {
    const TTdbDataValue& value = test.Constant->GetLiteralValue();
    const TTdbDataType* type = test.Constant->GetDataType();
    test.Fixed = true;
    test.FixedNull = type->IsNull(value);
    test.FixedNumber = test.FixedNull ? 0 : type->GetInteger(value);
  }
  FIntegerTest = test;
}

// Gives the logical complement, not the mirror: NOT (a < b) is a >= b. Operators without a
// complement give tcoNone.
TTdbComparisonOperator NegatedComparison(TTdbComparisonOperator op) {
  switch (op) {
    case tcoEqual: return tcoUnequal;
    case tcoUnequal: return tcoEqual;
    case tcoLess: return tcoGreaterOrEqual;
    case tcoLessOrEqual: return tcoGreater;
    case tcoGreater: return tcoLessOrEqual;
    case tcoGreaterOrEqual: return tcoLess;
    default: return tcoNone;
  }
}

bool TTdbBooleanFactor::TIntegerTest::ReadParameter(int64_t& number) const {
  TTdbRltnIdxSet none;  // a parameter reads no table
  TTdbDataValue& value = Constant->Calculate(none);
  const TTdbDataType* type = Constant->GetDataType();
  // A NULL parameter returns false and leaves number unchanged.
  if (type->IsNull(value)) return false;
  number = type->GetInteger(value);
  return true;
}

bool TTdbBooleanFactor::EvaluateIntegerTest(TTdbRltnIdxSet& rltnIdxs, TTdbTruth& result) {
  const TIntegerTest* test = GetIntegerTest();
  // A false return means no fast path applies, and DoEvaluate then calculates the operands itself.
  if (!test) return false;
  int64_t column = 0;
  const int read = test->Column->ReadInteger(column, rltnIdxs);
  if (read < 0) return false;
  int64_t constant = 0;
  // The constant is read even beside a NULL column: a parameter without a value fails.
  const bool known = test->ReadConstant(constant) && read > 0;
  // Example: Col = 7 with the column read as 7 and a fixed 7 gives TRUE, while a NULL column gives
  // UNKNOWN.
  result = !known ? ttUnknown : test->Holds(test->Op, column, constant) ? ttTrue : ttFalse;
  return true;
}

TTdbTruth TTdbBooleanFactor::Compare(TTdbComparisonOperator op, TTdbDataValue& left, const TTdbDataType* leftType,
                                     TTdbDataValue& right, const TTdbDataType* rightType) const {
  // A negative result means the two values could not be compared, and it is raised as error 9999.
  int c = TTdbDataType::Compare(left, right, leftType, rightType, 0);
  if (c < 0) throw ETdbEngine(9999, u"");
  // Two NULLs are equal here. One NULL is UNKNOWN, as in the condition this
  // operator stands for (A = B OR (A IS NULL AND B IS NULL)): FALSE would turn
  // NOT (...) TRUE for rows where only one side is NULL.
  if (op == tcoEqualNull && leftType->IsNull(left) && rightType->IsNull(right)) return ttTrue;
  // In every other case a NULL operand makes the comparison UNKNOWN.
  if (c == cmpNull) return ttUnknown;
  bool holds = false;
  switch (op) {
    // DoEvaluate compares IN items with tcoEqual, but tcoIn also means equality here.
    case tcoEqual: case tcoEqualNull: case tcoIn: holds = c == cmpEqual; break;
    case tcoUnequal: holds = c != cmpEqual; break;
    case tcoLess: holds = c == cmpLess; break;
    case tcoLessOrEqual: holds = c != cmpGreater; break;
    case tcoGreater: holds = c == cmpGreater; break;
    case tcoGreaterOrEqual: holds = c != cmpLess; break;
    default: throw ETdbEngine(9999, u"");
  }
  return holds ? ttTrue : ttFalse;
}

// The pattern is usually the same constant for every row: a text pattern is
// recognised by its stored characters, without widening it again for each row.
bool TTdbBooleanFactor::SameLikePattern(const TTdbDataValue& right, const TTdbDataType* rightType) const {
  if (!FLikePattern) return false;
  if (!IsStringKind(rightType->GetColumnType()))
    return FLikePattern->Is(rightType->GetWideString(right), FLikeEscapeChar);
  // A text pattern is reused only with the same type object, the same escape character and
  // identical stored bytes.
  if (rightType != FLikePatternType || FLikePattern->GetEscape() != FLikeEscapeChar) return false;
  const std::span<const uint8_t> chars = static_cast<const TTdbStringType*>(rightType)->Chars(right);
  return std::equal(chars.begin(), chars.end(), FLikePatternChars.begin(), FLikePatternChars.end());
}

void TTdbBooleanFactor::RememberLikePattern(const TTdbDataValue& right, const TTdbDataType* rightType) {
  FLikePatternType = nullptr;
  FLikePatternChars.clear();
  // Cleared first, so a non-string pattern leaves no bytes behind, and SameLikePattern then goes
  // through Is.
  if (!IsStringKind(rightType->GetColumnType())) return;
  const std::span<const uint8_t> chars = static_cast<const TTdbStringType*>(rightType)->Chars(right);
  FLikePatternChars.assign(chars.begin(), chars.end());
  FLikePatternType = rightType;
}

TTdbTruth TTdbBooleanFactor::EvaluateLike(TTdbDataValue& left, TTdbDataValue& right) {
  const TTdbDataType* leftType = FExpressionLeft->GetDataType();
  const TTdbDataType* rightType = FExpressionRight->GetDataType();
  // A NULL text or pattern matches nothing and fails nothing: UNKNOWN, so that
  // NOT LIKE does not select NULL rows either.
  if (leftType->IsNull(left) || rightType->IsNull(right)) return ttUnknown;
  // For LIKE, CheckTypes admitted only string kinds or the NULL type on the left, and a NULL value
  // has already returned.
  const auto* textType = static_cast<const TTdbStringType*>(leftType);
  const TTdbCollation& collation = textType->GetCollation();
  // The compiled pattern is rebuilt only when the right value changed, e.g. when a column or a
  // parameter serves as the pattern.
  if (!SameLikePattern(right, rightType)) {
    FLikePattern = std::make_unique<TSqlLikePattern>(rightType->GetWideString(right), FLikeEscapeChar);
    RememberLikePattern(right, rightType);
  }
  // An 8-bit text is matched in its own bytes where it lies, neither widened nor copied.
  if (!textType->IsWide()) {
    const std::span<const uint8_t> chars = textType->Chars(left);
    const std::string_view text(reinterpret_cast<const char*>(chars.data()), chars.size());
    return FLikePattern->MatchesAnsi(text, collation) ? ttTrue : ttFalse;
  }
  // A wide text is matched on its UTF-16 form with the column's collation.
  return FLikePattern->Matches(leftType->GetWideString(left), collation) ? ttTrue : ttFalse;
}

TTdbTruth TTdbBooleanFactor::EvaluateHas(TTdbDataValue& left, TTdbDataValue& right) {
  const TTdbDataType* leftType = FExpressionLeft->GetDataType();
  const TTdbDataType* rightType = FExpressionRight->GetDataType();
  // NULL on either side is UNKNOWN, as for LIKE.
  if (leftType->IsNull(left) || rightType->IsNull(right)) return ttUnknown;
  std::u16string part = rightType->GetWideString(right);
  // A new search object is built for every row; the test is whether the part occurs anywhere in
  // the text.
  return TSqlTextSearch(part).Find(leftType->GetWideString(left)) != std::u16string::npos ? ttTrue : ttFalse;
}

TTdbTruth TTdbBooleanFactor::DoEvaluate(TTdbRltnIdxSet& rltnIdxs) {
  TTdbTruth result;
  if (FSearchCondition) {
    result = FSearchCondition->EvaluateTruth(rltnIdxs);
  } else if (!EvaluateIntegerTest(rltnIdxs, result)) {
    TTdbDataValue& left = FExpressionLeft->Calculate(rltnIdxs);
    const TTdbDataType* leftType = FExpressionLeft->GetDataType();
    // Right operands are calculated only in the branch that needs them, so IS NULL never evaluates
    // the right side.
    auto right = [&](TTdbExpression& e) -> TTdbDataValue& { return e.Calculate(rltnIdxs); };
    switch (FComparisonOperator) {
      case tcoIsNull: result = leftType->IsNull(left) ? ttTrue : ttFalse; break;
      case tcoIsNotNull: result = leftType->IsNull(left) ? ttFalse : ttTrue; break;
      case tcoIn: {
        // TRUE when any item equals; else UNKNOWN when any comparison was, else FALSE.
        result = ttFalse;
        // Example: 3 IN (1, NULL) sees FALSE and then UNKNOWN, so the result is UNKNOWN; 3 IN
        // (NULL, 3) stops at TRUE.
        for (int i = 0; i < FValueSet->GetExpressionCount() && result != ttTrue; ++i) {
          TTdbExpression& e = FValueSet->GetExpressions(i);
          TTdbTruth t = Compare(tcoEqual, left, leftType, right(e), e.GetDataType());
          if (t != ttFalse) result = t;
        }
        break;
      }
      case tcoBetween: {
        // The upper bound first; a FALSE there decides. Otherwise both tests are
        // ANDed, so an unknown upper bound does not hide a failed lower one.
        result = Compare(tcoLessOrEqual, left, leftType, right(*FExpressionRight), FExpressionRight->GetDataType());
        if (result == ttFalse) break;
        TTdbTruth lower =
            Compare(tcoGreaterOrEqual, left, leftType, right(*FExpressionRightEx), FExpressionRightEx->GetDataType());
        if (lower != ttTrue) result = lower;
        break;
      }
      case tcoLike: result = EvaluateLike(left, right(*FExpressionRight)); break;
      case tcoHas: result = EvaluateHas(left, right(*FExpressionRight)); break;
      default:
        result = Compare(FComparisonOperator, left, leftType, right(*FExpressionRight), FExpressionRight->GetDataType());
        break;
    }
  }
  // NOT is applied to whichever path produced the result, the integer test included.
  return FIsNot ? Negate(result) : result;
}

void TTdbSqlFulltextPredicate::Prepare(TTplContext& context, TTdbPrepareOptions options,
                                       const TOuterReferenceCallback& outer) {
  FOptions = options;
  // Only the left operand is prepared, and evaluation here always fails with error 187.
  FExpressionLeft->Prepare(context, options, outer);
}

TTdbTruth TTdbSqlFulltextPredicate::DoEvaluate(TTdbRltnIdxSet&) {
  throw ETdbEngine(187, u"CONTAINS without a full-text index");
}

// AND: FALSE decides at once with its own tables; UNKNOWN is kept.
TTdbTruth TTdbBooleanTerm::Evaluate(TTdbRltnIdxSet& rltnIdxs) {
  // Each factor starts with an empty relation set. On FALSE the caller's set is replaced by that
  // factor's relations, so the caller learns which tables decided the row. Otherwise the union of
  // all factors' sets is added. Example: TRUE AND UNKNOWN is UNKNOWN.
  TTdbTruth result = ttTrue;
  TTdbRltnIdxSet used;
  for (auto& f : FFactors) {
    TTdbRltnIdxSet own;
    TTdbTruth t = f->DoEvaluate(own);
    if (t == ttFalse) {
      rltnIdxs = own;
      return ttFalse;
    }
    if (t == ttUnknown) result = ttUnknown;
    used |= own;
  }
  rltnIdxs |= used;
  return result;
}

void TTdbSearchCondition::Prepare(TTplContext& context, TTdbPrepareOptions options, const TOuterReferenceCallback& outer) {
  // Each factor of each term is prepared; the terms have no preparation of their own.
  for (auto& t : FTerms)
    for (auto& f : t->FFactors) f->Prepare(context, options, outer);
}

// OR: TRUE decides at once with its own tables; UNKNOWN is kept.
TTdbTruth TTdbSearchCondition::EvaluateTruth(TTdbRltnIdxSet& rltnIdxs) {
  // Mirrors TTdbBooleanTerm::Evaluate: a TRUE term replaces the caller's set with its own
  // relations, and otherwise all terms' relations are added. Example: UNKNOWN OR FALSE is UNKNOWN.
  TTdbTruth result = ttFalse;
  TTdbRltnIdxSet used;
  for (auto& t : FTerms) {
    TTdbRltnIdxSet own;
    TTdbTruth truth = t->Evaluate(own);
    if (truth == ttTrue) {
      rltnIdxs = own;
      return ttTrue;
    }
    if (truth == ttUnknown) result = ttUnknown;
    used |= own;
  }
  rltnIdxs |= used;
  return result;
}

bool TTdbSearchCondition::Evaluate() {
  // For callers that do not track relations; the set is discarded.
  TTdbRltnIdxSet ignored;
  return Evaluate(ignored);
}

}  // namespace tdb
