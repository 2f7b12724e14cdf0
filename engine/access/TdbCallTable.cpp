// The table family of the call interface: open cursors in the process-wide table
// of 255 slots. Relies on the cursor layer; until it is part of the build no slot
// can be filled, so every local table handle is invalid.
#include "TdbCall.h"
#include "TdbCallHandles.h"

using namespace tdb;
using namespace tdb::call;

namespace {

constexpr int16_t kCannotOpenTable = -1;

// A table handle that leads nowhere: -101, or -107 for a server's.
int16_t NoCursor(int32_t table) {
  if (table >= kRemoteHandleBase && ClassifyRemoteHandle(table) == THandleClass::Remote) return kNotSupportedRemotely;
  return kTableInvalid;
}

}  // namespace

namespace tdb::call {
void DeleteSessionCursors(int16_t) {}
}  // namespace tdb::call

extern "C" {

int16_t TdbTableCreate(int16_t rltn, const char*) {
  if (rltn <= 0) return kRelationInvalid;
  return kCannotOpenTable;
}
int16_t TdbTableDelete(int16_t table) { return NoCursor(table); }
int16_t TdbTableGetNumFields(int16_t table) { return NoCursor(table); }
int16_t TdbTableGetFieldSpec(int16_t table, int16_t, TdbFieldSpec*) { return NoCursor(table); }
int32_t TdbTableGetRowCount(int16_t table) { return NoCursor(table); }
int16_t TdbTableFirst(int16_t table) { return NoCursor(table); }
int16_t TdbTableLast(int16_t table) { return NoCursor(table); }
int16_t TdbTableMoveBy(int16_t table, int32_t) { return NoCursor(table); }
int32_t TdbTableGetRecordNo(int16_t table) { return NoCursor(table); }
int32_t TdbTableSetRecNo(int16_t table, int32_t) { return NoCursor(table); }
int32_t TdbTableGetSequenceNo(int16_t table) { return NoCursor(table); }
int32_t TdbTableSetSequenceNo(int16_t table, int32_t) { return NoCursor(table); }
int16_t TdbTableGetFieldText(int16_t table, int16_t, char* text, int32_t size) {
  ToC(std::string_view(), text, size);
  return NoCursor(table);
}
int16_t TdbTableCanModify(int16_t table) { return NoCursor(table); }
int16_t TdbTableIsSequenced(int16_t table) { return NoCursor(table); }
int16_t TdbTableGetRltnHdl(int16_t table) { return NoCursor(table); }
int16_t TdbTableGetRltnName(int16_t table, char* name, int32_t size) {
  ToC(std::string_view(), name, size);
  return NoCursor(table);
}
int16_t TdbTableRefresh(int16_t table, int32_t) { return NoCursor(table); }
int16_t TdbTableLock(int16_t table, int16_t, int32_t) { return NoCursor(table); }

}  // extern "C"
