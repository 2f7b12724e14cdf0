// Views (see TdbAliasRelation.h): the few operations a view does itself, the
// forwarding of the base's reports, and the operations it hands to its base
// unchanged, in slot order.
#include "TdbAliasRelation.h"

namespace tdb {

// Throws before anything is registered when no base is given. Otherwise it adds FBaseListener as
// an accessor of the base, so the base's reports reach this view through the TBaseListener methods
// below. The destructor undoes this only while the base still exists.
TTdbVirtualRelation::TTdbVirtualRelation(TTdbServices& services, std::u16string name, TTdbRelation* baseRelation)
    : TTdbRelation(services), FName(std::move(name)), FBaseRelation(baseRelation) {
  if (!FBaseRelation) throw EdwPreconditionFailed(u"A view needs a base relation");
  FBaseRelation->AddAccessor(&FBaseListener);
}

// The base pointer is null once the base has sent RelationDestroyed. In that case the base is not
// touched, so a view may outlive its base.
TTdbVirtualRelation::~TTdbVirtualRelation() {
  if (FBaseRelation) FBaseRelation->RemoveAccessor(&FBaseListener);
}

// Every delegated operation below goes through here. Once the base is gone, each one raises a
// non-critical error naming the view instead of dereferencing null.
TTdbRelation& TTdbVirtualRelation::Base() {
  if (!FBaseRelation) TdbRaiseError(TdbErrNonCritical, u"the base relation of " + FName + u" is gone");
  return *FBaseRelation;
}

// Rebuilds the column list from the base on every open. Columns are numbered from 1 to the count
// inclusive, and each definition is a clone. Clearing first keeps a reopen from doubling the
// columns. The record buffer is sized from GetRecordSize, which itself asks the base, so the
// view's buffer always matches the base's record layout.
int16_t TTdbVirtualRelation::DoOpen(bool) {
  TTdbRelation& base = Base();
  FColumnDefs.Clear();
  for (int16_t fieldNo = 1; fieldNo <= base.GetColumnCount(); ++fieldNo)
    FColumnDefs.Add(base.GetColumnDef(fieldNo)->Clone());
  TakeOverFrom(base);
  AllocRecBuffer(GetRecordSize());
  FIsOpen = true;
  return 0;
}

// Always returns -82 without touching the base. This differs from NewIndex and RemoveInd, which
// are forwarded.
int16_t TTdbVirtualRelation::InitIndex(const std::u16string&, const TTdbSortDef*) { return -82; }

// Does nothing and reports success.
int16_t TTdbVirtualRelation::Setup(bool) { return 0; }

// The open flag is cleared only when the inherited close returns 0. A failed close leaves the view
// marked open.
int16_t TTdbVirtualRelation::Close() {
  int16_t result = TTdbRelation::Close();
  if (result == 0) FIsOpen = false;
  return result;
}

// Opens a view over base in the lowest free relation slot between FirstRltnIdx and
// LastOpenRltnIdx. It returns the slot index on success, or a negative code from SetLastError(94)
// or from Open. Integrity events are connected before Open. The slot index and the relation-list
// entry are set only after a successful open.
int16_t OpenVirtualRelation(TTdbServices& services, IVirtualRelationHost& host, std::u16string name,
                            TTdbRelation* base) {
  TTdbRltnIdx rltnIdx = 0;
  // The loop stops at the first free slot, since rltnIdx stays 0 until one is found. For example,
  // if the first two slots are taken, the third is chosen. A result of 0 after the loop means
  // every slot in the range is in use.
  for (int idx = FirstRltnIdx; idx <= LastOpenRltnIdx && rltnIdx == 0; ++idx)
    if (host.IsRltnIdxFree(TTdbRltnIdx(idx))) rltnIdx = TTdbRltnIdx(idx);
  if (rltnIdx == 0) return services.SetLastError(94, {});
  auto view = std::make_unique<TTdbVirtualRelation>(services, std::move(name), base);
  host.ConnectIntegrityEvents(*view);
  int16_t result = view->Open(false);
  // On failure the unique_ptr destroys the view here, and its destructor removes the listener from
  // the base again.
  if (result < 0) return result;
  view->SetRltnIdx(rltnIdx);
  // view.get() must be taken before the next line moves ownership to the host, after which view is
  // null. The handle combines the session handle with the slot index.
  TRelationList::SetRelation(TRelationList::CalcRltnHdl(services.GetSessionHdl(), rltnIdx), view.get());
  host.TakeRelation(rltnIdx, std::move(view));
  host.RelationRegistered(rltnIdx);
  return rltnIdx;
}

// Counts the active views whose base sits in slot rltnIdx. It scans from FirstRltnIdx up to
// TemporaryRltnIdx. The dynamic_cast yields null for empty slots and for relations that are not
// views. Views whose base is already gone are skipped by the null check on GetBaseRelation.
int32_t CountVirtualRelations(const std::function<TTdbRelation*(TTdbRltnIdx)>& relationAt, TTdbRltnIdx rltnIdx) {
  int32_t count = 0;
  for (int idx = FirstRltnIdx; idx <= TemporaryRltnIdx; ++idx) {
    auto view = dynamic_cast<TTdbVirtualRelation*>(relationAt(TTdbRltnIdx(idx)));
    if (view && view->GetActive() && view->GetBaseRelation() && view->GetBaseRelation()->GetRltnIdx() == rltnIdx)
      ++count;
  }
  return count;
}

// ---------------------------------------------------------------------------
// The base's reports.

std::u16string TTdbVirtualRelation::TBaseListener::GetListenerName() {
  // The name is the view's standard name with a fixed prefix, so each view's listener on the base
  // gets its own name.
  return u"VirtualRelation_" + FView.GetStdName();
}

// Both record numbers are passed on unchanged, because the view reads and writes records by the
// base's numbering.
void TTdbVirtualRelation::TBaseListener::RecordDeleted(int32_t deletedRecordNo, int32_t movedRecordNo) {
  FView.BaseRecordDeleted(deletedRecordNo, movedRecordNo);
}

void TTdbVirtualRelation::TBaseListener::RecordChanged(int32_t recordNo) { FView.BaseRecordChanged(recordNo); }

// Forwarded straight to the view's listeners without a view-side helper.
void TTdbVirtualRelation::TBaseListener::RelationChanged() {
  FView.TellListeners([&](IRelationListener* listener) { listener->RelationChanged(); });
}

void TTdbVirtualRelation::TBaseListener::RelationEmptied() { FView.BaseRelationEmptied(); }

// allowed is passed by reference through every listener of the view. Any one of them can change
// it, and the base sees whatever value is left after the last one.
void TTdbVirtualRelation::TBaseListener::CanDeleteIndex(TTdbIndexNo indexNo, bool& allowed) {
  FView.TellListeners([&](IRelationListener* listener) { listener->CanDeleteIndex(indexNo, allowed); });
}

void TTdbVirtualRelation::TBaseListener::IndexDeleted(TTdbIndexNo indexNo) {
  FView.TellListeners([&](IRelationListener* listener) { listener->IndexDeleted(indexNo); });
}

// The base is going away, so the accessor is not removed here. Clearing the pointer makes Base()
// raise an error from now on, and lets the destructor skip RemoveAccessor.
void TTdbVirtualRelation::TBaseListener::RelationDestroyed() {
  FView.FBaseRelation = nullptr;
  FView.FIsOpen = false;
}

// The base's question is answered by the view's own listeners, so an edit held through the view
// counts as an edit on the base record.
bool TTdbVirtualRelation::TBaseListener::IsEditingRecord(int32_t recordNo) {
  return FView.BaseIsEditingRecord(recordNo);
}

// Each Base* handler re-reports a base event to the listeners registered on the view, with the
// same arguments.
void TTdbVirtualRelation::BaseRecordDeleted(int32_t deletedRecordNo, int32_t movedRecordNo) {
  TellListeners([&](IRelationListener* listener) { listener->RecordDeleted(deletedRecordNo, movedRecordNo); });
}

void TTdbVirtualRelation::BaseRecordChanged(int32_t recordNo) {
  TellListeners([&](IRelationListener* listener) { listener->RecordChanged(recordNo); });
}

void TTdbVirtualRelation::BaseRelationEmptied() {
  TellListeners([&](IRelationListener* listener) { listener->RelationEmptied(); });
}

// The listeners' answers are combined by AskListeners.
bool TTdbVirtualRelation::BaseIsEditingRecord(int32_t recordNo) {
  return AskListeners([&](IRelationListener* listener) { return listener->IsEditingRecord(recordNo); });
}

// ---------------------------------------------------------------------------
// Delegated to the base, in slot order.

bool TTdbVirtualRelation::GetReadOnly() { return Base().GetReadOnly(); }
// Like GetReadOnly above, every method from here to the end calls the same-named method on Base()
// with unchanged arguments and returns its result. After the base is destroyed, each one raises
// the non-critical error instead of returning a default.
bool TTdbVirtualRelation::GetExclusive() { return Base().GetExclusive(); }
int16_t TTdbVirtualRelation::GetLevel() { return Base().GetLevel(); }
int32_t TTdbVirtualRelation::GetRecordSize() { return Base().GetRecordSize(); }
int32_t TTdbVirtualRelation::GetRecordCount() { return Base().GetRecordCount(); }
int32_t TTdbVirtualRelation::GetConstraintCount() { return Base().GetConstraintCount(); }
TTdbCheckDef* TTdbVirtualRelation::GetConstraint(int32_t index) { return Base().GetConstraint(index); }
int32_t TTdbVirtualRelation::GetIntegrityRuleCount() { return Base().GetIntegrityRuleCount(); }
TTdbForeignKeyDef* TTdbVirtualRelation::GetIntegrityRule(int32_t index) {
  return Base().GetIntegrityRule(index);
}
int16_t TTdbVirtualRelation::GetFirstIndexNo() { return Base().GetFirstIndexNo(); }
int16_t TTdbVirtualRelation::GetLastIndexNo() { return Base().GetLastIndexNo(); }
int16_t TTdbVirtualRelation::GetIndexCount() { return Base().GetIndexCount(); }
IRelationIndexFile* TTdbVirtualRelation::GetIndexFile(TTdbIndexNo indexNo) {
  return Base().GetIndexFile(indexNo);
}
// Lock brackets are taken on the base itself, so a bracket opened through the view counts against
// the base and its other accessors. It must be closed through the matching End call further down.
int16_t TTdbVirtualRelation::BeginRead(bool wait) { return Base().BeginRead(wait); }
int16_t TTdbVirtualRelation::BeginUpgrade(bool wait) { return Base().BeginUpgrade(wait); }
int16_t TTdbVirtualRelation::BeginWrite(bool wait) { return Base().BeginWrite(wait); }
int16_t TTdbVirtualRelation::BeginExclusive() { return Base().BeginExclusive(); }
// The index is created on the base, not on the view, even though InitIndex on the view is refused.
int16_t TTdbVirtualRelation::NewIndex(const std::u16string& indexName, const TTdbSortDef& indexDef, int32_t capacity,
                                      const TTdbProgressFunction& progFun) {
  return Base().NewIndex(indexName, indexDef, capacity, progFun);
}
int16_t TTdbVirtualRelation::RemoveInd(TTdbIndexNo indexNo) { return Base().RemoveInd(indexNo); }
std::u16string TTdbVirtualRelation::CalcIndexFileName(const std::u16string& indexName) {
  return Base().CalcIndexFileName(indexName);
}
void TTdbVirtualRelation::IndexAdded() { Base().IndexAdded(); }
TdwFileSystem* TTdbVirtualRelation::GetIndexFileSystem(TTdbIndexKind kind) {
  return Base().GetIndexFileSystem(kind);
}
int32_t TTdbVirtualRelation::GetBlobLength(int16_t fieldNo, int32_t blockIdx) {
  return Base().GetBlobLength(fieldNo, blockIdx);
}
int32_t TTdbVirtualRelation::GetMemoLength(int16_t fieldNo, int32_t blockIdx) {
  return Base().GetMemoLength(fieldNo, blockIdx);
}
int16_t TTdbVirtualRelation::ReadMemoString(int16_t fieldNo, int32_t blockIdx, int32_t maxLen, bool supressCrLf,
                                            std::u16string& memoStr) {
  return Base().ReadMemoString(fieldNo, blockIdx, maxLen, supressCrLf, memoStr);
}
int16_t TTdbVirtualRelation::GetBlobType(int16_t fieldNo, int32_t blockIdx) {
  return Base().GetBlobType(fieldNo, blockIdx);
}
int16_t TTdbVirtualRelation::ReadBlobData(int16_t fieldNo, int32_t blockIdx, std::string& blobData) {
  return Base().ReadBlobData(fieldNo, blockIdx, blobData);
}
int16_t TTdbVirtualRelation::ReadBlobDataWide(int16_t fieldNo, int32_t blockIdx, std::u16string& blobData) {
  return Base().ReadBlobDataWide(fieldNo, blockIdx, blobData);
}
const TTdbSortDef* TTdbVirtualRelation::GetNativeSortDef() { return Base().GetNativeSortDef(); }
int16_t TTdbVirtualRelation::Check(TTdbRelation* reportRelation, const TTdbProgressFunction& progFun) {
  return Base().Check(reportRelation, progFun);
}
bool TTdbVirtualRelation::CanRealDelete() { return Base().CanRealDelete(); }
// Empties the base's data. Any RelationEmptied report the base then sends returns through
// FBaseListener to the view's listeners.
int16_t TTdbVirtualRelation::ClearDat() { return Base().ClearDat(); }
// newFileSize goes to the base unchanged, and so does the base's result code.
int16_t TTdbVirtualRelation::Flush(int32_t newFileSize) { return Base().Flush(newFileSize); }
int16_t TTdbVirtualRelation::Undo() { return Base().Undo(); }
std::u16string TTdbVirtualRelation::GetBlobBaseDir(int16_t fieldNo) { return Base().GetBlobBaseDir(fieldNo); }
int16_t TTdbVirtualRelation::GetBaseField(int16_t fieldNo, std::u16string& tableName, std::u16string& columnName) {
  return Base().GetBaseField(fieldNo, tableName, columnName);
}
int32_t TTdbVirtualRelation::GetCapacity() { return Base().GetCapacity(); }
int16_t TTdbVirtualRelation::MoveIndex(TTdbIndexNo indexNoFrom, TTdbIndexNo indexNoTo) {
  return Base().MoveIndex(indexNoFrom, indexNoTo);
}
bool TTdbVirtualRelation::FindFirstIndexInfo(TTdbIndexNo indexNo, TTdbLongIndexInfo& value) {
  return Base().FindFirstIndexInfo(indexNo, value);
}
bool TTdbVirtualRelation::FindNextIndexInfo(TTdbIndexNo indexNo, TTdbLongIndexInfo& value) {
  return Base().FindNextIndexInfo(indexNo, value);
}
bool TTdbVirtualRelation::FindLastIndexInfo(TTdbIndexNo indexNo, TTdbLongIndexInfo& value) {
  return Base().FindLastIndexInfo(indexNo, value);
}
bool TTdbVirtualRelation::FindPrevIndexInfo(TTdbIndexNo indexNo, TTdbLongIndexInfo& value) {
  return Base().FindPrevIndexInfo(indexNo, value);
}
// Record navigation follows the base's record numbers, which are the same numbers the view's
// listeners receive in RecordDeleted and RecordChanged.
int32_t TTdbVirtualRelation::GetFirstRecordNo() { return Base().GetFirstRecordNo(); }
int32_t TTdbVirtualRelation::GetNextRecordNo(int32_t recNo) { return Base().GetNextRecordNo(recNo); }
int32_t TTdbVirtualRelation::GetPrevRecordNo(int32_t recNo) { return Base().GetPrevRecordNo(recNo); }
int32_t TTdbVirtualRelation::GetLastRecordNo() { return Base().GetLastRecordNo(); }
int16_t TTdbVirtualRelation::SetAutoNum(uint8_t* recBuffer) { return Base().SetAutoNum(recBuffer); }
int16_t TTdbVirtualRelation::AdjustRecordId(uint8_t* recBuffer) { return Base().AdjustRecordId(recBuffer); }
int16_t TTdbVirtualRelation::CancelAutoNum(int32_t recordId) { return Base().CancelAutoNum(recordId); }
// recBuffer must be large enough for the base's record size, which the buffer allocated in DoOpen
// is.
int16_t TTdbVirtualRelation::ReadRecord(int32_t recNo, uint8_t* recBuffer) {
  return Base().ReadRecord(recNo, recBuffer);
}
int16_t TTdbVirtualRelation::InitRecord(uint8_t* recBuffer, bool preset) {
  return Base().InitRecord(recBuffer, preset);
}
// Returns whatever the base returns for the append, with no translation of record numbers.
int32_t TTdbVirtualRelation::AppendRecord(uint8_t* recBuffer, const TTdbBlobDataList* blobs) {
  return Base().AppendRecord(recBuffer, blobs);
}
int16_t TTdbVirtualRelation::ReplaceRecord(uint8_t* recBuffer, const uint8_t* origRecBuffer,
                                           const TTdbBlobDataList* blobs, int32_t recNo) {
  return Base().ReplaceRecord(recBuffer, origRecBuffer, blobs, recNo);
}
int16_t TTdbVirtualRelation::DeleteRecord(uint8_t* recBuffer, int32_t recNo) {
  return Base().DeleteRecord(recBuffer, recNo);
}
// recordPtr and purposes go to the base unchanged.
int16_t TTdbVirtualRelation::BerechneFormeln(uint8_t* recordPtr, TTdbCalculationPurposes purposes) {
  return Base().BerechneFormeln(recordPtr, purposes);
}
int32_t TTdbVirtualRelation::ReadNextRecordId() { return Base().ReadNextRecordId(); }
int16_t TTdbVirtualRelation::WriteMemoString(uint8_t* recordPtr, int16_t fieldNo, std::u16string_view memoStr) {
  return Base().WriteMemoString(recordPtr, fieldNo, memoStr);
}
int16_t TTdbVirtualRelation::WriteBlobData(uint8_t* recordPtr, int16_t fieldNo, std::string_view blobData) {
  return Base().WriteBlobData(recordPtr, fieldNo, blobData);
}
int16_t TTdbVirtualRelation::WriteBlobDataWide(uint8_t* recordPtr, int16_t fieldNo, std::u16string_view blobData) {
  return Base().WriteBlobDataWide(recordPtr, fieldNo, blobData);
}
int16_t TTdbVirtualRelation::DoGetLinkString(int32_t recordId, std::u16string& str) {
  return Base().DoGetLinkString(recordId, str);
}
// reverse is an out-parameter filled by the base.
TTdbSortNo TTdbVirtualRelation::FindIndex(const TTdbSortDef& indexDef, TTdbIndexFindOptions options, bool& reverse) {
  return Base().FindIndex(indexDef, options, reverse);
}
int16_t TTdbVirtualRelation::FindFtIndexNo(const std::vector<int16_t>& columnNos) {
  return Base().FindFtIndexNo(columnNos);
}
std::u16string TTdbVirtualRelation::GetRealIndexName(std::u16string_view indexName) {
  return Base().GetRealIndexName(indexName);
}
int16_t TTdbVirtualRelation::GetFullTextIndexNo(std::u16string_view indexName) {
  return Base().GetFullTextIndexNo(indexName);
}
// The result is written into fulltextResult by the base, using the base's column numbers.
int16_t TTdbVirtualRelation::SearchFullText(const std::vector<int16_t>& columns, std::u16string_view searchExpression,
                                            TTdbFulltextResult& fulltextResult, int32_t mode,
                                            const TTdbProgressFunction& progressFun) {
  return Base().SearchFullText(columns, searchExpression, fulltextResult, mode, progressFun);
}
// Counts users and locks of the base, which include those taken through any view over it.
int32_t TTdbVirtualRelation::NetUsers() { return Base().NetUsers(); }
int32_t TTdbVirtualRelation::CountReadLocks() { return Base().CountReadLocks(); }
int32_t TTdbVirtualRelation::CountWriteLocks() { return Base().CountWriteLocks(); }
int16_t TTdbVirtualRelation::CheckUpdate() { return Base().CheckUpdate(); }
int16_t TTdbVirtualRelation::EndRead() { return Base().EndRead(); }
int16_t TTdbVirtualRelation::EndUpgrade() { return Base().EndUpgrade(); }
int16_t TTdbVirtualRelation::EndWrite() { return Base().EndWrite(); }
int16_t TTdbVirtualRelation::EndExclusive() { return Base().EndExclusive(); }
// The view's own accessor on the base is FBaseListener, whose IsEditingRecord asks the view's
// listeners. excludedAccessor is handed to the base unchanged.
int16_t TTdbVirtualRelation::CheckEdit(int32_t recordNo, IRelationListener* excludedAccessor) {
  return Base().CheckEdit(recordNo, excludedAccessor);
}
int16_t TTdbVirtualRelation::CheckEditUnderWrite(int32_t recordNo, IRelationListener* excludedAccessor) {
  return Base().CheckEditUnderWrite(recordNo, excludedAccessor);
}
int16_t TTdbVirtualRelation::SwitchEdit(int32_t recNoFrom, int32_t recNoTo) {
  return Base().SwitchEdit(recNoFrom, recNoTo);
}
int16_t TTdbVirtualRelation::EndEdit(int32_t recordNo) { return Base().EndEdit(recordNo); }
// All three counts go to the base unchanged.
int16_t TTdbVirtualRelation::UpdateTable(int32_t tableChangeCount, int32_t recordCount, int32_t indexCount) {
  return Base().UpdateTable(tableChangeCount, recordCount, indexCount);
}

}  // namespace tdb
