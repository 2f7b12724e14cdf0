// The statement family of the call interface: SQL statements in the process-wide
// list of 255 positions. Relies on the statement layer; until it is part of the
// build no position can be filled, so every local statement handle is invalid.
#include "TdbCall.h"
#include "TdbCallHandles.h"

using namespace tdb;
using namespace tdb::call;

namespace {

constexpr int16_t kCannotExecute = -60;

int16_t NoStatement(int32_t stmt) {
  if (stmt >= kRemoteHandleBase && ClassifyRemoteHandle(stmt) == THandleClass::Remote) return kNotSupportedRemotely;
  return kStatementInvalid;
}

}  // namespace

namespace tdb::call {
void DeleteSessionStatements(int16_t) {}
}  // namespace tdb::call

extern "C" {

int16_t TdbSessCreateStatement(int16_t sess) {
  return WithSession(sess, kEngineError, [](TTdbLocalSession&) -> int16_t { return kCannotExecute; });
}
int16_t TdbStmtSetSqlText(int16_t stmt, const char*) { return NoStatement(stmt); }
int16_t TdbStmtPrepare(int16_t stmt, int16_t) { return NoStatement(stmt); }
int16_t TdbStmtExecute(int16_t stmt) { return NoStatement(stmt); }
int16_t TdbStmtCreateResultTableHdl(int16_t stmt) { return NoStatement(stmt); }
int16_t TdbStmtGetErrorPos(int16_t stmt, int32_t* row, int32_t* column) {
  if (row) *row = 0;
  if (column) *column = 0;
  return NoStatement(stmt);
}
int16_t TdbStmtAddParam(int16_t stmt, const char*, int16_t, int32_t) { return NoStatement(stmt); }
int16_t TdbStmtClearParams(int16_t stmt) { return NoStatement(stmt); }
int16_t TdbStmtSetParam(int16_t stmt, const char*, const char*, int32_t) { return NoStatement(stmt); }
int16_t TdbStmtUnprepare(int16_t stmt) { return NoStatement(stmt); }
int16_t TdbStmtDelete(int16_t stmt) { return NoStatement(stmt); }

}  // extern "C"
