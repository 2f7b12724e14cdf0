// Scanner of the SQL dialect: tokens, keywords, character classes, comments,
// parameters, positions of errors. The grammar is in TdbSqlParser_Grammar.cpp.
#include "TdbSqlParser.h"

#include <algorithm>
#include <array>
#include <unordered_map>

namespace tdb {

namespace {

struct TKeyword {
  const char16_t* Text;
  TSqlTokenType Token;
};

// Searched from the top; the first row wins (also for the display texts).
constexpr TKeyword KKeywords[] = {
    {u"ACTION", sqltAction}, {u"ADD", sqltAdd}, {u"ALL", sqltAll}, {u"ALTER", sqltAlter},
    {u"AND", sqltAnd}, {u"ANY", sqltAny}, {u"AS", sqltAs}, {u"ASC", sqltAsc},
    {u"ASCENDING", sqltAsc}, {u"AT", sqltAt}, {u"BETWEEN", sqltBetween}, {u"BOTH", sqltBoth},
    {u"BY", sqltBy}, {u"CASCADE", sqltCascade}, {u"CASE", sqltCase}, {u"CHECK", sqltCheck},
    {u"COLLATE", sqltCollate}, {u"COLUMN", sqltColumn}, {u"CONSTRAINT", sqltConstraint},
    {u"CONTAINING", sqltContaining}, {u"CONTAINS", sqltContains}, {u"CORRESPONDING", sqltCorresponding},
    {u"CREATE", sqltCreate}, {u"CROSS", sqltCross}, {u"DAT", sqltDat}, {u"DEFAULT", sqltDefault},
    {u"DELETE", sqltDelete}, {u"DESC", sqltDesc}, {u"DESCENDING", sqltDesc}, {u"DICTIONARY", sqltDictionary},
    {u"DIV", sqltDiv}, {u"DISTINCT", sqltDistinct}, {u"DROP", sqltDrop}, {u"ENCRYPTION", sqltEncryption},
    {u"ELSE", sqltElse}, {u"END", sqltEnd}, {u"ESCAPE", sqltEscape}, {u"EXCEPT", sqltExcept},
    {u"EXISTS", sqltExists}, {u"FALSE", sqltFalse}, {u"FOR", sqltFor}, {u"FOREIGN", sqltForeign},
    {u"FROM", sqltFrom}, {u"FULL", sqltFull}, {u"FULLTEXTINDEX", sqltFulltextIndex}, {u"GROUP", sqltGroup},
    {u"HAS", sqltHas}, {u"HAVING", sqltHaving}, {u"IN", sqltIn}, {u"INDEX", sqltIndex},
    {u"INNER", sqltInner}, {u"INSERT", sqltInsert}, {u"INTERSECT", sqltIntersect}, {u"INTO", sqltInto},
    {u"IS", sqltIs}, {u"JOIN", sqltJoin}, {u"KEY", sqltKey}, {u"LEADING", sqltLeading},
    {u"LEFT", sqltLeft}, {u"LEVEL", sqltLevel}, {u"LIKE", sqltLike}, {u"MOD", sqltMod},
    {u"MODIFY", sqltModify}, {u"NO", sqltNo}, {u"NOT", sqltNot}, {u"NULL", sqltNull},
    // NUMERIC is a data type name (see the type table), not a second spelling of
    // NULL: it stays an identifier.
    {u"ON", sqltOn}, {u"OR", sqltOr}, {u"ORDER", sqltOrder}, {u"OUTER", sqltOuter},
    {u"PASSWORD", sqltPassword}, {u"PRECISION", sqltPrecision}, {u"PRIMARY", sqltPrimary},
    {u"REFERENCES", sqltReferences}, {u"RENAME", sqltRename}, {u"RIGHT", sqltRight},
    {u"SELECT", sqltSelect}, {u"SET", sqltSet}, {u"SOME", sqltSome}, {u"TABLE", sqltTable},
    {u"THEN", sqltThen}, {u"TO", sqltTo}, {u"TOP", sqltTop}, {u"TRAILING", sqltTrailing},
    {u"TRUE", sqltTrue}, {u"UNION", sqltUnion}, {u"UNIQUE", sqltUnique}, {u"UPDATE", sqltUpdate},
    {u"VALUES", sqltValues}, {u"WHEN", sqltWhen}, {u"WHERE", sqltWhere},
};

struct TTokenText {
  TSqlTokenType Token;
  const char16_t* Text;
};

constexpr TTokenText KClassAndSymbolTexts[] = {
    {sqltDataType, u"<data type>"}, {sqltEndOfStatement, u"<end of statement>"},
    {sqltIdentifier, u"<identifier>"}, {sqltReference, u"<name of table, index, column etc.>"},
    {sqltString, u"<string>"}, {sqltNumber, u"<number>"},
    {sqltLeftParenthesis, u"("}, {sqltRightParenthesis, u")"}, {sqltComma, u","}, {sqltSemicolon, u";"},
    {sqltAsterisk, u"*"}, {sqltDot, u"."}, {sqltEqual, u"="}, {sqltNotEqual, u"!="},
    {sqltPlus, u"+"}, {sqltMinus, u"-"}, {sqltDivisor, u"/"}, {sqltMod, u"%"}, {sqltExclamationMark, u"!"},
    {sqltGreater, u">"}, {sqltEqualOrGreater, u">="}, {sqltLess, u"<"}, {sqltEqualOrLess, u"<="},
    {sqltPipe, u"|"}, {sqltParameter, u":"},
};

struct TDataTypeRow {
  const char16_t* Name;
  TTdbSqlType Type;
};

constexpr TDataTypeRow KDataTypes[] = {
    {u"AUTOINC", sqlAutoInc}, {u"BIGINT", sqlBigInt}, {u"BOOLEAN", sqlBoolean}, {u"BYTE", sqlByte},
    {u"CHAR", sqlChar}, {u"DATE", sqlDate}, {u"DECIMAL", sqlDouble}, {u"DOUBLE", sqlDouble},
    {u"ENUM", sqlEnum}, {u"FLOAT", sqlDouble}, {u"GUID", sqlGuid}, {u"INTEGER", sqlInteger},
    {u"LINK", sqlLink}, {u"LONGVARBINARY", sqlLongVarBinary}, {u"LONGVARCHAR", sqlLongVarChar},
    {u"LONGVARWCHAR", sqlLongVarWChar}, {u"REAL", sqlDouble}, {u"RELATION", sqlRelation},
    {u"SMALLINT", sqlSmallInt}, {u"TIME", sqlTime}, {u"TIMESTAMP", sqlTimeStamp}, {u"VARCHAR", sqlVarChar},
    {u"VARWCHAR", sqlVarWChar}, {u"WCHAR", sqlWChar},
    // NUMERIC is the standard name of DECIMAL; last, so that DECIMAL stays the
    // name a floating-point type prints as.
    {u"NUMERIC", sqlDouble},
};

constexpr int8_t KTdbTypes[] = {-1, 16, 2, 4, 3, 1, 1, 13, 6, 17, 5, 9, 7, 11, 18, 18, 19, 20, 10, 12, 8, 21};

bool IsIdentifierStart(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'ä' || c == u'ö' || c == u'ü' ||
         c == u'Ä' || c == u'Ö' || c == u'Ü';
}
bool IsIdentifierChar(char16_t c) {
  return IsIdentifierStart(c) || c == u'ß' || (c >= u'0' && c <= u'9') || c == u'-' || c == u'_';
}
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
bool IsNumberChar(char16_t c) { return IsDigit(c) || c == u'_' || c == u'.' || c == u':'; }
bool IsWhiteSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r'; }

}  // namespace

TSqlTokenType FindKeyword(std::u16string_view upperText) {
  // Built once from the table; the first row of a text wins.
  static const std::unordered_map<std::u16string_view, TSqlTokenType> keywords = [] {
    // Each keyword's text becomes a key, and emplace keeps the first row when a text repeats; the
    // keys are views of string literals, so they stay valid for the whole program.
    std::unordered_map<std::u16string_view, TSqlTokenType> map;
    for (const TKeyword& k : KKeywords) map.emplace(k.Text, k.Token);
    return map;
  }();
  auto found = keywords.find(upperText);
  // Any text that is not in the table scans as an identifier. This includes type names such as
  // INTEGER, which FindSqlDataType recognises instead.
  return found == keywords.end() ? sqltIdentifier : found->second;
}

// The keyword table is searched first, so a token with both a keyword and a symbol text shows the
// keyword: sqltMod gives "MOD", not "%".
std::u16string_view GetTokenText(TSqlTokenType token) {
  for (const TKeyword& k : KKeywords)
    if (k.Token == token) return k.Text;
  for (const TTokenText& t : KClassAndSymbolTexts)
    if (t.Token == token) return t.Text;
  // A token that is in neither table gets empty text.
  return u"";
}

bool FindSqlDataType(std::u16string_view name, TTdbSqlType& type) {
  static const std::unordered_map<std::u16string_view, TTdbSqlType> types = [] {
    std::unordered_map<std::u16string_view, TTdbSqlType> map;
    for (const TDataTypeRow& row : KDataTypes) map.emplace(row.Name, row.Type);
    return map;
  }();
  // No row name is longer than 13 characters (LONGVARBINARY), so a longer name can match nothing
  // and is rejected before it is upper-cased.
  if (name.size() > 16) return false;
  auto found = types.find(UpperText(name));
  if (found == types.end()) return false;
  type = found->second;
  return true;
}

// This returns the first row naming the type, so sqlDouble prints as DECIMAL, not DOUBLE, FLOAT,
// REAL or NUMERIC. An unknown type gives an empty string.
std::u16string GetSqlTypeName(TTdbSqlType type) {
  for (const TDataTypeRow& row : KDataTypes)
    if (row.Type == type) return row.Name;
  return u"";
}

// A name that would not scan back as itself is written in double quotes.
void AppendSqlName(std::u16string& out, std::u16string_view name) {
  // Plain when the scanner reads it back as this very name: an identifier that is no
  // keyword and no word the grammar gives a meaning (functions, types).
  bool plain = !name.empty() && IsIdentifierStart(name[0]) &&
               std::all_of(name.begin(), name.end(), IsIdentifierChar) &&
               FindKeyword(UpperText(name)) == sqltIdentifier && !FindSqlFunction(name) && !FindDataFunc(name);
  TTdbSqlType type;
  // A data type name is quoted as well, even though FindKeyword reports it as an identifier.
  if (plain && FindSqlDataType(name, type)) plain = false;
  if (plain) {
    out += name;
    return;
  }
  // Each double quote inside the name is doubled, which is the escape ScanQuoted undoes: a"b is
  // written as "a""b". An empty name is written as "".
  out += u'"';
  for (char16_t c : name) {
    if (c == u'"') out += u'"';
    out += c;
  }
  out += u'"';
}

// The table is indexed by the TTdbSqlType value. A value past its end gives -1 instead of reading
// outside the table.
int8_t GetTdbType(TTdbSqlType type) { return type < std::size(KTdbTypes) ? KTdbTypes[type] : int8_t(-1); }

// ---------------------------------------------------------------------------
// Exceptions.

ESqlParser::ESqlParser(int16_t code, int32_t row, int32_t column, std::u16string_view desc, std::u16string line)
    : ETdbCompilerError(code, u"SQL command", std::move(line), row, column, {TdbFormatArg(desc)}), FDesc(desc) {}

// This form takes its format arguments as given and does not set FDesc.
ESqlParser::ESqlParser(int16_t code, int32_t row, int32_t column, std::u16string line,
                       std::initializer_list<TdbFormatArg> args)
    : ETdbCompilerError(code, u"SQL command", std::move(line), row, column, args) {}

// The first format argument is the expected token and the second is the token actually found.
ETdbSqlUnexpectedToken::ETdbSqlUnexpectedToken(int32_t row, int32_t column, std::u16string_view tokenExpected,
                                               std::u16string line, std::u16string tokenFound)
    : ESqlParser(56, row, column, std::move(line), {TdbFormatArg(tokenExpected), TdbFormatArg(tokenFound)}),
      FTokenExpected(tokenExpected),
      FTokenFound(std::move(tokenFound)) {}

// ---------------------------------------------------------------------------
// Positions.

int32_t TSqlParser::GetLastTokenRow() const {
  // FLastTokenPos counts from 1, so end is the number of characters before the token. The row is 1
  // plus the line feeds among them. For "SELECT\nx", the token x is at 8, end is 7, one line feed
  // is counted, so the row is 2. The min caps end for the end-of-statement token, which sits one
  // past the text.
  size_t end = std::min<size_t>(FLastTokenPos - 1, FStatementText.size());
  return 1 + int32_t(std::count(FStatementText.begin(), FStatementText.begin() + end, u'\n'));
}

int32_t TSqlParser::GetLastTokenColumn() const {
  size_t end = std::min<size_t>(FLastTokenPos - 1, FStatementText.size());
  // The column counts from the last line feed before the token. For x above, the line feed is at
  // index 6, so the column is 7 - 6 = 1. A token on the first line gets end + 1.
  size_t lineFeed = end == 0 ? std::u16string::npos : FStatementText.rfind(u'\n', end - 1);
  return int32_t(lineFeed == std::u16string::npos ? end + 1 : end - lineFeed);
}

std::u16string TSqlParser::GetCurrentStatementLine() const {
  size_t end = std::min<size_t>(FLastTokenPos - 1, FStatementText.size());
  size_t lineFeed = end == 0 ? std::u16string::npos : FStatementText.rfind(u'\n', end - 1);
  size_t start = lineFeed == std::u16string::npos ? 0 : lineFeed + 1;
  // The line reported is the one holding the token, cut at the next CR or LF.
  size_t stop = FStatementText.find_first_of(u"\r\n", start);
  return FStatementText.substr(start, stop == std::u16string::npos ? std::u16string::npos : stop - start);
}

void TSqlParser::RaiseUnexpected(std::u16string_view expected) {
  throw ETdbSqlUnexpectedToken(GetLastTokenRow(), GetLastTokenColumn(), expected, GetCurrentStatementLine(),
                               FLastTokenString);
}

void TSqlParser::Raise(int16_t code, std::u16string_view desc) {
  throw ESqlParser(code, GetLastTokenRow(), GetLastTokenColumn(), desc, GetCurrentStatementLine());
}

// pos counts from 1. A position past the text reports a space as the bad character.
void TSqlParser::RaiseCharacter(int32_t pos) {
  char16_t c = pos - 1 < int32_t(FStatementText.size()) ? FStatementText[pos - 1] : u' ';
  Raise(45, std::u16string(1, c));
}

// ---------------------------------------------------------------------------
// Scanner.

char16_t TSqlParser::Peek(int offset) const {
  // FStatementPos counts from 1. Any index outside the text gives 0, which no character class
  // accepts, so the scanning loops stop at the end.
  size_t i = size_t(FStatementPos - 1 + offset);
  return i < FStatementText.size() ? FStatementText[i] : char16_t(0);
}

// The snapshot includes FParameterCount, so Restore also rewinds the numbering of '?' parameters
// scanned after Save.
TSqlParser::TSnapshot TSqlParser::Save() const {
  return {FStatementPos, FLastTokenType, FLastTokenString, FLastTokenPos, FParameterCount};
}

void TSqlParser::Restore(const TSnapshot& s) {
  FStatementPos = s.StatementPos;
  FLastTokenType = s.LastTokenType;
  FLastTokenString = s.LastTokenString;
  FLastTokenPos = s.LastTokenPos;
  FParameterCount = s.ParameterCount;
}

bool TSqlParser::SkipComment() {
  char16_t c = Peek(), d = Peek(1);
  // Both "--" and "//" start a line comment. The scan stops on the line feed and leaves it for the
  // whitespace loop in NextToken.
  if ((c == u'-' && d == u'-') || (c == u'/' && d == u'/')) {
    while (FStatementPos <= int32_t(FStatementText.size()) && Peek() != u'\n') ++FStatementPos;
    return true;
  }
  if (c == u'/' && d == u'*') {
    size_t end = FStatementText.find(u"*/", size_t(FStatementPos + 1));
    FStatementPos = end == std::u16string::npos ? int32_t(FStatementText.size()) + 1 : int32_t(end) + 3;
    return true;
  }
  return false;
}

// With doubling, two closing characters in a row stand for one: 'it''s' reads as it's. A bracketed
// name has no escape, so its first ']' ends it.
void TSqlParser::ScanQuoted(char16_t close, bool doubling, TSqlTokenType token) {
  ++FStatementPos;  // the opening character
  std::u16string text;
  for (;;) {
    // The expected text is the closing character. The text found is "<end of statement>", which
    // NextToken stored before calling this.
    if (FStatementPos > int32_t(FStatementText.size()))
      RaiseUnexpected(std::u16string(1, close));  // found "<end of statement>" (set by the caller)
    char16_t c = Peek();
    ++FStatementPos;
    if (c == close) {
      if (doubling && Peek() == close) {
        ++FStatementPos;
        text += c;
        continue;
      }
      break;
    }
    text += c;
  }
  FLastTokenType = token;
  FLastTokenString = std::move(text);
}

void TSqlParser::ScanNumber() {
  std::u16string text;
  while (IsNumberChar(Peek()) || (FAllowLocalFormats && Peek() == FDecimalChar && Peek() != 0)) text += Peek(), ++FStatementPos;
  // A comma at the end is given back to the list, so with ',' as the decimal character, "1, 2"
  // scans as 1, then a comma, then 2.
  if (!text.empty() && text.back() == u',') text.pop_back(), --FStatementPos;
  // An exponent takes an optional sign and digits, so 1.5e-3 is one number token.
  if (Peek() == u'E' || Peek() == u'e') {
    text += Peek(), ++FStatementPos;
    if (Peek() == u'+' || Peek() == u'-') text += Peek(), ++FStatementPos;
    while (IsDigit(Peek())) text += Peek(), ++FStatementPos;
  }
  FLastTokenType = sqltNumber;
  FLastTokenString = std::move(text);
  // A character that could continue an identifier right after the number, such as the a in 12abc,
  // is an error at that character.
  if (IsIdentifierChar(Peek())) RaiseCharacter(FStatementPos);
}

void TSqlParser::ScanIdentifier() {
  std::u16string text;
  while (IsIdentifierChar(Peek())) text += Peek(), ++FStatementPos;
  // The keyword lookup uses the upper-cased text, while the token string keeps the spelling as
  // written.
  FLastTokenType = FindKeyword(UpperText(text));
  FLastTokenString = std::move(text);
}

void TSqlParser::NextToken() {
  for (;;) {
    while (IsWhiteSpace(Peek()) && FStatementPos <= int32_t(FStatementText.size())) ++FStatementPos;
    if (!SkipComment()) break;
  }
  // The token's position is taken after skipping, so error rows and columns point at the token
  // itself.
  FLastTokenPos = FStatementPos;
  if (FStatementPos > int32_t(FStatementText.size())) {
    FLastTokenType = sqltEndOfStatement;
    FLastTokenString = u"<end of statement>";
    return;
  }
  // An unclosed quote reports the end of the text as what it found.
  FLastTokenString = u"<end of statement>";
  char16_t c = Peek(), d = Peek(1);
  auto symbol = [&](TSqlTokenType token, int length) {
    FLastTokenType = token;
    FLastTokenString = FStatementText.substr(FStatementPos - 1, length);
    FStatementPos += length;
  };
  switch (c) {
    case u'!': return d == u'=' ? symbol(sqltNotEqual, 2) : symbol(sqltExclamationMark, 1);
    case u'"': return ScanQuoted(u'"', true, sqltReference);
    case u'[': return ScanQuoted(u']', false, sqltReference);
    case u'\'': return ScanQuoted(u'\'', true, sqltString);
    // $name is a reference named name, and the '$' is not part of the name. A '$' must be followed
    // by an identifier character.
    case u'$': {
      if (!IsIdentifierChar(d)) RaiseCharacter(FStatementPos);
      ++FStatementPos;
      std::u16string text;
      while (IsIdentifierChar(Peek())) text += Peek(), ++FStatementPos;
      FLastTokenType = sqltReference;
      FLastTokenString = std::move(text);
      return;
    }
    case u'%': return symbol(sqltMod, 1);
    case u'(': return symbol(sqltLeftParenthesis, 1);
    case u')': return symbol(sqltRightParenthesis, 1);
    case u'*': return symbol(sqltAsterisk, 1);
    case u'+': return symbol(sqltPlus, 1);
    case u',': return symbol(sqltComma, 1);
    case u'.': return symbol(sqltDot, 1);
    case u';': return symbol(sqltSemicolon, 1);
    case u'=': return symbol(sqltEqual, 1);
    case u'-': return symbol(sqltMinus, 1);
    case u'/': return symbol(sqltDivisor, 1);
    case u'<':
      // "<=>", "<>" and "!=" all scan as not-equal. "<=>" is consumed as three characters.
      if (d == u'=') return Peek(2) == u'>' ? symbol(sqltNotEqual, 3) : symbol(sqltEqualOrLess, 2);
      if (d == u'>') return symbol(sqltNotEqual, 2);
      return symbol(sqltLess, 1);
    case u'>': return d == u'=' ? symbol(sqltEqualOrGreater, 2) : symbol(sqltGreater, 1);
    // "||" scans as sqltPlus, the same token as '+', while a single '|' is its own token.
    case u'|': return d == u'|' ? symbol(sqltPlus, 2) : symbol(sqltPipe, 1);
    case u':': {
      // Named parameters are refused in ODBC-compatible mode, where the colon itself is reported.
      // Otherwise a colon must be followed by an identifier start, and the character after it is
      // reported.
      if (FIsOdbcCompatible || !IsIdentifierStart(d)) RaiseCharacter(FIsOdbcCompatible ? FStatementPos : FStatementPos + 1);
      ++FStatementPos;
      std::u16string text;
      while (IsIdentifierChar(Peek())) text += Peek(), ++FStatementPos;
      FLastTokenType = sqltParameter;
      FLastTokenString = std::move(text);
      return;
    }
    // '?' is accepted only in ODBC-compatible mode. Each one is named in order: Param1, Param2,
    // and so on.
    case u'?': {
      if (!FIsOdbcCompatible) RaiseCharacter(FStatementPos);
      ++FStatementPos;
      FLastTokenType = sqltParameter;
      FLastTokenString = TdbFormat(u"Param%d", {++FParameterCount});
      return;
    }
    default: break;
  }
  // A leading '.' was already taken as a dot above, so .5 scans as a dot followed by the number 5.
  if (IsDigit(c)) return ScanNumber();
  if (IsIdentifierStart(c)) return ScanIdentifier();
  RaiseCharacter(FStatementPos);
}

}  // namespace tdb
