// The table family of the call interface: open cursors, named by the handles of
// the process-wide cursor slot table (1 to 255). The slot table holds the
// cursors; the call interface creates them, and deletes them when their handle
// is deleted or their session closes. Relies on the cursor layer.
#include <algorithm>
#include <unordered_set>
#include <vector>

#include "TdbCall.h"
#include "TdbCallHandles.h"
#include "TdbCollation.h"
#include "TdbCursor.h"
#include "TdbData.h"

using namespace tdb;
using namespace tdb::call;

namespace {

// Used twice: as the Shield code of TdbTableLock and TdbTableEmpty, and as their answer when the
// relation refuses the lock or the clearing. A thrown engine error and a refusal therefore look
// the same to the caller.
constexpr int16_t kTableLocked = -47;
// The Shield code of the condition procedures TdbTableSetSQLFilter and TdbTableLocateRec3. An
// engine exception while they run answers -44 rather than kEngineError.
constexpr int16_t kBadCondition = -44;
// Answered before the cursor is touched when a caller's buffer is null, has a negative size or is
// shorter than a row image. The cursor's state is left as it was.
constexpr int16_t kBufferTooSmall = -103;
// Answered when the relation has no record id column. EngineOr also lets it through unchanged when
// a cursor operation returns it.
constexpr int16_t kNoRecordId = -22;
// Answered when a column exists but has the wrong data type for the procedure. It is also
// TdbTableGetEnumValue's Shield code, so an exception there answers the same.
constexpr int16_t kWrongType = -23;
// Answered for a record id of zero or less given to TdbTableSetAutoNo or TdbTableSetNextRecordId.
// Neither procedure passes such an id on to the engine.
constexpr int16_t kInvalidRecord = -5;
// Answered when the cursor's access is not by index, or when its index number names no index file.
constexpr int16_t kIndexMissing = -16;
// TdbTableLink's answer for the engine errors IsLinkError accepts. Every other negative link
// result becomes kEngineError.
constexpr int16_t kInvalidLink = -50;
// TdbTableCreateRelTable's answer for any negative result other than KCursorUnknownColumn.
constexpr int16_t kCannotCreateTable = -14;

// The engine errors of a link that cannot be made: tables of different
// databases, a link text's shape, an unknown table, a specification naming no
// columns, no room for links, a mismatched pair, an unusable Relation column.
bool IsLinkError(int16_t engineError) {
  // TdbTableLink negates the cursor's result before calling this, so the cases are positive engine
  // error numbers. Any number not listed falls to the default and is not a link error.
  switch (engineError) {
    case 16: case 88: case 98: case 99: case 146: case 151: case 154: return true;
    default: return false;
  }
}

// A cursor's result: its own codes pass, a negated engine error (recorded)
// becomes -100.
int32_t EngineOr(int16_t result) {
  // Non-negative results pass unchanged, such as a record number or 0.
  if (result >= 0) return result;
  // These five codes are the cursor's own answers and reach the caller as they are. Any other
  // negative value is taken as a negated engine error. For example, KCursorNoRecord passes
  // through, while an unlisted -60 becomes kEngineError.
  const bool ownCode = result == KCursorCannotWrite || result == kNoRecordId || result == KCursorUnknownColumn ||
                       result == KCursorNoRecord || result == KCursorCannotDelete;
  return ownCode ? int32_t(result) : int32_t(kEngineError);
}

// The dispatch of a table procedure: an invalid handle -101, a server's -107,
// else `body` (the cursor) under Shield, its session's last error cleared first.
template <class TBody>
int32_t WithCursor(int32_t table, int16_t engineCode, TBody&& body) {
  // The server test runs first because server handles lie at or above kRemoteHandleBase. A number
  // in that range that is not a server's falls through to the next line and answers kTableInvalid.
  if (table >= kRemoteHandleBase && ClassifyRemoteHandle(table) == THandleClass::Remote) return kNotSupportedRemotely;
  // Only positive handles below the remote range are looked up in the slot table.
  if (table <= 0 || table >= kRemoteHandleBase) return kTableInvalid;
  TTdbCursor* cursor = TTdbCursorSlots::Get(int16_t(table));
  // An empty slot, such as one whose handle was already deleted, answers the same as an
  // out-of-range number.
  if (cursor == nullptr) return kTableInvalid;
  TTdbServices& services = cursor->GetSession().GetServices();
  // The error is cleared before the body runs, so the last error afterwards can only come from
  // this call.
  services.ClearLastError();
  return Shield(services, engineCode, [&]() -> int32_t { return body(*cursor); });
}

// Plain narrowing: an int32 value above INT16_MAX would wrap. This is why TdbTableMarkDoubles
// clamps its count before returning through it.
int16_t Short(int32_t result) { return int16_t(result); }

// Closes and frees the cursor of a handle; the catalogue then lets go of the
// temporary result relations nobody reads any more.
void DeleteCursor(int16_t table) {
  // The unique_ptr owns the slot's cursor from here on, so the cursor is destroyed on every way
  // out of this function, including an exception from Close.
  std::unique_ptr<TTdbCursor> cursor(TTdbCursorSlots::Get(table));
  if (!cursor) return;
  // The catalogue reference and the temporary flag are read before the reset, because the cursor
  // cannot be asked once it is destroyed.
  TTdbCatalog& catalog = cursor->GetCatalog();
  bool temporary = cursor->GetRelation().GetTemporary();
  cursor->Close();
  // The cursor is destroyed before the sweep, so it no longer counts as a reader of its temporary
  // relation when the catalogue looks for unneeded ones.
  cursor.reset();
  // Only cursors on temporary relations, such as a statement's "ResultTable" copy, trigger the
  // sweep. Deleting a cursor on a stored table leaves the catalogue as it is.
  if (temporary) catalog.CloseUnneededTables(true, false);
}

// The table procedures this build has no engine part for: the handle is checked,
// then kNotAvailable.
#define TDB_TABLE_NOT_AVAILABLE(result, procedure, ...)                                      \
  result procedure(int16_t table, __VA_ARGS__) {                                             \
    return result(WithCursor(table, kEngineError, [](TTdbCursor& cursor) {                   \
      return int32_t(RecordNotAvailable(cursor.GetSession().GetServices(), #procedure));     \
    }));                                                                                     \
  }

// The key searches: a search entry on the cursor's index (`levels` of its
// levels compared; 0 or more than it has: all), the cursor moved to the first
// record at or after it (with `exact`, only to one whose compared levels are
// the entry's): 1, or 0 with the position kept. -15 unless the cursor walks an
// index.
constexpr int16_t kExactKey = 1;

// `makeEntry` fills the search entry from the caller's key, given the relation, index number and
// index definition. It returns a negative value on failure.
template <class TMakeEntry>
int32_t LocateKey(TTdbCursor& cursor, int16_t levels, bool exact, TMakeEntry makeEntry) {
  const TTdbAccessor& accessor = cursor.GetAccessor();
  TTdbRelation& relation = cursor.GetRelation();
  // The index file is looked up only for index access. For any other access `file` stays null and
  // the search is refused.
  IRelationIndexFile* file = accessor.GetAccessType() == tatIndex ? relation.GetIndexFile(accessor.GetIndexNo()) : nullptr;
  if (file == nullptr) return KCursorInvalidAccess;
  const TTdbIndexNo indexNo = accessor.GetIndexNo();
  const TTdbSortDef& definition = file->GetIndexDef();
  // For example, on an index with 3 levels: `levels` 2 compares 2 levels, while 0, a negative
  // value or 5 compares all 3.
  const int16_t compared = levels > 0 && levels < definition.LevelCount ? levels : definition.LevelCount;
  TTdbLongIndexInfo search, found;
  // A failure to build the entry, such as key text the index cannot read, answers kEngineError.
  // The cursor has not moved at this point.
  if (makeEntry(relation, indexNo, definition, search) < 0) return kEngineError;
  if (relation.CompleteIndexInfo(search, indexNo, compared, false) < 0) return kEngineError;
  search.DateiVerweis = 0;  // before every record of the key
  // `found` receives the first index entry at or after `search`. Because the record reference was
  // zeroed, that is the first record of an equal key.
  const int16_t result = relation.FindSortInfo(indexNo, search, found);
  if (result < 0) return kEngineError;
  if (result == FindSortInfoNone) return 0;
  if (exact) {
    // A nonzero difference no greater than `compared` rejects the entry. A difference found only
    // beyond the compared levels still counts as a match. For example, with 2 levels compared, a
    // result of 3 moves the cursor and a result of 1 answers 0.
    const int16_t differs = relation.FindSortKeyDiff(search, found, definition);
    if (differs != 0 && differs <= compared) return 0;
  }
  // SetRecordNo returns the record it actually reached. If that is not the found record, for
  // instance because the cursor cannot show it, the answer is 0.
  return cursor.SetRecordNo(found.DateiVerweis) == found.DateiVerweis ? 1 : 0;
}

// Marks `recordNos` instead of the marks the cursor has; when one cannot be
// marked, the marks it had are put back and the failure goes on.
void ReplaceMarks(TTdbCursor& cursor, const int32_t* recordNos, int32_t count) {
  // The existing marks are copied out before they are cleared, because they are the only way back
  // if an AddMark fails.
  std::vector<int32_t> previous(size_t(cursor.GetCountMarks()));
  cursor.GetMarks(std::span<int32_t>(previous));
  cursor.ClearMarks();
  try {
    // Only an exception counts as a failure here. AddMark's return values are not looked at.
    for (int32_t i = 0; i < count; ++i) cursor.AddMark(recordNos[i]);
  } catch (...) {
    cursor.ClearMarks();
    // The old marks are restored in the order GetMarks gave them. The same exception is then
    // rethrown, so Shield records it and WithCursor answers with the caller's code.
    for (int32_t recordNo : previous) cursor.AddMark(recordNo);
    throw;
  }
}

}  // namespace

namespace tdb::call {

// Only local sessions own cursors in the slot table. A server or invalid session handle returns
// without doing anything.
void DeleteSessionCursors(int16_t sessHdl) {
  TTdbLocalSession* session = nullptr;
  if (ClassifySession(sessHdl, session) != THandleClass::Local) return;
  // The session's handles are listed first and then deleted one by one with DeleteCursor, so each
  // temporary relation is also swept.
  for (int16_t table : TTdbCursorSlots::HandlesOf(*session)) DeleteCursor(table);
}

// Shared with TdbStmtCreateResultTableHdl, which opens "ResultTable" cursors through it. The
// result is the new handle, or kOutOfMemory when no slot is free.
int16_t CreateCursor(TTdbLocalSession& session, TTdbRltnIdx rltnIdx, std::u16string name) {
  auto cursor = std::make_unique<TTdbCursor>(0, session, rltnIdx, std::move(name));
  // A handle of 0 means no slot was free. The unique_ptr still owns the cursor, so it is destroyed
  // on the return.
  int16_t table = cursor->RegisterHandle();
  if (table == 0) return kOutOfMemory;
  // Open runs only after a slot is won, so a full slot table never opens the relation. If Open
  // throws, the unique_ptr still owns the cursor.
  cursor->Open();
  cursor.release();  // the slot holds it now
  return table;
}

}  // namespace tdb::call

extern "C" {

// WithRelation resolves the relation handle to its session and relation index. The cursor's name
// is the caller's text, converted by FromC.
int16_t TdbTableCreate(int16_t rltn, const char* name) {
  return Short(WithRelation(rltn, kEngineError, [&](TTdbLocalSession& session, TTdbRltnIdx rltnIdx, TTdbRelation&) {
    return int32_t(CreateCursor(session, rltnIdx, FromC(name)));
  }));
}

int16_t TdbTableDelete(int16_t table) {
  // DeleteCursor destroys the cursor this lambda was given. After that, the lambda only returns 0
  // and does not touch the cursor again.
  return Short(WithCursor(table, kEngineError, [&](TTdbCursor&) {
    DeleteCursor(table);
    return 0;
  }));
}

int16_t TdbTableGetNumFields(int16_t table) {
  return Short(WithCursor(table, kEngineError, [](TTdbCursor& cursor) { return int32_t(cursor.GetCountFields()); }));
}

// With a null `spec`, the call only checks the field number and answers GetFieldSpec's result.
int16_t TdbTableGetFieldSpec(int16_t table, int16_t fieldNo, TdbFieldSpec* spec) {
  return Short(WithCursor(table, kEngineError, [&](TTdbCursor& cursor) {
    TTdbFieldSpec fieldSpec;
    int16_t result = cursor.GetFieldSpec(fieldNo, fieldSpec);
    if (result < 0 || spec == nullptr) return int32_t(result);
    // The name is cut to the fixed size of the caller's Name array by ToC.
    ToC(fieldSpec.Name, spec->Name, int32_t(sizeof spec->Name));
    spec->Type = fieldSpec.FldType;
    spec->Size = fieldSpec.Param;
    // The engine's field spec has no precision, so the caller always gets 0 here.
    spec->Precision = 0;
    spec->Flags = fieldSpec.Options;
    return int32_t(0);
  }));
}

int32_t TdbTableGetRowCount(int16_t table) {
  return WithCursor(table, kEngineError, [](TTdbCursor& cursor) { return cursor.GetRowCount(); });
}

int16_t TdbTableFirst(int16_t table) {
  return Short(WithCursor(table, kEngineError, [](TTdbCursor& cursor) { return int32_t(cursor.First()); }));
}

int16_t TdbTableLast(int16_t table) {
  return Short(WithCursor(table, kEngineError, [](TTdbCursor& cursor) { return int32_t(cursor.Last()); }));
}

int16_t TdbTableMoveBy(int16_t table, int32_t delta) {
  return Short(WithCursor(table, kEngineError, [&](TTdbCursor& cursor) { return int32_t(cursor.MoveBy(delta)); }));
}

int32_t TdbTableGetRecordNo(int16_t table) {
  return WithCursor(table, kEngineError, [](TTdbCursor& cursor) { return cursor.GetRecordNo(); });
}

int32_t TdbTableSetRecNo(int16_t table, int32_t recordNo) {
  return WithCursor(table, kEngineError, [&](TTdbCursor& cursor) { return cursor.SetRecordNo(recordNo); });
}

int32_t TdbTableGetSequenceNo(int16_t table) {
  return WithCursor(table, kEngineError, [](TTdbCursor& cursor) { return cursor.GetSequenceNo(); });
}

int32_t TdbTableSetSequenceNo(int16_t table, int32_t sequenceNo) {
  return WithCursor(table, kEngineError, [&](TTdbCursor& cursor) { return cursor.SetSequenceNo(sequenceNo); });
}

// The buffer is emptied before the handle is checked, so on any failure, even an invalid handle,
// the caller finds an empty text. The other procedures that fill text buffers do the same.
int16_t TdbTableGetFieldText(int16_t table, int16_t fieldNo, char* text, int32_t size) {
  ToC(std::string_view(), text, size);
  return Short(WithCursor(table, kEngineError, [&](TTdbCursor& cursor) {
    TTdbRelation& relation = cursor.GetRelation();
    if (fieldNo < 1 || fieldNo > relation.GetColumnCount()) return int32_t(KCursorUnknownColumn);
    const uint8_t* record = cursor.GetAccessor().GetRecordPtrExc();
    TTdbValue value;
    // A NULL value answers 1 with the text left empty. An empty text answers 0, so the two can be
    // told apart.
    if (!relation.GetValue(record, fieldNo, *value, nullptr)) return int32_t(1);
    ToC(relation.GetAsStringW(record, fieldNo), text, size);
    return int32_t(0);
  }));
}

int16_t TdbTableGetDataType(int16_t table, int16_t fieldNo) {
  return Short(WithCursor(table, kEngineError, [&](TTdbCursor& cursor) {
    // GetDataType answers a negative value for a field number the relation does not have.
    const int16_t type = cursor.GetRelation().GetDataType(fieldNo);
    return int32_t(type < 0 ? KCursorUnknownColumn : type);
  }));
}

int16_t TdbTableGetCodePage(int16_t table, int16_t fieldNo) {
  return Short(WithCursor(table, kEngineError, [&](TTdbCursor& cursor) {
    const TTdbColumnDef* column = cursor.GetRelation().GetColumnDef(fieldNo);
    if (column == nullptr) return int32_t(KCursorUnknownColumn);
    // Only string types carry a collation. Any other column answers 0 rather than an error.
    auto* text = dynamic_cast<const TTdbStringType*>(column->GetDataType());
    return int32_t(text ? text->GetCollation().GetCodePage().GetCodePage() : 0);
  }));
}

int32_t TdbTableInitGetBlob(int16_t table, int16_t fieldNo, int32_t maxSize, int16_t* blobType) {
  // Reset before dispatch, so an invalid handle leaves the type at 0. On success, the type
  // InitGetBlob reports is copied out even if its result is negative.
  if (blobType) *blobType = 0;
  return WithCursor(table, kEngineError, [&](TTdbCursor& cursor) {
    int16_t type = 0;
    const int32_t result = cursor.InitGetBlob(fieldNo, maxSize, type);
    if (blobType) *blobType = type;
    return result;
  });
}

// A caller's buffer that cannot hold `size` bytes: a negative size, or none at all.
bool BadBuffer(const void* buffer, int32_t size) { return size < 0 || (buffer == nullptr && size > 0); }

// Only an in-range ctBlob column takes the whole-value path in SetWholeBlob. Every other column
// goes to the cursor's own SetBlob.
bool IsWholeBlobColumn(TTdbCursor& cursor, int16_t fieldNo) {
  return fieldNo >= 1 && fieldNo <= cursor.GetCountFields() && cursor.GetRelation().GetDataType(fieldNo) == ctBlob;
}

// A blob value handed over whole starts with its type word (a picture's format,
// or the mark of a link to a file): the value is stored as given, so the type is
// the caller's and not the one the row had. Shorter than the type word, the
// value is empty (type 0).
int32_t SetWholeBlob(TTdbCursor& cursor, int16_t fieldNo, const uint8_t* bytes, int32_t size) {
  TTdbAccessor& accessor = cursor.GetAccessor();
  // A value can only be set while the accessor is editing, that is after TdbTableEdit or
  // TdbTableAppend.
  if (accessor.GetEditState() == esBrowse) return KCursorNotEditing;
  // The type word is read little-endian from the first two bytes. For example, bytes 05 00 41 42
  // give type 5 and the data "AB". A single byte gives type 0 and no data.
  const int16_t type = size >= 2 ? int16_t(uint16_t(bytes[0] | bytes[1] << 8)) : int16_t(0);
  const std::string_view data =
      size >= 2 ? std::string_view(reinterpret_cast<const char*>(bytes) + 2, size_t(size - 2)) : std::string_view();
  return accessor.SetBlob(fieldNo, type, data) < 0 ? kEngineError : 0;
}

int32_t TdbTablePerformGetBlob(int16_t table, void* blob, int32_t size) {
  return WithCursor(table, kEngineError, [&](TTdbCursor& cursor) -> int32_t {
    if (BadBuffer(blob, size)) return kBufferTooSmall;  // the transfer stays set up
    return cursor.PerformGetBlob(static_cast<uint8_t*>(blob), size);
  });
}

// A null buffer is accepted only with size 0, which stores an empty value.
int32_t TdbTableSetBlob(int16_t table, int16_t fieldNo, const void* blob, int32_t size) {
  return WithCursor(table, kEngineError, [&](TTdbCursor& cursor) -> int32_t {
    if (BadBuffer(blob, size)) return kBufferTooSmall;
    const auto* bytes = static_cast<const uint8_t*>(blob);
    if (IsWholeBlobColumn(cursor, fieldNo)) return SetWholeBlob(cursor, fieldNo, bytes, size);
    return cursor.SetBlob(fieldNo, bytes, size);
  });
}

int16_t TdbTableCanModify(int16_t table) {
  return Short(WithCursor(table, kEngineError, [](TTdbCursor& cursor) { return int32_t(cursor.CanModify()); }));
}

int16_t TdbTableIsSequenced(int16_t table) {
  return Short(WithCursor(table, kEngineError, [](TTdbCursor& cursor) { return int32_t(cursor.IsSequenced()); }));
}

int16_t TdbTableGetRltnHdl(int16_t table) {
  return Short(WithCursor(table, kEngineError, [](TTdbCursor& cursor) { return cursor.GetDFNo(); }));
}

int16_t TdbTableGetRltnName(int16_t table, char* name, int32_t size) {
  ToC(std::string_view(), name, size);
  return Short(WithCursor(table, kEngineError, [&](TTdbCursor& cursor) {
    ToC(cursor.GetRelation().GetName(), name, size);
    return int32_t(0);
  }));
}

// Any nonzero `checkNet` is passed on as true.
int16_t TdbTableRefresh(int16_t table, int32_t checkNet) {
  return Short(WithCursor(table, kEngineError,
                          [&](TTdbCursor& cursor) { return int32_t(cursor.Refresh(checkNet != 0)); }));
}

// `lockType` 1 takes a read lock and any other value takes a write lock. A nonzero `waitForLock`
// lets the relation wait for the lock.
int16_t TdbTableLock(int16_t table, int16_t lockType, int32_t waitForLock) {
  return Short(WithCursor(table, kTableLocked, [&](TTdbCursor& cursor) {
    TTdbRelation& relation = cursor.GetRelation();
    int16_t result = lockType == 1 ? relation.BeginRead(waitForLock != 0) : relation.BeginWrite(waitForLock != 0);
    return int32_t(result < 0 ? kTableLocked : 0);
  }));
}

// Uses the same `lockType` mapping as TdbTableLock, so an unlock has to name the kind of lock it
// ends.
int16_t TdbTableUnlock(int16_t table, int16_t lockType) {
  return Short(WithCursor(table, kEngineError, [&](TTdbCursor& cursor) {
    TTdbRelation& relation = cursor.GetRelation();
    int16_t result = lockType == 1 ? relation.EndRead() : relation.EndWrite();
    return int32_t(result < 0 ? kEngineError : 0);
  }));
}

int32_t TdbTableGetRecordSize(int16_t table) {
  return WithCursor(table, kEngineError, [](TTdbCursor& cursor) { return cursor.GetRecordSize(); });
}

// The buffer must hold a whole row image of GetRecordSize bytes before GetRecord may write into
// it.
int16_t TdbTableGetRecord(int16_t table, uint8_t* buffer, int32_t size) {
  return Short(WithCursor(table, kEngineError, [&](TTdbCursor& cursor) -> int32_t {
    if (buffer == nullptr || size < cursor.GetRecordSize()) return kBufferTooSmall;
    return cursor.GetRecord(buffer);
  }));
}

// The size check makes sure SetRecord never reads past a caller's buffer shorter than a row image.
int16_t TdbTableSetRecord(int16_t table, const uint8_t* buffer, int32_t size) {
  return Short(WithCursor(table, kEngineError, [&](TTdbCursor& cursor) -> int32_t {
    if (buffer == nullptr || size < cursor.GetRecordSize()) return kBufferTooSmall;
    return cursor.SetRecord(buffer);
  }));
}

// Any nonzero `reverse` asks for the index in reverse order.
int16_t TdbTableSetIndex(int16_t table, const char* indexName, int32_t reverse) {
  return Short(WithCursor(table, kEngineError, [&](TTdbCursor& cursor) {
    return int32_t(cursor.SetIndex(FromC(indexName), reverse != 0));
  }));
}

int16_t TdbTableSetSortOrder(int16_t table, const char* sortOrder) {
  return Short(WithCursor(table, kEngineError,
                          [&](TTdbCursor& cursor) { return int32_t(cursor.SetSortOrder(FromC(sortOrder))); }));
}

int16_t TdbTableSetRange(int16_t table, const uint8_t* lower, const uint8_t* upper, int32_t size,
                         int16_t lowerLevels, int16_t upperLevels) {
  return Short(WithCursor(table, kEngineError, [&](TTdbCursor& cursor) -> int32_t {
    // The bounds are read as whole row images: a shorter buffer is never read past.
    if (lower == nullptr || upper == nullptr || size < cursor.GetRecordSize()) return kBufferTooSmall;
    return cursor.SetUserRange(lower, upper, lowerLevels, upperLevels);
  }));
}

int16_t TdbTableClearRange(int16_t table) {
  return Short(WithCursor(table, kEngineError, [](TTdbCursor& cursor) {
    cursor.ClearUserRange();
    return 0;
  }));
}

// The field is named by text and the value is given as text. The cursor converts the value to the
// column's type.
int16_t TdbTableSetFieldText(int16_t table, const char* fieldName, const char* text) {
  return Short(WithCursor(table, kEngineError, [&](TTdbCursor& cursor) {
    return int32_t(cursor.SetFieldAsStringW(nullptr, FromC(fieldName), FromC(text)));
  }));
}

// Expands to a procedure that takes only the handle and answers the cursor operation's result,
// narrowed to int16.
#define TDB_TABLE_STEP(procedure, operation)                                                              \
  int16_t procedure(int16_t table) {                                                                      \
    return Short(WithCursor(table, kEngineError, [](TTdbCursor& cursor) { return int32_t(cursor.operation()); })); \
  }
TDB_TABLE_STEP(TdbTableAppend, Append)
TDB_TABLE_STEP(TdbTableAppendConfirm, AppendConfirm)
TDB_TABLE_STEP(TdbTableAppendCancel, AppendCancel)
TDB_TABLE_STEP(TdbTableEdit, Edit)
TDB_TABLE_STEP(TdbTableEditConfirm, EditConfirm)
TDB_TABLE_STEP(TdbTableEditCancel, EditCancel)
TDB_TABLE_STEP(TdbTableDeleteRecord, DeleteRecord)
TDB_TABLE_STEP(TdbTableActivateFilter, ActivateFilter)
TDB_TABLE_STEP(TdbTableUnmark, Unmark)
#undef TDB_TABLE_STEP

int16_t TdbTableSetSQLFilter(int16_t table, const char* condition, int16_t mode, int32_t background) {
  // The condition is read with tesViruzIZA, the same value TdbTableLocateRec3 passes for its
  // condition.
  return Short(WithCursor(table, kBadCondition, [&](TTdbCursor& cursor) {
    return int32_t(cursor.SetUserSqlFilter(FromC(condition), tesViruzIZA, mode, background != 0));
  }));
}

// Any nonzero `background` is passed on as true. `mode` is passed through unchanged.
int16_t TdbTableSetWordFilter(int16_t table, const char* words, int16_t mode, int32_t background) {
  return Short(WithCursor(table, kEngineError, [&](TTdbCursor& cursor) {
    return int32_t(cursor.SetWordFilter(FromC(words), mode, background != 0));
  }));
}

int16_t TdbTableLocateRec3(int16_t table, const char* condition, int16_t mode) {
  return Short(WithCursor(table, kBadCondition, [&](TTdbCursor& cursor) {
    return int32_t(cursor.Locate(FromC(condition), tesViruzIZA, mode));
  }));
}

int16_t TdbTableAddMark(int16_t table, int32_t recordNo) {
  return Short(WithCursor(table, kEngineError, [&](TTdbCursor& cursor) { return int32_t(cursor.AddMark(recordNo)); }));
}

int16_t TdbTableRemoveMark(int16_t table, int32_t recordNo) {
  return Short(
      WithCursor(table, kEngineError, [&](TTdbCursor& cursor) { return int32_t(cursor.RemoveMark(recordNo)); }));
}

// Answers 1 or 0. A failure inside the call answers kEngineError through Shield.
int16_t TdbTableIsMarked(int16_t table, int32_t recordNo) {
  return Short(
      WithCursor(table, kEngineError, [&](TTdbCursor& cursor) { return int32_t(cursor.IsMarked(recordNo) ? 1 : 0); }));
}

int16_t TdbTableGotoMark(int16_t table, int32_t delta, int32_t restart) {
  return Short(WithCursor(table, kEngineError,
                          [&](TTdbCursor& cursor) { return int32_t(cursor.GotoMark(delta, restart != 0)); }));
}

int16_t TdbTableCompareBookmarks(int16_t table, int32_t recordA, int32_t recordB) {
  return Short(WithCursor(table, kEngineError, [&](TTdbCursor& cursor) {
    return int32_t(cursor.CompareBookmarks(recordA, recordB));
  }));
}

// A null callback removes any earlier one. Otherwise the callback and `userData` are captured by
// value and handed, with the cursor's four values, to each call the cursor makes.
int16_t TdbTableSetOnChange(int16_t table, TdbChangeCallback callback, void* userData) {
  return Short(WithCursor(table, kEngineError, [&](TTdbCursor& cursor) {
    if (callback == nullptr) {
      cursor.SetOnChangeProc(nullptr);
    } else {
      cursor.SetOnChangeProc([callback, userData](int32_t sess, int16_t handle, int32_t deleted, int32_t moved) {
        callback(sess, handle, deleted, moved, userData);
      });
    }
    return int32_t(0);
  }));
}

int16_t TdbTableAppendDuplicate(int16_t table) {
  return Short(WithCursor(table, kEngineError, [](TTdbCursor& cursor) { return int32_t(cursor.AppendDuplicate()); }));
}

// The clone is built from the source cursor, takes a slot, and is opened before the source's sort
// order and position are applied to it.
int16_t TdbTableClone(int16_t table) {
  return Short(WithCursor(table, kEngineError, [](TTdbCursor& source) {
    auto clone = std::make_unique<TTdbCursor>(0, source);
    int16_t handle = clone->RegisterHandle();
    if (handle == 0) return int32_t(kOutOfMemory);
    clone->Open();
    // The sort order is copied only when the source has one. A failure of SetSortOrder here is not
    // looked at.
    if (!source.GetSorting().empty()) clone->SetSortOrder(source.GetSorting());
    // The position is copied only when the source stands on a record, that is when its record
    // number is above 0.
    if (source.GetRecordNo() > 0) clone->SetRecordNo(source.GetRecordNo());
    clone.release();  // the slot holds it now
    return int32_t(handle);
  }));
}

int16_t TdbTableGetFieldName(int16_t table, int16_t fieldNo, char* name, int32_t size) {
  ToC(std::string_view(), name, size);
  return Short(WithCursor(table, kEngineError, [&](TTdbCursor& cursor) {
    TTdbRelation& relation = cursor.GetRelation();
    if (fieldNo < 1 || fieldNo > relation.GetColumnCount()) return int32_t(KCursorUnknownColumn);
    ToC(relation.GetFieldName(fieldNo), name, size);
    return int32_t(0);
  }));
}

// A result of 0 or less from FindColumn means no such column.
int16_t TdbTableGetFieldNo(int16_t table, const char* fieldName) {
  return Short(WithCursor(table, kEngineError, [&](TTdbCursor& cursor) {
    int16_t fieldNo = cursor.GetRelation().FindColumn(FromC(fieldName), false);
    return int32_t(fieldNo > 0 ? fieldNo : KCursorUnknownColumn);
  }));
}

// Both buffers are emptied before dispatch, so a failure leaves both names empty.
int16_t TdbTableGetBaseField(int16_t table, int16_t fieldNo, char* tableName, int32_t tableSize, char* columnName,
                             int32_t columnSize) {
  ToC(std::string_view(), tableName, tableSize);
  ToC(std::string_view(), columnName, columnSize);
  return Short(WithCursor(table, kEngineError, [&](TTdbCursor& cursor) {
    TTdbRelation& relation = cursor.GetRelation();
    if (fieldNo < 1 || fieldNo > relation.GetColumnCount()) return int32_t(KCursorUnknownColumn);
    std::u16string baseTable, baseColumn;
    // A negative result from GetBaseField answers kEngineError, and both buffers stay empty.
    int16_t result = relation.GetBaseField(fieldNo, baseTable, baseColumn);
    if (result < 0) return int32_t(kEngineError);
    ToC(baseTable, tableName, tableSize);
    ToC(baseColumn, columnName, columnSize);
    return int32_t(0);
  }));
}

// ctChar answers 1. ctString and ctWideString answer the spec's Param, so a string column with
// Param 40 answers 40. Every other type answers kWrongType.
int16_t TdbTableGetMaxStrLen(int16_t table, int16_t fieldNo) {
  return Short(WithCursor(table, kEngineError, [&](TTdbCursor& cursor) {
    TTdbFieldSpec spec;
    if (cursor.GetFieldSpec(fieldNo, spec) < 0) return int32_t(KCursorUnknownColumn);
    const int16_t type = cursor.GetRelation().GetDataType(fieldNo);
    if (type != ctString && type != ctWideString && type != ctChar) return int32_t(kWrongType);
    return int32_t(type == ctChar ? 1 : spec.Param);
  }));
}

int16_t TdbTableGetEnumValue(int16_t table, int16_t fieldNo, const char* itemName, int32_t* value) {
  // The value is zeroed first, so every failure, including an invalid handle, leaves 0.
  if (value != nullptr) *value = 0;
  return Short(WithCursor(table, kWrongType, [&](TTdbCursor& cursor) {
    TTdbRelation& relation = cursor.GetRelation();
    // A negative data type means the field number is unknown. This check comes before the enum
    // check, so the two errors can be told apart.
    if (relation.GetDataType(fieldNo) < 0) return int32_t(KCursorUnknownColumn);
    if (relation.GetDataType(fieldNo) != ctEnum) return int32_t(kWrongType);
    int32_t found = 0;
    if (relation.GetEnumValue(fieldNo, FromC(itemName), found) < 0) return int32_t(kWrongType);
    if (value != nullptr) *value = found;
    return int32_t(0);
  }));
}

int16_t TdbTableGetRltnVersion(int16_t table) {
  return Short(WithCursor(table, kEngineError, [](TTdbCursor& cursor) { return int32_t(cursor.GetRelation().GetLevel()); }));
}

// The usage is zeroed before dispatch. A null `usage` is rejected only after the handle has been
// checked.
int16_t TdbTableGetUsage(int16_t table, TdbTableUsage* usage) {
  if (usage != nullptr) *usage = {};
  return Short(WithCursor(table, kEngineError, [&](TTdbCursor& cursor) {
    if (usage == nullptr) return int32_t(kBufferTooSmall);
    TTdbRelation& relation = cursor.GetRelation();
    usage->NetUsers = relation.NetUsers();
    usage->ReadLocks = relation.CountReadLocks();
    usage->WriteLocks = relation.CountWriteLocks();
    return int32_t(0);
  }));
}

int16_t TdbTableEmpty(int16_t table) {
  return Short(WithCursor(table, kTableLocked, [](TTdbCursor& cursor) {
    // A failure to clear the data answers kTableLocked, the same as an exception does.
    if (cursor.GetRelation().ClearDat() < 0) return int32_t(kTableLocked);
    // The cursor is refreshed so that it no longer stands on the records just removed. The refresh
    // result is not looked at.
    cursor.Refresh(false);
    return int32_t(0);
  }));
}

int32_t TdbTableGetAutoNo(int16_t table) {
  return WithCursor(table, kEngineError, [](TTdbCursor& cursor) {
    // A relation without a record id column answers 0, not an error.
    return cursor.GetRelation().GetHasRecordId() ? cursor.GetAccessor().GetRecordId() : 0;
  });
}

int16_t TdbTableGotoAutoNo(int16_t table, int32_t recordId) {
  return Short(WithCursor(table, kEngineError, [&](TTdbCursor& cursor) {
    TTdbRelation& relation = cursor.GetRelation();
    if (!relation.GetHasRecordId()) return int32_t(kNoRecordId);
    // A record id of zero or less is not searched for and answers KCursorNoRecord.
    int32_t recordNo = recordId > 0 ? relation.FindRecordId(recordId) : 0;
    if (recordNo <= 0) return int32_t(KCursorNoRecord);
    // Answers 1 only if the cursor really reached the found record.
    return cursor.SetRecordNo(recordNo) == recordNo ? int32_t(1) : int32_t(KCursorNoRecord);
  }));
}

int16_t TdbTableSetAccess(int16_t table, const char* accessName, int32_t switchMarks) {
  return Short(WithCursor(table, kEngineError, [&](TTdbCursor& cursor) {
    return int32_t(cursor.SetAccess(FromC(accessName), switchMarks != 0));
  }));
}

// Marks the current record. Without a current record (number 0 or less), the answer is
// KCursorNoRecord.
int16_t TdbTableMark(int16_t table) {
  return Short(WithCursor(table, kEngineError, [](TTdbCursor& cursor) {
    int32_t recordNo = cursor.GetRecordNo();
    return recordNo > 0 ? int32_t(cursor.AddMark(recordNo)) : int32_t(KCursorNoRecord);
  }));
}

int16_t TdbTableToggleMark(int16_t table, int32_t recordNo) {
  return Short(WithCursor(table, kEngineError, [&](TTdbCursor& cursor) { return int32_t(cursor.ToggleMark(recordNo)); }));
}

int32_t TdbTableGetNumMarks(int16_t table) {
  return WithCursor(table, kEngineError, [](TTdbCursor& cursor) { return cursor.GetCountMarks(); });
}

// Answers the total number of marks even when `count` is smaller. For example, with 5 marks and
// `count` 3, three numbers are copied and 5 is returned, so a call with `count` 0 only asks for
// the size.
int32_t TdbTableGetMarks(int16_t table, int32_t* recordNos, int32_t count) {
  return WithCursor(table, kEngineError, [&](TTdbCursor& cursor) {
    if (count < 0 || (recordNos == nullptr && count > 0)) return int32_t(kBufferTooSmall);
    std::vector<int32_t> all(size_t(cursor.GetCountMarks()));
    cursor.GetMarks(std::span<int32_t>(all));
    std::copy_n(all.begin(), std::min<size_t>(all.size(), size_t(count)), recordNos);
    return int32_t(all.size());
  });
}

int16_t TdbTableSetMarks(int16_t table, const int32_t* recordNos, int32_t count) {
  // KCursorNoRecord is the Shield code, so an exception from ReplaceMarks answers it after the old
  // marks have been restored.
  return Short(WithCursor(table, KCursorNoRecord, [&](TTdbCursor& cursor) {
    if (count < 0 || (recordNos == nullptr && count > 0)) return int32_t(kBufferTooSmall);
    ReplaceMarks(cursor, recordNos, count);
    return int32_t(0);
  }));
}

int16_t TdbTableSortMarkedRecs(int16_t table, const char* sortOrder) {
  return Short(WithCursor(table, kEngineError,
                          [&](TTdbCursor& cursor) { return int32_t(cursor.SortMarks(FromC(sortOrder))); }));
}

// The first argument is passed empty. A nonzero `transaction` is passed on as true.
int16_t TdbTableDeleteMarkedRecs(int16_t table, int32_t transaction) {
  return Short(WithCursor(table, kEngineError, [&](TTdbCursor& cursor) {
    return int32_t(cursor.DeleteMarkedRecords({}, transaction != 0));
  }));
}

// Starts a transfer done in pieces. TdbTableSetBlobChunk then writes the data at offsets, and
// TdbTableDoneSetBlob ends the transfer.
int16_t TdbTableInitSetBlob(int16_t table, int16_t fieldNo, int32_t size) {
  return Short(WithCursor(table, kEngineError, [&](TTdbCursor& cursor) {
    if (size < 0) return int32_t(kBufferTooSmall);
    return int32_t(cursor.InitSetBlob(fieldNo, size));
  }));
}

int32_t TdbTableSetBlobChunk(int16_t table, int32_t start, const void* data, int32_t size) {
  return WithCursor(table, kEngineError, [&](TTdbCursor& cursor) {
    // A negative offset or size, or a null buffer with data expected, is refused before the cursor
    // is touched.
    if (size < 0 || start < 0 || (data == nullptr && size > 0)) return int32_t(kBufferTooSmall);
    return cursor.SetBlobChunk(start, size, static_cast<const uint8_t*>(data));
  });
}

int16_t TdbTableDoneSetBlob(int16_t table) {
  return Short(WithCursor(table, kEngineError, [](TTdbCursor& cursor) { return int32_t(cursor.DoneSetBlob()); }));
}

int16_t TdbTableLink(int16_t table, int16_t masterTable, int32_t masterRecNo, const char* link, const char* sortBy) {
  return Short(WithCursor(table, kEngineError, [&](TTdbCursor& cursor) -> int32_t {
    // A master of 0 is passed on without a check. Any other master must be an open cursor handle.
    if (masterTable != 0 && TTdbCursorSlots::Get(masterTable) == nullptr) return kTableInvalid;
    const int16_t result = cursor.SetLink(masterTable, masterRecNo, FromC(sortBy), FromC(link));
    if (result >= 0) return 0;
    // The cursor result is negated into an engine error number for IsLinkError. For example, a
    // result of -146 answers kInvalidLink.
    return IsLinkError(int16_t(-result)) ? kInvalidLink : kEngineError;
  }));
}

int16_t TdbTableAppendLinked(int16_t table, int16_t primaryTable) {
  return Short(WithCursor(table, kEngineError, [&](TTdbCursor& cursor) -> int32_t {
    // The primary must be an open cursor handle before AppendLinked is asked.
    if (TTdbCursorSlots::Get(primaryTable) == nullptr) return kTableInvalid;
    return EngineOr(cursor.AppendLinked(primaryTable));
  }));
}

int16_t TdbTableAppendWithIDInfo(int16_t table, const char* idInfo) {
  return Short(WithCursor(table, kEngineError,
                          [&](TTdbCursor& cursor) { return EngineOr(cursor.AppendWithIdInfo(FromC(idInfo))); }));
}

int32_t TdbTableFindLinkedRecordId(int16_t table, int16_t fieldNo, const char* idInfo, int32_t nearest) {
  return WithCursor(table, kEngineError,
                    [&](TTdbCursor& cursor) { return cursor.FindLinkedRecordId(fieldNo, FromC(idInfo), nearest != 0); });
}

// The text is copied only on success. On failure the buffer keeps the empty text written before
// dispatch.
int16_t TdbTableGetIdInfo(int16_t table, char* info, int32_t size) {
  ToC(std::string_view(), info, size);
  return Short(WithCursor(table, kEngineError, [&](TTdbCursor& cursor) {
    std::u16string text;
    const int16_t result = cursor.GetIdInfo(text);
    if (result >= 0) ToC(text, info, size);
    return int32_t(result);
  }));
}

int16_t TdbTableCreateRelTable(int16_t table, int16_t fieldNo) {
  return Short(WithCursor(table, kEngineError, [&](TTdbCursor& cursor) -> int32_t {
    const int16_t result = cursor.CreateRelTable(fieldNo);
    // Success and an unknown column pass unchanged. Every other failure answers
    // kCannotCreateTable.
    return result >= 0 || result == KCursorUnknownColumn ? int32_t(result) : int32_t(kCannotCreateTable);
  }));
}

int16_t TdbTableChangeRelEntry(int16_t table, int16_t fieldNo, int32_t recordId, int32_t add) {
  return Short(WithCursor(table, kEngineError, [&](TTdbCursor& cursor) {
    const int16_t result = cursor.ChangeRelEntry(fieldNo, recordId, add != 0);
    // -1 passes unchanged. Other negative values go through EngineOr.
    return result == -1 ? int32_t(result) : EngineOr(result);
  }));
}

int16_t TdbTableGetLinkInfo1(int16_t table, int16_t fieldNo, char* info, int32_t size) {
  ToC(std::string_view(), info, size);
  return Short(WithCursor(table, kEngineError, [&](TTdbCursor& cursor) {
    std::u16string text;
    const int16_t result = cursor.GetLinkInfo(fieldNo, text);
    if (result >= 0) ToC(text, info, size);
    return int32_t(result);
  }));
}

// Each line defines a procedure taking the handle plus the listed parameter types. The extra
// parameters have no names and are never read.
TDB_TABLE_NOT_AVAILABLE(int16_t, TdbTableCreateLinkedTable, int16_t)
TDB_TABLE_NOT_AVAILABLE(int16_t, TdbTableCheckReplacement, const char*, const char*)
TDB_TABLE_NOT_AVAILABLE(int16_t, TdbTableReplace, const char*, const char*, const char*, int32_t)
TDB_TABLE_NOT_AVAILABLE(int16_t, TdbTableBatchMove, int16_t, int32_t)
TDB_TABLE_NOT_AVAILABLE(int16_t, TdbTableMarkFullText, const char*, int32_t)
TDB_TABLE_NOT_AVAILABLE(int16_t, TdbTableTokenize, const char*, char*, int32_t)
#undef TDB_TABLE_NOT_AVAILABLE

// No parameters besides the handle: outside the macro.
int16_t TdbTableRecalc(int16_t table) {
  // Written out by hand because the macro's variadic list needs at least one parameter after the
  // handle.
  return Short(WithCursor(table, kEngineError, [](TTdbCursor& cursor) {
    return int32_t(RecordNotAvailable(cursor.GetSession().GetServices(), "TdbTableRecalc"));
  }));
}

int16_t TdbTableMarkDoubles(int16_t table, const char* fieldNames) {
  return Short(WithCursor(table, kEngineError, [&](TTdbCursor& cursor) -> int32_t {
    TTdbRelation& relation = cursor.GetRelation();
    std::vector<int16_t> fields;
    const std::u16string names = FromC(fieldNames);
    // The loop ends once `start` passes the end. After the last piece, `start` becomes size + 1.
    for (size_t start = 0; start <= names.size();) {
      // With no further comma, find gives npos and the min clamps it to the end. For example,
      // "Name, City" gives "Name" and then "City" once the spaces are removed.
      size_t end = std::min(names.find(u',', start), names.size());
      std::u16string name = names.substr(start, end - start);
      std::erase(name, u' ');
      const int16_t fieldNo = relation.FindColumn(name, false);
      // One unknown name fails the whole call before any row is read or marked.
      if (fieldNo <= 0) return KCursorUnknownColumn;
      fields.push_back(fieldNo);
      start = end + 1;
    }
    // The rows in the cursor's order; a row whose values (NULL apart from any
    // text) an earlier row had is a double.
    const int32_t home = cursor.GetRecordNo();
    std::unordered_set<std::u16string> seen;
    std::vector<int32_t> doubles;
    // Walks the rows from First with MoveBy(1) until a negative result ends the walk.
    for (int32_t moved = cursor.First(); moved >= 0; moved = cursor.MoveBy(1)) {
      const uint8_t* record = cursor.GetAccessor().GetRecordPtrExc();
      std::u16string key;
      for (int16_t fieldNo : fields) {
        TTdbValue value;
        // A non-NULL value adds '=' followed by its text, and every field ends with '\0'. So a
        // NULL field gives "\0" while an empty text gives "=\0", and the two are never equal.
        if (relation.GetValue(record, fieldNo, *value, nullptr)) key += u'=' + relation.GetAsStringW(record, fieldNo);
        key += u'\0';
      }
      // The first row with a key stays unmarked. Only later rows with the same key are marked.
      if (!seen.insert(std::move(key)).second) doubles.push_back(cursor.GetRecordNo());
    }
    // The marks are set after the walk has finished. AddMark's results are not looked at.
    for (int32_t recordNo : doubles) cursor.AddMark(recordNo);
    // The cursor goes back to the record it stood on, if it stood on one.
    if (home > 0) cursor.SetRecordNo(home);
    // The count is clamped to INT16_MAX, so Short cannot wrap it into a negative code.
    return int32_t(std::min<size_t>(doubles.size(), INT16_MAX));
  }));
}

int16_t TdbTableLocateRec1(int16_t table, const char* keyText, int16_t mode) {
  return Short(WithCursor(table, kEngineError, [&](TTdbCursor& cursor) {
    const std::u16string text = FromC(keyText);
    // The number of levels is the number of ';' parts. For example, "Smith;John" compares 2
    // levels.
    const int16_t parts = int16_t(std::min<size_t>(std::count(text.begin(), text.end(), u';') + 1, INT16_MAX));
    return LocateKey(cursor, parts, (mode & kExactKey) != 0,
                     [&](TTdbRelation& relation, TTdbIndexNo indexNo, const TTdbSortDef&, TTdbLongIndexInfo& entry) {
                       return relation.StringToIndex(indexNo, text, 0, u';', entry);
                     });
  }));
}

int16_t TdbTableLocateRec2(int16_t table, const uint8_t* keyRecord, int32_t size, int16_t levels, int16_t mode) {
  return Short(WithCursor(table, kEngineError, [&](TTdbCursor& cursor) -> int32_t {
    // The key is read from a whole row image: a shorter buffer is never read past.
    if (keyRecord == nullptr || size < cursor.GetRecordSize()) return kBufferTooSmall;
    // The caller's `levels` is passed as given. LocateKey treats 0, a negative value or too many
    // as all levels.
    return LocateKey(cursor, levels, (mode & kExactKey) != 0,
                     [&](TTdbRelation& relation, TTdbIndexNo, const TTdbSortDef& definition, TTdbLongIndexInfo& entry) {
                       // The key levels are computed from the row image according to the index
                       // definition. This step reports no failure.
                       relation.CalcIndexInfo(keyRecord, definition, 0, entry);
                       return int16_t(0);
                     });
  }));
}

int16_t TdbTableGetAccessIndex(int16_t table) {
  return Short(WithCursor(table, kEngineError, [](TTdbCursor& cursor) {
    const TTdbAccessor& accessor = cursor.GetAccessor();
    // For index access the index number is the answer. Any other access answers kIndexMissing.
    return accessor.GetAccessType() == tatIndex ? int32_t(accessor.GetIndexNo()) : int32_t(kIndexMissing);
  }));
}

int16_t TdbTableGetAccess(int16_t table, char* accessName, int32_t size) {
  ToC(std::string_view(), accessName, size);
  return Short(WithCursor(table, kEngineError, [&](TTdbCursor& cursor) {
    const TTdbAccessor& accessor = cursor.GetAccessor();
    // The fixed name used for any access that is neither by bookmarks nor by index.
    std::u16string name = u"Nummer";
    if (accessor.GetAccessType() == tatBookmarks) name = u"Markierung";
    if (accessor.GetAccessType() == tatIndex) {
      IRelationIndexFile* file = cursor.GetRelation().GetIndexFile(accessor.GetIndexNo());
      // Index access whose index file cannot be found answers kIndexMissing, and the buffer stays
      // empty.
      if (file == nullptr) return int32_t(kIndexMissing);
      name = file->GetName();
    }
    ToC(name, accessName, size);
    return int32_t(0);
  }));
}

int16_t TdbTableSetAutoNo(int16_t table, int32_t recordId) {
  return Short(WithCursor(table, kEngineError, [&](TTdbCursor& cursor) {
    TTdbAccessor& accessor = cursor.GetAccessor();
    // The checks run in this order: record id column, edit state, then the id. So a browsing
    // cursor on a table without ids answers kNoRecordId.
    if (!cursor.GetRelation().GetHasRecordId()) return int32_t(kNoRecordId);
    if (accessor.GetEditState() == esBrowse) return int32_t(KCursorNotEditing);
    if (recordId <= 0) return int32_t(kInvalidRecord);
    return accessor.SetRecordId(recordId) < 0 ? int32_t(kEngineError) : int32_t(0);
  }));
}

int16_t TdbTableSetNextRecordId(int16_t table, int32_t recordId) {
  return Short(WithCursor(table, kEngineError, [&](TTdbCursor& cursor) {
    // Only a stored base table with a data file keeps the next-id counter. Any other relation
    // answers kNoRecordId.
    auto* stored = dynamic_cast<TTdbBaseTable*>(&cursor.GetRelation());
    if (stored == nullptr || !stored->GetHasRecordId() || stored->GetDataFile() == nullptr) return int32_t(kNoRecordId);
    if (recordId <= 0) return int32_t(kInvalidRecord);
    // Under the write lock, so that no append in between hands out an id from the
    // old counter; the lock's end writes the header out.
    if (stored->WaitWrite() < 0) return int32_t(kTableLocked);
    try {
      stored->GetDataFile()->WriteNextRecordId(recordId);
    } catch (...) {
      // The lock is released on both paths, so an exception from the write still lets other
      // writers in before it goes on to Shield.
      stored->EndWrite();
      throw;
    }
    stored->EndWrite();
    return int32_t(0);
  }));
}

int32_t TdbTableGetWideBlob(int16_t table, int16_t fieldNo, char* text, int32_t size) {
  ToC(std::string_view(), text, size);
  return WithCursor(table, kEngineError, [&](TTdbCursor& cursor) -> int32_t {
    if (fieldNo < 1 || fieldNo > cursor.GetCountFields()) return KCursorUnknownColumn;
    // Only ctWideMemo columns are read here. Other text or blob columns answer kWrongType.
    if (cursor.GetRelation().GetDataType(fieldNo) != ctWideMemo) return kWrongType;
    std::u16string value;
    if (cursor.GetAccessor().GetWideMemo(fieldNo, value) < 0) return kEngineError;
    const std::string utf8 = TdbUtf16ToUtf8(value);
    ToC(utf8, text, size);
    // Returns the full UTF-8 byte length, which can be more than `size` when the buffer held less
    // than the whole text.
    return int32_t(std::min<size_t>(utf8.size(), INT32_MAX));
  });
}

int32_t TdbTableSetWideBlob(int16_t table, int16_t fieldNo, const char* text) {
  return WithCursor(table, kEngineError, [&](TTdbCursor& cursor) -> int32_t {
    if (fieldNo < 1 || fieldNo > cursor.GetCountFields()) return KCursorUnknownColumn;
    if (cursor.GetRelation().GetDataType(fieldNo) != ctWideMemo) return kWrongType;
    // Like SetWholeBlob, a value is only written while the accessor is editing.
    if (cursor.GetAccessor().GetEditState() == esBrowse) return KCursorNotEditing;
    // The UTF-8 text is converted by FromC before the accessor stores it.
    return cursor.GetAccessor().SetWideMemo(fieldNo, FromC(text)) < 0 ? kEngineError : 0;
  });
}

}  // extern "C"
