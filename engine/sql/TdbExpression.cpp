// Expression and condition nodes: construction, copies, SQL texts, structural texts,
// visitors, alias replacement and the rewriting of conditions. Preparation and
// evaluation are in TdbExpression_Eval.cpp, functions in TdbExpression_Functions.cpp,
// LIKE in TdbExpression_Like.cpp.
#include "TdbExpression.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_map>

#include "TdbCommon.h"
#include "TdbSqlCommand.h"

namespace tdb {

namespace {

// Each row maps an SQL function name to a TFunctionId and two argument counts, the second being
// MaxArgs. Some names share an id (LEN and LENGTH, CURRENT_TIME and NOW, CURRENT_DATE and TODAY).
// Row order matters: the earlier row wins both in the name index and in FindFunction.
constexpr TSqlFunctionInfo KFunctions[] = {
    {u"ABS", sftAbs, 1, 1}, {u"AVG", sftAvg, 1, 1}, {u"CAST", sftCast, 1, 1}, {u"CEILING", sftCeiling, 1, 1},
    {u"CHAR_LENGTH", sftChar_Length, 1, 1}, {u"CHR", sftChr, 1, 1}, {u"COUNT", sftCount, 1, 1},
    {u"CURRENT_DATE", sftCurrent_Date, 0, 0}, {u"CURRENT_TIME", sftCurrent_Time, 0, 0},
    {u"CURRENT_TIMESTAMP", sftCurrent_Timestamp, 0, 0}, {u"CURRENTRECORDID", sftCurrentRecordId, 1, 0},
    {u"DIGITSTR", sftDigitStr, 1, 1}, {u"EXCHANGE", sftExchange, 3, 3}, {u"EXP", sftExp, 1, 1},
    {u"EXTRACT", sftExtract, 1, 1}, {u"FILLSTR", sftFillStr, 3, 3}, {u"FIRST", sftFirst, 1, 1},
    {u"FLOOR", sftFloor, 1, 1}, {u"SUM", sftSum, 1, 1}, {u"FRAC", sftFrac, 1, 1}, {u"INT", sftInt, 1, 1},
    {u"LAST", sftLast, 1, 1}, {u"LEN", sftLen, 1, 1}, {u"LENGTH", sftLen, 1, 1}, {u"LOG", sftLog, 1, 1},
    {u"LOWER", sftLower, 1, 1}, {u"LTRIM", sftTrimLeading, 1, 2}, {u"MAX", sftMax, 1, 1}, {u"MIN", sftMin, 1, 1},
    {u"NOW", sftCurrent_Time, 0, 0}, {u"NTIMES", sftNTimes, 2, 2}, {u"RANDOM", sftRandom, 1, 1},
    {u"REALVAL", sftRealVal, 1, 1}, {u"ROUND", sftRound, 2, 2}, {u"RTRIM", sftTrimTrailing, 1, 1},
    {u"SQRT", sftSqrt, 1, 1}, {u"STR", sftStr, 1, 6}, {u"SUBSTRING", sftSubString, 1, 2},
    {u"TODAY", sftCurrent_Date, 0, 0}, {u"TRIM", sftTrim, 1, 1}, {u"UPPER", sftUpper, 1, 1},
    // PICK is parsed and typed like MAX; it was missing from the table.
    {u"PICK", sftPick, 1, 1},
};

// Data functions are looked up by name through FindDataFunc. SqlText reads FName and
// FMinParameters and IsConstant compares FId, so a row whose FMinParameters is 0, like NewGuid, is
// written without parentheses.
constexpr TTdbDataFunc KDataFuncs[] = {
    {dfSin, u"Sin", 1, 1, ctFloat, ctFloat}, {dfCos, u"Cos", 1, 1, ctFloat, ctFloat},
    {dfArcTan, u"ArcTan", 1, 1, ctFloat, ctFloat}, {dfAscii, u"Ascii", 1, 1, ctWideString, ctLongInt},
    {dfPos, u"Pos", 2, 2, ctWideString, ctLongInt}, {dfScan, u"Scan", 2, 2, ctWideString, ctLongInt},
    {dfLeftStr, u"LeftStr", 2, 2, ctWideString, ctWideString},
    {dfRightStr, u"RightStr", 2, 2, ctWideString, ctWideString},
    {dfFillStr, u"FillStr", 2, 2, ctWideString, ctWideString}, {dfHexStr, u"HexStr", 1, 2, ctInt64, ctWideString},
    {dfYear, u"Year", 1, 1, ctDateTime, ctInt16}, {dfMonth, u"Month", 1, 1, ctDateTime, ctByte},
    {dfWeek, u"Week", 1, 1, ctDateTime, ctByte}, {dfNewGuid, u"NewGuid", 0, 0, ctNullType, ctGuid},
    {dfDay, u"Day", 1, 1, ctDateTime, ctByte}, {dfDayOfWeek, u"DayOfWeek", 1, 1, ctDateTime, ctString},
    {dfWeekDayNo, u"WeekDayNo", 1, 1, ctDateTime, ctByte}, {dfHour, u"Hour", 1, 1, ctDateTime, ctByte},
    {dfMinute, u"Minute", 1, 1, ctDateTime, ctByte}, {dfSecond, u"Second", 1, 1, ctDateTime, ctByte},
    {dfMillisecond, u"Millisecond", 1, 1, ctDateTime, ctInt16},
    {dfCombineDateTime, u"CombineDateTime", 2, 2, ctDateTime, ctDateTime},
    {dfMakeTime, u"MakeTime", 2, 4, ctInt64, ctTime}, {dfMakeDate, u"MakeDate", 3, 3, ctInt64, ctDate},
    {dfMakeDateTime, u"MakeDateTime", 5, 7, ctInt64, ctDateTime},
    {dfTimeStr, u"TimeStr", 1, 2, ctTime, ctString}, {dfDateStr, u"DateStr", 1, 1, ctDate, ctString},
    {dfDateTimeStr, u"DateTimeStr", 1, 2, ctDateTime, ctString},
};

// Names of every function id, for structural texts.
constexpr const char16_t* KFunctionIdNames[] = {
    u"ABS", u"AVG", u"CAST", u"CEILING", u"CHAR_LENGTH", u"CHR", u"COUNT", u"CURRENT_DATE", u"CURRENT_TIME",
    u"CURRENT_TIMESTAMP", u"CURRENTRECORDID", u"DIGITSTR", u"EXCHANGE", u"EXP", u"EXTRACT", u"FILLSTR",
    u"FIRST", u"FLOOR", u"SUM", u"FRAC", u"INT", u"LAST", u"LEN", u"LOG", u"LOWER", u"TRIM-LEADING", u"MAX",
    u"MIN", u"NTIMES", u"RANDOM", u"REALVAL", u"ROUND", u"TRIM-TRAILING", u"SQRT", u"STR", u"SUBSTRING",
    u"TRIM", u"UPPER", u"PICK", u"TRIM-BOTH", u"YEAR", u"MONTH", u"DAY", u"WEEKDAY", u"WEEKDAYNAME", u"WEEK",
    u"HOUR", u"MINUTE", u"SECOND", u"MILLISECOND"};

// Indexed by TTdbDataBinaryOperator in the term and expression texts, so its order must follow
// that enum's. The operator stored with the first operand of a chain is never looked up.
constexpr const char16_t* KOperatorTexts[] = {u"+", u"-", u"*", u"/", u"DIV", u"MOD"};

// Indexed by TTdbComparisonOperator in TTdbBooleanFactor::TreeText, so its order must follow that
// enum's. These are structural names; FindComparisonString gives the SQL spellings.
constexpr const char16_t* KComparisonNames[] = {
    u"none", u"isnull", u"isnotnull", u"=", u"=null", u"!=", u"<", u"<=", u">", u">=", u"in", u"between",
    u"like", u"has", u"contains", u"rank", u"exists"};

// Upper-cases ASCII a to z by subtracting 32 ('q' 0x71 gives 'Q' 0x51) and the three lower-case
// umlauts. Every other unit, 'é' included, is returned unchanged, so EqualText and the name
// indexes treat 'é' and 'É' as different.
char16_t UpperChar(char16_t c) {
  if (c >= u'a' && c <= u'z') return char16_t(c - 32);
  if (c == u'ä') return u'Ä';
  if (c == u'ö') return u'Ö';
  if (c == u'ü') return u'Ü';
  return c;
}

// 24 bytes hold any int64 in decimal, the longest being 20 characters with its minus sign, so
// to_chars cannot run short and ec is not checked. The ASCII digits widen one by one into the
// UTF-16 text.
void AppendInt(std::u16string& out, int64_t v) {
  char buffer[24];
  auto [p, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
  out.append(buffer, p);
}

}  // namespace

std::span<const TSqlFunctionInfo> SqlFunctionTable() { return KFunctions; }

// A case-insensitive index of a table's names; the first row of a name wins.
template <class TRow, size_t N, class TName>
const TRow* FindByName(const TRow (&rows)[N], TName nameOf, std::u16string_view name) {
  // Built once per template instantiation, on the first call, from that call's rows and name
  // accessor. Each caller passes its own lambda type, so the function table and the data-function
  // table get separate indexes. A function-local static is initialised only once even when first
  // calls overlap.
  static const std::unordered_map<std::u16string, const TRow*> index = [&] {
    std::unordered_map<std::u16string, const TRow*> map;
    // emplace does not replace a key already present, which is how the earlier of two rows with
    // alike names stays in the index.
    for (const TRow& row : rows) map.emplace(UpperText(nameOf(row)), &row);
    return map;
  }();
  // Overlong names are refused before the upper-casing copy is made. No row name in either table
  // reaches 32 units, so no match is lost.
  if (name.size() > 32) return nullptr;
  auto found = index.find(UpperText(name));
  return found == index.end() ? nullptr : found->second;
}

// Case-insensitive through UpperText: "count", "Count" and "COUNT" all give the COUNT row. An
// unknown name gives null.
const TSqlFunctionInfo* FindSqlFunction(std::u16string_view name) {
  return FindByName(KFunctions, [](const TSqlFunctionInfo& f) { return f.Name; }, name);
}

// Linear search for the first row with the id, returning its index or -1. Ids with no row, such as
// TRIM-BOTH or YEAR, give -1, and callers then fall back to KFunctionIdNames.
int FindFunction(TFunctionId id) {
  for (size_t i = 0; i < std::size(KFunctions); ++i)
    if (KFunctions[i].Id == id) return int(i);
  return -1;
}

// Indexes KFunctionIdNames directly by the id with no range check, so every TFunctionId needs an
// entry there, in the enum's order.
std::u16string GetFunctionName(TFunctionId id) { return KFunctionIdNames[id]; }

// The same case-insensitive lookup over KDataFuncs, matching FName, so "sin" finds the Sin row.
const TTdbDataFunc* FindDataFunc(std::u16string_view name) {
  return FindByName(KDataFuncs, [](const TTdbDataFunc& f) { return f.FName; }, name);
}

// Gives the operator that keeps a comparison true when its two sides are swapped: a < b is b > a.
// Equality, inequality and every other operator come back unchanged.
TTdbComparisonOperator MirroredComparison(TTdbComparisonOperator op) {
  switch (op) {
    case tcoLess: return tcoGreater;
    case tcoLessOrEqual: return tcoGreaterOrEqual;
    case tcoGreater: return tcoLess;
    case tcoGreaterOrEqual: return tcoLessOrEqual;
    default: return op;
  }
}

// SQL spelling of an operator. IN, the =null form, EXISTS and other unlisted operators give an
// empty text, so TTdbBooleanFactor::SqlText writes IN and =null itself.
std::u16string_view FindComparisonString(TTdbComparisonOperator op) {
  switch (op) {
    case tcoIsNull: return u"IS NULL";
    case tcoIsNotNull: return u"IS NOT NULL";
    case tcoEqual: return u"=";
    case tcoUnequal: return u"!=";
    case tcoLess: return u"<";
    case tcoLessOrEqual: return u"<=";
    case tcoGreater: return u">";
    case tcoGreaterOrEqual: return u">=";
    case tcoBetween: return u"BETWEEN";
    case tcoLike: return u"LIKE";
    case tcoHas: return u"HAS";
    case tcoContains: return u"CONTAINS";
    case tcoFullTextRank: return u"FULL";
    default: return u"";
  }
}

// A copy with UpperChar applied to each UTF-16 unit; it serves as the key of the name indexes.
std::u16string UpperText(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& c : out) c = UpperChar(c);
  return out;
}

// Lengths are compared first, then unit by unit through UpperChar, stopping at the first mismatch.
// So "Total" equals "TOTAL", but a text and a longer one never match.
bool EqualText(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (UpperChar(a[i]) != UpperChar(b[i])) return false;
  return true;
}

// Doubles each embedded quote so the scanner reads the same text back: it's becomes 'it''s'.
void AppendSqlString(std::u16string& out, std::u16string_view text) {
  out += u'\'';
  for (char16_t c : text) {
    if (c == u'\'') out += u'\'';
    out += c;
  }
  out += u'\'';
}

// Every node appends into this one string. The IsSyntacticallyEqual methods compare these strings.
std::u16string TTdbSyntaxNode::GetTreeText() const {
  std::u16string out;
  TreeText(out);
  return out;
}

// ---------------------------------------------------------------------------
// Variables.

void TTdbSqlVariable::SetValue(const TTdbDataValue& value, const TTdbDataType* type) {
  // The first type given fixes the variable's type. Later values are converted into it instead of
  // replacing it.
  if (!FDataType) FDataType = type;
  TTdbDataType::Convert(value, *FValue, type, FDataType, true);
  FHasValue = true;
}

// Releases what the stored value holds and marks the variable unset. The type fixed by the first
// SetValue remains.
void TTdbSqlVariable::Clear() {
  TTdbDataType::DoneValue(*FValue);
  FHasValue = false;
}

// Case-insensitive through EqualText, returning the first match. If Add put two variables with the
// same name, the later one is never found.
TTdbSqlVariable* TTdbSqlVariableList::Find(std::u16string_view name) const {
  for (const auto& v : FItems)
    if (EqualText(v->GetName(), name)) return v.get();
  return nullptr;
}

// There is no duplicate check. The returned reference stays valid while the variable is in FItems,
// because the unique_ptr keeps its address fixed when the vector grows.
TTdbSqlVariable& TTdbSqlVariableList::Add(std::u16string name) {
  FItems.push_back(std::make_unique<TTdbSqlVariable>(std::move(name)));
  return *FItems.back();
}

// ---------------------------------------------------------------------------
// Factors.

bool TTdbFactor::IsSyntacticallyEqual(const TTdbFactor& other) const { return GetTreeText() == other.GetTreeText(); }

std::u16string TTdbFactor::GetSqlText() const {
  std::u16string out;
  SqlText(out);
  return out;
}

void TTdbFactor::SignText(std::u16string& out) const {
  if (FSign == sfsMinus) out += u'-';
  else if (FSign == sfsPlus) out += u'+';
}

// Opens a (neg ...) or (pos ...) wrapper. SignTreeClose must follow with the same sign so the
// parentheses balance.
static void SignTreeOpen(std::u16string& out, TSqlFactorSign sign) {
  if (sign == sfsMinus) out += u"(neg ";
  else if (sign == sfsPlus) out += u"(pos ";
}
static void SignTreeClose(std::u16string& out, TSqlFactorSign sign) {
  if (sign != sfsNone) out += u')';
}

std::unique_ptr<TTdbSimpleFactor> TTdbSimpleFactor::CreateColumn(std::u16string qualifier, std::u16string column) {
  std::unique_ptr<TTdbSimpleFactor> f(new TTdbSimpleFactor);
  f->FType = sftColumn;
  f->FQualifier = std::move(qualifier);
  f->FColumnName = std::move(column);
  return f;
}

// The parameter name is kept in FColumnName; SqlText writes it after a colon, so P becomes :P.
std::unique_ptr<TTdbSimpleFactor> TTdbSimpleFactor::CreateParameter(std::u16string name) {
  std::unique_ptr<TTdbSimpleFactor> f(new TTdbSimpleFactor);
  f->FType = sftParameter;
  f->FColumnName = std::move(name);
  return f;
}

// A parenthesised subexpression. SqlText and TreeText wrap it so its grouping survives.
std::unique_ptr<TTdbSimpleFactor> TTdbSimpleFactor::CreateExpression(std::unique_ptr<TTdbExpression> expression) {
  std::unique_ptr<TTdbSimpleFactor> f(new TTdbSimpleFactor);
  f->FType = sftExpression;
  f->FExpression = std::move(expression);
  return f;
}

std::unique_ptr<TTdbSimpleFactor> TTdbSimpleFactor::CreateFunction(std::unique_ptr<TTdbFunction> function) {
  std::unique_ptr<TTdbSimpleFactor> f(new TTdbSimpleFactor);
  f->FType = sftFunction;
  f->FSqlFunction = std::move(function);
  return f;
}

// type must not be null. The value is copied into the factor's own storage, and its string form is
// kept in FColumnName (empty for a null value) for GetColumnNameOrLiteral and the literal texts.
std::unique_ptr<TTdbSimpleFactor> TTdbSimpleFactor::CreateLiteral(const TTdbDataValue& value, const TTdbDataType* type) {
  std::unique_ptr<TTdbSimpleFactor> f(new TTdbSimpleFactor);
  f->FType = sftLiteral;
  f->FLiteralColumnType = type->GetColumnType();
  f->FLiteralType = type;
  type->CopyTo(value, *f->FLiteralValue);
  f->FColumnName = type->IsNull(value) ? u"" : type->ConvertToString(value);
  return f;
}

// A qualified column gives Q.C. Anything else gives FColumnName as stored: a bare column, a
// parameter name or a literal's text.
std::u16string TTdbSimpleFactor::GetColumnNameOrLiteral() const {
  if (FType == sftColumn && !FQualifier.empty()) return FQualifier + u"." + FColumnName;
  return FColumnName;
}

// Deep copy that also clones the subexpression and the function. A column turned into an outer
// reference by ConvertColumnsToOuterRefs comes back as a plain column, undoing that conversion in
// the copy.
std::unique_ptr<TTdbFactor> TTdbSimpleFactor::Clone() const {
  std::unique_ptr<TTdbSimpleFactor> f(new TTdbSimpleFactor);
  f->CopySignFrom(*this);
  f->FType = FWasOuterColumn ? sftColumn : FType;
  f->FQualifier = FQualifier;
  f->FColumnName = FColumnName;
  f->FLiteralColumnType = FLiteralColumnType;
  if (FType == sftLiteral) {
    f->FLiteralType = FLiteralType;
    if (FLiteralType) FLiteralType->CopyTo(*FLiteralValue, *f->FLiteralValue);
  }
  if (FExpression) f->FExpression = FExpression->Clone();
  if (FSqlFunction) f->FSqlFunction = FSqlFunction->Clone();
  return f;
}

// The literal as the scanner reads it back: numbers, date, time and timestamp
// texts, strings, TRUE, FALSE and NULL.
static void LiteralSqlText(std::u16string& out, int16_t kind, const TTdbDataType* type, const TTdbDataValue& value,
                           const std::u16string& text) {
  // Without a type, with the null kind or with a null value, string kinds write FColumnName
  // quoted, and every other kind writes NULL.
  if (!type || kind == ctNullType || type->IsNull(value)) {
    if (kind == ctString || kind == ctWideString) return AppendSqlString(out, text);
    out += u"NULL";
    return;
  }
  switch (kind) {
    // Booleans come back as the keywords TRUE and FALSE, read from the value's integer.
    case ctBoolean: out += type->GetInteger(value) ? u"TRUE" : u"FALSE"; return;
    case ctString: case ctWideString: case ctMemo: case ctWideMemo:
      return AppendSqlString(out, type->GetWideString(value));
    case ctFloat: {
      char buffer[32];
      double d = type->GetDouble(value);
      // to_chars without a format gives the shortest text that reads back as the same double; 32
      // bytes is enough for it.
      auto [p, ec] = std::to_chars(buffer, buffer + sizeof buffer, d);
      std::string s(buffer, p);
      // A whole number would read back as an integer, so 2.0, which to_chars gives as 2, is
      // written 2.0. Texts with a point or an exponent, like 1e+20, stay as they are.
      if (s.find_first_of(".e") == std::string::npos) s += ".0";
      out.append(s.begin(), s.end());
      return;
    }
    case ctDate: case ctTime: case ctDateTime: {
      int year = 0, month = 0, day = 0;
      auto date = [&](int32_t packed) {
        UnpackDate(packed, year, month, day);
        // Written as day.month.year with the year padded to at least four digits.
        out += TdbFormat(u"%d.%d.%.4d", {day, month, year});
      };
      auto time = [&](int64_t ms) {
        // Hours are not wrapped. For example, 3723004 ms gives 1 hour, 62 % 60 = 2 minutes, 3723 %
        // 60 = 3 seconds and 4 ms, written 1:02:03.004.
        out += TdbFormat(u"%d:%.2d:%.2d.%.3d", {ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000});
      };
      if (kind == ctDate) return date(type->GetDate(value));
      // A time value is divided by TicksPerMillisecond before formatting.
      if (kind == ctTime) return time(type->GetTime(value) / TicksPerMillisecond);
      // A timestamp is its date, an underscore, then its time, each in the forms above.
      TTdbTimeStamp stamp = type->GetTimeStamp(value);
      date(stamp.Date);
      out += u'_';
      return time(stamp.Time);
    }
    // Integer kinds, and any kind not listed, are written in decimal through AppendInt.
    default: AppendInt(out, type->GetInteger(value)); return;
  }
}

// The sign comes first, so a negated parenthesised expression is written -(a + b).
void TTdbSimpleFactor::SqlText(std::u16string& out) const {
  SignText(out);
  switch (FType) {
    case sftColumn:
    case sftOuterReference:
      // Outer references print like columns. Names go through AppendSqlName, with a dot after a
      // qualifier.
      if (!FQualifier.empty()) AppendSqlName(out, FQualifier), out += u'.';
      AppendSqlName(out, FColumnName);
      break;
    case sftLiteral: LiteralSqlText(out, FLiteralColumnType, FLiteralType, *FLiteralValue, FColumnName); break;
    case sftParameter: out += u':', out += FColumnName; break;
    case sftExpression: out += u'(', FExpression->SqlText(out), out += u')'; break;
    case sftFunction: FSqlFunction->SqlText(out); break;
    default: break;
  }
}

// Structural form used for syntactic equality, not for SQL.
void TTdbSimpleFactor::TreeText(std::u16string& out) const {
  SignTreeOpen(out, FSign);
  switch (FType) {
    case sftColumn:
    case sftOuterReference:
      // Once bound (RltnPos not negative), a column shows only its relation position and field
      // number. Two spellings of the same bound column then compare equal. Before binding the
      // spelled name is compared, letter case included.
      if (FBinding.RltnPos >= 0) {
        out += TdbFormat(u"(col @%d.%d)", {FBinding.RltnPos, FBinding.FieldNo});
      } else {
        out += FType == sftColumn ? u"(col " : u"(outer ";
        out += GetColumnNameOrLiteral();
        out += u')';
      }
      break;
    case sftLiteral: {
      // String literals are tagged "str", and every other literal carries its numeric column kind.
      // Two literals with the same text but different kinds therefore do not compare equal.
      bool isString = IsStringKind(FLiteralColumnType);
      out += u"(lit ";
      if (isString) out += u"str";
      else AppendInt(out, FLiteralColumnType);
      out += u' ';
      LiteralSqlText(out, FLiteralColumnType, FLiteralType, *FLiteralValue, FColumnName);
      out += u')';
      break;
    }
    case sftParameter: out += u"(param " + FColumnName + u")"; break;
    case sftExpression: out += u"(paren ", FExpression->TreeText(out), out += u')'; break;
    case sftFunction: FSqlFunction->TreeText(out); break;
    // An unknown factor type shows as (?) instead of stopping the text.
    default: out += u"(?)"; break;
  }
  SignTreeClose(out, FSign);
}

// Pre-order: the visitor sees this factor, then its subexpression or function.
void TTdbSimpleFactor::TraverseDepthFirst(TTdbSyntaxNodeVisitor& visitor) {
  visitor.PerformOperation(*this);
  if (FExpression) FExpression->TraverseDepthFirst(visitor);
  if (FSqlFunction) FSqlFunction->TraverseDepthFirst(visitor);
}

// Only plain columns are requalified; outer references keep their qualifier. The alias matches
// regardless of case through EqualText, and internalName replaces it verbatim.
void TTdbSimpleFactor::ReplaceAlias(std::u16string_view alias, std::u16string_view internalName) {
  if (FType == sftColumn && EqualText(FQualifier, alias)) FQualifier = internalName;
  if (FExpression) FExpression->ReplaceAlias(alias, internalName);
  if (FSqlFunction) FSqlFunction->ReplaceAlias(alias, internalName);
}

void TTdbSimpleFactor::ConvertColumnsToOuterRefs() {
  // FWasOuterColumn records the change so Clone can restore a plain column.
  if (FType == sftColumn) FType = sftOuterReference, FWasOuterColumn = true;
  if (FExpression) FExpression->ConvertColumnsToOuterRefs();
  if (FSqlFunction) FSqlFunction->ConvertColumnsToOuterRefs();
}

// Columns, literals and parameters never aggregate. A subexpression or function decides for
// itself.
bool TTdbSimpleFactor::IsAggregated() const {
  if (FExpression) return FExpression->IsAggregated();
  return FSqlFunction && FSqlFunction->IsAggregated();
}

// A literal is constant, and so is a parenthesised expression when each of its direct factors is.
// Columns, outer references and parameters never are.
bool TTdbSimpleFactor::IsConstant() const {
  switch (FType) {
    case sftLiteral: return true;
    case sftExpression: {
      bool constant = true;
      // ForEachFactorPublic is non-const, hence the const_cast. The callback only reads.
      const_cast<TTdbExpression&>(*FExpression).ForEachFactorPublic([&](const TTdbFactor& f) {
        constant = constant && f.IsConstant();
      });
      return constant;
    }
    case sftFunction: return FSqlFunction->IsConstant();
    default: return false;
  }
}

// Aggregate state lives in the functions, so these calls are passed down to the subexpression and
// the function.
void TTdbSimpleFactor::ResetAggregations() {
  if (FExpression) FExpression->ResetAggregations();
  if (FSqlFunction) FSqlFunction->ResetAggregations();
}

void TTdbSimpleFactor::CalcAggregations() {
  if (FExpression) FExpression->CalcAggregations();
  if (FSqlFunction) FSqlFunction->CalcAggregations();
}

// ---------------------------------------------------------------------------
// Terms and expressions.

TTdbTerm::TTdbTerm(std::unique_ptr<TTdbFactor> factor) { FFactors.push_back({dboMultiply, std::move(factor)}); }

void TTdbTerm::Append(TTdbDataBinaryOperator op, std::unique_ptr<TTdbFactor> factor) {
  FFactors.push_back({op, std::move(factor)});
}

std::unique_ptr<TTdbTerm> TTdbTerm::Clone() const {
  // A term always has a first factor. Its placeholder operator from the constructor is never
  // printed.
  auto term = std::make_unique<TTdbTerm>(FFactors[0].Operand->Clone());
  for (size_t i = 1; i < FFactors.size(); ++i) term->Append(FFactors[i].Op, FFactors[i].Operand->Clone());
  return term;
}

void TTdbTerm::SqlText(std::u16string& out) const {
  for (size_t i = 0; i < FFactors.size(); ++i) {
    // Operators from KOperatorTexts, with spaces around them, go before every factor but the
    // first.
    if (i) out += u' ', out += KOperatorTexts[FFactors[i].Op], out += u' ';
    FFactors[i].Operand->SqlText(out);
  }
}

void TTdbTerm::TreeText(std::u16string& out) const {
  // A single factor prints alone, so the term adds no wrapper. Several factors print as (term a *
  // b).
  if (FFactors.size() == 1) return FFactors[0].Operand->TreeText(out);
  out += u"(term ";
  for (size_t i = 0; i < FFactors.size(); ++i) {
    if (i) out += u' ', out += KOperatorTexts[FFactors[i].Op], out += u' ';
    FFactors[i].Operand->TreeText(out);
  }
  out += u')';
}

void TTdbTerm::TraverseDepthFirst(TTdbSyntaxNodeVisitor& visitor) {
  visitor.PerformOperation(*this);
  for (auto& item : FFactors) item.Operand->TraverseDepthFirst(visitor);
}

// The first term gets dboPlus as a placeholder. The texts write operators only from the second
// term on.
TTdbExpression::TTdbExpression(std::unique_ptr<TTdbTerm> term) { FTerms.push_back({dboPlus, std::move(term)}); }

std::unique_ptr<TTdbExpression> TTdbExpression::CreateSimple(std::unique_ptr<TTdbFactor> factor) {
  return std::make_unique<TTdbExpression>(std::make_unique<TTdbTerm>(std::move(factor)));
}

// Builds a literal from text and a column kind, wrapped as a one-term, one-factor expression.
std::unique_ptr<TTdbExpression> TTdbExpression::CreateLiteral(std::u16string_view text, int16_t columnType) {
  return CreateSimple(TTdbSimpleFactor::CreateLiteral(text, columnType));
}

void TTdbExpression::Append(TTdbDataBinaryOperator op, std::unique_ptr<TTdbTerm> term) {
  FTerms.push_back({op, std::move(term)});
}

// Rebuilt term by term so the copy owns its own terms. The first term must exist.
std::unique_ptr<TTdbExpression> TTdbExpression::Clone() const {
  auto expression = std::make_unique<TTdbExpression>(FTerms[0].Operand->Clone());
  for (size_t i = 1; i < FTerms.size(); ++i) expression->Append(FTerms[i].Op, FTerms[i].Operand->Clone());
  return expression;
}

// Terms are joined by their operators. Grouping comes from expression factors, so a - (b + c)
// keeps its parentheses.
void TTdbExpression::SqlText(std::u16string& out) const {
  for (size_t i = 0; i < FTerms.size(); ++i) {
    if (i) out += u' ', out += KOperatorTexts[FTerms[i].Op], out += u' ';
    FTerms[i].Operand->SqlText(out);
  }
}

std::u16string TTdbExpression::GetSqlText() const {
  std::u16string out;
  SqlText(out);
  return out;
}

void TTdbExpression::TreeText(std::u16string& out) const {
  // A single-term expression adds no wrapper. A plain column gives the same tree text as
  // expression, term or factor.
  if (FTerms.size() == 1) return FTerms[0].Operand->TreeText(out);
  out += u"(expr ";
  for (size_t i = 0; i < FTerms.size(); ++i) {
    if (i) out += u' ', out += KOperatorTexts[FTerms[i].Op], out += u' ';
    FTerms[i].Operand->TreeText(out);
  }
  out += u')';
}

void TTdbExpression::TraverseDepthFirst(TTdbSyntaxNodeVisitor& visitor) {
  visitor.PerformOperation(*this);
  for (auto& item : FTerms) item.Operand->TraverseDepthFirst(visitor);
}

// Compared through tree texts, so differently spaced SQL for the same structure compares equal.
bool TTdbExpression::IsSyntacticallyEqual(const TTdbExpression& other) const {
  return GetTreeText() == other.GetTreeText();
}

// Non-null only for exactly one term holding exactly one factor. a gives its factor; a + b and a *
// b give null.
TTdbFactor* TTdbExpression::GetSimpleFactor() const {
  if (FTerms.size() != 1 || FTerms[0].Operand->FFactors.size() != 1) return nullptr;
  return FTerms[0].Operand->FFactors[0].Operand.get();
}

bool TTdbExpression::IsColumnName() const {
  TTdbFactor* f = GetSimpleFactor();
  return f && f->IsColumnName();
}

// Visits only the direct factors of this expression's terms. Nested parts are reached through the
// factors' own methods.
template <class F>
void TTdbExpression::ForEachFactor(F&& f) const {
  for (const auto& term : FTerms)
    for (const auto& item : term.Operand->FFactors) f(*item.Operand);
}

// Non-const variant used by the rewrites. The const_cast applies to factors this expression owns.
void TTdbExpression::ForEachFactorPublic(const std::function<void(TTdbFactor&)>& f) {
  ForEachFactor([&](const TTdbFactor& factor) { f(const_cast<TTdbFactor&>(factor)); });
}

// One aggregated factor is enough; || stops asking once the answer is true.
bool TTdbExpression::IsAggregated() const {
  bool aggregated = false;
  ForEachFactor([&](const TTdbFactor& f) { aggregated = aggregated || f.IsAggregated(); });
  return aggregated;
}

void TTdbExpression::ReplaceAlias(std::u16string_view alias, std::u16string_view internalName) {
  ForEachFactorPublic([&](TTdbFactor& f) { f.ReplaceAlias(alias, internalName); });
}

// Only a simple expression passes the reference to its factor. Any other expression ignores it.
void TTdbExpression::SetReferenceExpression(const TTdbExpression* reference) {
  if (TTdbFactor* f = GetSimpleFactor()) f->SetReferenceExpression(reference);
}

void TTdbExpression::ConvertColumnsToOuterRefs() {
  ForEachFactorPublic([](TTdbFactor& f) { f.ConvertColumnsToOuterRefs(); });
}

// ResetAggregations and CalcAggregations travel down to every direct factor the same way.
void TTdbExpression::ResetAggregations() {
  ForEachFactorPublic([](TTdbFactor& f) { f.ResetAggregations(); });
}

void TTdbExpression::CalcAggregations() {
  ForEachFactorPublic([](TTdbFactor& f) { f.CalcAggregations(); });
}

// ---------------------------------------------------------------------------
// Functions.

bool TTdbFunction::IsAggregated() const {
  // The function is aggregated if it aggregates itself or if any argument does, so ABS(SUM(x))
  // counts.
  if (IsAggregation()) return true;
  return std::any_of(FArgumentList.begin(), FArgumentList.end(), [](const auto& a) { return a->IsAggregated(); });
}

// Each argument must be a single constant factor. ABS(-1) is constant, but ABS(1 + 2) is not,
// because its argument has two terms. A function without arguments counts as constant here.
bool TTdbFunction::IsConstant() const {
  return std::all_of(FArgumentList.begin(), FArgumentList.end(), [](const auto& a) {
    TTdbFactor* f = a->GetSimpleFactor();
    return f && f->IsConstant();
  });
}

// Pre-order: the function, then its arguments in order.
void TTdbFunction::TraverseDepthFirst(TTdbSyntaxNodeVisitor& visitor) {
  visitor.PerformOperation(*this);
  for (auto& a : FArgumentList) a->TraverseDepthFirst(visitor);
}

void TTdbFunction::ReplaceAlias(std::u16string_view alias, std::u16string_view internalName) {
  for (auto& a : FArgumentList) a->ReplaceAlias(alias, internalName);
}

void TTdbFunction::ConvertColumnsToOuterRefs() {
  for (auto& a : FArgumentList) a->ConvertColumnsToOuterRefs();
}

void TTdbFunction::ResetAggregations() {
  for (auto& a : FArgumentList) a->ResetAggregations();
}

void TTdbFunction::CalcAggregations() {
  for (auto& a : FArgumentList) a->CalcAggregations();
}

// Deep-copies each argument onto target. Each Clone override calls it after building the node
// without arguments.
void TTdbFunction::CopyArgumentsTo(TTdbFunction& target) const {
  for (const auto& a : FArgumentList) target.AddArgument(a->Clone());
}

// Arguments are separated by a comma and a space, with no parentheses; callers add those.
void TTdbFunction::ArgumentsText(std::u16string& out) const {
  for (size_t i = 0; i < FArgumentList.size(); ++i) {
    if (i) out += u", ";
    FArgumentList[i]->SqlText(out);
  }
}

void TTdbFunction::ArgumentsTreeText(std::u16string& out) const {
  for (const auto& a : FArgumentList) out += u' ', a->TreeText(out);
}

std::unique_ptr<TTdbFunction> TSqlStdFunction::Clone() const {
  auto f = std::make_unique<TSqlStdFunction>(FSqlFunction);
  CopyArgumentsTo(*f);
  return f;
}

// The aggregating ids; PICK counts as one, like MAX.
bool TSqlStdFunction::IsAggregation() const {
  switch (FSqlFunction) {
    case sftAvg: case sftCount: case sftMax: case sftMin: case sftSum: case sftFirst: case sftLast: case sftPick:
      return true;
    default: return false;
  }
}

// The current date, time and timestamp and RANDOM are never constant, and neither is any
// aggregate, whatever its argument.
bool TSqlStdFunction::IsConstant() const {
  switch (FSqlFunction) {
    case sftCurrent_Date: case sftCurrent_Time: case sftCurrent_Timestamp: case sftRandom: return false;
    default: return !IsAggregation() && TTdbFunction::IsConstant();
  }
}

void TSqlStdFunction::SqlText(std::u16string& out) const {
  auto arg = [&](int i) { FArgumentList[i]->SqlText(out); };
  // From sftExtractYear on, ids are written as EXTRACT(<name> FROM x), using the name
  // KFunctionIdNames gives for the id.
  if (FSqlFunction >= sftExtractYear) {
    out += u"EXTRACT(";
    out += KFunctionIdNames[FSqlFunction];
    out += u" FROM ", arg(0), out += u')';
    return;
  }
  switch (FSqlFunction) {
    case sftSubString:
      // Written in FROM/FOR form, e.g. SUBSTRING(s FROM 2 FOR 3). The FOR part appears only with a
      // third argument.
      out += u"SUBSTRING(", arg(0), out += u" FROM ", arg(1);
      if (FArgumentList.size() > 2) out += u" FOR ", arg(2);
      out += u')';
      return;
    case sftTrimBoth: case sftTrimLeading: case sftTrimTrailing:
      // With two arguments, the second (the characters to trim) is written first: TRIM(LEADING 'x'
      // FROM s). One argument falls through to the generic form below.
      if (FArgumentList.size() < 2) break;  // LTRIM(s), RTRIM(s)
      out += FSqlFunction == sftTrimBoth ? u"TRIM(BOTH " : FSqlFunction == sftTrimLeading ? u"TRIM(LEADING " : u"TRIM(TRAILING ";
      arg(1), out += u" FROM ", arg(0), out += u')';
      return;
    case sftCount:
      if (FArgumentList.size() == 1) {
        TTdbFactor* f = FArgumentList[0]->GetSimpleFactor();
        auto* literal = dynamic_cast<TTdbSimpleFactor*>(f);
        if (literal && literal->IsLiteral() && literal->GetSign() == sfsNone &&
            literal->GetTreeText() == u"(lit 16 1)") {
          out += u"COUNT(*)";
          return;
        }
      }
      break;
    default: break;
  }
  // The first row for the id supplies the name, so sftLen is written LEN, and the NOW and TODAY
  // rows never name anything here. Ids without a row use their structural name.
  int row = FindFunction(FSqlFunction);
  out += row >= 0 ? KFunctions[row].Name : KFunctionIdNames[FSqlFunction];
  // Functions whose row allows no arguments, like CURRENT_DATE, are written without parentheses.
  if (row >= 0 && KFunctions[row].MaxArgs == 0) return;
  out += u'(';
  ArgumentsText(out);
  out += u')';
}

// Uses the structural name, so LEN(x) and LENGTH(x) give the same tree text.
void TSqlStdFunction::TreeText(std::u16string& out) const {
  out += u"(fn ";
  out += KFunctionIdNames[FSqlFunction];
  ArgumentsTreeText(out);
  out += u')';
}

// CAST holds exactly one argument. The target type pointer and its spelling are kept for cloning
// and for the texts.
TSqlCastFunction::TSqlCastFunction(std::unique_ptr<TTdbExpression> argument, const TTdbDataType* targetType,
                                   std::u16string targetTypeText)
    : TSqlStdFunction(sftCast), FTargetType(targetType), FTargetTypeText(std::move(targetTypeText)) {
  AddArgument(std::move(argument));
}

std::unique_ptr<TTdbFunction> TSqlCastFunction::Clone() const {
  return std::make_unique<TSqlCastFunction>(FArgumentList[0]->Clone(), FTargetType, FTargetTypeText);
}

void TSqlCastFunction::SqlText(std::u16string& out) const {
  out += u"CAST(";
  FArgumentList[0]->SqlText(out);
  // The target type is written in the spelling it was given, not rebuilt from FTargetType.
  out += u" AS " + FTargetTypeText + u")";
}

void TSqlCastFunction::TreeText(std::u16string& out) const {
  out += u"(cast";
  ArgumentsTreeText(out);
  out += u" " + FTargetTypeText + u")";
}

TSqlCurrentRecordIdFunction::TSqlCurrentRecordIdFunction(std::u16string tableName)
    : TSqlStdFunction(sftCurrentRecordId), FTableName(std::move(tableName)) {}

std::unique_ptr<TTdbFunction> TSqlCurrentRecordIdFunction::Clone() const {
  // Only the table name is copied; no argument list is involved.
  return std::make_unique<TSqlCurrentRecordIdFunction>(FTableName);
}

void TSqlCurrentRecordIdFunction::SqlText(std::u16string& out) const {
  out += u"CURRENTRECORDID(";
  // The table name goes through AppendSqlName like a column name.
  AppendSqlName(out, FTableName);
  out += u')';
}

void TSqlCurrentRecordIdFunction::TreeText(std::u16string& out) const {
  out += u"(fn CURRENTRECORDID " + FTableName + u")";
}

// The new node is constructed from the same data-function row, then receives copies of the
// arguments.
std::unique_ptr<TTdbFunction> TVevavOzFunction::Clone() const {
  auto f = std::make_unique<TVevavOzFunction>(*FDataFunc);
  CopyArgumentsTo(*f);
  return f;
}

void TVevavOzFunction::SqlText(std::u16string& out) const {
  // Written with its table name. Rows whose FMinParameters is 0 take no parentheses, so NewGuid is
  // written bare.
  out += FDataFunc->FName;
  if (FDataFunc->FMinParameters == 0) return;
  out += u'(';
  ArgumentsText(out);
  out += u')';
}

void TVevavOzFunction::TreeText(std::u16string& out) const {
  out += u"(data ";
  out += FDataFunc->FName;
  ArgumentsTreeText(out);
  out += u')';
}

// NewGuid is never constant. Other data functions are constant when all their arguments are.
bool TVevavOzFunction::IsConstant() const { return FDataFunc->FId != dfNewGuid && TTdbFunction::IsConstant(); }

// ---------------------------------------------------------------------------
// CASE.

void TTdbSqlCaseOperation::AddWhen(std::unique_ptr<TTdbSearchCondition> when, std::unique_ptr<TTdbExpression> then) {
  // The WHEN and THEN lists grow together, so index i pairs them.
  FWhenConditions.push_back(std::move(when));
  FThenExpressions.push_back(std::move(then));
}

void TTdbSqlCaseOperation::SetElse(std::unique_ptr<TTdbExpression> elseExpression) {
  // ELSE is the one THEN entry beyond the WHEN count. It must come after every AddWhen; a later
  // WHEN would be paired with the ELSE entry instead.
  FThenExpressions.push_back(std::move(elseExpression));
}

std::unique_ptr<TTdbFactor> TTdbSqlCaseOperation::Clone() const {
  auto c = std::make_unique<TTdbSqlCaseOperation>();
  c->CopySignFrom(*this);
  for (size_t i = 0; i < FWhenConditions.size(); ++i) c->AddWhen(FWhenConditions[i]->Clone(), FThenExpressions[i]->Clone());
  // An ELSE exists exactly when there are more THEN entries than WHEN entries.
  if (FThenExpressions.size() > FWhenConditions.size()) c->SetElse(FThenExpressions.back()->Clone());
  return c;
}

void TTdbSqlCaseOperation::SqlText(std::u16string& out) const {
  SignText(out);
  out += u"CASE";
  for (size_t i = 0; i < FWhenConditions.size(); ++i) {
    out += u" WHEN ", FWhenConditions[i]->SqlText(out);
    out += u" THEN ", FThenExpressions[i]->SqlText(out);
  }
  if (FThenExpressions.size() > FWhenConditions.size()) out += u" ELSE ", FThenExpressions.back()->SqlText(out);
  out += u" END";
}

void TTdbSqlCaseOperation::TreeText(std::u16string& out) const {
  SignTreeOpen(out, FSign);
  out += u"(case";
  for (size_t i = 0; i < FWhenConditions.size(); ++i) {
    // Tree form is (case (when c e) ... (else e)), inside any sign wrapper.
    out += u" (when ", FWhenConditions[i]->TreeText(out);
    out += u' ', FThenExpressions[i]->TreeText(out), out += u')';
  }
  if (FThenExpressions.size() > FWhenConditions.size()) out += u" (else ", FThenExpressions.back()->TreeText(out), out += u')';
  out += u')';
  SignTreeClose(out, FSign);
}

void TTdbSqlCaseOperation::TraverseDepthFirst(TTdbSyntaxNodeVisitor& visitor) {
  visitor.PerformOperation(*this);
  // Interleaves each WHEN with its THEN. The extra last entry is the ELSE, visited alone.
  for (size_t i = 0; i < FThenExpressions.size(); ++i) {
    if (i < FWhenConditions.size()) FWhenConditions[i]->TraverseDepthFirst(visitor);
    FThenExpressions[i]->TraverseDepthFirst(visitor);
  }
}

// An aggregate in any condition or result makes the CASE aggregated.
bool TTdbSqlCaseOperation::IsAggregated() const {
  return std::any_of(FWhenConditions.begin(), FWhenConditions.end(), [](const auto& c) { return c->IsAggregated(); }) ||
         std::any_of(FThenExpressions.begin(), FThenExpressions.end(), [](const auto& e) { return e->IsAggregated(); });
}

void TTdbSqlCaseOperation::ReplaceAlias(std::u16string_view alias, std::u16string_view internalName) {
  for (auto& c : FWhenConditions) c->ReplaceAlias(alias, internalName);
  for (auto& e : FThenExpressions) e->ReplaceAlias(alias, internalName);
}

void TTdbSqlCaseOperation::ConvertColumnsToOuterRefs() {
  for (auto& c : FWhenConditions) c->ConvertColumnsToOuterRefs();
  for (auto& e : FThenExpressions) e->ConvertColumnsToOuterRefs();
}

void TTdbSqlCaseOperation::ResetAggregations() {
  // Only the THEN and ELSE expressions are reset here, and likewise calculated below.
  for (auto& e : FThenExpressions) e->ResetAggregations();
}

void TTdbSqlCaseOperation::CalcAggregations() {
  for (auto& e : FThenExpressions) e->CalcAggregations();
}

// ---------------------------------------------------------------------------
// Conditions.

std::unique_ptr<TTdbSqlValueSet> TTdbSqlValueSet::Clone() const {
  auto set = std::make_unique<TTdbSqlValueSet>();
  for (const auto& e : FExpressions) set->AddExpression(e->Clone());
  return set;
}

void TTdbSqlValueSet::SqlText(std::u16string& out) const {
  out += u'(';
  for (size_t i = 0; i < FExpressions.size(); ++i) {
    if (i) out += u", ";
    FExpressions[i]->SqlText(out);
  }
  out += u')';
}

void TTdbSqlValueSet::TreeText(std::u16string& out) const {
  out += u"(set";
  for (const auto& e : FExpressions) out += u' ', e->TreeText(out);
  out += u')';
}

std::unique_ptr<TTdbBooleanFactor> TTdbBooleanFactor::CreateSearchCondition(std::unique_ptr<TTdbSearchCondition> condition,
                                                                            bool isNot) {
  auto factor = std::make_unique<TTdbBooleanFactor>();
  factor->FSearchCondition = std::move(condition);
  factor->FIsNot = isNot;
  return factor;
}

// rightEx is the BETWEEN lower bound and right the upper bound, as SqlText writes them. Other
// operators leave rightEx null.
std::unique_ptr<TTdbBooleanFactor> TTdbBooleanFactor::CreateComparison(TTdbComparisonOperator op,
                                                                       std::unique_ptr<TTdbExpression> left,
                                                                       std::unique_ptr<TTdbExpression> right,
                                                                       std::unique_ptr<TTdbExpression> rightEx) {
  auto factor = std::make_unique<TTdbBooleanFactor>();
  factor->FComparisonOperator = op;
  factor->FExpressionLeft = std::move(left);
  factor->FExpressionRight = std::move(right);
  factor->FExpressionRightEx = std::move(rightEx);
  return factor;
}

// Copies the operator, NOT, the escape character and deep copies of every present part.
// TTdbSqlFulltextPredicate::Clone also uses it.
void TTdbBooleanFactor::CopyTo(TTdbBooleanFactor& target) const {
  target.FComparisonOperator = FComparisonOperator;
  target.FIsNot = FIsNot;
  target.FLikeEscapeChar = FLikeEscapeChar;
  if (FExpressionLeft) target.FExpressionLeft = FExpressionLeft->Clone();
  if (FExpressionRight) target.FExpressionRight = FExpressionRight->Clone();
  if (FExpressionRightEx) target.FExpressionRightEx = FExpressionRightEx->Clone();
  if (FValueSet) target.FValueSet = FValueSet->Clone();
  if (FSearchCondition) target.FSearchCondition = FSearchCondition->Clone();
}

std::unique_ptr<TTdbBooleanFactor> TTdbBooleanFactor::Clone() const {
  auto factor = std::make_unique<TTdbBooleanFactor>();
  CopyTo(*factor);
  return factor;
}

void TTdbBooleanFactor::SqlText(std::u16string& out) const {
  if (FIsNot) out += u"NOT ";
  if (FSearchCondition) {
    // A nested condition keeps its parentheses, so an OR inside an AND chain stays grouped.
    out += u'(', FSearchCondition->SqlText(out), out += u')';
    return;
  }
  auto left = [&] { FExpressionLeft->SqlText(out); };
  switch (FComparisonOperator) {
    case tcoBetween:
      // Written as left BETWEEN rightEx AND right.
      left(), out += u" BETWEEN ", FExpressionRightEx->SqlText(out), out += u" AND ", FExpressionRight->SqlText(out);
      return;
    case tcoIn: left(), out += u" IN ", FValueSet->SqlText(out); return;
    case tcoIsNull: case tcoIsNotNull: left(), out += u' ', out += FindComparisonString(FComparisonOperator); return;
    case tcoEqualNull:
      // Never written by users: the optimiser's form of A = B OR (A IS NULL AND B IS NULL).
      out += u'(', left(), out += u" = ", FExpressionRight->SqlText(out), out += u" OR ", left();
      out += u" IS NULL AND ", FExpressionRight->SqlText(out), out += u" IS NULL)";
      return;
    default:
      left();
      out += u' ';
      out += FindComparisonString(FComparisonOperator);
      out += u' ';
      FExpressionRight->SqlText(out);
      // A non-zero escape character is written as a one-character string literal.
      if (FLikeEscapeChar) out += u" ESCAPE ", AppendSqlString(out, std::u16string(1, FLikeEscapeChar));
      return;
  }
}

void TTdbBooleanFactor::TreeText(std::u16string& out) const {
  // (not ...) wraps the whole form. Operands follow the operator name in the order left, rightEx,
  // right, then the set.
  if (FIsNot) out += u"(not ";
  if (FSearchCondition) {
    out += u"(cond ", FSearchCondition->TreeText(out), out += u')';
  } else {
    out += u'(';
    out += KComparisonNames[FComparisonOperator];
    if (FExpressionLeft) out += u' ', FExpressionLeft->TreeText(out);
    if (FExpressionRightEx) out += u' ', FExpressionRightEx->TreeText(out);
    if (FExpressionRight) out += u' ', FExpressionRight->TreeText(out);
    if (FValueSet) out += u' ', FValueSet->TreeText(out);
    if (FLikeEscapeChar) out += u" (escape ", out += FLikeEscapeChar, out += u')';
    out += u')';
  }
  if (FIsNot) out += u')';
}

// Pre-order, in the same operand order as TreeText, then the nested condition.
void TTdbBooleanFactor::TraverseDepthFirst(TTdbSyntaxNodeVisitor& visitor) {
  visitor.PerformOperation(*this);
  if (FExpressionLeft) FExpressionLeft->TraverseDepthFirst(visitor);
  if (FExpressionRightEx) FExpressionRightEx->TraverseDepthFirst(visitor);
  if (FExpressionRight) FExpressionRight->TraverseDepthFirst(visitor);
  if (FValueSet)
    for (int i = 0; i < FValueSet->GetExpressionCount(); ++i) FValueSet->GetExpressions(i).TraverseDepthFirst(visitor);
  if (FSearchCondition) FSearchCondition->TraverseDepthFirst(visitor);
}

template <class F>
static void ForEachOperand(const TTdbBooleanFactor& factor, F&& f) {
  // Visits left, right, lower bound, then the IN members. The nested condition is not included;
  // callers handle it.
  for (TTdbExpression* e : {factor.GetExpressionLeft(), factor.GetExpressionRight(), factor.GetExpressionRightEx()})
    if (e) f(*e);
  if (TTdbSqlValueSet* set = factor.GetValueSet())
    for (int i = 0; i < set->GetExpressionCount(); ++i) f(set->GetExpressions(i));
}

void TTdbBooleanFactor::ReplaceAlias(std::u16string_view alias, std::u16string_view internalName) {
  ForEachOperand(*this, [&](TTdbExpression& e) { e.ReplaceAlias(alias, internalName); });
  if (FSearchCondition) FSearchCondition->ReplaceAlias(alias, internalName);
}

void TTdbBooleanFactor::ConvertColumnsToOuterRefs() {
  ForEachOperand(*this, [](TTdbExpression& e) { e.ConvertColumnsToOuterRefs(); });
  if (FSearchCondition) FSearchCondition->ConvertColumnsToOuterRefs();
}

bool TTdbBooleanFactor::IsAggregated() const {
  bool aggregated = FSearchCondition && FSearchCondition->IsAggregated();
  ForEachOperand(*this, [&](TTdbExpression& e) { aggregated = aggregated || e.IsAggregated(); });
  return aggregated;
}

void TTdbBooleanFactor::Normalize() {
  // Only a nested condition is optimised; a plain comparison is left as it is.
  if (FSearchCondition) FSearchCondition->Optimize();
}

void TTdbSqlFulltextPredicate::AddSearchColumn(std::u16string table, std::u16string column) {
  // The table may be empty for an unqualified column, and the column "*" is written bare.
  FSearchColumns.push_back({std::move(table), std::move(column)});
}

std::unique_ptr<TTdbBooleanFactor> TTdbSqlFulltextPredicate::Clone() const {
  // CopyTo brings the base parts; the search columns are copied after.
  auto p = std::make_unique<TTdbSqlFulltextPredicate>();
  CopyTo(*p);
  p->FSearchColumns = FSearchColumns;
  return p;
}

void TTdbSqlFulltextPredicate::SqlText(std::u16string& out) const {
  if (FIsNot) out += u"NOT ";
  // Written as CONTAINS(expr IN T.col, *), with NOT in front when negated. Only the left
  // expression is written.
  out += u"CONTAINS(";
  FExpressionLeft->SqlText(out);
  out += u" IN ";
  for (size_t i = 0; i < FSearchColumns.size(); ++i) {
    if (i) out += u", ";
    if (!FSearchColumns[i].Table.empty()) AppendSqlName(out, FSearchColumns[i].Table), out += u'.';
    if (FSearchColumns[i].Column == u"*") out += u'*';
    else AppendSqlName(out, FSearchColumns[i].Column);
  }
  out += u')';
}

// AND chains.

std::unique_ptr<TTdbBooleanFactor> TTdbBooleanTerm::ReplaceFactor(int index, std::unique_ptr<TTdbBooleanFactor> factor) {
  // Swaps the new factor in and returns the old one, which the caller then owns.
  std::swap(FFactors[index], factor);
  return factor;
}

std::unique_ptr<TTdbBooleanTerm> TTdbBooleanTerm::Clone() const {
  auto term = std::make_unique<TTdbBooleanTerm>(FFactors[0]->Clone());
  for (size_t i = 1; i < FFactors.size(); ++i) term->Append(FFactors[i]->Clone());
  return term;
}

// Factors are joined by AND. A nested OR is already parenthesised by its factor.
void TTdbBooleanTerm::SqlText(std::u16string& out) const {
  for (size_t i = 0; i < FFactors.size(); ++i) {
    if (i) out += u" AND ";
    FFactors[i]->SqlText(out);
  }
}

void TTdbBooleanTerm::TreeText(std::u16string& out) const {
  if (FFactors.size() == 1) return FFactors[0]->TreeText(out);
  out += u"(and";
  for (const auto& f : FFactors) out += u' ', f->TreeText(out);
  out += u')';
}

void TTdbBooleanTerm::TraverseDepthFirst(TTdbSyntaxNodeVisitor& visitor) {
  visitor.PerformOperation(*this);
  for (auto& f : FFactors) f->TraverseDepthFirst(visitor);
}

// OR chains.

std::unique_ptr<TTdbSearchCondition> TTdbSearchCondition::CreateSimple(std::unique_ptr<TTdbBooleanFactor> factor) {
  return std::make_unique<TTdbSearchCondition>(std::make_unique<TTdbBooleanTerm>(std::move(factor)));
}

void TTdbSearchCondition::AppendFactor(std::unique_ptr<TTdbSearchCondition> other) {
  auto wrap = [](std::unique_ptr<TTdbSearchCondition> c) {
    return TTdbBooleanFactor::CreateSearchCondition(std::move(c), false);
  };
  // When ANDing onto several OR terms, this condition is moved into a new one and wrapped as a
  // single parenthesised factor. So a OR b ANDed with c gives (a OR b) AND c, not a OR (b AND c).
  if (FTerms.size() > 1) {
    auto self = std::make_unique<TTdbSearchCondition>(std::move(FTerms[0]));
    for (size_t i = 1; i < FTerms.size(); ++i) self->Append(std::move(FTerms[i]));
    FTerms.clear();
    FTerms.push_back(std::make_unique<TTdbBooleanTerm>(wrap(std::move(self))));
  }
  // A multi-term other is wrapped the same way. Otherwise its factors join the first term
  // directly, so a AND c stays flat. other is consumed in either case.
  if (other->FTerms.size() > 1) return FTerms[0]->Append(wrap(std::move(other)));
  for (auto& f : other->FTerms[0]->FFactors) FTerms[0]->Append(std::move(f));
}

TTdbBooleanFactor* TTdbSearchCondition::GetSingleFactor() const {
  return FTerms.size() == 1 && FTerms[0]->FFactors.size() == 1 ? FTerms[0]->FFactors[0].get() : nullptr;
}

// The first term must exist; every further term is cloned in order.
std::unique_ptr<TTdbSearchCondition> TTdbSearchCondition::Clone() const {
  auto c = std::make_unique<TTdbSearchCondition>(FTerms[0]->Clone());
  for (size_t i = 1; i < FTerms.size(); ++i) c->Append(FTerms[i]->Clone());
  return c;
}

void TTdbSearchCondition::SqlText(std::u16string& out) const {
  for (size_t i = 0; i < FTerms.size(); ++i) {
    if (i) out += u" OR ";
    FTerms[i]->SqlText(out);
  }
}

std::u16string TTdbSearchCondition::GetSqlText() const {
  std::u16string out;
  SqlText(out);
  return out;
}

void TTdbSearchCondition::TreeText(std::u16string& out) const {
  if (FTerms.size() == 1) return FTerms[0]->TreeText(out);
  out += u"(or";
  for (const auto& t : FTerms) out += u' ', t->TreeText(out);
  out += u')';
}

void TTdbSearchCondition::TraverseDepthFirst(TTdbSyntaxNodeVisitor& visitor) {
  visitor.PerformOperation(*this);
  for (auto& t : FTerms) t->TraverseDepthFirst(visitor);
}

// Compared through tree texts, so conditions built alike from the same columns compare equal.
bool TTdbSearchCondition::IsSyntacticallyEqual(const TTdbSearchCondition& other) const {
  return GetTreeText() == other.GetTreeText();
}

void TTdbSearchCondition::ReplaceAlias(std::u16string_view alias, std::u16string_view internalName) {
  for (auto& t : FTerms)
    for (auto& f : t->FFactors) f->ReplaceAlias(alias, internalName);
}

void TTdbSearchCondition::ConvertColumnsToOuterRefs() {
  for (auto& t : FTerms)
    for (auto& f : t->FFactors) f->ConvertColumnsToOuterRefs();
}

// Stops at the first aggregated factor of any term.
bool TTdbSearchCondition::IsAggregated() const {
  for (auto& t : FTerms)
    for (auto& f : t->FFactors)
      if (f->IsAggregated()) return true;
  return false;
}

TTdbSqlFulltextPredicate* TTdbSearchCondition::GetFullTextSearchCondition(int index) {
  // Counts fulltext predicates in pre-order. Left drops only at predicates before the match: with
  // index 1, the first predicate takes Left from 1 to 0 and the second one matches. An index past
  // the count, or a negative one, gives null.
  struct TFinder : TTdbSyntaxNodeVisitor {
    int Left;
    TTdbSqlFulltextPredicate* Found = nullptr;
    void PerformOperation(TTdbSyntaxNode& node) override {
      auto* predicate = dynamic_cast<TTdbSqlFulltextPredicate*>(&node);
      if (predicate && !Found && Left-- == 0) Found = predicate;
    }
  } finder;
  finder.Left = index;
  TraverseDepthFirst(finder);
  return finder.Found;
}

// A = B OR (A IS NULL AND B IS NULL), in either order of the IS NULL tests, becomes
// A tcoEqualNull B. `index` is the term holding A = B; the next term is the
// parenthesised pair (the parentheses are gone after step 1 when the pair stands
// alone as a term).
bool TTdbSearchCondition::TryEqualNullRewrite(int index) {
  // A following term must exist to hold the IS NULL pair.
  if (index + 1 >= int(FTerms.size())) return false;
  TTdbBooleanTerm& first = *FTerms[index];
  TTdbBooleanTerm& second = *FTerms[index + 1];
  // The A = B term must be that comparison alone; a term like A = B AND x is left as it is.
  if (first.FFactors.size() != 1) return false;
  TTdbBooleanFactor& eq = *first.FFactors[0];
  bool equal = eq.GetComparisonOperator() == tcoEqual && !eq.GetIsNot();
  bool notUnequal = eq.GetComparisonOperator() == tcoUnequal && eq.GetIsNot();
  // Accepts A = B and NOT A != B. Nested conditions, IN lists, a missing right side and subquery
  // comparisons are refused.
  if (eq.GetSearchCondition() || eq.GetValueSet() || (!equal && !notUnequal) || !eq.GetExpressionRight() ||
      dynamic_cast<TTdbSqlSubQueryComparison*>(&eq))
    return false;
  const TTdbBooleanTerm* pair = &second;
  // A lone, non-negated parenthesised condition is looked into, provided it is a single AND term.
  // Otherwise the term is used as written.
  if (second.FFactors.size() == 1 && second.FFactors[0]->GetSearchCondition() && !second.FFactors[0]->GetIsNot()) {
    TTdbSearchCondition* inner = second.FFactors[0]->GetSearchCondition();
    if (inner->FTerms.size() != 1) return false;
    pair = inner->FTerms[0].get();
  }
  // Exactly two factors: the two IS NULL tests.
  if (pair->FFactors.size() != 2) return false;
  // A positive IS NULL whose operand has the same tree text as e.
  auto isNullOf = [](const TTdbBooleanFactor& f, const TTdbExpression& e) {
    return f.GetComparisonOperator() == tcoIsNull && !f.GetIsNot() && !f.GetSearchCondition() &&
           f.GetExpressionLeft() && f.GetExpressionLeft()->IsSyntacticallyEqual(e);
  };
  const TTdbExpression& a = *eq.GetExpressionLeft();
  const TTdbExpression& b = *eq.GetExpressionRight();
  const TTdbBooleanFactor& p = *pair->FFactors[0];
  const TTdbBooleanFactor& q = *pair->FFactors[1];
  // Either order passes: a IS NULL AND b IS NULL, or b IS NULL AND a IS NULL.
  if (!((isNullOf(p, a) && isNullOf(q, b)) || (isNullOf(p, b) && isNullOf(q, a)))) return false;
  // Rewritten in place, with NOT cleared since NOT A != B is now positive, and the pair's term
  // removed. a = b OR (a IS NULL AND b IS NULL) OR c leaves two terms: a =null b, and c.
  eq.SetComparisonOperator(tcoEqualNull);
  eq.SetIsNot(false);
  FTerms.erase(FTerms.begin() + index + 1);
  return true;
}

// Three passes: unwrap parenthesised single factors, apply the =null rewrite to neighbouring
// terms, then unwrap a condition that is one parenthesised condition.
void TTdbSearchCondition::Optimize() {
  for (auto& term : FTerms) {
    for (auto& factor : term->FFactors) {
      // Nested conditions are optimised first, bottom up, so the unwrapping below sees their final
      // form.
      factor->Normalize();
      TTdbSearchCondition* inner = factor->GetSearchCondition();
      if (!inner) continue;
      if (TTdbBooleanFactor* single = inner->GetSingleFactor()) {
        // (x) becomes x, with the two NOTs combined.
        bool isNot = factor->GetIsNot() != single->GetIsNot();
        // The inner factor is moved out before the assignment below destroys the old factor, which
        // owns inner.
        std::unique_ptr<TTdbBooleanFactor> keep = std::move(inner->FTerms[0]->FFactors[0]);
        keep->SetIsNot(isNot);
        factor = std::move(keep);
      }
    }
  }
  // After a rewrite removes term i + 1, i moves on to the term that followed it. size() is reread
  // each round as terms disappear.
  for (int i = 0; i + 1 < int(FTerms.size()); ++i) TryEqualNullRewrite(i);
  // A condition that is one parenthesised condition without NOT is that condition.
  if (TTdbBooleanFactor* single = GetSingleFactor(); single && single->GetSearchCondition() && !single->GetIsNot()) {
    // The nested condition is taken out of its factor before FTerms is replaced, because the
    // replacement destroys the term that owns single.
    std::unique_ptr<TTdbSearchCondition> inner = single->ExtractSearchCondition();
    FTerms = std::move(inner->FTerms);
  }
}

}  // namespace tdb
