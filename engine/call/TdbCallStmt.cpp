// The statement family of the call interface: SQL statements in the process-wide
// list of 255 positions (handle = position + 1, the first empty position reused).
// A query's result is read through a cursor ("ResultTable") on the stored table a
// live result names or on a temporary copy of a computed result's rows, or row by
// row from the rows a computed result holds.
// Relies on the statement layer and, for result cursors, the table family.
#include <algorithm>
#include <cstring>

#include "TdbCall.h"
#include "TdbCallHandles.h"
#include "TdbCursor.h"
#include "TdbStatement.h"

using namespace tdb;
using namespace tdb::call;

namespace {

constexpr int16_t kPrepareFailed = -64;
constexpr int16_t kUnknownColumn = -10;
constexpr int16_t kNoRecord = -11;
constexpr uint8_t kNoResultIndexBit = 0x80;

THandleTable<TTdbStatement>& Statements() {
  static THandleTable<TTdbStatement> statements(kMaxLocalHandles);
  return statements;
}

// The statement of a handle, or nullptr with the code to answer: -104 for an
// invalid handle, -107 for a server's.
TTdbStatement* FindStatement(int32_t stmt, int16_t& code) {
  code = stmt >= kRemoteHandleBase && ClassifyRemoteHandle(stmt) == THandleClass::Remote ? kNotSupportedRemotely
                                                                                        : kStatementInvalid;
  return stmt > 0 && stmt < kRemoteHandleBase ? Statements().Get(stmt) : nullptr;
}

// The dispatch of a statement procedure: `body` (the statement) under Shield, its
// session's last error cleared first.
template <class TBody>
int32_t WithStatement(int32_t stmt, int16_t engineCode, TBody&& body) {
  int16_t code = 0;
  TTdbStatement* statement = FindStatement(stmt, code);
  if (statement == nullptr) return code;
  TTdbServices& services = statement->GetServices();
  services.ClearLastError();
  return Shield(services, engineCode, [&]() -> int32_t { return body(*statement); });
}

// Every exception of these procedures counts as the statement's: recorded as
// error 123, answered -102.
template <class TBody>
int32_t WithStatementAnyError(int32_t stmt, TBody&& body) {
  return WithStatement(stmt, kException, [&](TTdbStatement& statement) -> int32_t {
    try {
      return body(statement);
    } catch (const ETdbEngine& e) {
      statement.GetServices().SetLastError(kErrException, {e.GetMessage()});
      return kException;
    }
  });
}

int16_t Short(int32_t result) { return int16_t(result); }

// The computed rows of the statement's last query, or nullptr.
const TTdbQueryRows* ComputedRows(TTdbStatement& statement) { return statement.GetResult().get(); }

}  // namespace

namespace tdb::call {

void DeleteSessionStatements(int16_t sessHdl) {
  for (int16_t stmt : Statements().HandlesOf(sessHdl)) Statements().Take(stmt).reset();
}

}  // namespace tdb::call

extern "C" {

int16_t TdbSessCreateStatement(int16_t sess) {
  return WithSession(sess, kEngineError, [&](TTdbLocalSession& session) -> int16_t {
    // A statement lives on the open catalogue: without a database it could only
    // fail later, at preparation, with a misleading file error.
    if (!session.GetIsOpen()) return kNotAvailable;
    auto statement = std::make_unique<TTdbStatement>(session.GetCatalog(), session.GetServices());
    int16_t handle = Statements().Add(std::move(statement), sess);
    return handle != 0 ? handle : kOutOfMemory;
  });
}

int16_t TdbStmtSetSqlText(int16_t stmt, const char* text) {
  return Short(WithStatementAnyError(
      stmt, [&](TTdbStatement& statement) { return int32_t(statement.SetText(FromC(text))); }));
}

int16_t TdbStmtIsPrepared(int16_t stmt) {
  return Short(WithStatement(stmt, kEngineError,
                             [](TTdbStatement& statement) { return int32_t(statement.IsPrepared() ? 1 : 0); }));
}

int16_t TdbStmtSetCompat(int16_t stmt, int32_t compat) {
  return Short(WithStatement(stmt, kEngineError, [&](TTdbStatement& statement) {
    statement.SetCompat(int16_t(compat));
    return int32_t(0);
  }));
}

int16_t TdbStmtAddParam(int16_t stmt, const char* name, int16_t type, int32_t spec) {
  return Short(WithStatement(stmt, kEngineError, [&](TTdbStatement& statement) {
    return int32_t(statement.AddParameter(FromC(name), type, spec));
  }));
}

int16_t TdbStmtClearParams(int16_t stmt) {
  return Short(WithStatement(stmt, kEngineError, [](TTdbStatement& statement) {
    statement.ClearParams();
    return 0;
  }));
}

int16_t TdbStmtSetParam(int16_t stmt, const char* name, const char* value, int32_t size) {
  return Short(WithStatement(stmt, kEngineError, [&](TTdbStatement& statement) {
    return int32_t(statement.SetParamValue(FromC(name), FromC(value), size));
  }));
}

int16_t TdbStmtPrepare(int16_t stmt, int16_t cursorType) {
  return Short(WithStatement(stmt, kException, [&](TTdbStatement& statement) {
    statement.SetRequestedCursor(cursorType);
    return int32_t(statement.Prepare() < 0 ? kPrepareFailed : 0);
  }));
}

int32_t TdbStmtExecute(int16_t stmt) {
  return WithStatementAnyError(stmt, [](TTdbStatement& statement) { return statement.Execute(); });
}

int16_t TdbStmtCreateResultTableHdl(int16_t stmt) {
  return Short(WithStatement(stmt, kEngineError, [&](TTdbStatement& statement) -> int32_t {
    TTdbLocalSession* session = nullptr;
    ClassifySession(statement.GetServices().GetSessionHdl(), session);
    if (statement.GetResultRltnIdx() <= 0) {
      // A computed result: a cursor over a temporary copy of its rows, which the
      // catalogue deletes when the cursor lets go of it.
      int16_t rltnIdx = statement.CreateResultRelation();
      // The copy takes one of the session's relation slots, which run out before
      // the cursor slots do: answered as TdbSessOpenTable answers it. Any other
      // failure is the engine's, its message in the last error.
      if (rltnIdx == -kErrTooManyTables) return kOutOfMemory;
      if (rltnIdx < 0) return kEngineError;
      if (rltnIdx == 0) return 0;
      int16_t table = CreateCursor(*session, TTdbRltnIdx(rltnIdx), u"ResultTable");
      if (table <= 0) session->GetCatalog().CloseUnneededTables(true, false);
      return table;
    }
    int16_t rltnIdx = statement.GetResultRltnIdx();
    int16_t table = CreateCursor(*session, TTdbRltnIdx(rltnIdx), u"ResultTable");
    uint8_t indexNo = statement.GetResultIndexNo();
    if (table <= 0 || (indexNo & kNoResultIndexBit) != 0) return table;
    TTdbCursor* cursor = TTdbCursorSlots::Get(table);
    IRelationIndexFile* index = cursor->GetRelation().GetIndexFile(TTdbIndexNo(indexNo));
    if (index != nullptr) cursor->SetIndex(index->GetName(), false);
    return table;
  }));
}

// Read between a failure and its report: it must not clear the last error.
int16_t TdbStmtGetErrorPos(int16_t stmt, int32_t* row, int32_t* column) {
  if (row) *row = 0;
  if (column) *column = 0;
  int16_t code = 0;
  TTdbStatement* statement = FindStatement(stmt, code);
  if (statement == nullptr) return code;
  if (row) *row = statement->GetLastErrorRow();
  if (column) *column = statement->GetLastErrorCol();
  return 0;
}

int16_t TdbStmtUnprepare(int16_t stmt) {
  return Short(WithStatement(stmt, kEngineError, [](TTdbStatement& statement) {
    statement.Unprepare();
    return 0;
  }));
}

int16_t TdbStmtDelete(int16_t stmt) {
  return Short(WithStatement(stmt, kEngineError, [&](TTdbStatement&) {
    Statements().Take(stmt).reset();
    return 0;
  }));
}

int32_t TdbStmtGetResultRowCount(int16_t stmt) {
  return WithStatement(stmt, kEngineError, [](TTdbStatement& statement) -> int32_t {
    const TTdbQueryRows* rows = ComputedRows(statement);
    return rows ? int32_t(rows->GetRowCount()) : kNoRecord;
  });
}

int16_t TdbStmtGetResultColumnCount(int16_t stmt) {
  return Short(WithStatement(stmt, kEngineError, [](TTdbStatement& statement) -> int32_t {
    const TTdbQueryRows* rows = ComputedRows(statement);
    return rows ? int32_t(rows->GetColumnCount()) : kNoRecord;
  }));
}

int16_t TdbStmtGetResultColumnName(int16_t stmt, int16_t column, char* name, int32_t size) {
  ToC(std::string_view(), name, size);
  return Short(WithStatement(stmt, kEngineError, [&](TTdbStatement& statement) -> int32_t {
    const TTdbQueryRows* rows = ComputedRows(statement);
    if (!rows) return kNoRecord;
    if (column < 1 || size_t(column) > rows->GetColumnCount()) return kUnknownColumn;
    if (size_t(column) <= rows->Names.size()) ToC(rows->Names[size_t(column - 1)], name, size);
    return 0;
  }));
}

int16_t TdbStmtGetResultDataType(int16_t stmt, int16_t column) {
  return Short(WithStatement(stmt, kEngineError, [&](TTdbStatement& statement) -> int32_t {
    const TTdbQueryRows* rows = ComputedRows(statement);
    if (!rows) return kNoRecord;
    if (column < 1 || size_t(column) > rows->GetColumnCount()) return kUnknownColumn;
    return rows->Types[size_t(column - 1)]->GetColumnType();
  }));
}

int32_t TdbStmtGetResultBlob(int16_t stmt, int32_t row, int16_t column, void* blob, int32_t size, int16_t* blobType) {
  if (blobType) *blobType = 0;
  return WithStatement(stmt, kEngineError, [&](TTdbStatement& statement) -> int32_t {
    const TTdbQueryRows* rows = ComputedRows(statement);
    if (!rows || row < 1 || size_t(row) > rows->GetRowCount()) return kNoRecord;
    if (column < 1 || size_t(column) > rows->GetColumnCount()) return kUnknownColumn;
    const TTdbDataType* type = rows->Types[size_t(column - 1)];
    if (type->GetColumnType() != ctBlob) throw ETdbEngine(168, {});
    auto& cell = const_cast<TTdbValue&>(rows->Rows[size_t(row - 1)][size_t(column - 1)]);
    if (type->IsNull(*cell)) return 0;
    const std::vector<uint8_t> bytes = type->GetBytes(*cell);
    if (blobType) *blobType = cell->BlobType;
    if (blob != nullptr && size > 0) std::memcpy(blob, bytes.data(), std::min(bytes.size(), size_t(size)));
    return int32_t(std::min(bytes.size(), size_t(INT32_MAX)));
  });
}

int16_t TdbStmtGetResultText(int16_t stmt, int32_t row, int16_t column, char* text, int32_t size) {
  ToC(std::string_view(), text, size);
  return Short(WithStatement(stmt, kEngineError, [&](TTdbStatement& statement) -> int32_t {
    const TTdbQueryRows* rows = ComputedRows(statement);
    if (!rows || row < 1 || size_t(row) > rows->GetRowCount()) return kNoRecord;
    if (column < 1 || size_t(column) > rows->GetColumnCount()) return kUnknownColumn;
    const TTdbDataType* type = rows->Types[size_t(column - 1)];
    auto& cell = const_cast<TTdbValue&>(rows->Rows[size_t(row - 1)][size_t(column - 1)]);
    if (type->IsNull(*cell)) return 1;
    ToC(type->ConvertToString(*cell), text, size);
    return 0;
  }));
}

}  // extern "C"
