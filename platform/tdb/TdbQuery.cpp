// The query component: SQL text and parameters, the statement's life from
// prepare to unprepare, the value texts of parameters and the SQL error with its
// excerpt. Relies on the statement procedures of the call interface and on the
// dataset base for everything after the result cursor exists.
#include "TdbQuery.h"

#include "TdbCall.h"
#include "TdbCallErrors.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace tdbc {

using namespace db;

namespace {

constexpr std::int16_t kSqlError = -59;

std::string TimeText(TDateTime value) {
  const TDateTimeParts t = DecodeDateTime(value);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", t.Hour, t.Minute, t.Second, t.Ms);
  return text;
}

std::string DateText(TDateTime value, bool padded) {
  const TDateTimeParts d = DecodeDateTime(value);
  char text[32];
  std::snprintf(text, sizeof text, padded ? "%02d.%02d.%04d" : "%d.%d.%04d", d.Day, d.Month, d.Year);
  return text;
}


TParamText Sized(std::string text) {
  const auto size = std::int32_t(text.size());
  return {std::move(text), size};
}

}  // namespace

std::int16_t EngineTypeOfParam(TFieldType type) {
  switch (type) {
    case ftString: return 1;
    case ftSmallint: case ftWord: return 2;
    case ftInteger: return 16;
    case ftBoolean: return 5;
    case ftFloat: case ftCurrency: case ftBCD: return 3;
    case ftDate: return 6;
    case ftTime: return 13;
    case ftDateTime: return 17;
    case ftBytes: case ftVarBytes: case ftBlob: case ftGraphic: case ftFmtMemo: case ftParadoxOle: return 11;
    case ftAutoInc: return 9;
    case ftMemo: return 7;
    case ftWideString: return 18;
    case ftLargeint: return 20;
    case ftGuid: return 21;
    case ftWideMemo: return 19;
    case ftByte: return 4;
    default: return -99;
  }
}

TParamText ParamValueText(const TParam& param) {
  const TVariant& value = param.GetValue();
  if (VarIsNull(value)) return {"", -1};
  // Every parameter stored as a blob carries the header of an embedded value of
  // unknown format, whatever its declared kind: bare bytes would be read back as
  // a header of their own (a picture's first bytes, for one, as a file link).
  const bool asBlob = EngineTypeOfParam(param.GetDataType()) == 11;
  if (const auto* bytes = std::get_if<TBlobData>(&value)) {
    return asBlob ? Sized(std::string(2, '\0') + *bytes) : Sized(*bytes);
  }
  if (const auto* text = std::get_if<std::u16string>(&value)) {
    std::string utf8 = tdb::TdbUtf16ToUtf8(*text);
    return asBlob ? Sized(std::string(2, '\0') + utf8) : Sized(std::move(utf8));
  }
  if (const auto* number = std::get_if<std::int64_t>(&value)) return Sized(std::to_string(*number));
  if (const auto* real = std::get_if<double>(&value)) return Sized(EngineFloatText(*real));
  if (const auto* flag = std::get_if<bool>(&value)) return Sized(*flag ? "true" : "false");
  if (const auto* date = std::get_if<TVarDate>(&value)) {
    const double v = date->Value;
    if (param.GetDataType() == ftTime) return Sized(TimeText(v));
    if (param.GetDataType() == ftDate) return Sized(DateText(v, true));
    if (std::floor(v) == 0) return Sized(TimeText(v));
    if (v != std::floor(v)) return Sized(DateText(v, false) + "_" + TimeText(v));
    return Sized(DateText(v, true));
  }
  DatabaseError(u"Unknown SQL parameter type.");
}

std::u16string SqlErrorExcerpt(std::u16string_view sql, std::int32_t row, std::int32_t col) {
  std::int32_t current = 1;
  std::size_t start = 0;
  while (current < row) {
    const std::size_t end = sql.find_first_of(u"\r\n", start);
    if (end == std::u16string_view::npos) return {};
    start = end + 1;
    if (sql[end] == u'\r' && start < sql.size() && sql[start] == u'\n') ++start;
    ++current;
  }
  if (row < 1 || col < 1) return {};
  std::size_t end = sql.find_first_of(u"\r\n", start);
  if (end == std::u16string_view::npos) end = sql.size();
  const std::u16string_view line = sql.substr(start, end - start);
  if (std::size_t(col - 1) > line.size()) return {};
  return std::u16string(line.substr(0, std::size_t(col - 1)));
}

TTdbQuery::TTdbQuery() {
  FSQL.OnChange = [this] { SQLChanged(); };
}

TTdbQuery::~TTdbQuery() {
  try {
    CloseAndUnprepare();
  } catch (...) {
    // Nothing to report to from a destructor.
  }
  FSQL.OnChange = nullptr;
}

void TTdbQuery::CloseAndUnprepare() {
  Close();
  UnPrepare();
}

void TTdbQuery::SQLChanged() {
  CloseAndUnprepare();
  if (FParamCheck) {
    TParams fresh;
    FText = fresh.ParseSQL(FSQL.GetText(), true);
    fresh.AssignValues(FParams);
    FParams = fresh;
  } else {
    FText = FSQL.GetText();
  }
  if (!FSQLWChanging) {
    // The lines joined as the engine gets them, without a line break after the last.
    std::u16string text;
    for (int i = 0; i < FSQL.GetCount(); ++i) {
      if (i > 0) text += u"\r\n";
      text += FSQL.Get(i);
    }
    FSQLW = std::move(text);
  }
}

void TTdbQuery::SetSQL(const TStrings& lines) {
  if (lines == FSQL) return;
  CloseAndUnprepare();
  FSQL.BeginUpdate();
  FSQL.Assign(lines);
  FSQL.EndUpdate();
}

void TTdbQuery::SetSQLW(std::u16string_view text) {
  if (text == FSQLW) return;
  CloseAndUnprepare();
  FSQLW = text;
  FSQLWChanging = true;
  try {
    FSQL.BeginUpdate();
    FSQL.SetText(text);
    FSQL.EndUpdate();
  } catch (...) {
    FSQLWChanging = false;
    throw;
  }
  FSQLWChanging = false;
}

std::int16_t TTdbQuery::CursorKind() const {
  if (!FRequestLive) return 0;
  return FRequestStable ? 1 : 2;
}

void TTdbQuery::RaiseSqlError() {
  std::int32_t row = 0, col = 0;
  TdbStmtGetErrorPos(FStmtHandle, &row, &col);
  const std::u16string position =
      tdb::TdbFormat(tdb::TdbUtf8ToUtf16(TdbErrorText(kSqlError)), {row, col});
  const tdb::TLastError last = tdb::QueryLastError(SessionHandle());
  throw EViruzIZAError(kSqlError, last.Reason, row, col,
                       tdb::TdbFormat(u"%s: \r\n%s\r\n%s.", {position, SqlErrorExcerpt(FSQLW, row, col), last.Message}));
}

void TTdbQuery::CheckPrepareResult(std::int32_t result) {
  if (result == kSqlError) RaiseSqlError();
  if (result < 0) RaiseEngine(u"Preparing SQL statement", result);
}

void TTdbQuery::Prepare() {
  if (FPrepared) UnPrepare();
  TTdbDatabase& database = ConnectDatabase();
  const std::int16_t statement = TdbSessCreateStatement(database.GetHandle());
  if (statement < 0) RaiseEngine(u"Preparing SQL statement", statement);
  FStmtHandle = statement;
  WatchDisconnect(database);
  CheckPrepareResult(TdbStmtSetSqlText(FStmtHandle, tdb::TdbUtf16ToUtf8(FSQLW).c_str()));
  FDeclaredSizes.clear();
  for (int i = 0; i < FParams.GetCount(); ++i) {
    const TParam& param = FParams.Get(i);
    FDeclaredSizes.push_back(DeclaredSize(param));
    TdbStmtAddParam(FStmtHandle, tdb::TdbUtf16ToUtf8(param.GetName()).c_str(), EngineTypeOfParam(param.GetDataType()),
                    FDeclaredSizes.back());
  }
  FPreparedLive = CursorKind() != 0;
  CheckPrepareResult(TdbStmtPrepare(FStmtHandle, CursorKind()));
  FPrepared = true;
}

// A text parameter is declared with its Size, or without one with the length of
// its value at the time; other kinds need no size.
std::int32_t TTdbQuery::DeclaredSize(const TParam& param) {
  const std::int16_t type = EngineTypeOfParam(param.GetDataType());
  if (type != 1 && type != 18) return 0;
  if (param.GetSize() >= 1) return param.GetSize();
  const std::u16string text = param.IsNull() ? std::u16string() : param.GetAsString();
  return std::int32_t(type == 1 ? tdb::TdbUtf16ToUtf8(text).size() : text.size());
}

// The statement stays prepared for values that fit what it declared; a text
// longer than at Prepare would be cut to the declared size, so the statement is
// prepared again for it.
void TTdbQuery::PrepareForValues() {
  bool fits = FPrepared && FDeclaredSizes.size() == std::size_t(FParams.GetCount());
  for (int i = 0; fits && i < FParams.GetCount(); ++i)
    fits = DeclaredSize(FParams.Get(i)) <= FDeclaredSizes[std::size_t(i)] || FParams.Get(i).GetSize() >= 1;
  if (!fits) Prepare();
}

void TTdbQuery::UnPrepare() {
  if (FPrepared) {
    FPrepared = false;
    TdbStmtUnprepare(FStmtHandle);
  }
  if (FStmtHandle > 0) TdbStmtDelete(FStmtHandle);
  FStmtHandle = 0;
  if (!GetActive() && GetDatabase()) GetDatabase()->UnRegisterClient(this);
}

// A statement belongs to the database's session, which a disconnect ends (and
// the engine hands its handle to the next statement made): a prepared query
// gives its statement back before that, and never runs a handle since reused.
void TTdbQuery::WatchDisconnect(TTdbDatabase& database) {
  database.RegisterClient(this, [this](bool connecting) {
    if (!connecting) UnPrepare();
  });
}

// Every declared parameter gets its value before each execution. The engine's
// TdbStmtClearParams also unprepares the statement and forgets the declarations,
// so it is not called here.
void TTdbQuery::SetParamValues() {
  for (int i = 0; i < FParams.GetCount(); ++i) {
    const TParam& param = FParams.Get(i);
    const TParamText value = ParamValueText(param);
    const std::string name = tdb::TdbUtf16ToUtf8(param.GetName());
    const std::int16_t result = TdbStmtSetParam(FStmtHandle, name.c_str(), value.Text.data(), value.Size);
    if (result < 0)
      RaiseEngine(tdb::TdbFormat(u"Cannot set parameter \"%s\" to \"%s\"", {param.GetName(), value.Text}), result);
  }
}

// A query whose statement did not ask for a live result is read-only, whatever
// the engine's cursor would allow.
bool TTdbQuery::GetCanModify() { return FPreparedLive && TTdbDataSet::GetCanModify(); }

void TTdbQuery::OpenTableHandle() {
  if (FSQLW.empty()) DatabaseError(SEmptySQLStatement);
  ConnectDatabase();
  const bool wasPrepared = FPrepared;
  std::int32_t result = 0;
  try {
    PrepareForValues();
    SetParamValues();
    result = TdbStmtExecute(FStmtHandle);
    if (result >= 0) {
      FRowsAffected = result;
      result = TdbStmtCreateResultTableHdl(FStmtHandle);
    } else {
      FRowsAffected = -1;
    }
  } catch (...) {
    if (!wasPrepared) UnPrepare();
    throw;
  }
  if (!wasPrepared) UnPrepare();
  if (result < 0) RaiseEngine(u"Opening ZazuzEV query", result);
  if (result == 0) throw ENoResultSet(FSQLW);
  FTableHdl = std::int16_t(result);
  FOutOfTableState = ootBOT;
}

void TTdbQuery::InternalClose() {
  if (FPrepared) UnPrepare();
  TTdbDataSet::InternalClose();
}

std::u16string ProviderSqlText(std::u16string_view sql, int paramCount) {
  std::u16string text;
  int marks = 0;
  for (std::size_t i = 0; i < sql.size();) {
    const std::size_t skipTo = db::SqlLiteralOrCommentEnd(sql, i);
    if (skipTo != i) {
      text.append(sql.substr(i, skipTo - i));
      i = skipTo;
      continue;
    }
    if (sql[i] == u'?' && marks < paramCount) text += tdb::TdbFormat(u":P%d", {marks++});
    else text.push_back(sql[i]);
    ++i;
  }
  if (marks < paramCount) DatabaseErrorFmt(SFewerParamMarks, {marks, paramCount});
  return text;
}

std::int32_t TTdbQuery::PSExecuteStatement(std::u16string_view sql, const db::TParams& params) {
  const std::u16string text = ProviderSqlText(sql, params.GetCount());
  const bool wasActive = GetActive();
  const std::u16string savedSql = FSQLW;
  const db::TParams savedParams(FParams);
  const auto restore = [&] {
    SetSQLW(savedSql);
    FParams = savedParams;
    if (wasActive) Open();
  };
  try {
    SetSQLW(text);
    FParams.ParseSQL(FSQLW, true);  // P0, P1, ... also without ParamCheck
    for (int i = 0; i < params.GetCount(); ++i) {
      db::TParam& target = FParams.ParamByName(tdb::TdbFormat(u"P%d", {i}));
      target.AssignValues(params.Get(i));
      target.SetParamType(params.Get(i).GetParamType());
    }
    ExecSQL();
  } catch (...) {
    restore();
    throw;
  }
  const std::int32_t rows = FRowsAffected;
  restore();
  return rows;
}

void TTdbQuery::ExecSQL() {
  CheckInactive();
  if (FSQLW.empty()) DatabaseError(SEmptySQLStatement);
  TTdbDatabase& database = ConnectDatabase();
  const bool wasPrepared = FPrepared;
  // Whatever fails from here on, no count of an earlier run stays behind.
  FRowsAffected = -1;
  WatchDisconnect(database);
  try {
    PrepareForValues();
    SetParamValues();
    const std::int32_t result = TdbStmtExecute(FStmtHandle);
    FRowsAffected = result < 0 ? -1 : result;
    if (result < 0) RaiseEngine(u"Executing SQL statement", result);
  } catch (...) {
    if (!wasPrepared) UnPrepare();
    throw;
  }
  if (!wasPrepared) UnPrepare();
}

}  // namespace tdbc
