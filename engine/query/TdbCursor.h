// Cursors: the engine object behind a table handle of the call interface.
//
// A cursor is one navigable, filterable and editable position on one relation of
// a session's catalogue (a stored table, a view, or a result relation a statement
// registered). It owns one accessor, which does the record-level work (moving,
// reading, locking, editing, blob transfer), and adds on top of it:
//   - the order, kept as an index specification text (not an index number), so
//     that an index with that order is found again, or made on demand, after
//     indexes were added or dropped;
//   - a user key range on the current index;
//   - two filter slots: the prepared "user" filter and the "active" one in effect.
//     A slot holds nothing, an incremental condition (tested while moving), a
//     static filter (a list of record numbers computed once from a condition
//     and/or a word filter, and kept current), or the marks (an explicit list);
//   - marks, Locate, position comparison.
//
// The active list is the accessor's own bookmark list (walked when the accessor
// walks marks); the user list (FUserBookmarks) holds the marks or a prepared static
// filter's result. Activating hands the user list to the accessor; deactivating
// hands it back, so a filter can be switched off and on without recomputing.
//
// Results: 0 or a positive value on success; on failure a negative code of the
// call interface's table (the KCursor... constants below). Where an engine error
// is the cause it is also kept in the session's last-error record. Operations that
// change the order or the filter (SetSortOrder, SetUserSqlFilter, SetWordFilter,
// ActivateFilter, DeactivateFilter, AddMark, Refresh) raise ETdbEngine instead;
// the call interface catches them. Locate never raises.
//
// Record numbers, sequence numbers and mark counts are answered as 32-bit values:
// a 16-bit result would make record 40000 look like an error code.
//
// Ownership: the cursor owns its accessor, both filter conditions and the user
// bookmark list. The session (and so its catalogue and the relation) is borrowed
// and must outlive the cursor; the relation must stay open while the cursor lives.
// Threads: a cursor is used by the thread that works for its session. The cursor
// slot table (TTdbCursorSlots) is process-wide and may be used from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "TdbAccessor.h"
#include "TdbBookmarks.h"
#include "TdbCursorCondition.h"
#include "TdbRelation.h"
#include "TdbSession.h"

namespace tdb {

enum TTdbFilterKind : uint8_t { tfkNone, tfkIncremental, tfkStatic, tfkBookmarks };

using TTdbColumnNoList = std::vector<int16_t>;
// (catalogue handle, table handle, deleted record number, moved record number).
using TTdbCursorChangeProc = std::function<void(int32_t, int16_t, int32_t, int32_t)>;
// (achieved, total); answering 1 stops the work.
using TTdbProgressFunc = std::function<int16_t(int32_t, int32_t)>;

// Result codes of cursor operations (the call interface's table).
constexpr int16_t KCursorUnknownColumn = -10;
constexpr int16_t KCursorNoRecord = -11;
constexpr int16_t KCursorInvalidAccess = -15;
constexpr int16_t KCursorNoIndex = -16;
constexpr int16_t KCursorBadIndexDefinition = -18;
constexpr int16_t KCursorNotCallable = -19;
constexpr int16_t KCursorCannotDelete = -20;
constexpr int16_t KCursorCannotWrite = -25;
constexpr int16_t KCursorNoTableAccess = -31;
constexpr int16_t KCursorBadCondition = -44;
constexpr int16_t KCursorNotEditing = -57;
constexpr int16_t KCursorEngineError = -100;
constexpr int16_t KCursorReadError = -201;

// Mode bits of SetUserSqlFilter, SetWordFilter and Locate (the low four bits
// select the operation; see SetUserSqlFilter and Locate).
constexpr int16_t KFilterStatic = 1;
constexpr int16_t KFilterRemoveFromSelection = 3;
constexpr int16_t KLocateTest = 4;
constexpr int16_t KLocateMove = 5;
constexpr int16_t KFilterIntersectSelection = 6;
constexpr int16_t KFilterAddToSelection = 7;
constexpr int16_t KFilterIncremental = 15;
constexpr int16_t KModeCaseInsensitive = 16;
constexpr int16_t KModeJokers = 32;
constexpr int16_t KModeLocalFormats = 64;
// The prepare options a mode's bits 16, 32 and 64 ask for (the same for filters and Locate).
TTdbPrepareOptions CursorPrepareOptions(int16_t mode);

class TTdbCursor {
 public:
  // Room a fresh mark or filter list starts with.
  static constexpr int32_t KListRoom = 10000;

  // A cursor on relation `rltnIdx` of the session's catalogue; its accessor is
  // tagged `name`. The relation must be open. Not opened yet.
  TTdbCursor(int16_t tableHdl, TTdbLocalSession& session, TTdbRltnIdx rltnIdx, std::u16string name);
  // Same session and relation as `source`, with a clone of its accessor's position
  // and access path; not opened (CreateClone).
  TTdbCursor(int16_t tableHdl, TTdbCursor& source);
  virtual ~TTdbCursor();
  TTdbCursor(const TTdbCursor&) = delete;
  TTdbCursor& operator=(const TTdbCursor&) = delete;

  // ---- Lifecycle (virtual slots in this order).
  // No filter, physical order or the order set before; the access path rebuilt.
  virtual void Open();
  // Cancels a pending edit or append, drops both filters.
  virtual void Close();
  virtual int16_t Append();           // -25 on failure
  virtual int16_t AppendDuplicate();  // -25 on failure
  // A new row whose link columns take the values of the linked columns of the
  // current row of cursor `primaryHdl` (TdbCursor_Links.cpp). -25 on failure.
  virtual int16_t AppendLinked(int16_t primaryHdl);
  // A new row whose record-id index columns take the key given as text, its
  // levels separated by ",". -25 when no row can be appended, -22 without a
  // record id, else the recorded conversion's code.
  virtual int16_t AppendWithIdInfo(std::u16string_view idInfo);
  virtual int16_t AppendConfirm();    // -57 unless appending, -25 when the post fails
  virtual int16_t AppendCancel();     // -57 unless appending
  virtual int16_t Edit();             // -31 when the record cannot be locked
  virtual int16_t EditConfirm();      // -57 unless editing, -25 when the post fails
  virtual int16_t EditCancel();
  virtual int16_t DeleteRecord();     // -20 on failure

  int16_t GetTableHdl() const { return FTableHdl; }
  void SetTableHdl(int16_t tableHdl) { FTableHdl = tableHdl; }
  TTdbRltnIdx GetRltnIdx() const { return FRltnIdx; }
  int32_t GetDFNo() const { return FDFNo; }
  TTdbLocalSession& GetSession() const { return FSession; }
  TTdbCatalog& GetCatalog() const { return FSession.GetCatalog(); }
  TTdbRelation& GetRelation() const { return FAccessor->GetRelation(); }
  TTdbAccessor& GetAccessor() const { return *FAccessor; }
  void SetOnChangeProc(TTdbCursorChangeProc proc) { FOnChangeProc = std::move(proc); }

  // ---- Navigation. First and Last refresh first (picking up others' changes).
  int16_t First();                  // 1, -11 no row, -201 other failure
  int16_t Last();                   // 1, -11, -201 (the engine error recorded)
  int16_t MoveBy(int32_t delta);    // 0, -11 past the ends, -201
  int16_t Next() { return MoveBy(1); }
  int32_t GetRecordNo() const { return FAccessor->GetRecordNo(); }
  int32_t GetPhysicalRecordNo() const { return FAccessor->GetRecordNo(); }
  // -1: before the first row (0); below -1: -11; else the record number when it
  // exists and passes the range and filter, otherwise -11 and the cursor stays.
  int32_t SetRecordNo(int32_t recordNo);
  int32_t GetSequenceNo() const { return FAccessor->GetSequenceNo(); }
  int32_t SetSequenceNo(int32_t sequenceNo);  // the number, or -11 (also below 1, not moving)
  int16_t IsSequenced() const;
  int32_t GetRecordCount() { return FAccessor->GetRecordCount(); }
  int32_t GetRowCount() { return FAccessor->GetRecordCount(); }
  // Picks up changes: the lists recomputed when the relation reported one.
  // 1 when the cursor was rebuilt, else 0. Raises on failure.
  int16_t Refresh(bool checkNet);
  int16_t CheckModifications();

  // ---- Order and range.
  // 0, -16 (unknown index), or the code of a recorded engine error.
  int16_t SetIndex(std::u16string_view indexName, bool reverse);
  // An order text ("NEV", "NEV DESC, ..."): an index with that order, made when
  // missing. Empty: physical order. -18 when no index can give it.
  int16_t SetSortOrder(std::u16string_view sortOrder);
  const std::u16string& GetSorting() const { return FSorting; }
  // "" or "Nummer": physical order; "Markierung": the marks (with switchMarks);
  // else an index by name. 0 or -15.
  int16_t SetAccess(std::u16string_view name, bool switchMarks);
  // Bounds from two row images of the relation, the first fieldCount levels of
  // each (0 or less: all). -15 unless the cursor walks an index.
  int16_t SetUserRange(const uint8_t* rangeLower, const uint8_t* rangeUpper, int16_t fieldCountStart,
                       int16_t fieldCountEnd);
  void ClearUserRange();

  // ---- Filters and search.
  // Mode & 15: 1 static, 15 incremental, 3/6/7 selection operations (remove,
  // intersect, add); bits 16/32/64 as CursorPrepareOptions. Background prepares
  // into the user slot, otherwise the filter applies at once. Raises on failure.
  int16_t SetUserSqlFilter(std::u16string_view filterExpression, TTdbExpressionSyntax syntax, int16_t mode,
                           bool background);
  // NOT BUILT beyond the call: the full-text search it needs is not in this build,
  // so a non-empty word raises engine error 9999 when the list is computed.
  int16_t SetWordFilter(std::u16string_view filter, int16_t mode, bool background);
  int16_t ActivateFilter();
  int16_t DeactivateFilter();
  TTdbFilterKind GetUserFilterKind() const { return FUserFilterKind; }
  TTdbFilterKind GetActiveFilterKind() const { return FActiveFilterKind; }
  // Mode & 15 == 5 moves to the record found, other modes only test. 1 found,
  // 0 not found, -44 failure (the engine error recorded).
  int16_t Locate(std::u16string_view filterExpression, TTdbExpressionSyntax syntax, int16_t mode);
  // The rows the last search of a filter list or Locate read: fewer than the
  // relation holds when an index range served its condition.
  int32_t GetLastSearchRowCount() const { return FLastSearchRowCount; }

  // ---- Marks (the user bookmark list).
  // A record number from 1 to the record count, else raises error 19.
  int16_t AddMark(int32_t recNo);
  int16_t RemoveMark(int32_t recNo);
  int16_t ToggleMark(int32_t recNo);
  bool IsMarked(int32_t recNo) const;
  int16_t ClearMarks();
  int16_t Unmark() { return ClearMarks(); }
  void GetMarks(TTdbBookmarkList& bookmarks) const { bookmarks.CopyFrom(*FUserBookmarks); }
  int32_t GetMarks(std::span<int32_t> buffer) const { return FUserBookmarks->WriteTo(buffer); }
  int32_t GetCountMarks() const { return FUserBookmarks->GetCount(); }
  const TTdbBookmarkList& GetUserBookmarks() const { return *FUserBookmarks; }
  int16_t SortMarks(std::u16string_view sortOrder);  // 0 or -100
  int16_t ExchangeMarks(TTdbAccessor& accessor);
  // To the first (last for a negative delta) marked row in the cursor's order with
  // restart, else the next (previous) one. 1, -11 none left or no marks, -31.
  int16_t GotoMark(int32_t delta, bool restart);
  // Deletes exactly the marked records (a record marked twice once), under the
  // relation's write lock. With `transaction` (and no transaction of the session
  // running) the deletions are all or nothing: a failure rolls back those made
  // before it and leaves the marks as they were; a stop asked by the progress
  // function keeps them. 0, the first failure's code, -19 when the relation cannot
  // count, -31 no write lock.
  int16_t DeleteMarkedRecords(const TTdbProgressFunc& progressFunc, bool transaction);

  // ---- Rows, editing and blobs.
  // Copies the current row image (the work row while editing) into `recordPtr`
  // (GetRecordSize bytes); a memo or blob transferred but not yet posted shows as
  // present (reference -1). 0 or -201.
  int16_t GetRecord(uint8_t* recordPtr);
  uint8_t* GetRecordPtr() { return FAccessor->GetRecordPtr(); }
  int16_t GetRecordField(const uint8_t* recordPtr, int16_t fieldNo, TTdbGenericType dataType,
                         std::span<uint8_t> buffer, int32_t& indicator);
  // Copies a row image into the work row (editing or appending: else -57).
  int16_t SetRecord(const uint8_t* recordPtr);
  // By column name, exact case; -10 for an unknown column, -100 for a text the
  // column refuses (the reason in the last error). recordPtr nullptr: the work row.
  int16_t SetFieldAsString(uint8_t* recordPtr, std::u16string_view fieldName, std::string_view text);
  int16_t SetFieldAsStringW(uint8_t* recordPtr, std::u16string_view fieldName, std::u16string_view text);
  // Blob reads: -10 bad column, -100 failure; InitGetBlob answers the value's size.
  int32_t InitGetBlob(int16_t fieldNo, int32_t maxSize, int16_t& blobType);
  int32_t GetBlobChunk(int32_t start, int32_t size, uint8_t* blob);
  void DoneGetBlob() { FAccessor->DoneGetBlob(); }
  int32_t PerformGetBlob(uint8_t* blob, int32_t size);
  // Blob writes: -10 bad column / not a memo or blob / odd wide-memo size, -57 not editing.
  int16_t InitSetBlob(int16_t fieldNo, int32_t size);
  int32_t SetBlobChunk(int32_t start, int32_t size, const uint8_t* blob);
  int16_t DoneSetBlob();
  // The whole value in one chunk; a size of 0 stores an empty value.
  int32_t SetBlob(int16_t fieldNo, const uint8_t* blob, int32_t size);

  // ---- Information (forwarded to the relation).
  int16_t GetCountFields() const { return GetRelation().GetColumnCount(); }
  int32_t GetRecordSize() const { return GetRelation().GetRecordSize(); }
  int16_t GetFieldSpec(int16_t fieldNo, TTdbFieldSpec& fieldSpec) const;  // -10 out of range
  bool CanModify() const { return (GetRelation().GetRights() & 7) != 0; }
  bool IsEditingRecord(TTdbRltnIdx rltnIdx, int32_t recordNo) const;
  const TTdbRltnIdxSet& GetBrowseFiles() const { return TableBrowseFiles; }

  // ---- Links between cursors (TdbCursor_Links.cpp).
  // Makes this cursor walk the rows of its relation that belong to record
  // `parentRecNo` of the master cursor `parentHdl`, joined through `staticLink`
  // (a link text; empty: the session's links and the Link columns), in the
  // order `sortBy` (an index specification; empty: the link's order). A
  // `parentHdl` of 0 removes the link (the cursor then walks `sortBy`, or
  // physical order). 0, or a recorded engine error's negated code: 16 for a
  // master of another session, the link text's errors, a refused read lock.
  int16_t SetLink(int16_t parentHdl, int32_t parentRecNo, std::u16string_view sortBy, std::u16string_view staticLink);
  int16_t GetParentTableHdl() const { return FParentTableHdl; }
  uint64_t GetSerial() const { return FSerial; }
  // The record number of the row the text `idInfo` (a key of the record-id
  // index, levels separated by ",") names in the table that Link column
  // `fieldNo` points to (a Relation column: its related table). With
  // `nearest` the first row at or after that key. -11 none, -1 (error 88)
  // when that table is not open, -10 (error 49) for a column of another kind.
  int32_t FindLinkedRecordId(int16_t fieldNo, std::u16string_view idInfo, bool nearest);
  // The text under which the current row's Link column `fieldNo` shows the row
  // it points to (empty for NULL). -10 for a column of another kind, -11 when
  // the linked row is gone or its table is not open.
  int16_t GetLinkInfo(int16_t fieldNo, std::u16string& text);
  // Makes (when missing) and opens the link table of Relation column `fieldNo`,
  // with the table's cipher and key, and connects the column to it. 0, -10
  // (error 49) for a column of another kind, else the recorded engine error.
  int16_t CreateRelTable(int16_t fieldNo);
  // Adds (add) or removes the pair of the current row's record id and
  // `recordId` in the link table of Relation column `fieldNo`: the current row
  // is then related, or no longer, to that row of the related table. A pair is
  // kept once. -10 (error 49) for a column of another kind, -1 (error 154) when
  // the link table or the related table is not open, -11 without a current row
  // or, adding, for an id no row of the related table has, -25/-20 when the
  // link table refuses the change.
  int16_t ChangeRelEntry(int16_t fieldNo, int32_t recordId, bool add);
  // The current row's key in the record-id index as text (levels separated by
  // ","), as AppendWithIdInfo and FindLinkedRecordId take it. -22 without a
  // record id, -11 without a current row.
  int16_t GetIdInfo(std::u16string& text);

  // ---- Position comparison: 0 A before B, 1 equal, 2 A after B; -16 unknown index.
  // With an index name the order of that index, else the cursor's own path (its
  // list, or its index or record order in the walking direction). Equal keys are
  // ordered by record number, as the index holds them: only A == B is "equal".
  // A record that cannot be read counts as the lesser one.
  int16_t CompareBookmarks(int32_t recordA, int32_t recordB, std::u16string_view indexName = {});

  // ---- Registry: the process-wide table of 255 cursor slots.
  // Puts the cursor into the first free slot and sets its table handle (1-255);
  // 0 when all slots are taken.
  int16_t RegisterHandle();
  void UnregisterHandle();

 private:
  class TListener;
  friend class TListener;

  // Notifications of the relation (through TListener).
  void RecordDeleted(int32_t deletedRecordNo, int32_t movedRecordNo);
  void RelationChanged() { FDirtyFlag = true; }
  void RelationEmptied() { FUserBookmarks->Clear(); FDirtyFlag = true; }

  int16_t JumpToEnd(bool last);
  TTdbServices& Services() const { return FSession.GetServices(); }
  TTdbAccessor& DefaultAccessor() const;
  int16_t Record(const ETdbEngine& e) { return Services().SetLastError(e); }

  // Filter machinery. Lists are computed through the catalogue's default accessor.
  std::unique_ptr<TTdbCursorCondition> CreateFilterCondition(std::u16string_view text, TTdbExpressionSyntax syntax,
                                                             bool onOwnAccessor, int16_t mode);
  // Rebinds the condition to `reader` when it reads another accessor.
  static void ReadThrough(std::unique_ptr<TTdbCursorCondition>& condition, TTdbAccessor& reader);
  bool EvaluateOnDefault(std::unique_ptr<TTdbCursorCondition>& condition, int32_t recordNo);
  // Calls `found` for each record matching `condition` (read through the default
  // accessor), in the order of the index that serves the condition best (record
  // order when none does), until it answers false. Under the relation's read lock.
  void WalkMatches(std::unique_ptr<TTdbCursorCondition>& condition, const std::function<bool(int32_t)>& found);
  // Appends the matching records in record order; with onlyAcceptedByCursor only
  // those the cursor's range and incremental filter accept.
  void AppendMatches(std::unique_ptr<TTdbCursorCondition>& condition, TTdbBookmarkList& list,
                     bool onlyAcceptedByCursor);
  // Keeps the entries whose records match (keep) or do not match (!keep).
  void KeepMatches(std::unique_ptr<TTdbCursorCondition>& condition, TTdbBookmarkList& list, bool keep);
  // The deletions of DeleteMarkedRecords under the relation's write lock.
  int16_t DeleteMarked(const TTdbProgressFunc& progressFunc);
  void ApplyWordFilter(std::u16string_view text, const TTdbColumnNoList& columns, TTdbBookmarkList& list,
                       bool intersect);
  void ComputeStaticList(std::unique_ptr<TTdbCursorCondition>& condition, std::u16string_view wordFilter,
                         const TTdbColumnNoList& columns, TTdbBookmarkList& list);
  void SortList(TTdbBookmarkList& list);
  void RecalcUserFilter();
  void RecalcActiveFilter();
  void RebuildAccess();
  // The link step of RebuildAccess: the rows of the master's current record as
  // the accessor's list, or the plain order when the two are not linked. Raises.
  void ApplyLink();
  // The rest of RebuildAccess for a cursor without master: filters, order, range.
  void RebuildUnlinkedAccess();
  void UseOrderOrPhysical();
  void ApplyUserRange();
  void ClearUserFilter();
  void SetActiveFilter(TTdbFilterKind kind, std::unique_ptr<TTdbCursorCondition> filter, bool restore,
                       std::unique_ptr<TTdbBookmarkList> list, TTdbColumnNoList columns, std::u16string text);
  void MakeUserSlotASelection();
  void MarksBecomeTheUserSlot();
  int16_t PostAndKeepFilters(TTdbEditState expected);
  // Writes what a post or delete changed in the cursor's stored tables to their
  // files, as a statement's end does (nothing while a transaction or a statement
  // holds them); 0, or the failing write's result, the change then taken back.
  int16_t FlushWrittenRows();
  void UpdateFiltersAfterPost(bool appended);
  void InsertIntoList(int32_t recNo, TTdbBookmarkList& list, bool edited);
  void CheckPositionAfterPost();
  TTdbIndexNo FindOrderIndex(bool& reverse);
  // Whether the accessor, standing on recordNo, would visit it: in the walked
  // list, within the user range, accepted by the incremental filter.
  bool PassesRangeAndFilter(int32_t recordNo);
  int16_t CheckBlobField(int16_t fieldNo) const;

  TTdbLocalSession& FSession;
  TTdbRltnIdx FRltnIdx;
  int32_t FDFNo;
  std::unique_ptr<TTdbAccessor> FAccessor;
  std::unique_ptr<TListener> FListener;
  TTdbCursorChangeProc FOnChangeProc;
  bool FDirtyFlag = false;
  int16_t FTableHdl;
  int16_t FParentTableHdl = 0;
  uint64_t FParentSerial = 0;  // the master FParentTableHdl named when linked
  const uint64_t FSerial;      // tells this cursor from a later one under the same handle
  int16_t FPrimaryTableHdl = 0;
  int32_t FParentRecNo = 0;
  int32_t FLastSearchRowCount = 0;
  std::u16string FStaticLink;
  std::u16string FSorting;
  TTdbFilterKind FActiveFilterKind = tfkNone;
  std::unique_ptr<TTdbCursorCondition> FActiveCondition;  // static kind only
  std::u16string FActiveWordFilter;
  TTdbColumnNoList FActiveWordFilterColumns;
  TTdbFilterKind FUserFilterKind = tfkNone;
  std::unique_ptr<TTdbCursorCondition> FUserCondition;
  std::u16string FUserWordFilter;
  TTdbColumnNoList FUserWordFilterColumns;
  std::unique_ptr<TTdbBookmarkList> FUserBookmarks;
  TTdbLongIndexInfo FUserRangeLower, FUserRangeUpper;
  TTdbIndexNo FUserRangeIndexNo = NoIndexNo;  // the index the range keys were made for
  TTdbRltnIdxSet TableSelFiles, TableBrowseFiles, FBaseFiles;
  bool IsRelTable = false;
  TTdbRltnIdxSet LockedFiles;
};

// The process-wide table of local cursor slots: table handles 1 to 255.
class TTdbCursorSlots {
 public:
  static constexpr int16_t KSlotCount = 255;
  // The first free slot's handle, the cursor stored there; 0 when all are taken.
  static int16_t Take(TTdbCursor* cursor);
  static void Release(int16_t tableHdl);
  // The cursor of a handle, nullptr for an empty slot or a handle outside 1-255.
  static TTdbCursor* Get(int16_t tableHdl);
  // Every occupied handle whose cursor belongs to `session`.
  static std::vector<int16_t> HandlesOf(const TTdbLocalSession& session);

 private:
  static std::mutex& Lock();
  static std::array<TTdbCursor*, KSlotCount>& Slots();
};

}  // namespace tdb
