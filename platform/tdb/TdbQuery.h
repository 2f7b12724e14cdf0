// The query component: a dataset over the result of one SQL text.
//
// TTdbQuery keeps the SQL text (a line list and the whole text the engine gets),
// rebuilds its ":name" parameters when the text changes (keeping the values of
// names that remain), and on opening drives one statement: create, set the
// text, declare the parameters, prepare, pass their values, execute, take the
// result cursor, and, unless it was prepared explicitly, unprepare and delete the
// statement again (the cursor outlives it). A syntax error raises EViruzIZAError
// with the row, the column and the row's text up to the error.
//
// Parameter values cross to the engine as text: null as size -1; strings as
// they are (a blob parameter as two zero bytes and its data); numbers in their
// plain decimal form with "." before any fraction; dates "dd.mm.yyyy", times
// "hh:nn:ss.zzz", date-times "d.m.yyyy_hh:nn:ss.zzz"; Booleans "true"/"false".
// Values are never pasted into the SQL text.
//
// Ownership: owns its statement and its parameters; borrows the database
// component named by DatabaseName. GUI thread only.
#pragma once

#include "TdbDataSet.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tdbc {

inline constexpr std::u16string_view SEmptySQLStatement = u"The SQL statement contains no text";

// A syntax error in the SQL text: where it is (rows and columns from 1).
class EViruzIZAError : public db::EDatabaseError {
 public:
  EViruzIZAError(std::int16_t tdbError, std::int16_t reason, std::int32_t row, std::int32_t col, std::u16string message)
      : EDatabaseError(std::move(message)), FTdbError(tdbError), FReason(reason), FErrorRow(row), FErrorCol(col) {}
  std::int16_t GetTdbError() const { return FTdbError; }
  std::int16_t GetReason() const { return FReason; }
  std::int32_t GetErrorRow() const { return FErrorRow; }
  std::int32_t GetErrorCol() const { return FErrorCol; }

 private:
  std::int16_t FTdbError;
  std::int16_t FReason;
  std::int32_t FErrorRow;
  std::int32_t FErrorCol;
};

// A statement without a result was opened as a dataset; the message is its text.
class ENoResultSet : public db::EDatabaseError {
 public:
  using EDatabaseError::EDatabaseError;
};

// The text of the error message of an SQL syntax error: the position, the row's
// text before the error column, and the engine's reason. Rows end at CR, LF or
// CR LF; a position outside the text gives an empty excerpt.
std::u16string SqlErrorExcerpt(std::u16string_view sql, std::int32_t row, std::int32_t col);
// The text and size a parameter's value crosses to the engine with.
struct TParamText {
  std::string Text;
  std::int32_t Size = -1;
};
TParamText ParamValueText(const db::TParam& param);
// A text with "?" parameter marks as the provider gives it, each of the first
// `paramCount` marks outside literals and comments replaced by ":P0", ":P1", ...
// in order; fewer marks than parameters is an error.
std::u16string ProviderSqlText(std::u16string_view sql, int paramCount);
inline constexpr std::u16string_view SFewerParamMarks = u"The SQL statement has %d parameter marks for %d parameters";
// The engine column type a parameter is declared with (-99: none fits).
std::int16_t EngineTypeOfParam(db::TFieldType type);

class TTdbQuery : public TTdbDataSet {
 public:
  TTdbQuery();
  ~TTdbQuery() override;

  db::TStrings& GetSQL() { return FSQL; }
  void SetSQL(const db::TStrings& lines);
  const std::u16string& GetSQLW() const { return FSQLW; }
  void SetSQLW(std::u16string_view text);
  db::TParams& GetParams() { return FParams; }
  db::TParam& ParamByName(std::u16string_view name) { return FParams.ParamByName(name); }
  bool GetRequestLive() const { return FRequestLive; }
  void SetRequestLive(bool value) { FRequestLive = value; }
  bool GetRequestStable() const { return FRequestStable; }
  void SetRequestStable(bool value) { FRequestStable = value; }
  bool GetParamCheck() const { return FParamCheck; }
  void SetParamCheck(bool value) { FParamCheck = value; }
  bool GetPrepared() const { return FPrepared; }
  std::int32_t GetRowsAffected() const { return FRowsAffected; }
  // The statement handle (0 when none): for tests that check nothing leaks.
  std::int16_t GetStmtHandle() const { return FStmtHandle; }

  void Prepare();
  void UnPrepare();
  void ExecSQL();
  bool GetCanModify() override;
  // The provider's execution: runs `sql`, whose "?" marks take `params` by
  // position, and answers the rows affected. The query's own text, parameters
  // and Active state are back afterwards, also when it fails.
  std::int32_t PSExecuteStatement(std::u16string_view sql, const db::TParams& params);

 protected:
  void OpenTableHandle() override;
  void InternalClose() override;

 private:
  void SQLChanged();
  void CloseAndUnprepare();
  void SetParamValues();
  void CheckPrepareResult(std::int32_t result);
  void WatchDisconnect(TTdbDatabase& database);
  static std::int32_t DeclaredSize(const db::TParam& param);
  void PrepareForValues();
  [[noreturn]] void RaiseSqlError();
  std::int16_t CursorKind() const;

  db::TStrings FSQL;
  std::u16string FSQLW;
  std::u16string FText;
  db::TParams FParams;
  std::int16_t FStmtHandle = 0;
  bool FRequestLive = true;
  std::vector<std::int32_t> FDeclaredSizes;  // by parameter, as the statement declared them
  bool FPreparedLive = false;  // the kind the statement of the open cursor was prepared with
  bool FRequestStable = false;
  bool FParamCheck = true;
  bool FPrepared = false;
  bool FSQLWChanging = false;
  std::int32_t FRowsAffected = 0;
};

}  // namespace tdbc
