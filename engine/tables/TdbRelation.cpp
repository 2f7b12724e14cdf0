// Relations: life cycle, listeners, columns and field access, names, and the
// process-wide relation list (see TdbRelation.h). Index definitions, keys and
// the bookmark operations are in TdbRelation_Index.cpp.
//
// Relies on the data types for every stored image: this file never reads a
// field's bytes itself, it goes through reference value cells.
#include "TdbRelation.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "TdbCodePage.h"
#include "TdbCollation.h"
#include "TdbDataPrivate.h"

namespace tdb {

namespace {

// True when text begins with prefix under the comparison SameDefName applies to definition names.
// A text shorter than the prefix never matches, so "sys" is not taken to start with "sys_".
bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix) {
  return text.size() >= prefix.size() && SameDefName(text.substr(0, prefix.size()), prefix);
}

// Keeps what follows the last backslash, slash or colon. "C:\data\Orders.dat" gives "Orders.dat",
// and a name with none of them comes back whole. The result views the argument, so the caller's
// string must outlive it.
std::u16string_view WithoutDirectory(std::u16string_view name) {
  size_t cut = name.find_last_of(u"\\/:");
  return cut == std::u16string_view::npos ? name : name.substr(cut + 1);
}

// The extension with its dot, or empty.
std::u16string_view ExtensionOf(std::u16string_view name) {
  // The directory is cut off first, so a dot in a directory name is not taken as the extension:
  // "old.v2/Orders" gives empty, not ".v2/Orders". rfind takes the last dot, so "a.b.dat" gives
  // ".dat".
  name = WithoutDirectory(name);
  size_t dot = name.rfind(u'.');
  return dot == std::u16string_view::npos ? std::u16string_view() : name.substr(dot);
}

// Keeps the directory part and cuts only the extension: "dir/Orders.dat" gives "dir/Orders", and
// "Orders" stays "Orders".
std::u16string WithoutExtension(std::u16string_view name) {
  std::u16string_view ext = ExtensionOf(name);
  return std::u16string(name.substr(0, name.size() - ext.size()));
}

// Only ASCII digits count, and an empty text is not digits. So a bare "tmp" or "sys_In" never
// passes the numbered-name tests in GetIndexKind.
bool IsDigits(std::u16string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; });
}

// Converts `value` (of `dataType`, or of the column's own type when null) into
// the column's place in `buffer`; a conversion error is recorded and returned.
// A text given to an 8-bit column must fit its code page (CheckTextFits): a
// number's or date's text always does, and so does an 8-bit text of the same page.
void CheckStoredText(const TTdbColumnDef& column, const TTdbDataValue& value, const TTdbDataType* dataType) {
  // Only 8-bit text targets (String, Char, Memo) are checked. Wide columns can take any UTF-16
  // text, and sources that are not text (numbers, dates) always fit.
  const int16_t target = column.GetColumnType();
  if (target != ctString && target != ctChar && target != ctMemo) return;
  const int16_t source = dataType->GetColumnType();
  if (!IsStringKind(source) && source != ctChar) return;
  // A value of the column's own type already has the column's page, and a NULL stores no
  // characters, so neither needs checking.
  if (dataType == column.GetDataType() || dataType->IsNull(value)) return;
  if (source == ctString || source == ctMemo) {
    // String and memo sources carry a collation, and with it a code page. Pages are compared as
    // objects, not by number. A Char source has no collation here, so it always goes on to the
    // full check.
    const TTdbCodePage& from = static_cast<const TTdbStringType*>(dataType)->GetCollation().GetCodePage();
    const TTdbCodePage& to = target == ctChar
                                 ? TTdbCodePage::Get(1252)
                                 : static_cast<const TTdbStringType*>(column.GetDataType())->GetCollation().GetCodePage();
    // Same page object: every character the source holds is one the column can store.
    if (&from == &to) return;
  }
  // Checks the text, widened to UTF-16, against the column's type. A character the page lacks
  // raises ETdbEngine, which StoreInColumn turns into the last error.
  CheckTextFits(*column.GetDataType(), dataType->GetWideString(value), column.GetName());
}

// Converts by pointing a reference cell at the column's bytes inside buffer. Convert therefore
// writes straight into the record, and there is no copy to put back afterwards. An ETdbEngine
// becomes the services' last error and its code is returned. Other exceptions pass through to the
// caller.
int16_t StoreInColumn(TTdbServices& services, uint8_t* buffer, const TTdbColumnDef& column,
                      const TTdbDataValue& value, const TTdbDataType* dataType) {
  try {
    TTdbValue ref;
    const TTdbDataType* columnType = column.GetDataType();
    // Without a dataType the value is taken to be of the column's own type, so there is no other
    // code page to compare against.
    if (dataType) CheckStoredText(column, value, dataType);
    columnType->SetReference(*ref, buffer + column.GetPosition());
    TTdbDataType::Convert(value, *ref, dataType ? dataType : columnType, columnType, true);
    return 0;
  } catch (const ETdbEngine& e) {
    return services.SetLastError(e);
  }
}

}  // namespace

// std::to_string yields only ASCII digits and '-', so widening each char to char16_t is exact: -42
// gives u"-42".
std::u16string TTdbRelation::Number(int64_t value) {
  std::string s = std::to_string(value);
  return std::u16string(s.begin(), s.end());
}

// ---------------------------------------------------------------------------
// Read counts kept across a walk.
//
// A walker announces a step (FStepping) before it looks whether its kept count is
// still there (FReclaiming, FEpoch); ReclaimIdle announces itself (FReclaiming)
// before it looks for walkers inside a step. Both are sequentially consistent, so at
// least one of the two sees the other: either the reclaim gives up, or the walker
// finds its count taken back and takes a new one.

bool TTdbWalkReads::ReclaimIdle() {
  // Gives back the read counts that walkers keep between steps. It answers true when nothing is
  // kept or the counts were taken back, and false when some walker is inside a step. With FKept 3,
  // for example, EndRead is called three times, after FSync is released.
  TTdbRelation* owner = nullptr;
  int32_t taken = 0;
  {
    std::lock_guard guard(FSync);
    // With nothing kept, or no owner left to call EndRead on, there is nothing to give back, and
    // that counts as done.
    if (FKept == 0 || !FOwner) return true;
    // The announcement must come before FStepping is read. It pairs with Enter, which adds to
    // FStepping before reading FReclaiming.
    FReclaiming.store(true);
    if (FStepping.load() != 0) {
      FReclaiming.store(false);
      return false;
    }
    // Bumping the epoch tells every walker holding the old epoch that its count is gone. Its next
    // EnterSlow then takes a new read instead of using a count this loop ends.
    taken = std::exchange(FKept, 0);
    FEpoch.fetch_add(1);
    FReclaiming.store(false);
    // The owner is copied under the lock, but the EndRead calls run after it, so no EndRead
    // happens while FSync is held.
    owner = FOwner;
  }
  for (; taken > 0; --taken) owner->EndRead();
  return true;
}

// Drops every kept count without calling EndRead: the relation is closing or gone, and its reads
// end with it. Only the owner's own call acts. A view sharing its base's counts passes itself, so
// the base's counts stay. With ownerGone the owner is cleared, so later reclaims and EnterSlow
// skip it.
void TTdbWalkReads::Forget(const TTdbRelation& relation, bool ownerGone) {
  std::lock_guard guard(FSync);
  if (FOwner != &relation) return;
  FKept = 0;
  FEpoch.fetch_add(1);
  if (ownerGone) FOwner = nullptr;
}

// Read under FSync, so the value never comes from the middle of a reclaim or a Release.
int32_t TTdbWalkReads::GetKeptCount() {
  std::lock_guard guard(FSync);
  return FKept;
}

// Starts a step. Only the outermost of nested Enter calls takes or checks a read. The fast path
// works without the lock: after announcing the step, a held count is still valid when no reclaim
// is running and the epoch is unchanged. On a negative result, or an exception, the depth is
// undone, so the caller must not call Leave.
int16_t TTdbWalkCount::Enter() {
  // Post-increment: the first Enter sees 0 and goes on, and each nested one returns at once.
  if (FDepth++ > 0) return 0;  // the outer step holds the count
  if (FHeld) {
    TTdbWalkReads& reads = *FReads;
    reads.FStepping.fetch_add(1);
    if (!reads.FReclaiming.load() && reads.FEpoch.load() == FEpoch) return 0;
    // The announcement is withdrawn so a running reclaim may finish. EnterSlow announces again
    // once it knows it holds a count.
    reads.FStepping.fetch_sub(1);
  }
  int16_t result;
  try {
    result = EnterSlow();
  } catch (...) {  // a view whose base is gone raises
    --FDepth;
    throw;
  }
  if (result < 0) --FDepth;
  return result;
}

// Under the lock, a count whose epoch still matches survived a reclaim that gave up, and is used
// again. Otherwise a new read is taken with WaitRead. It is kept across steps when keeping is on
// and an owner exists; if not, it is ended at the step's Leave.
int16_t TTdbWalkCount::EnterSlow() {
  if (FHeld) {
    std::lock_guard guard(FReads->FSync);
    // A reclaim that looked while this walker announced its step gave up: the
    // count is still here.
    if (FReads->FOwner && FReads->FEpoch.load() == FEpoch) {
      FReads->FStepping.fetch_add(1);
      return 0;
    }
  }
  FHeld = false;
  // Fetched again because a view shares its base's counts only once it is open, so an earlier
  // pointer may belong to the view itself.
  FReads = FRelation->GetWalkReads();  // a view shares its base's once it is open
  // A failed WaitRead leaves nothing held. FHeld is already false, so a later Release does
  // nothing.
  if (int16_t result = FRelation->WaitRead(); result < 0) return result;
  std::lock_guard guard(FReads->FSync);
  // Without keeping, or with the owner forgotten, each step takes and ends its own read
  // (FPerStep).
  if (!FReads->FKeep.load() || !FReads->FOwner) {
    FPerStep = true;
    return 0;
  }
  // The read now counts in FKept, so either ReclaimIdle or this walker's Release ends it, but not
  // both: both lower FKept under FSync.
  ++FReads->FKept;
  FEpoch = FReads->FEpoch.load();
  FHeld = true;
  FReads->FStepping.fetch_add(1);
  return 0;
}

// Only the outermost Leave acts. A per-step read ends here. A kept read stays and only the step's
// announcement is withdrawn, which lets a reclaim take the count back.
void TTdbWalkCount::Leave() {
  if (--FDepth > 0) return;
  if (FPerStep) {
    FPerStep = false;
    FRelation->EndRead();
    return;
  }
  FReads->FStepping.fetch_sub(1);
}

// Gives back this walker's kept count when it is not inside a step. Nothing is ended when the
// count is no longer there, so one read is never ended twice.
void TTdbWalkCount::Release() {
  if (!FHeld || FDepth > 0) return;
  FHeld = false;
  TTdbRelation* owner = nullptr;
  {
    std::lock_guard guard(FReads->FSync);
    // A moved epoch, a zero FKept or a missing owner mean ReclaimIdle or Forget already took this
    // count back.
    if (FReads->FEpoch.load() != FEpoch || FReads->FKept == 0 || !FReads->FOwner) return;
    --FReads->FKept;
    owner = FReads->FOwner;
  }
  // The owner's own EndRead: a view may already be on its way out.
  owner->EndRead();
}

// ---------------------------------------------------------------------------
// Life cycle.

TTdbRelation::TTdbRelation(TTdbServices& services) : FServices(services) {}

// Forget runs first with ownerGone, so no reclaim or Release after this point calls EndRead on a
// relation being destroyed.
TTdbRelation::~TTdbRelation() {
  FWalkReads->Forget(*this, true);
  // Views over this relation hold it without owning it; they are told so that
  // they fail cleanly instead of reaching a relation that is gone.
  TellListeners([](IRelationListener* listener) { listener->RelationDestroyed(); });
}

// Key plans are forgotten first because they are built from the columns about to be cleared.
void TTdbRelation::ClearStructure() {
  ForgetKeyPlans();
  FColumnDefs.Clear();
  FHasMemo = false;
  FHasBlob = false;
  FRecordIdFieldNo = 0;
}

// The base relation answers an empty directory, so CalcIndexFileName puts index files under their
// bare names.
std::u16string TTdbRelation::GetIndexDirectory(TTdbIndexKind) { return u""; }

TTdbEncryption* TTdbRelation::GetEncryption() { return nullptr; }

void TTdbRelation::IndexDeleted(TTdbIndexNo) {}

// Rebuilt from scratch on each call. Purposes are OR-ed over all columns. Wide memos count as
// blobs here, not memos. The record id field is the first ctRecordId column, 1-based: with columns
// Int, RecordId, RecordId it is 2.
void TTdbRelation::AnalyzeColumns() {
  FCalculationPurposes = 0;
  FHasMemo = false;
  FHasBlob = false;
  FRecordIdFieldNo = 0;
  for (int32_t i = 0; i < FColumnDefs.Count(); ++i) {
    const TTdbColumnDef* column = FColumnDefs.GetColumnDef(i);
    FCalculationPurposes |= column->GetCalculationPurposes();
    int16_t code = column->GetColumnType();
    if (code == ctMemo) FHasMemo = true;
    if (code == ctBlob || code == ctWideMemo) FHasBlob = true;
    if (code == ctRecordId && FRecordIdFieldNo == 0) FRecordIdFieldNo = int16_t(i + 1);
  }
}

int16_t TTdbRelation::DoClose() { return 0; }

int16_t TTdbRelation::GetFirstIndexNo() { return FirstIndexNo; }
int16_t TTdbRelation::GetLastIndexNo() { return FLastIndexNo; }
// Counts the numbers 0 through the last: with last index 4 the count is 5.
int16_t TTdbRelation::GetIndexCount() { return int16_t(GetLastIndexNo() + 1); }

void TTdbRelation::IndexAdded() {}

// The services pick the file system that serves the directory of this kind of index.
TdwFileSystem* TTdbRelation::GetIndexFileSystem(TTdbIndexKind kind) {
  return FServices.DetermineFileSystem(GetIndexDirectory(kind));
}

// Both sides are in standard form, so "C:\x\Orders.dat" matches a relation whose standard name is
// "Orders".
bool TTdbRelation::IsSameTableName(std::u16string_view tableName) {
  return SameDefName(CalcStdTableName(tableName), FStdName);
}

int16_t TTdbRelation::OpenForTranslate() { return 0; }

int16_t TTdbRelation::Setup(bool) {
  // Checks are prepared for this relation index; a check that cannot be
  // prepared now is prepared again when it is first evaluated.
  TTdbRltnIdxSet available;
  // Only this relation's own index is available to the conditions, so a condition naming another
  // relation cannot prepare here and waits for its first evaluation.
  available.set(FRltnIdx);
  for (int32_t i = 0; i < GetConstraintCount(); ++i) {
    TTdbCheckDef* check = GetConstraint(i);
    // Slots without a check or without a condition are skipped, not refused. Setup always answers
    // 0.
    if (!check || !check->GetCondition()) continue;
    try {
      check->GetCondition()->Prepare(available, FRltnIdx, 0);
    } catch (const ETdbEngine&) {
    }
  }
  return 0;
}

int16_t TTdbRelation::Close() {
  // Done before DoClose, so no kept read outlives the open relation, even when DoClose then fails.
  FWalkReads->Forget(*this, false);  // closing ends every count
  int16_t result = DoClose();
  // On failure the columns and record buffer stay, and the relation keeps its structure.
  if (result >= 0) {
    ClearStructure();
    FreeRecBuffer();
  }
  return result;
}

int16_t TTdbRelation::CloseForTranslate() { return 0; }

// Answers the 1-based field number, or 0 when no column has the name. With duplicate names the
// first wins.
int16_t TTdbRelation::FindColumn(std::u16string_view name, bool caseSensitive) {
  for (int32_t i = 0; i < FColumnDefs.Count(); ++i) {
    const std::u16string& columnName = FColumnDefs.GetColumnDef(i)->GetName();
    if (caseSensitive ? columnName == name : SameDefName(columnName, name)) return int16_t(i + 1);
  }
  return 0;
}

std::u16string TTdbRelation::CalcRelTableFileName(std::u16string_view relFieldName) {
  return CalcRelTableFileName(FStdName, relFieldName, GetLevel());
}

std::u16string TTdbRelation::GetPhysicalColumnName(int16_t fieldNo) { return GetFieldName(fieldNo); }

TTdbLongIndexInfo* TTdbRelation::GetIndexWorkInfo(TTdbSortNo accessId, int workInfoIndex) {
  // Numbers outside 0..LastIndexSortNo have no index file, so they get no work info.
  if (accessId < 0 || accessId > LastIndexSortNo) return nullptr;
  IRelationIndexFile* file = GetIndexFile(TTdbIndexNo(accessId));
  return file ? &file->GetWorkInfo(workInfoIndex) : nullptr;
}

void TTdbRelation::GetNativeSortInfo(int32_t recordNo, TTdbLongIndexInfo& sortInfo) {
  // Records come in record-number order: the number is the whole key.
  sortInfo.DateiVerweis = recordNo;
  sortInfo.Key.clear();
}

// Only the native order can serve, and only when special sorts are allowed. Covers may set reverse
// even when it declines, so reverse is reset before answering NoSortNo.
TTdbSortNo TTdbRelation::FindIndex(const TTdbSortDef& indexDef, TTdbIndexFindOptions options, bool& reverse) {
  reverse = false;
  if (!(options & tifoIncludeSpecial)) return NoSortNo;
  const TTdbSortDef* native = GetNativeSortDef();
  if (native && native->Covers(indexDef, !(options & tifoNoReverse), reverse)) return NativeSortNo;
  reverse = false;
  return NoSortNo;
}

int16_t TTdbRelation::Open(bool force) {
  // Key plans are forgotten whatever the result, because a failed open may still have changed the
  // columns.
  int16_t result = DoOpen(force);
  ForgetKeyPlans();  // the columns may be new
  // Close cleans up what DoOpen left, but its own result is dropped: the caller sees DoOpen's
  // error.
  if (result < 0) {
    Close();
    return result;
  }
  FStdName = CalcStdTableName(GetFullName());
  for (int32_t i = 0; i < FColumnDefs.Count(); ++i) {
    TTdbColumnDef* column = FColumnDefs.GetColumnDef(i);
    int16_t code = column->GetColumnType();
    if (code != ctLink && code != ctRelation) continue;
    // Linked table names are stored in standard form so later comparisons match:
    // "..\Customers.dat" becomes "Customers".
    if (auto* adl = dynamic_cast<TTdbAdlColumnDef*>(column)) adl->SetLinkedTable(CalcStdTableName(adl->GetLinkedTable()));
  }
  return result;
}

void TTdbRelation::ColumnDefChanged(int16_t fieldNo) {
  ForgetKeyPlans();
  // Field numbers are 1-based and column definitions 0-based.
  FColumnDefs.ColumnDefChanged(fieldNo - 1);
}

void TTdbRelation::AllocRecBuffer(int32_t size) {
  // At least one byte, so a record of size 0 still gets a buffer. make_unique of an array
  // value-initializes, so it starts zeroed.
  FRecBuffer = std::make_unique<uint8_t[]>(size_t(std::max(size, 1)));
}

void TTdbRelation::TakeOverFrom(const TTdbRelation& base) {
  FRights = base.FRights;
  FRecordIdFieldNo = base.FRecordIdFieldNo;
  FIdIndexNo = base.FIdIndexNo;
  FInrIndexNo = base.FInrIndexNo;
  FPrimIndexNo = base.FPrimIndexNo;
  // A view answers for the columns it copied: asked whether it has memos or
  // blobs, it must not say no because it never looked.
  FHasMemo = base.FHasMemo;
  FHasBlob = base.FHasBlob;
  FCalculationPurposes = base.FCalculationPurposes;
  // From here on the view's walks count their reads against the base's counts.
  FWalkReads = base.FWalkReads;  // the counts are the base's
}

// Records the error in the services and returns the code SetLastError gives.
int16_t TTdbRelation::Fail(int16_t code, std::initializer_list<TdbFormatArg> args) {
  return FServices.SetLastError(code, args);
}

// ---------------------------------------------------------------------------
// Listeners.

void TTdbRelation::AddAccessor(IRelationListener* accessor) {
  // A null accessor is ignored, but duplicates are not. Since RemoveAccessor erases only the first
  // match, an accessor added twice must be removed twice.
  if (accessor) FClientAccessors.push_back(accessor);
}

void TTdbRelation::RemoveAccessor(IRelationListener* accessor) {
  auto it = std::find(FClientAccessors.begin(), FClientAccessors.end(), accessor);
  if (it != FClientAccessors.end()) FClientAccessors.erase(it);
}

// Disabling nests. Each disable adds one, each enable takes one, and only the enable that reaches
// zero sends one RelationChanged, in place of the notices it held back. Disable, disable, enable
// sends nothing; a second enable sends it.
void TTdbRelation::EnableNotifications(bool enabled) {
  if (!enabled) {
    ++FNotificationDisableCount;
    return;
  }
  if (FNotificationDisableCount == 0) return;  // an unmatched enable changes nothing
  if (--FNotificationDisableCount == 0)
    TellListeners([](IRelationListener* listener) { listener->RelationChanged(); });
}

void TTdbRelation::NotifyRecordDeleted(int32_t deletedRecordNo, int32_t movedRecordNo) {
  if (FNotificationDisableCount > 0) return;
  TellListeners([&](IRelationListener* listener) { listener->RecordDeleted(deletedRecordNo, movedRecordNo); });
}

void TTdbRelation::NotifyRecordChanged(int32_t recordNo) {
  if (FNotificationDisableCount > 0) return;
  TellListeners([&](IRelationListener* listener) { listener->RecordChanged(recordNo); });
}

void TTdbRelation::NotifyRelationChanged() {
  if (FNotificationDisableCount > 0) return;
  TellListeners([](IRelationListener* listener) { listener->RelationChanged(); });
}

void TTdbRelation::NotifyRelationEmptied() {
  if (FNotificationDisableCount > 0) return;
  TellListeners([](IRelationListener* listener) { listener->RelationEmptied(); });
}

// Unlike the notices above, index deletion is announced even while notifications are off.
void TTdbRelation::NotifyIndexDeleted(TTdbIndexNo indexNo) {
  TellListeners([&](IRelationListener* listener) { listener->IndexDeleted(indexNo); });
}

// Starts as allowed, and any listener may refuse. With no listeners the answer is yes.
bool TTdbRelation::AskCanDeleteIndex(TTdbIndexNo indexNo) {
  bool allowed = true;
  TellListeners([&](IRelationListener* listener) { listener->CanDeleteIndex(indexNo, allowed); });
  return allowed;
}

bool TTdbRelation::IsEditedByListener(int32_t recordNo, IRelationListener* excluded) {
  // The excluded listener is skipped, so a caller's own edit of the record does not count.
  return AskListeners(
      [&](IRelationListener* listener) { return listener != excluded && listener->IsEditingRecord(recordNo); });
}

// Checks in order: the index exists (36), may be dropped (34), and no listener objects (116). An
// automatic index is never dropped. A temporary one, such as "tmp12" at level 4 or above, needs no
// RightDropIndex. Listeners are asked only while the relation is active.
int16_t TTdbRelation::CheckDeleteIndex(TTdbIndexNo indexNo) {
  IRelationIndexFile* file = GetIndexFile(indexNo);
  if (!file) return Fail(36, {Number(indexNo)});
  bool mayDrop = !file->IsAutomatic() &&
                 ((FRights & RightDropIndex) || GetIndexKind(file->GetName()) == tikTemporary);
  if (!mayDrop) return Fail(34, {});
  if (GetActive() && !AskCanDeleteIndex(indexNo)) return Fail(116, {});
  return 0;
}

int16_t TTdbRelation::CheckSoleUser() {
  if (NetUsers() > 1) return Fail(103, {GetName()});
  return 0;
}

// ---------------------------------------------------------------------------
// Columns and fields.

std::u16string TTdbRelation::GetFieldName(int16_t fieldNo) const {
  // Each field getter below answers a neutral value for an unknown field number: empty, -1, 0,
  // ctNullType or false.
  const TTdbColumnDef* column = GetColumnDef(fieldNo);
  return column ? column->GetName() : std::u16string();
}

int32_t TTdbRelation::GetFieldPos(int16_t fieldNo) const {
  const TTdbColumnDef* column = GetColumnDef(fieldNo);
  return column ? column->GetPosition() : -1;
}

int16_t TTdbRelation::GetFieldSize(int16_t fieldNo) const {
  const TTdbColumnDef* column = GetColumnDef(fieldNo);
  return column ? column->GetSize() : int16_t(0);
}

int16_t TTdbRelation::GetDataType(int16_t fieldNo) const {
  const TTdbColumnDef* column = GetColumnDef(fieldNo);
  return column ? column->GetColumnType() : ctNullType;
}

bool TTdbRelation::GetHasNullByte(int16_t fieldNo) const {
  const TTdbColumnDef* column = GetColumnDef(fieldNo);
  return column && column->GetHasNullByte();
}

bool TTdbRelation::IsOptionSet(int16_t fieldNo, uint32_t option) const {
  const TTdbColumnDef* column = GetColumnDef(fieldNo);
  return column && (column->GetOptions() & option);
}

// Raises 14 for an unknown field. The reference points into buffer, so anything written through it
// lands in the record. That is why the const is cast away for a reader.
void TTdbRelation::GetFieldRef(const uint8_t* buffer, int16_t fieldNo, TTdbDataValue& ref) const {
  const TTdbColumnDef* column = GetColumnDef(fieldNo);
  if (!column) TdbRaiseError(14, Number(fieldNo));
  column->GetDataType()->SetReference(ref, const_cast<uint8_t*>(buffer) + column->GetPosition());
}

bool TTdbRelation::GetValue(const uint8_t* buffer, int16_t fieldNo, TTdbDataValue& value,
                            const TTdbDataType* dataType) const {
  TTdbValue ref;
  GetFieldRef(buffer, fieldNo, *ref);
  // The column exists here: GetFieldRef raised otherwise.
  const TTdbDataType* columnType = GetColumnDef(fieldNo)->GetDataType();
  if (!dataType) dataType = columnType;
  // A NULL yields a NULL of the wanted type, made nullable first, and false, so callers can tell
  // it from a stored value.
  if (columnType->IsNull(*ref)) {
    dataType->GetNullableType(true)->SetNull(value);
    return false;
  }
  TTdbDataType::Convert(*ref, value, columnType, dataType, true);
  return true;
}

int16_t TTdbRelation::SetValue(uint8_t* buffer, int16_t fieldNo, const TTdbDataValue& value,
                               const TTdbDataType* dataType) {
  const TTdbColumnDef* column = GetColumnDef(fieldNo);
  if (!column) return Fail(14, {Number(fieldNo)});
  return StoreInColumn(FServices, buffer, *column, value, dataType);
}

int16_t TTdbRelation::PutValue(uint8_t* buffer, int16_t fieldNo, const TTdbDataValue& value,
                               const TTdbDataType* dataType) {
  const TTdbColumnDef* column = GetColumnDef(fieldNo);
  if (!column) return Fail(14, {Number(fieldNo)});
  int16_t code = column->GetColumnType();
  // Memo and blob columns are left as they are and count as success.
  if (code == ctMemo || code == ctBlob || code == ctWideMemo) return 0;
  if (!dataType) dataType = column->GetDataType();
  if (dataType->IsNull(value)) {
    // NULL into a column that is not nullable fails with 47 naming the column.
    if (!column->GetNullable()) return Fail(47, {column->GetName()});
    SetNull(buffer, fieldNo);
    return 0;
  }
  // A link given text: "(42)" is the id 42. Otherwise the linked table is searched for a record
  // rendering the text. If none does, the text is read as a plain id, so "15" gives 15. Anything
  // else fails with 19.
  if (code == ctLink && IsStringKind(dataType->GetColumnType())) {
    auto adl = dynamic_cast<const TTdbAdlColumnDef*>(column);
    std::u16string text = dataType->GetWideString(value);
    int64_t id = 0;
    bool overflow = false;
    auto TryParseInteger = [&overflow](std::u16string_view digits, int64_t& number) {
      return data::ParseInteger(digits, number, overflow);
    };
    // More than two characters, so "()" is never taken as an id.
    if (text.size() > 2 && text.front() == u'(' && text.back() == u')' &&
        TryParseInteger(std::u16string_view(text).substr(1, text.size() - 2), id)) {
      // The form a link takes when the linked table gives no text.
    } else {
      int32_t found = adl ? FindLinkedId(*adl, text) : 0;
      // A negative answer is an error from the linked table and is returned as it is.
      if (found < 0) return int16_t(found);
      id = found;
      if (id == 0 && !TryParseInteger(text, id)) return Fail(19, {});
    }
    TTdbValue cell;
    // The id goes in as a 64-bit integer, and SetValue converts it into the link column's own
    // type.
    const TTdbDataType* idType = TTdbDataType::GetDataType(ctInt64, false, GetLevel());
    idType->SetInteger(*cell, id);
    return SetValue(buffer, fieldNo, *cell, idType);
  }
  if (code == ctLink && dataType->GetColumnType() == ctFloat) {
    // A link holds a record id: a float is taken to the nearest id.
    TTdbValue id;
    const TTdbDataType* idType = TTdbDataType::GetDataType(ctLongInt, false, GetLevel());
    // llround rounds halves away from zero: 41.5 gives 42 and -41.5 gives -42.
    idType->SetInteger(*id, std::llround(dataType->GetDouble(value)));
    return SetValue(buffer, fieldNo, *id, idType);
  }
  // Every value of an appended row comes this way: the column is at hand.
  return StoreInColumn(FServices, buffer, *column, value, dataType);
}

// Answers the first id whose rendered text equals text, 0 when none does, or a negative error. The
// linked relation must be active (else 88). A failed record read stops the walk with its error.
// EndRead always follows a successful WaitRead, also on an error. Records with id 0 are skipped.
int32_t TTdbRelation::FindLinkedId(const TTdbAdlColumnDef& column, std::u16string_view text) {
  TTdbRelation* linked = LinkedRelation(column);
  if (!linked || !linked->GetActive()) return Fail(88, {column.GetLinkedTable()});
  // The link text is whatever the linked table renders for an id, so a text is
  // found by rendering: a walk over the linked records, fine for the entry of
  // single values this serves.
  int16_t result = linked->WaitRead();
  if (result < 0) return result;
  int32_t found = 0;
  std::u16string rendered;
  for (int32_t recNo = linked->GetFirstRecordNo(); recNo > 0 && found == 0; recNo = linked->GetNextRecordNo(recNo)) {
    int32_t id = linked->ReadRecordId(recNo);
    if (id < 0) {
      found = id;
      break;
    }
    rendered.clear();
    if (id > 0 && linked->DoGetLinkString(id, rendered) >= 0 && rendered == text) found = id;
  }
  linked->EndRead();
  return found;
}

// Reads a present field through the type's getter; false for NULL.
template <class TGetter>
bool TTdbRelation::ReadField(const uint8_t* buffer, int16_t fieldNo, TGetter getter) const {
  // Unlike GetValue nothing is converted: the getter reads the column's own type, and NULL yields
  // false with value untouched.
  TTdbValue ref;
  GetFieldRef(buffer, fieldNo, *ref);
  const TTdbDataType* type = GetColumnDef(fieldNo)->GetDataType();
  if (type->IsNull(*ref)) return false;
  getter(type, *ref);
  return true;
}

// No NULL check: the setter overwrites the field, which also replaces a NULL.
template <class TSetter>
void TTdbRelation::WriteField(uint8_t* buffer, int16_t fieldNo, TSetter setter) const {
  TTdbValue ref;
  GetFieldRef(buffer, fieldNo, *ref);
  setter(GetColumnDef(fieldNo)->GetDataType(), *ref);
}

// Reads as 64 bits, then checks the target range. 300 into uint8_t (0..255) raises 81 with the
// value, the column's type name and both bounds. The failure is thrown, not returned.
template <class TInt>
bool TTdbRelation::GetInteger(const uint8_t* buffer, int16_t fieldNo, TInt& value) const {
  int64_t wide = 0;
  if (!GetInt64(buffer, fieldNo, wide)) return false;
  constexpr int64_t low = std::numeric_limits<TInt>::min(), high = std::numeric_limits<TInt>::max();
  if (wide < low || wide > high)
    throw ETdbEngine(81, {Number(wide), TdbUtf8ToUtf16(ColumnTypeName(GetDataType(fieldNo))), Number(low), Number(high)});
  value = TInt(wide);
  return true;
}

bool TTdbRelation::GetUInt8(const uint8_t* buffer, int16_t fieldNo, uint8_t& value) const {
  return GetInteger(buffer, fieldNo, value);
}

bool TTdbRelation::GetInt16(const uint8_t* buffer, int16_t fieldNo, int16_t& value) const {
  return GetInteger(buffer, fieldNo, value);
}

bool TTdbRelation::GetInt32(const uint8_t* buffer, int16_t fieldNo, int32_t& value) const {
  return GetInteger(buffer, fieldNo, value);
}

bool TTdbRelation::GetInt64(const uint8_t* buffer, int16_t fieldNo, int64_t& value) const {
  return ReadField(buffer, fieldNo, [&](const TTdbDataType* t, const TTdbDataValue& v) { value = t->GetInteger(v); });
}

bool TTdbRelation::GetDouble(const uint8_t* buffer, int16_t fieldNo, double& value) const {
  return ReadField(buffer, fieldNo, [&](const TTdbDataType* t, const TTdbDataValue& v) { value = t->GetDouble(v); });
}

// Any nonzero integer reads as true.
bool TTdbRelation::GetBoolean(const uint8_t* buffer, int16_t fieldNo, bool& value) const {
  return ReadField(buffer, fieldNo,
                   [&](const TTdbDataType* t, const TTdbDataValue& v) { value = t->GetInteger(v) != 0; });
}

bool TTdbRelation::GetGuid(const uint8_t* buffer, int16_t fieldNo, TTdbGuid& value) const {
  return ReadField(buffer, fieldNo, [&](const TTdbDataType* t, const TTdbDataValue& v) { value = t->GetGuid(v); });
}

bool TTdbRelation::GetTicks(const uint8_t* buffer, int16_t fieldNo, int64_t& value) const {
  return ReadField(buffer, fieldNo, [&](const TTdbDataType* t, const TTdbDataValue& v) { value = t->GetTime(v); });
}

bool TTdbRelation::GetTimeStamp(const uint8_t* buffer, int16_t fieldNo, TTdbTimeStamp& value) const {
  return ReadField(buffer, fieldNo,
                   [&](const TTdbDataType* t, const TTdbDataValue& v) { value = t->GetTimeStamp(v); });
}

bool TTdbRelation::GetWideString(const uint8_t* buffer, int16_t fieldNo, std::u16string& value) const {
  return ReadField(buffer, fieldNo,
                   [&](const TTdbDataType* t, const TTdbDataValue& v) { value = t->GetWideString(v); });
}

bool TTdbRelation::GetAnsiString(const uint8_t* buffer, int16_t fieldNo, std::string& value) const {
  return ReadField(buffer, fieldNo,
                   [&](const TTdbDataType* t, const TTdbDataValue& v) { value = t->GetAnsiString(v); });
}

void TTdbRelation::SetInt64(uint8_t* buffer, int16_t fieldNo, int64_t value) const {
  WriteField(buffer, fieldNo, [&](const TTdbDataType* t, TTdbDataValue& v) { t->SetInteger(v, value); });
}

void TTdbRelation::SetDouble(uint8_t* buffer, int16_t fieldNo, double value) const {
  WriteField(buffer, fieldNo, [&](const TTdbDataType* t, TTdbDataValue& v) { t->SetDouble(v, value); });
}

void TTdbRelation::SetGuid(uint8_t* buffer, int16_t fieldNo, const TTdbGuid& value) const {
  WriteField(buffer, fieldNo, [&](const TTdbDataType* t, TTdbDataValue& v) { t->SetGuid(v, value); });
}

void TTdbRelation::SetTicks(uint8_t* buffer, int16_t fieldNo, int64_t value) const {
  WriteField(buffer, fieldNo, [&](const TTdbDataType* t, TTdbDataValue& v) { t->SetTime(v, value); });
}

void TTdbRelation::SetTimeStamp(uint8_t* buffer, int16_t fieldNo, TTdbTimeStamp value) const {
  WriteField(buffer, fieldNo, [&](const TTdbDataType* t, TTdbDataValue& v) { t->SetTimeStamp(v, value); });
}

void TTdbRelation::SetWideString(uint8_t* buffer, int16_t fieldNo, std::u16string_view value) const {
  WriteField(buffer, fieldNo, [&](const TTdbDataType* t, TTdbDataValue& v) { t->SetWideString(v, value); });
}

void TTdbRelation::SetAnsiString(uint8_t* buffer, int16_t fieldNo, std::string_view value) const {
  WriteField(buffer, fieldNo, [&](const TTdbDataType* t, TTdbDataValue& v) { t->SetAnsiString(v, value); });
}

void TTdbRelation::SetNull(uint8_t* buffer, int16_t fieldNo) const {
  WriteField(buffer, fieldNo, [](const TTdbDataType* t, TTdbDataValue& v) { t->SetNull(v); });
}

// A NULL and an empty text both come back empty.
std::u16string TTdbRelation::GetAsStringW(const uint8_t* buffer, int16_t fieldNo) const {
  TTdbValue ref;
  GetFieldRef(buffer, fieldNo, *ref);
  const TTdbDataType* type = GetColumnDef(fieldNo)->GetDataType();
  return type->IsNull(*ref) ? std::u16string() : type->ConvertToString(*ref);
}

int16_t TTdbRelation::SetAsStringW(uint8_t* buffer, int16_t fieldNo, std::u16string_view text) {
  const TTdbColumnDef* column = GetColumnDef(fieldNo);
  if (!column) return Fail(14, {Number(fieldNo)});
  try {
    // The code page is checked first. Its engine error is kept as it is, while a failing
    // conversion below is reported as 55.
    CheckTextFits(*column->GetDataType(), text, column->GetName());
  } catch (const ETdbEngine& e) {
    return FServices.SetLastError(e);
  }
  try {
    TTdbValue ref;
    GetFieldRef(buffer, fieldNo, *ref);
    column->GetDataType()->ConvertFromString(*ref, text);
    return 0;
  } catch (const Exception&) {
    // The message stays the engine's own "Number expected"; what failed is
    // told by the arguments the template does not print.
    return Fail(55, {std::u16string(text) + u" -> " + TdbUtf8ToUtf16(ColumnTypeName(column->GetColumnType()))});
  }
}

// Copies a field into buffer in the requested form and sets indicator to the bytes written, or to
// -1 for NULL. tgtStored copies the raw stored image, NULL state included. Unsupported forms,
// memo, blob and relation columns, and a buffer too small for the result all fail with 14 naming
// the column.
int16_t TTdbRelation::GetRecordField(const uint8_t* recordPtr, int16_t fieldNo, TTdbGenericType genericType,
                                     std::span<uint8_t> buffer, int32_t& indicator) {
  const TTdbColumnDef* column = GetColumnDef(fieldNo);
  if (!column) return Fail(14, {Number(fieldNo)});
  const TTdbDataType* type = column->GetDataType();
  int16_t code = column->GetColumnType();
  auto refuse = [&] { return Fail(14, {column->GetName()}); };
  auto put = [&](const void* bytes, size_t size) -> int16_t {
    if (size > buffer.size()) return refuse();
    std::memcpy(buffer.data(), bytes, size);
    indicator = int32_t(size);
    return 0;
  };
  bool numeric = IsIntegerKind(code) || code == ctFloat;
  bool text = code == ctChar || code == ctString || code == ctWideString;
  // Integer and double forms only for number columns, and the text forms (tgtAnsiZ through
  // tgtWideZ) only for text columns. A form in that range without a case below ends at the refusal
  // after the switch.
  bool known = genericType == tgtStored || (numeric && (genericType == tgtInt32 || genericType == tgtDouble)) ||
               (text && genericType >= tgtAnsiZ && genericType <= tgtWideZ);
  if (!known || code == ctMemo || code == ctBlob || code == ctWideMemo || code == ctRelation) return refuse();
  TTdbValue ref;
  GetFieldRef(recordPtr, fieldNo, *ref);
  // The raw image needs no NULL check: it is copied as it is stored.
  if (genericType != tgtStored && type->IsNull(*ref)) {
    indicator = -1;
    return 0;
  }
  switch (genericType) {
    case tgtStored:
      return put(recordPtr + column->GetPosition(), size_t(column->GetSize()));
    case tgtInt32: {
      double d = type->GetDouble(*ref);
      // Floats are rounded to the nearest integer. Other number columns are read as integers, so
      // no fraction is lost.
      int64_t v = code == ctFloat ? std::llround(d) : type->GetInteger(*ref);
      // NaN and the infinities fail this test and are refused.
      if (code == ctFloat && !(std::fabs(d) < 9.3e18)) return refuse();
      // Outside int32 the value is refused, not cut: 3e9 fails.
      if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return refuse();
      int32_t v32 = int32_t(v);
      return put(&v32, sizeof v32);
    }
    case tgtDouble: {
      double d = type->GetDouble(*ref);
      return put(&d, sizeof d);
    }
    case tgtAnsiZ: {
      std::string s = type->GetAnsiString(*ref);
      // The terminator counts in the size: "abc" writes 4 bytes.
      s.push_back('\0');
      return put(s.data(), s.size());
    }
    case tgtAnsiCounted: {
      std::string s = type->GetAnsiString(*ref);
      if (s.size() > 0xFFFF) return refuse();
      // A two-byte little-endian length, then the bytes: "abc" writes 03 00 'a' 'b' 'c', 5 bytes
      // in all.
      std::string counted{char(s.size() & 0xFF), char(s.size() >> 8)};
      return put((counted + s).data(), s.size() + 2);
    }
    case tgtWideZ: {
      std::u16string s = type->GetWideString(*ref);
      s.push_back(u'\0');
      // Size in bytes: "ab" plus terminator is 3 units, 6 bytes.
      return put(s.data(), s.size() * 2);
    }
  }
  return refuse();
}

bool TTdbRelation::GetFieldSpec(int16_t fieldNo, TTdbFieldSpec& fieldSpec) const {
  const TTdbColumnDef* column = GetColumnDef(fieldNo);
  if (!column) return false;
  ConvertColumnDefToFieldSpec(fieldNo, *column, column->GetDataType()->GetLevel(), fieldSpec);
  return true;
}

// The spec is reset, then filled. Name, formula and list are cut to 40, 255 and 2000 units. Param
// starts as the stored size and is replaced by the maximum length (String and WideString text
// columns), the scale, or the precision. The first matching kind in the chain wins.
void TTdbRelation::ConvertColumnDefToFieldSpec(int16_t fieldNo, const TTdbColumnDef& columnDef, int16_t tableLevel,
                                               TTdbFieldSpec& fieldSpec) {
  int16_t code = columnDef.GetColumnType();
  fieldSpec = {};
  fieldSpec.No = fieldNo;
  fieldSpec.Name = columnDef.GetName().substr(0, 40);
  fieldSpec.Options = columnDef.GetOptions();
  fieldSpec.FldType = code;
  fieldSpec.InternalPosition = columnDef.GetPosition();
  fieldSpec.InternalSize = columnDef.GetSize();
  fieldSpec.Param = columnDef.GetSize();
  if (const TTdbCalculation* calculation = columnDef.GetCalculation())
    fieldSpec.RangeOrFormula = TTdbServices::GetCalculationDef(*calculation, tableLevel).substr(0, 255);
  if (auto text = dynamic_cast<const TTdbTextColumnDef*>(&columnDef)) {
    if (code == ctString || code == ctWideString) fieldSpec.Param = text->GetMaxLen();
  } else if (auto number = dynamic_cast<const TTdbNumberColumnDef*>(&columnDef)) {
    fieldSpec.Param = number->GetScale();
  } else if (auto time = dynamic_cast<const TTdbTimeColumnDef*>(&columnDef)) {
    fieldSpec.Param = time->GetPrecision();
  } else if (auto enumeration = dynamic_cast<const TTdbEnumColumnDef*>(&columnDef)) {
    fieldSpec.SelectOrLink = enumeration->CalcEnumValueList(u",").substr(0, 2000);
  } else if (auto adl = dynamic_cast<const TTdbAdlColumnDef*>(&columnDef)) {
    fieldSpec.SelectOrLink = adl->GetLinkedTable().substr(0, 2000);
  } else if (auto recordId = dynamic_cast<const TTdbRecordIdColumnDef*>(&columnDef)) {
    fieldSpec.SelectOrLink = recordId->GetIndexSpec().substr(0, 2000);
  }
}

std::u16string TTdbRelation::GetLinkedTableName(int16_t fieldNo) const {
  auto adl = dynamic_cast<const TTdbAdlColumnDef*>(GetColumnDef(fieldNo));
  return adl ? adl->GetLinkedTable() : std::u16string();
}

std::u16string TTdbRelation::GetEnumString(const uint8_t* buffer, int16_t fieldNo) const {
  const TTdbColumnDef* column = GetColumnDef(fieldNo);
  // An unknown field, a column that is not an enumeration, or a NULL yield an empty name. The
  // value is narrowed to 32 bits before lookup.
  auto type = column ? dynamic_cast<const TTdbEnumType*>(column->GetDataType()) : nullptr;
  int64_t value = 0;
  if (!type || !GetInt64(buffer, fieldNo, value)) return u"";
  return type->FindEnumName(int32_t(value));
}

// A field that is not an enumeration fails with 14. An engine error keeps its own code, and any
// other failure means the text names no item.
int16_t TTdbRelation::GetEnumValue(int16_t fieldNo, std::u16string_view enumText, int32_t& value) {
  auto column = dynamic_cast<const TTdbEnumColumnDef*>(GetColumnDef(fieldNo));
  if (!column) return Fail(14, {GetFieldName(fieldNo)});
  try {
    value = column->GetEnumValue(enumText);
    return 0;
  } catch (const ETdbEngine& e) {
    return FServices.SetLastError(e);
  } catch (const Exception&) {
    return Fail(49, {std::u16string(enumText)});  // an item the enumeration does not have
  }
}

int16_t TTdbRelation::CopyField(const uint8_t* fromRecordPtr, const TTdbColumnDef& fromColumnDef,
                                int16_t fromTableLevel, uint8_t* toRecordPtr, int16_t toFieldNo) {
  // The source is read with its type at the source table's level, and SetValue converts it to the
  // target column, checking the text fits its code page.
  const TTdbDataType* fromType = fromColumnDef.GetDataType()->GetLevelType(fromTableLevel);
  TTdbValue from;
  fromType->SetReference(*from, const_cast<uint8_t*>(fromRecordPtr) + fromColumnDef.GetPosition());
  return SetValue(toRecordPtr, toFieldNo, *from, fromType);
}

// Fields must agree on being NULL. String and wide string columns compare by their text. All other
// columns, Char included, compare every stored byte of the field.
bool TTdbRelation::RecordFieldsEqual(const uint8_t* recordPtr1, const uint8_t* recordPtr2) const {
  for (int16_t fieldNo = 1; fieldNo <= GetColumnCount(); ++fieldNo) {
    const TTdbColumnDef* column = GetColumnDef(fieldNo);
    const TTdbDataType* type = column->GetDataType();
    TTdbValue a, b;
    GetFieldRef(recordPtr1, fieldNo, *a);
    GetFieldRef(recordPtr2, fieldNo, *b);
    bool nullA = type->IsNull(*a), nullB = type->IsNull(*b);
    if (nullA != nullB) return false;
    if (nullA) continue;
    int16_t code = column->GetColumnType();
    if (code == ctString || code == ctWideString) {
      bool same = code == ctWideString ? type->GetWideString(*a) == type->GetWideString(*b)
                                       : type->GetAnsiString(*a) == type->GetAnsiString(*b);
      if (!same) return false;
      continue;
    }
    const uint8_t* p1 = recordPtr1 + column->GetPosition();
    const uint8_t* p2 = recordPtr2 + column->GetPosition();
    if (std::memcmp(p1, p2, size_t(column->GetSize())) != 0) return false;
  }
  return true;
}

// False without a record id column or when the field is NULL. A value outside int32 raises 81
// through GetInt32.
bool TTdbRelation::GetRecordId(const uint8_t* buffer, int32_t& recordId) const {
  return FRecordIdFieldNo > 0 && GetInt32(buffer, FRecordIdFieldNo, recordId);
}

void TTdbRelation::SetRecordId(uint8_t* buffer, int32_t recordId) const {
  if (FRecordIdFieldNo > 0) SetInt64(buffer, FRecordIdFieldNo, recordId);
}

// Reads the whole record into a scratch buffer just for its id. It answers 0 without a record id
// column or for a NULL id, and a negative read error as it is.
int32_t TTdbRelation::ReadRecordId(int32_t recordNo) {
  if (FRecordIdFieldNo <= 0) return 0;
  std::vector<uint8_t> record(size_t(std::max(GetRecordSize(), 1)), 0);
  int16_t result = ReadRecord(recordNo, record.data());
  if (result < 0) return result;
  int32_t recordId = 0;
  return GetRecordId(record.data(), recordId) ? recordId : 0;
}

int32_t TTdbRelation::GetBlockIdx(const uint8_t* buffer, int16_t fieldNo) const {
  const TTdbColumnDef* column = GetColumnDef(fieldNo);
  if (!column || !IsMemoKind(column->GetColumnType())) return -1;
  const uint8_t* p = buffer + column->GetPosition();
  // The first four bytes of a memo-kind field, little-endian: 10 00 00 00 gives 16. Other columns
  // answer -1, which the memo and blob calls below receive as it is.
  return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

void TTdbRelation::SetBlockIdx(uint8_t* buffer, int16_t fieldNo, int32_t blockIdx) const {
  const TTdbColumnDef* column = GetColumnDef(fieldNo);
  if (!column || !IsMemoKind(column->GetColumnType())) return;
  uint8_t* p = buffer + column->GetPosition();
  // Writes the same four little-endian bytes GetBlockIdx reads. Other columns are left untouched.
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(uint32_t(blockIdx) >> (8 * i));
}

int32_t TTdbRelation::GetRecordMemoLength(const uint8_t* recordPtr, int16_t fieldNo) {
  return GetMemoLength(fieldNo, GetBlockIdx(recordPtr, fieldNo));
}

int32_t TTdbRelation::GetRecordBlobLength(const uint8_t* recordPtr, int16_t fieldNo) {
  return GetBlobLength(fieldNo, GetBlockIdx(recordPtr, fieldNo));
}

int16_t TTdbRelation::GetRecordBlobType(const uint8_t* recordPtr, int16_t fieldNo) {
  return GetBlobType(fieldNo, GetBlockIdx(recordPtr, fieldNo));
}

int16_t TTdbRelation::ReadRecordMemoString(const uint8_t* recordPtr, int16_t fieldNo, int32_t maxLen,
                                           bool supressCrLf, std::u16string& memoStr) {
  return ReadMemoString(fieldNo, GetBlockIdx(recordPtr, fieldNo), maxLen, supressCrLf, memoStr);
}

int16_t TTdbRelation::ReadRecordBlobData(const uint8_t* recordPtr, int16_t fieldNo, std::string& blobData) {
  return ReadBlobData(fieldNo, GetBlockIdx(recordPtr, fieldNo), blobData);
}

int16_t TTdbRelation::ReadRecordBlobDataWide(const uint8_t* recordPtr, int16_t fieldNo, std::u16string& blobData) {
  return ReadBlobDataWide(fieldNo, GetBlockIdx(recordPtr, fieldNo), blobData);
}

// ---------------------------------------------------------------------------
// Names.

std::u16string TTdbRelation::CalcStdTableName(std::u16string_view tableName) {
  // Only ".dat" and ".tdbt" are cut: "C:\x\Orders.dat" gives "Orders", but "Orders.bak" keeps its
  // extension.
  std::u16string_view name = WithoutDirectory(tableName);
  std::u16string_view ext = ExtensionOf(name);
  if (SameDefName(ext, u".dat") || SameDefName(ext, u".tdbt")) name = name.substr(0, name.size() - ext.size());
  return std::u16string(name);
}

std::u16string TTdbRelation::CalcRelTableFileName(std::u16string_view tableStdName,
                                                  std::u16string_view relationColumnName, int16_t level) {
  // From level 6 the relation table is named after its owner: "Orders" and column "Items" give
  // "Orders!rel_Items.tdbt". Below it the file is "Items.rel".
  if (level >= 6)
    return WithoutExtension(tableStdName) + u"!rel_" + std::u16string(relationColumnName) + u".tdbt";
  return std::u16string(relationColumnName) + u".rel";
}

std::u16string TTdbRelation::CalcIndexFileName(const std::u16string& indexName) {
  int16_t level = GetLevel();
  std::u16string directory = GetIndexDirectory(GetIndexKind(indexName, level));
  // Level 6 and up gives "Orders!ByDate.tdbi", levels 4 and 5 "Orders!ByDate.ind". Below 4 a name
  // with an extension is kept, and one without gets ".ind", or ".$$i" for tables whose name starts
  // with "~".
  if (level >= 6) return directory + GetName() + u"!" + indexName + u".tdbi";
  if (level >= 4) return directory + GetName() + u"!" + indexName + u".ind";
  if (!ExtensionOf(indexName).empty()) return directory + indexName;
  std::u16string name = GetName();
  return directory + indexName + (!name.empty() && name[0] == u'~' ? u".$$i" : u".ind");
}

TTdbIndexKind TTdbRelation::GetIndexKind(std::u16string_view indexName, int16_t level) {
  std::u16string_view ext = ExtensionOf(indexName);
  // From level 4, any extension means a user index. sys_Id, sys_Inr and sys_In followed by digits
  // that are not all zero are link indexes (sys_In3). Every other sys_ name, sys_In0 and sys_Index
  // included, is a constraint index.
  if (level >= 4) {
    if (!ext.empty()) return tikUser;
    if (SameDefName(indexName, u"sys_Id") || SameDefName(indexName, u"sys_Inr")) return tikAdl;
    if (StartsWithNoCase(indexName, u"sys_In")) {
      // Six units are always there: the prefix just matched.
      std::u16string_view rest = indexName.substr(6);
      if (IsDigits(rest) && std::any_of(rest.begin(), rest.end(), [](char16_t c) { return c != u'0'; }))
        return tikAdl;
    }
    if (StartsWithNoCase(indexName, u"sys_")) return tikConstraint;
    // Only the names the engine gives its own temporary indexes ("tmp" and a
    // number) are temporary: a user's index that merely starts with "tmp"
    // must keep the protection of a user index and never be purged.
    if (StartsWithNoCase(indexName, u"tmp") && IsDigits(indexName.substr(3))) return tikTemporary;
    return tikUser;
  }
  // The user forms are tested first, so ".$$i" stays a user index.
  if (ext.empty() || SameDefName(ext, u".ind") || SameDefName(ext, u".$$i")) return tikUser;
  // A four-unit extension with "$" in second place, such as ".$01", is a temporary index. The
  // ".$$i" form was already taken as user above.
  if (ext.size() == 4 && ext[1] == u'$') return tikTemporary;
  if (SameDefName(ext, u".inr") || SameDefName(ext, u".id")) return tikAdl;
  // ".in1" to ".in9" are link indexes, and ".in0" is unknown.
  if (ext.size() == 4 && StartsWithNoCase(ext, u".in") && ext[3] >= u'1' && ext[3] <= u'9') return tikAdl;
  return tikUnknown;
}

std::u16string TTdbRelation::GetSysIndexName(int16_t indexType, int16_t level, std::u16string_view tableName) {
  if (level >= 4) {
    switch (indexType) {
      case sitPrimary: return u"sys_Primary";
      case sitId: return u"sys_Id";
      case sitInr: return u"sys_Inr";
      // Types 1 to 9 give "sys_In" and the digit, and other types an empty name.
      default: return indexType >= 1 && indexType <= 9 ? u"sys_In" + Number(indexType) : u"";
    }
  }
  // Old-level names derive from the table's file name, directory removed and cut to 40 units:
  // "Orders", type 3 gives "Orders.in3".
  std::u16string base(WithoutDirectory(tableName).substr(0, 40));
  switch (indexType) {
    case sitId: return base + u".id";
    case sitInr: return base + u".inr";
    // Below level 4 there is no case for sitPrimary, so it takes this default branch.
    default: return indexType >= 1 && indexType <= 9 ? base + u".in" + Number(indexType) : u"";
  }
}

// The numbered link indexes follow the largest system index number. With primary 0, id 1 and no
// inr, type 3 gives 4. Without any system index, type 3 gives 2.
int16_t TTdbRelation::GetSysIndexNo(int16_t indexType) const {
  switch (indexType) {
    case sitPrimary: return FPrimIndexNo;
    case sitId: return FIdIndexNo;
    case sitInr: return FInrIndexNo;
    case 0: return NoIndexNo;
    default: break;
  }
  int16_t largest = -1;
  for (TTdbIndexNo no : {FPrimIndexNo, FIdIndexNo, FInrIndexNo})
    if (no != NoIndexNo) largest = std::max<int16_t>(largest, no);
  return int16_t(largest + indexType);
}

int16_t TTdbRelation::GetIndexNo(std::u16string_view indexName) {
  int16_t level = GetLevel();
  // At level 4 and up the system names map straight to the held numbers, without looking at files,
  // and only when that index exists.
  if (level >= 4) {
    struct {
      std::u16string_view Name;
      TTdbIndexNo No;
    } system[] = {{u"sys_Primary", FPrimIndexNo}, {u"sys_Id", FIdIndexNo}, {u"sys_Inr", FInrIndexNo}};
    for (const auto& s : system)
      if (s.No != NoIndexNo && SameDefName(indexName, s.Name)) return s.No;
  }
  std::u16string name(indexName);
  // Below level 4 a bare name means its ".ind" file, matching how CalcIndexFileName names it.
  if (level < 4 && ExtensionOf(name).empty()) name += u".ind";
  for (int16_t no = GetFirstIndexNo(); no <= GetLastIndexNo() && no < NoIndexNo; ++no) {
    IRelationIndexFile* file = GetIndexFile(TTdbIndexNo(no));
    if (file && file->IsSameName(name)) return no;
  }
  // An unknown name fails with 36. The answer is then a negative code, not an index number.
  return Fail(36, {std::u16string(indexName)});
}

// ---------------------------------------------------------------------------
// The relation list.

namespace {
using TRelationSlots = std::array<std::atomic<TTdbRelation*>, size_t(TRelationList::MaxRltnHdl) + 1>;
TRelationSlots& RelationSlots() {
  // A function-local static, created on first use. Value-initialization leaves every slot null.
  static TRelationSlots slots{};
  return slots;
}
}  // namespace

int32_t TRelationList::CalcRltnHdl(int32_t sessHdl, int32_t rltnIdx) {
  // Each session owns a block of 256 handles: session 2, relation 5 gives 261. Indexes of 0 or
  // below pass through unchanged.
  return rltnIdx <= 0 ? rltnIdx : (sessHdl - 1) * 256 + rltnIdx;
}

TTdbRelation* TRelationList::GetRelation(int32_t rltnHdl) {
  if (rltnHdl <= 0 || rltnHdl > MaxRltnHdl) return nullptr;
  // Acquire pairs with the release in SetRelation, so a reader that sees the pointer also sees
  // what was written before it was stored.
  return RelationSlots()[size_t(rltnHdl)].load(std::memory_order_acquire);
}

void TRelationList::SetRelation(int32_t rltnHdl, TTdbRelation* relation) {
  // An out-of-range handle is a caller's mistake and throws, unlike GetRelation, which answers
  // null.
  if (rltnHdl <= 0 || rltnHdl > MaxRltnHdl)
    throw EdwPreconditionFailed(u"Relation handle out of range: " + TTdbRelation::Number(rltnHdl));
  RelationSlots()[size_t(rltnHdl)].store(relation, std::memory_order_release);
}

TTdbRelation* TRelationList::GetSessionRelation(int32_t sessHdl, int32_t rltnIdx) {
  // Sessions 1 to MaxSessions and relation indexes 1 to 255. Anything else is null, not a computed
  // handle.
  if (sessHdl < 1 || sessHdl > MaxSessions || rltnIdx < 1 || rltnIdx > 255) return nullptr;
  return GetRelation(CalcRltnHdl(sessHdl, rltnIdx));
}

bool TRelationList::IsValidRltnHdl(int32_t rltnHdl) {
  TTdbRelation* relation = GetRelation(rltnHdl);
  // A handle is valid only while its slot holds a relation that is active.
  return relation && relation->GetActive();
}

bool TRelationList::IsValidRelation(int32_t sessHdl, int32_t rltnIdx) {
  TTdbRelation* relation = GetSessionRelation(sessHdl, rltnIdx);
  return relation && relation->GetActive();
}

}  // namespace tdb
