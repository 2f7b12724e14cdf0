// Cursors: lifecycle, navigation, order and range, rows and blobs, position
// comparison and the slot table. The filter slots, marks and Locate are in
// TdbCursor_Filters.cpp. Relies on the accessor for every record-level step and
// on the relation for index lookup, keys and notifications.
#include "TdbCursor.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "TdbCodePage.h"

namespace tdb {

// Hears the relation's reports for the cursor. Registered after the cursor's
// accessor, so the accessor has repaired its own position and list when the
// cursor repairs its marks.
class TTdbCursor::TListener : public IRelationListener {
 public:
  explicit TListener(TTdbCursor& cursor) : FCursor(cursor) {}
  std::u16string GetListenerName() override { return FCursor.FAccessor->GetTag(); }
  void RecordDeleted(int32_t deletedRecordNo, int32_t movedRecordNo) override {
    FCursor.RecordDeleted(deletedRecordNo, movedRecordNo);
  }
  // A post through this cursor re-tests its own record instead of recomputing.
  void RecordChanged(int32_t) override {
    if (!Posting) FCursor.RelationChanged();
  }
  void RelationChanged() override {
    if (!Posting) FCursor.RelationChanged();
  }
  void RelationEmptied() override { FCursor.RelationEmptied(); }
  void CanDeleteIndex(TTdbIndexNo, bool&) override {}
  void IndexDeleted(TTdbIndexNo) override {}
  bool IsEditingRecord(int32_t) override { return false; }
  void RelationDestroyed() override { Gone = true; }

  bool Posting = false;
  bool Gone = false;

 private:
  TTdbCursor& FCursor;
};

namespace {

// Moves of the accessor answer -19 at the ends; the cursor's table says -11.
int16_t MoveResult(int16_t accessorResult, int16_t success) {
  if (accessorResult >= 0) return success;
  return accessorResult == -TdbErrRecordNotFound ? KCursorNoRecord : KCursorReadError;
}

bool IsBlobColumn(int16_t columnType) {
  return columnType == ctMemo || columnType == ctBlob || columnType == ctWideMemo;
}

}  // namespace

TTdbPrepareOptions CursorPrepareOptions(int16_t mode) {
  TTdbPrepareOptions options = 0;
  if (mode & KModeCaseInsensitive) options |= tpoCaseInsensitive;
  if (mode & KModeJokers) options |= tpoUseJokers;
  if (mode & KModeLocalFormats) options |= tpoLocalFormats | tpoNativeJokers;
  return options;
}

// ---------------------------------------------------------------------------
// Lifecycle.

namespace {
uint64_t NextCursorSerial() {
  static std::atomic<uint64_t> counter{0};
  return ++counter;
}
}  // namespace

TTdbCursor::TTdbCursor(int16_t tableHdl, TTdbLocalSession& session, TTdbRltnIdx rltnIdx, std::u16string name)
    : FSession(session),
      FRltnIdx(rltnIdx),
      FDFNo(session.GetCatalog().CalcRltnHdl(rltnIdx)),
      FTableHdl(tableHdl),
      FSerial(NextCursorSerial()) {
  TTdbRelation* relation = GetCatalog().GetRelation(rltnIdx);
  if (!relation) throw ETdbEngine(9999, {});
  FUserBookmarks = std::make_unique<TTdbBookmarkList>(KListRoom);
  FAccessor = std::make_unique<TTdbAccessor>(*relation, std::move(name));
  FListener = std::make_unique<TListener>(*this);
  relation->AddAccessor(FListener.get());
}

TTdbCursor::TTdbCursor(int16_t tableHdl, TTdbCursor& source)
    : TTdbCursor(tableHdl, source.FSession, source.FRltnIdx, source.FAccessor->GetTag()) {
  FAccessor->TakeOver(*source.FAccessor, tomCopy);
  FBaseFiles = source.FBaseFiles;
}

TTdbCursor::~TTdbCursor() {
  UnregisterHandle();
  // Conditions read the accessors: they go first.
  FUserCondition.reset();
  FActiveCondition.reset();
  if (!FListener->Gone) {
    FAccessor->SetFilter(nullptr);
    GetRelation().RemoveAccessor(FListener.get());
  }
}

void TTdbCursor::Open() {
  TableBrowseFiles.reset();
  TableBrowseFiles.set(FRltnIdx);
  FBaseFiles = GetRelation().GetBaseRelations();
  FBaseFiles.set(FRltnIdx);
  FActiveFilterKind = tfkNone;
  RebuildAccess();
}

void TTdbCursor::Close() {
  if (FAccessor->GetEditState() != esBrowse) FAccessor->Cancel();
  SetActiveFilter(tfkNone, nullptr, true, nullptr, {}, {});
  ClearUserFilter();
}

TTdbAccessor& TTdbCursor::DefaultAccessor() const {
  TTdbAccessor* accessor = GetCatalog().GetAccessor(FRltnIdx);
  if (!accessor) throw ETdbEngine(9999, {});
  return *accessor;
}

// ---------------------------------------------------------------------------
// Navigation.

int16_t TTdbCursor::First() { return JumpToEnd(false); }
int16_t TTdbCursor::Last() { return JumpToEnd(true); }

int16_t TTdbCursor::JumpToEnd(bool last) {
  // Every jump to an end picks up what others changed meanwhile.
  try {
    Refresh(true);
  } catch (const ETdbEngine& e) {
    Record(e);
    return KCursorReadError;
  }
  // A failing accessor step has recorded its engine error already.
  return MoveResult(last ? FAccessor->Last() : FAccessor->First(), 1);
}

int16_t TTdbCursor::MoveBy(int32_t delta) { return MoveResult(FAccessor->MoveBy(delta), 0); }

int32_t TTdbCursor::SetRecordNo(int32_t recordNo) {
  if (recordNo == -1) {
    FAccessor->ToBoT();
    return 0;
  }
  if (!FAccessor->IsRecordNo(recordNo)) return KCursorNoRecord;
  const int32_t saved = FAccessor->GetRecordNo();
  if (FAccessor->GotoRecord(recordNo) >= 0 && PassesRangeAndFilter(recordNo)) return recordNo;
  if (saved > 0 && FAccessor->GotoRecord(saved) >= 0) return KCursorNoRecord;
  FAccessor->ToBoT();
  return KCursorNoRecord;
}

int32_t TTdbCursor::SetSequenceNo(int32_t sequenceNo) {
  // No row has a number below 1; the accessor would go to the first row, and the
  // number answered back (0, or a negative one that reads as an error code) would
  // misreport where the cursor stands.
  if (sequenceNo < 1) return KCursorNoRecord;
  int32_t reached = FAccessor->GotoSequenceNo(sequenceNo);
  return reached > 0 ? sequenceNo : KCursorNoRecord;
}

int16_t TTdbCursor::IsSequenced() const { return FAccessor->GetRecordCount() >= 0 ? 1 : 0; }

bool TTdbCursor::PassesRangeAndFilter(int32_t recordNo) {
  if (recordNo <= 0 || FAccessor->GetRecordNo() != recordNo) return false;
  if (FAccessor->GetAccessType() == tatBookmarks && FAccessor->GetBookmarks().Find(recordNo) < 0) return false;
  const uint8_t* record = FAccessor->GetRecordPtr();
  if (!record) return false;
  TTdbRelation& relation = GetRelation();
  if (FAccessor->HasRange() && FAccessor->GetAccessType() == tatIndex && FUserRangeLower.DateiVerweis > 0) {
    IRelationIndexFile* file = relation.GetIndexFile(FAccessor->GetIndexNo());
    if (!file) return false;
    TTdbLongIndexInfo key;
    relation.CalcIndexInfo(record, file->GetIndexDef(), recordNo, key);
    if (!relation.TestFilterRange(FAccessor->GetIndexNo(), &FUserRangeLower, &FUserRangeUpper, key, 0)) return false;
  }
  // The incremental filter reads the accessor's current record: it is tested
  // where it stands and handed back.
  std::unique_ptr<TTdbCondition> filter = FAccessor->ExchangeFilter(nullptr);
  bool accepted = true;
  try {
    if (filter) accepted = filter->Evaluate(FRltnIdx, record);
  } catch (const ETdbEngine& e) {
    Record(e);
    accepted = false;
  }
  FAccessor->ExchangeFilter(std::move(filter));
  return accepted;
}

int16_t TTdbCursor::Refresh(bool checkNet) {
  if (checkNet) CheckModifications();
  FAccessor->InvalidateRecBuf();
  if (!FDirtyFlag) return 0;
  if (FParentTableHdl > 0) {
    RebuildAccess();
    return 1;
  }
  RecalcUserFilter();
  RecalcActiveFilter();
  FDirtyFlag = false;
  return 1;
}

int16_t TTdbCursor::CheckModifications() {
  const TTdbRltnIdxSet relations = TableBrowseFiles | FBaseFiles;
  for (int rltnIdx = 1; rltnIdx <= 254; ++rltnIdx) {
    if (!relations.test(size_t(rltnIdx)) || !GetCatalog().IsValidRltnIdx(rltnIdx)) continue;
    if (TTdbRelation* relation = GetCatalog().GetRelation(TTdbRltnIdx(rltnIdx))) relation->CheckUpdate();
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Order and range.

int16_t TTdbCursor::SetIndex(std::u16string_view indexName, bool reverse) {
  std::u16string specification;
  if (!indexName.empty()) {
    TTdbRelation& relation = GetRelation();
    int16_t indexNo = relation.GetIndexNo(indexName);
    if (indexNo < 0 || relation.CheckIndexOpen(TTdbIndexNo(indexNo)) < 0) return KCursorNoIndex;
    if (relation.GetIndexSpecification(TTdbIndexNo(indexNo), false, false, 0, reverse, specification) < 0)
      return KCursorNoIndex;
  }
  if (specification == FSorting) return 0;
  FSorting = std::move(specification);
  try {
    RebuildAccess();
  } catch (const ETdbEngine& e) {
    return Record(e);
  }
  return 0;
}

int16_t TTdbCursor::SetSortOrder(std::u16string_view sortOrder) {
  if (sortOrder.empty()) return SetIndex(u"", false);
  bool reverse = false;
  // A computed result's records stand in its order: asked for that order, the
  // relation answers its native order (100), and the records are walked as they are.
  std::unique_ptr<TTdbSortDef> definition;
  if (GetRelation().CalcIndexDefinition(sortOrder, false, definition) < 0) return KCursorBadIndexDefinition;
  if (GetRelation().FindIndex(*definition, tifoIncludeSpecial | tifoNoReverse, reverse) == NativeSortNo)
    return SetIndex(u"", false);
  TTdbSortNo sortNo = GetRelation().FindIndex(sortOrder, tifoCreate, reverse);
  IRelationIndexFile* file = sortNo >= 0 ? GetRelation().GetIndexFile(TTdbIndexNo(sortNo)) : nullptr;
  if (!file) return KCursorBadIndexDefinition;
  return SetIndex(file->GetName(), reverse);
}

TTdbIndexNo TTdbCursor::FindOrderIndex(bool& reverse) {
  TTdbRelation& relation = GetRelation();
  reverse = false;
  TTdbSortNo sortNo = relation.FindIndex(FSorting, tifoExact, reverse);
  if (sortNo < 0) sortNo = relation.FindIndex(FSorting, tifoCreate, reverse);
  if (sortNo < 0 || sortNo > LastIndexSortNo) throw ETdbEngine(6, {FSorting});
  return TTdbIndexNo(sortNo);
}

void TTdbCursor::UseOrderOrPhysical() {
  if (FSorting.empty()) {
    FAccessor->SetAccess(AccessIdRecordNo, false);
    return;
  }
  bool reverse = false;
  TTdbIndexNo indexNo = FindOrderIndex(reverse);
  TdbCheckInternal(FAccessor->SetAccess(int16_t(indexNo), reverse));
}

int16_t TTdbCursor::SetAccess(std::u16string_view name, bool switchMarks) {
  TTdbRelation& relation = GetRelation();
  if (relation.GetRecordCount() < 0) {
    FAccessor->SetAccess(int16_t(relation.GetIdIndexNo()), false);
    return 0;
  }
  int16_t accessId = AccessIdRecordNo;
  if (EqualText(name, u"Markierung")) {
    if (!switchMarks) return KCursorInvalidAccess;
    std::swap(*FUserBookmarks, FAccessor->GetBookmarks());
    FUserBookmarks->Clear();
    accessId = AccessIdBookmarks;
  } else if (!name.empty() && !EqualText(name, u"Nummer")) {
    accessId = -1;
    for (int16_t no = relation.GetFirstIndexNo(); no >= 0 && no <= relation.GetLastIndexNo(); ++no) {
      IRelationIndexFile* file = relation.GetIndexFile(TTdbIndexNo(no));
      if (file && file->IsSameName(name)) {
        accessId = no;
        break;
      }
    }
    if (accessId < 0) return KCursorInvalidAccess;
  }
  if (accessId != AccessIdBookmarks && switchMarks && FAccessor->GetAccessType() == tatBookmarks) {
    std::swap(*FUserBookmarks, FAccessor->GetBookmarks());
    FAccessor->GetBookmarks().Clear();
  }
  return FAccessor->SetAccess(accessId, false) < 0 ? KCursorInvalidAccess : int16_t(0);
}

int16_t TTdbCursor::SetUserRange(const uint8_t* rangeLower, const uint8_t* rangeUpper, int16_t fieldCountStart,
                                 int16_t fieldCountEnd) {
  if (FAccessor->GetAccessType() != tatIndex) return KCursorInvalidAccess;
  TTdbRelation& relation = GetRelation();
  const TTdbIndexNo indexNo = FAccessor->GetIndexNo();
  IRelationIndexFile* file = relation.GetIndexFile(indexNo);
  if (!file) return KCursorInvalidAccess;
  const TTdbSortDef& indexDef = file->GetIndexDef();
  const int16_t allLevels = indexDef.LevelCount;
  relation.CalcIndexInfo(rangeLower, indexDef, 1, FUserRangeLower);
  relation.CalcIndexInfo(rangeUpper, indexDef, INT32_MAX, FUserRangeUpper);
  if (int16_t r = relation.CompleteIndexInfo(FUserRangeLower, indexNo, fieldCountStart > 0 ? fieldCountStart : allLevels,
                                             false);
      r < 0)
    return r;
  if (int16_t r = relation.CompleteIndexInfo(FUserRangeUpper, indexNo, fieldCountEnd > 0 ? fieldCountEnd : allLevels,
                                             true);
      r < 0)
    return r;
  FUserRangeLower.DateiVerweis = 1;
  FUserRangeUpper.DateiVerweis = INT32_MAX;
  FUserRangeIndexNo = indexNo;
  ApplyUserRange();
  return 0;
}

void TTdbCursor::ClearUserRange() {
  FUserRangeLower.DateiVerweis = 0;
  FUserRangeUpper.DateiVerweis = 0;
  FAccessor->ClearRange();
}

void TTdbCursor::ApplyUserRange() {
  // The keys were made for one index: on another order they would bound nothing
  // sensible, so the range applies only while the cursor walks that index.
  if (FUserRangeLower.DateiVerweis > 0 && FAccessor->GetAccessType() == tatIndex &&
      FAccessor->GetIndexNo() == FUserRangeIndexNo)
    FAccessor->SetRange(FUserRangeIndexNo, &FUserRangeLower, &FUserRangeUpper);
  else
    FAccessor->ClearRange();
  FAccessor->First();
}

// ---------------------------------------------------------------------------
// Rebuilding the access path.

void TTdbCursor::RebuildAccess() {
  const int32_t saved = FAccessor->GetRecordNo();
  FAccessor->ToBoT();
  FAccessor->SetAccess(AccessIdRecordNo, false);
  if (FParentTableHdl > 0) {
    // A detail walks its master's rows (TdbCursor_Links.cpp).
    ApplyLink();
  } else {
    RebuildUnlinkedAccess();
  }
  if (!(FAccessor->IsRecordNo(saved) && FAccessor->GotoRecord(saved) >= 0 &&
        PassesRangeAndFilter(saved)) &&
      FAccessor->First() < 0)
    FAccessor->ToBoT();
  FDirtyFlag = false;
}

void TTdbCursor::RebuildUnlinkedAccess() {
  if (FUserFilterKind == tfkStatic)
    ComputeStaticList(FUserCondition, FUserWordFilter, FUserWordFilterColumns, *FUserBookmarks);
  if (FActiveFilterKind == tfkStatic)
    ComputeStaticList(FActiveCondition, FActiveWordFilter, FActiveWordFilterColumns, FAccessor->GetBookmarks());
  // Marks in effect stay in effect whatever the order: only the list is walked.
  if (FActiveFilterKind == tfkStatic || FActiveFilterKind == tfkBookmarks)
    FAccessor->SetAccess(AccessIdBookmarks, false);
  else
    UseOrderOrPhysical();
  ApplyUserRange();
}

// ---------------------------------------------------------------------------
// Editing.

int16_t TTdbCursor::Append() { return FAccessor->Append() < 0 ? KCursorCannotWrite : int16_t(0); }

int16_t TTdbCursor::AppendDuplicate() {
  if (FAccessor->GetRecordNo() <= 0) return KCursorCannotWrite;
  return FAccessor->BeginDuplicate() < 0 ? KCursorCannotWrite : int16_t(0);
}

// A row the cursor posts or deletes outside a transaction is on disk once the call
// answers: a process killed right after it keeps the change, as after a statement.
int16_t TTdbCursor::FlushWrittenRows() {
  const TTdbRltnIdxSet& bases = GetRelation().GetBaseRelations();
  int16_t result = 0;
  for (size_t i = 1; i < bases.size(); ++i) {
    auto* table = bases.test(i) ? dynamic_cast<TTdbBaseTable*>(GetCatalog().GetRelation(TTdbRltnIdx(i))) : nullptr;
    if (const int16_t flushed = table ? table->FlushEndedWrites() : int16_t(0); flushed < 0 && result == 0)
      result = flushed;
  }
  return result;
}

int16_t TTdbCursor::PostAndKeepFilters(TTdbEditState expected) {
  if (FAccessor->GetEditState() != expected) return KCursorNotEditing;
  FListener->Posting = true;
  int16_t result = FAccessor->Post();
  FListener->Posting = false;
  if (result < 0) return KCursorCannotWrite;
  // A failed write took the row back: the position and the lists are set right
  // below, and recomputed at the next refresh.
  const bool Written = FlushWrittenRows() >= 0;
  if (!Written) FDirtyFlag = true;
  try {
    // A detail's rows are the link's: the posted row joins them or leaves them
    // as its link columns say, found again from the master's row.
    if (FParentTableHdl > 0)
      RebuildAccess();
    else
      UpdateFiltersAfterPost(expected == esAppend);
  } catch (const ETdbEngine& e) {
    Record(e);
    FDirtyFlag = true;  // the next refresh recomputes what could not be kept
  }
  CheckPositionAfterPost();
  return Written ? int16_t(0) : KCursorCannotWrite;
}

int16_t TTdbCursor::AppendConfirm() { return PostAndKeepFilters(esAppend); }

int16_t TTdbCursor::AppendCancel() {
  if (FAccessor->GetEditState() != esAppend) return KCursorNotEditing;
  FAccessor->Cancel();
  return 0;
}

int16_t TTdbCursor::Edit() { return FAccessor->Edit() < 0 ? KCursorNoTableAccess : int16_t(0); }

int16_t TTdbCursor::EditConfirm() { return PostAndKeepFilters(esEdit); }

int16_t TTdbCursor::EditCancel() {
  FAccessor->Cancel();
  return 0;
}

int16_t TTdbCursor::DeleteRecord() {
  return FAccessor->DeleteRecord() < 0 || FlushWrittenRows() < 0 ? KCursorCannotDelete : int16_t(0);
}

void TTdbCursor::CheckPositionAfterPost() {
  const int32_t current = FAccessor->GetRecordNo();
  if (current > 0 && FAccessor->GotoRecord(current) >= 0 && PassesRangeAndFilter(current)) return;
  if (FAccessor->Next() >= 0) return;
  if (FAccessor->Prior() >= 0) return;
  if (FAccessor->First() >= 0) return;
  FAccessor->ToBoT();
}

// ---------------------------------------------------------------------------
// Rows.

int16_t TTdbCursor::GetRecord(uint8_t* recordPtr) {
  const uint8_t* record = FAccessor->GetRecordPtr();
  if (!record) return KCursorReadError;
  std::memcpy(recordPtr, record, size_t(GetRecordSize()));
  if (FAccessor->GetEditState() == esBrowse) return 0;
  // A value transferred but not yet stored shows as present.
  TTdbRelation& relation = GetRelation();
  for (int16_t f = 1; f <= GetCountFields(); ++f)
    if (IsBlobColumn(relation.GetDataType(f)) && relation.GetBlockIdx(recordPtr, f) <= 0 &&
        FAccessor->HasPendingBlob(f))
      relation.SetBlockIdx(recordPtr, f, -1);
  return 0;
}

int16_t TTdbCursor::GetRecordField(const uint8_t* recordPtr, int16_t fieldNo, TTdbGenericType dataType,
                                   std::span<uint8_t> buffer, int32_t& indicator) {
  if (!recordPtr) recordPtr = FAccessor->GetRecordPtr();
  if (!recordPtr) return KCursorReadError;
  return GetRelation().GetRecordField(recordPtr, fieldNo, dataType, buffer, indicator);
}

int16_t TTdbCursor::SetRecord(const uint8_t* recordPtr) {
  // Only the work row of an edit or append may be written: the current row is
  // the stored record's copy.
  if (FAccessor->GetEditState() == esBrowse) return KCursorNotEditing;
  uint8_t* work = FAccessor->GetRecordPtr();
  if (!work) return KCursorReadError;
  std::memcpy(work, recordPtr, size_t(GetRecordSize()));
  TTdbRelation& relation = GetRelation();
  for (int16_t f = 1; f <= GetCountFields(); ++f)
    if (IsBlobColumn(relation.GetDataType(f)) && relation.GetBlockIdx(work, f) < 0) relation.SetBlockIdx(work, f, 0);
  return 0;
}

int16_t TTdbCursor::SetFieldAsString(uint8_t* recordPtr, std::u16string_view fieldName, std::string_view text) {
  return SetFieldAsStringW(recordPtr, fieldName, TTdbCodePage::Get(1252).ToUnicode(text));
}

int16_t TTdbCursor::SetFieldAsStringW(uint8_t* recordPtr, std::u16string_view fieldName, std::u16string_view text) {
  TTdbRelation& relation = GetRelation();
  int16_t fieldNo = relation.FindColumn(fieldName, true);
  if (fieldNo <= 0) return KCursorUnknownColumn;
  if (!recordPtr) {
    if (FAccessor->GetEditState() == esBrowse) return KCursorNotEditing;
    recordPtr = FAccessor->GetRecordPtr();
    if (!recordPtr) return KCursorReadError;
  }
  // A refused text or computation is the engine's failure, told by the message
  // it recorded; its own number would read as one of the cursor's codes.
  if (relation.SetAsStringW(recordPtr, fieldNo, text) < 0) return KCursorEngineError;
  return relation.BerechneFormeln(recordPtr, clpUpdating) < 0 ? KCursorEngineError : int16_t(0);
}

int16_t TTdbCursor::GetFieldSpec(int16_t fieldNo, TTdbFieldSpec& fieldSpec) const {
  return GetRelation().GetFieldSpec(fieldNo, fieldSpec) ? int16_t(0) : KCursorUnknownColumn;
}

bool TTdbCursor::IsEditingRecord(TTdbRltnIdx rltnIdx, int32_t recordNo) const {
  return rltnIdx == FRltnIdx && FAccessor->GetEditState() == esEdit && FAccessor->GetRecordNo() == recordNo;
}

// ---------------------------------------------------------------------------
// Blobs.

int16_t TTdbCursor::CheckBlobField(int16_t fieldNo) const {
  return fieldNo < 1 || fieldNo > GetCountFields() ? KCursorUnknownColumn : int16_t(0);
}

int32_t TTdbCursor::InitGetBlob(int16_t fieldNo, int32_t maxSize, int16_t& blobType) {
  if (int16_t bad = CheckBlobField(fieldNo); bad < 0) return bad;
  int32_t result = FAccessor->InitGetBlob(fieldNo, maxSize, blobType);
  return result < 0 ? KCursorEngineError : result;
}

int32_t TTdbCursor::GetBlobChunk(int32_t start, int32_t size, uint8_t* blob) {
  int32_t result = FAccessor->GetBlobChunk(start, size, blob);
  return result < 0 ? KCursorEngineError : result;
}

int32_t TTdbCursor::PerformGetBlob(uint8_t* blob, int32_t size) {
  int32_t result = GetBlobChunk(0, size, blob);
  DoneGetBlob();
  return result;
}

int16_t TTdbCursor::InitSetBlob(int16_t fieldNo, int32_t size) {
  if (int16_t bad = CheckBlobField(fieldNo); bad < 0) return bad;
  if (FAccessor->GetEditState() == esBrowse) return KCursorNotEditing;
  const int16_t columnType = GetRelation().GetDataType(fieldNo);
  if (!IsBlobColumn(columnType)) return KCursorUnknownColumn;
  if (columnType == ctWideMemo && size % 2 != 0) return KCursorUnknownColumn;
  return FAccessor->InitSetBlob(fieldNo, size) < 0 ? KCursorEngineError : int16_t(0);
}

int32_t TTdbCursor::SetBlobChunk(int32_t start, int32_t size, const uint8_t* blob) {
  return FAccessor->SetBlobChunk(start, size, blob) < 0 ? KCursorEngineError : 0;
}

int16_t TTdbCursor::DoneSetBlob() { return FAccessor->DoneSetBlob() < 0 ? KCursorEngineError : int16_t(0); }

int32_t TTdbCursor::SetBlob(int16_t fieldNo, const uint8_t* blob, int32_t size) {
  int16_t result = InitSetBlob(fieldNo, size);
  if (result < 0) return result;
  // An empty value ends its transfer too, so that the field is emptied on post.
  int32_t chunk = size >= 1 ? SetBlobChunk(0, size, blob) : 0;
  int16_t done = DoneSetBlob();
  return chunk < 0 ? chunk : done;
}

// ---------------------------------------------------------------------------
// Position comparison.

int16_t TTdbCursor::CompareBookmarks(int32_t recordA, int32_t recordB, std::u16string_view indexName) {
  auto order = [](int64_t a, int64_t b) -> int16_t { return a < b ? 0 : a > b ? 2 : 1; };
  if (indexName.empty() && FAccessor->GetAccessType() == tatBookmarks) {
    const TTdbBookmarkList& list = FAccessor->GetBookmarks();
    // A row absent from the list comes before every listed one; two absent rows
    // keep their record order, so only A == B is ever "equal".
    const int16_t result = order(list.FindSequence(recordA), list.FindSequence(recordB));
    return result == 1 && recordA != recordB ? order(recordA, recordB) : result;
  }
  TTdbRelation& relation = GetRelation();
  bool reverse = false;
  int16_t indexNo;
  if (!indexName.empty()) {
    indexNo = relation.GetIndexNo(indexName);
    if (indexNo < 0) return KCursorNoIndex;
  } else if (FAccessor->GetAccessType() == tatIndex) {
    indexNo = FAccessor->GetIndexNo();
    reverse = FAccessor->GetReverse();
  } else {
    int16_t result = order(recordA, recordB);
    return FAccessor->GetReverse() && result != 1 ? int16_t(2 - result) : result;
  }
  IRelationIndexFile* file = relation.GetIndexFile(TTdbIndexNo(indexNo));
  if (!file) return KCursorNoIndex;
  // The rows are read as stored, without moving the cursor.
  std::vector<uint8_t> record(size_t(std::max(relation.GetRecordSize(), 1)));
  TTdbLongIndexInfo keyA, keyB;
  if (recordA < 1 || relation.ReadRecord(recordA, record.data()) < 0) return 0;
  relation.CalcIndexInfo(record.data(), file->GetIndexDef(), recordA, keyA);
  if (recordB < 1 || relation.ReadRecord(recordB, record.data()) < 0) return 2;
  relation.CalcIndexInfo(record.data(), file->GetIndexDef(), recordB, keyB);
  int compared = relation.CompareKeys(file->GetIndexDef(), keyA, keyB, 0);
  // Equal keys stand in the index by record number: two rows are never one place.
  int16_t result = compared < 0 ? 0 : compared > 0 ? 2 : order(recordA, recordB);
  return reverse && result != 1 ? int16_t(2 - result) : result;
}

// ---------------------------------------------------------------------------
// The slot table.

int16_t TTdbCursor::RegisterHandle() {
  FTableHdl = TTdbCursorSlots::Take(this);
  return FTableHdl;
}

void TTdbCursor::UnregisterHandle() {
  if (FTableHdl > 0 && TTdbCursorSlots::Get(FTableHdl) == this) TTdbCursorSlots::Release(FTableHdl);
}

std::mutex& TTdbCursorSlots::Lock() {
  static std::mutex lock;
  return lock;
}

std::array<TTdbCursor*, TTdbCursorSlots::KSlotCount>& TTdbCursorSlots::Slots() {
  static std::array<TTdbCursor*, KSlotCount> slots{};
  return slots;
}

int16_t TTdbCursorSlots::Take(TTdbCursor* cursor) {
  std::lock_guard guard(Lock());
  auto& slots = Slots();
  for (size_t i = 0; i < slots.size(); ++i)
    if (!slots[i]) {
      slots[i] = cursor;
      return int16_t(i + 1);
    }
  return 0;
}

void TTdbCursorSlots::Release(int16_t tableHdl) {
  std::lock_guard guard(Lock());
  if (tableHdl >= 1 && tableHdl <= KSlotCount) Slots()[size_t(tableHdl - 1)] = nullptr;
}

TTdbCursor* TTdbCursorSlots::Get(int16_t tableHdl) {
  std::lock_guard guard(Lock());
  return tableHdl >= 1 && tableHdl <= KSlotCount ? Slots()[size_t(tableHdl - 1)] : nullptr;
}

std::vector<int16_t> TTdbCursorSlots::HandlesOf(const TTdbLocalSession& session) {
  std::lock_guard guard(Lock());
  std::vector<int16_t> handles;
  auto& slots = Slots();
  for (size_t i = 0; i < slots.size(); ++i)
    if (slots[i] && &slots[i]->GetSession() == &session) handles.push_back(int16_t(i + 1));
  return handles;
}

}  // namespace tdb
