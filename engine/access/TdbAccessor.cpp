// Accessors: the access path, raw steps, acceptance by the filter, sequence
// numbers and the repair of the position when the relation reports changes.
//
// An index step takes the neighbour of the current entry from where the table's
// index last stood, without a search or a comparison (a table's index has one
// entry per record, ordered by key and then record number, so no two entries are
// equal). When that place is lost (another accessor walked or changed the index)
// it asks the relation for the neighbour, and only when the current entry itself
// is gone (removed or renumbered by another accessor) is its place searched again.
#include "TdbAccessor.h"

#include <algorithm>
#include <cstring>
#include <typeinfo>

#include "TdbBaseTable.h"

namespace tdb {

TTdbAccessor::TTdbAccessor(TTdbRelation& relation, std::u16string tag)
    : FRelation(&relation), FTag(std::move(tag)), FWalkCount(relation) {
  const size_t size = size_t(std::max(relation.GetRecordSize(), 1));
  FCurrentRecBuf.assign(size, 0);
  FWorkRecBuf.assign(size, 0);
  relation.AddAccessor(this);
}

TTdbAccessor::~TTdbAccessor() {
  if (FRelationGone) return;
  if (FCurrentEditState == esEdit) FRelation->EndEdit(FWorkRecordNo);
  FRelation->RemoveAccessor(this);
}

int16_t TTdbAccessor::Fail(int16_t code, std::initializer_list<TdbFormatArg> args) {
  return Services().SetLastError(code, args);
}

// ---------------------------------------------------------------------------
// Access path, filter and range.

int16_t TTdbAccessor::SetAccess(int16_t accessId, bool reverse) {
  ClearRange();
  if (accessId == AccessIdRecordNo) {
    FCurrentAccessType = tatRecordNo;
    FCurrentIndexNo = NoIndexNo;
  } else if (accessId == AccessIdBookmarks) {
    FCurrentAccessType = tatBookmarks;
    FCurrentIndexNo = NoIndexNo;
    int32_t sequence = FBookmarks.FindSequence(FCurrentRecordNo);
    if (FCurrentRecordNo > 0 && sequence < 0) {
      FReverse = reverse;
      if (RawFirst() < 0) ToBoT();
      FCurrentSequenceNo = FCurrentRecordNo > 0 ? 1 : -1;
      return 0;
    }
    FBookmarkPos = FBookmarks.Find(FCurrentRecordNo);
    FCurrentSequenceNo = sequence >= 0 ? sequence + 1 : -1;
  } else {
    if (accessId < 0 || accessId > LastIndexSortNo) return Fail(95, {u"#" + TTdbRelation::Number(accessId)});
    IRelationIndexFile* file = FRelation->GetIndexFile(TTdbIndexNo(accessId));
    if (!file || !file->IsOpen()) return Fail(95, {file ? file->GetName() : u"#" + TTdbRelation::Number(accessId)});
    FCurrentAccessType = tatIndex;
    FCurrentIndexNo = TTdbIndexNo(accessId);
    FCurrentSequenceNo = -1;
    CalcCurrentKey();
  }
  FReverse = reverse;
  if (FCurrentAccessType == tatRecordNo && FCurrentRecordNo > 0)
    FCurrentSequenceNo = !NumbersArePlaces() ? -1
                         : FReverse         ? FRelation->GetRecordCount() - FCurrentRecordNo + 1
                                            : FCurrentRecordNo;
  return 0;
}

int16_t TTdbAccessor::SetAccess(TTdbAccessType accessType, TTdbIndexNo indexNo, bool reverse) {
  if (accessType == tatNone || accessType == tatRecordNo || indexNo == NoIndexNo)
    return SetAccess(AccessIdRecordNo, reverse);
  if (accessType == tatBookmarks || indexNo == TemporaryRltnIdx) return SetAccess(AccessIdBookmarks, reverse);
  return SetAccess(int16_t(indexNo), reverse);
}

std::unique_ptr<TTdbCondition> TTdbAccessor::ExchangeFilter(std::unique_ptr<TTdbCondition> filter) {
  std::swap(FFilter, filter);
  return filter;
}

int16_t TTdbAccessor::SetRange(TTdbIndexNo indexNo, const TTdbLongIndexInfo* lowerBound,
                               const TTdbLongIndexInfo* upperBound) {
  bool reverse = FCurrentAccessType == tatIndex && FCurrentIndexNo == indexNo && FReverse;
  // The bounds' buffers outlive the change of access: a join sets a range on its
  // inner table for every outer row, and would otherwise allocate both keys anew.
  std::vector<uint8_t> lowerKey = FRangeLowerBound ? std::move(FRangeLowerBound->Key) : std::vector<uint8_t>();
  std::vector<uint8_t> upperKey = FRangeUpperBound ? std::move(FRangeUpperBound->Key) : std::vector<uint8_t>();
  int16_t result = SetAccess(int16_t(indexNo), reverse);
  if (result < 0) return result;
  auto keep = [](std::optional<TTdbLongIndexInfo>& bound, std::vector<uint8_t>& buffer,
                 const TTdbLongIndexInfo& key) {
    bound.emplace();
    bound->DateiVerweis = key.DateiVerweis;
    bound->Key = std::move(buffer);
    bound->Key.assign(key.Key.begin(), key.Key.end());
  };
  if (lowerBound) keep(FRangeLowerBound, lowerKey, *lowerBound);
  if (upperBound) keep(FRangeUpperBound, upperKey, *upperBound);
  return 0;
}

int16_t TTdbAccessor::SetRange(TTdbIndexNo indexNo, std::u16string_view lowerBound, std::u16string_view upperBound,
                               char16_t separator) {
  TTdbLongIndexInfo lower, upper;
  if (!lowerBound.empty()) {
    int16_t result = FRelation->StringToIndex(indexNo, lowerBound, 0, separator, lower);
    if (result < 0) return result;
  }
  if (!upperBound.empty()) {
    int16_t result = FRelation->StringToIndex(indexNo, upperBound, INT32_MAX, separator, upper);
    if (result < 0) return result;
  }
  return SetRange(indexNo, lowerBound.empty() ? nullptr : &lower, upperBound.empty() ? nullptr : &upper);
}

void TTdbAccessor::ClearRange() {
  FEntryInRange = false;
  FStop = TStop::Unknown;
  FRangeLowerBound.reset();
  FRangeUpperBound.reset();
}

bool TTdbAccessor::WithinRange(const TTdbLongIndexInfo& key, int direction) {
  // A step away from a bound that the current entry already satisfies cannot cross it.
  const TTdbLongIndexInfo* lower = FRangeLowerBound && direction <= 0 ? &*FRangeLowerBound : nullptr;
  const TTdbLongIndexInfo* upper = FRangeUpperBound && direction >= 0 ? &*FRangeUpperBound : nullptr;
  if (!lower && !upper) return true;
  return FRelation->TestFilterRange(FCurrentIndexNo, lower, upper, key, 0);
}

namespace {

template <class T>
void PushValue(TTdbStack& stack, const T& value) {
  stack.Push(&value, sizeof value);
}

template <class T>
T PopValue(TTdbStack& stack) {
  T value{};
  stack.Pop(&value, sizeof value);
  return value;
}

void PushKey(TTdbStack& stack, const std::optional<TTdbLongIndexInfo>& key) {
  if (key) {
    PushValue(stack, key->DateiVerweis);
    stack.Push(key->Key.data(), uint32_t(key->Key.size()));
  }
  PushValue(stack, uint8_t(key.has_value()));
}

std::optional<TTdbLongIndexInfo> PopKey(TTdbStack& stack) {
  if (!PopValue<uint8_t>(stack)) return std::nullopt;
  TTdbLongIndexInfo key;
  key.Key.resize(stack.StackGetTopSize());
  stack.Pop(key.Key.data(), uint32_t(key.Key.size()));
  key.DateiVerweis = PopValue<int32_t>(stack);
  return key;
}

}  // namespace

void TTdbAccessor::Push() {
  TTdbStack& stack = Services().GetStack();
  PushValue(stack, FCurrentRecordNo);
  PushValue(stack, FCurrentSequenceNo);
  PushValue(stack, uint8_t(FCurrentRecBufUpdated));
  PushValue(stack, FCurrentAccessType);
  PushValue(stack, FCurrentIndexNo);
  PushKey(stack, FCurrentIndexInfo);
  PushKey(stack, FRangeLowerBound);
  PushKey(stack, FRangeUpperBound);
}

void TTdbAccessor::Pop() {
  TTdbStack& stack = Services().GetStack();
  FRangeUpperBound = PopKey(stack);
  FRangeLowerBound = PopKey(stack);
  const TTdbLongIndexInfo key = PopKey(stack).value_or(TTdbLongIndexInfo{});
  FCurrentIndexNo = PopValue<TTdbIndexNo>(stack);
  FCurrentAccessType = PopValue<TTdbAccessType>(stack);
  const bool updated = PopValue<uint8_t>(stack) != 0;
  FCurrentSequenceNo = PopValue<int32_t>(stack);
  const int32_t recordNo = PopValue<int32_t>(stack);
  // The saved buffer state holds only while the accessor is still on that record.
  const bool same = recordNo == FCurrentRecordNo && FCurrentRecBufUpdated && updated;
  FCurrentRecordNo = recordNo;
  FCurrentFound = false;
  FCurrentRecBufUpdated = same;
  FCurrentIndexInfo = key;
  FRecordDeleted = FStayOnNext = false;
  FEntryInRange = false;
  FStop = TStop::Unknown;
  if (FCurrentAccessType == tatBookmarks) FBookmarkPos = FBookmarks.Find(recordNo);
}

int16_t TTdbAccessor::TakeOver(TTdbAccessor& source, TTdbTakeOverMode mode) {
  if (source.FRelation != FRelation) return Fail(34, {});
  if (&source == this) return 0;
  if (FCurrentEditState != esBrowse) Cancel();
  FCurrentRecordNo = source.FCurrentRecordNo;
  FCurrentFound = false;
  FCurrentSequenceNo = source.FCurrentSequenceNo;
  FCurrentRecBuf = source.FCurrentRecBuf;
  FCurrentRecBufUpdated = source.FCurrentRecBufUpdated;
  FRecordDeleted = source.FRecordDeleted;
  FStayOnNext = source.FStayOnNext;
  FBookmarkPos = source.FBookmarkPos;
  FCurrentIndexInfo = source.FCurrentIndexInfo;
  FEntryInRange = false;
  FStop = TStop::Unknown;
  FPendingBlobs = source.FPendingBlobs;
  if (mode == tomIgnore) {
    std::erase_if(FPendingBlobs, [](const TPending& p) { return p.Written; });
    return 0;
  }
  FWorkRecordNo = source.FWorkRecordNo;
  FWorkRecordId = source.FWorkRecordId;
  FWorkRecBuf = source.FWorkRecBuf;
  FWorkRecordGone = source.FWorkRecordGone;
  FSavedRecordNo = source.FSavedRecordNo;
  FCurrentEditState = source.FCurrentEditState;
  FCurrentAccessType = source.FCurrentAccessType;
  FCurrentIndexNo = source.FCurrentIndexNo;
  FReverse = source.FReverse;
  FRangeLowerBound = source.FRangeLowerBound;
  FRangeUpperBound = source.FRangeUpperBound;
  FBookmarks.CopyFrom(source.FBookmarks);
  if (mode == tomMove) {
    source.FBookmarks.Clear();
    // The edit and its lock now belong to this accessor.
    source.FCurrentEditState = esBrowse;
    source.FWorkRecordNo = -1;
    std::erase_if(source.FPendingBlobs, [](const TPending& p) { return p.Written; });
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Position.

void TTdbAccessor::SetCurrent(int32_t recordNo) {
  FCurrentRecordNo = recordNo;
  FCurrentFound = false;
  FEntryInRange = false;
  FCurrentRecBufUpdated = false;
  FRecordDeleted = false;
  FStayOnNext = false;
  if (FBlobTransferFieldNo || !FPendingBlobs.empty()) DropReadValues();  // a walk's step has none
}

void TTdbAccessor::ToBoT() {
  FWalkCount.Release();  // the walk starts again, if at all
  SetCurrent(-1);
  DropBatch();
  FBatch.Size = 1;
  FBatch.NoRuns = false;
  FCurrentSequenceNo = -1;
  FBookmarkPos = -1;
  // Emptied, not freed: a join's inner table goes off its row for every outer row,
  // and the next entry found is copied into this key's buffer.
  FCurrentIndexInfo.DateiVerweis = 0;
  FCurrentIndexInfo.Key.clear();
}

void TTdbAccessor::CalcCurrentKey() {
  if (!IsPositionedOnIndex() || FCurrentRecordNo <= 0) return;
  const uint8_t* record = GetRecordPtr();
  IRelationIndexFile* file = FRelation->GetIndexFile(FCurrentIndexNo);
  if (!record || !file) return;
  // The stored record's key, even while its work copy is being changed.
  const uint8_t* stored = FCurrentEditState == esEdit ? FCurrentRecBuf.data() : record;
  FRelation->CalcIndexInfo(stored, file->GetIndexDef(), FCurrentRecordNo, FCurrentIndexInfo);
}

uint8_t* TTdbAccessor::GetRecordPtr() {
  if (FSwitchedRecBuf) return FSwitchedRecBuf;
  if (FCurrentEditState != esBrowse && FWorkRecordNo == FCurrentRecordNo && !FWorkRecordGone)
    return FWorkRecBuf.data();
  if (!FCurrentRecBufUpdated) {
    int16_t result = FCurrentRecordNo > 0 ? ReadCurrent() : FRelation->InitRecord(FCurrentRecBuf.data(), false);
    if (result < 0) return nullptr;
    FCurrentRecBufUpdated = true;
  }
  return FCurrentRecBuf.data();
}

int16_t TTdbAccessor::ReadCurrent() {
  // A walk keeps a read count between its steps: its records are read under that
  // count (one cheap entry) instead of the relation taking a count per record.
  if (!FWalkCount.IsKept()) return FRelation->ReadRecord(FCurrentRecordNo, FCurrentRecBuf.data());
  return UnderReadCount([&] { return FRelation->ReadRecordCounted(FCurrentRecordNo, FCurrentRecBuf.data()); });
}

uint8_t* TTdbAccessor::GetRecordPtrChecked() {
  uint8_t* record = GetRecordPtr();
  if (!record) throw ETdbEngine(TdbErrNonCritical, {});
  return record;
}

const uint8_t* TTdbAccessor::RecordHolding(int16_t fieldNo) {
  const bool workRecord = FCurrentEditState != esBrowse && FWorkRecordNo == FCurrentRecordNo && !FWorkRecordGone;
  if (FSwitchedRecBuf || FCurrentRecBufUpdated || workRecord || !IsPositionedOnIndex() || FCurrentRecordNo <= 0 ||
      FCurrentIndexInfo.DateiVerweis != FCurrentRecordNo)
    return GetRecordPtr();
  // The current entry's key was taken from the index with the position, or made
  // from the record whenever the record changed: it holds what the record holds.
  IRelationIndexFile* file = FRelation->GetIndexFile(FCurrentIndexNo);
  if (!file) return GetRecordPtr();
  if (FKeyRecBuf.size() != FCurrentRecBuf.size()) FKeyRecBuf.resize(FCurrentRecBuf.size());
  if (!FRelation->ColumnFromIndexKey(file->GetIndexDef(), FCurrentIndexInfo.Key, fieldNo, FKeyRecBuf.data()))
    return GetRecordPtr();
  return FKeyRecBuf.data();
}

std::u16string TTdbAccessor::GetAsString(int16_t fieldNo) {
  const uint8_t* record = RecordHolding(fieldNo);
  return record ? FRelation->GetAsStringW(record, fieldNo) : std::u16string();
}

int16_t TTdbAccessor::SetAsStringW(int16_t fieldNo, std::u16string_view text) {
  if (FCurrentEditState == esBrowse) return Fail(34, {});
  return FRelation->SetAsStringW(FWorkRecBuf.data(), fieldNo, text);
}

int16_t TTdbAccessor::SetNull(int16_t fieldNo) {
  if (FCurrentEditState == esBrowse) return Fail(34, {});
  FRelation->SetNull(FWorkRecBuf.data(), fieldNo);
  return 0;
}

// ---------------------------------------------------------------------------
// Raw steps.

int16_t TTdbAccessor::PhysFirst(bool fromLow) {
  int32_t recordNo = fromLow ? FRelation->GetFirstRecordNo() : FRelation->GetLastRecordNo();
  if (recordNo <= 0) return int16_t(-TdbErrRecordNotFound);
  SetCurrent(recordNo);
  FCurrentFound = true;
  return 0;
}

int16_t TTdbAccessor::PhysStep(bool forward) {
  int32_t recordNo =
      forward ? FRelation->GetNextRecordNo(FCurrentRecordNo) : FRelation->GetPrevRecordNo(FCurrentRecordNo);
  if (recordNo <= 0) return int16_t(-TdbErrRecordNotFound);
  SetCurrent(recordNo);
  FCurrentFound = true;
  return 0;
}

int16_t TTdbAccessor::MarkFirst(bool fromLow) {
  int32_t pos = fromLow ? FBookmarks.FindFirst() : FBookmarks.FindLast();
  if (pos < 0) return int16_t(-TdbErrRecordNotFound);
  SetCurrent(FBookmarks.GetItem(pos));
  FBookmarkPos = pos;
  return 0;
}

int16_t TTdbAccessor::MarkStep(bool forward) {
  if (FBookmarks.GetItem(FBookmarkPos) != FCurrentRecordNo) FBookmarkPos = FBookmarks.Find(FCurrentRecordNo);
  if (FBookmarkPos < 0) return int16_t(-TdbErrRecordNotFound);
  int32_t pos = forward ? FBookmarks.FindNext(FBookmarkPos) : FBookmarks.FindPrev(FBookmarkPos);
  if (pos < 0) return int16_t(-TdbErrRecordNotFound);
  SetCurrent(FBookmarks.GetItem(pos));
  FBookmarkPos = pos;
  return 0;
}

// Makes a found index entry (within the range) the current one; -19 otherwise.
// `direction` as for WithinRange: the bound the search started from holds already.
int16_t TTdbAccessor::StandOnEntry(bool found, TTdbLongIndexInfo& entry, int direction) {
  if (!found || !WithinRange(entry, direction)) return int16_t(-TdbErrRecordNotFound);
  SetCurrent(entry.DateiVerweis);
  FCurrentFound = true;
  std::swap(FCurrentIndexInfo, entry);  // the caller's scratch takes the old key's buffer
  FEntryInRange = true;
  return 0;
}

// The last entry before `from` (key, then record number), whether or not `from`
// itself is in the index.
bool TTdbAccessor::LastBefore(IRelationIndexFile& file, const TTdbLongIndexInfo& from, TTdbLongIndexInfo& found) {
  return file.Suche_Index(from, found) ? FRelation->FindPrevIndexInfo(FCurrentIndexNo, found)
                                       : FRelation->FindLastIndexInfo(FCurrentIndexNo, found);
}

int16_t TTdbAccessor::IndexFirst(bool fromLow) {
  IRelationIndexFile* file = FRelation->GetIndexFile(FCurrentIndexNo);
  if (!file) return Fail(95, {u"#" + TTdbRelation::Number(FCurrentIndexNo)});
  // Where the walk leaves the range is found only once it has gone some steps
  // (see IndexStep): a short range, such as one key of a join, ends sooner by
  // comparing its few keys than by a second search.
  FStop = TStop::Unknown;
  FStepsInRange = 0;
  TTdbLongIndexInfo& found = FStepInfo;
  bool ok;
  if (fromLow && FRangeLowerBound && FRangeLowerBound->DateiVerweis == 0) {
    ok = file->Suche_Index(*FRangeLowerBound, found);  // the usual lower bound: no copy
  } else if (fromLow && FRangeLowerBound) {
    TTdbLongIndexInfo from = *FRangeLowerBound;
    from.DateiVerweis = 0;
    ok = file->Suche_Index(from, found);
  } else if (fromLow) {
    ok = FRelation->FindFirstIndexInfo(FCurrentIndexNo, found);
  } else if (FRangeUpperBound) {
    TTdbLongIndexInfo beyond = *FRangeUpperBound;
    beyond.DateiVerweis = INT32_MAX;
    ok = LastBefore(*file, beyond, found);
  } else {
    ok = FRelation->FindLastIndexInfo(FCurrentIndexNo, found);
  }
  // The search found the first entry at or past its start, so only the far bound
  // can exclude it.
  return StandOnEntry(ok, found, fromLow ? 1 : -1);
}

int16_t TTdbAccessor::IndexStep(bool forward) {
  IRelationIndexFile* file = FRelation->GetIndexFile(FCurrentIndexNo);
  if (!file) return Fail(95, {u"#" + TTdbRelation::Number(FCurrentIndexNo)});
  if (FCurrentIndexInfo.DateiVerweis != FCurrentRecordNo) CalcCurrentKey();
  // The neighbour of the current entry: the index continues from where its last
  // find stood, without searching. Only when that entry is gone (or none lies
  // beyond it) is the place searched again.
  TTdbLongIndexInfo& found = FStepInfo;
  const int16_t direct = StepFromLastFind(*file, forward, found);
  bool ok = direct == 0;
  if (direct < 0) {
    found.DateiVerweis = FCurrentIndexInfo.DateiVerweis;
    found.Key.assign(FCurrentIndexInfo.Key.begin(), FCurrentIndexInfo.Key.end());
    ok = forward ? FRelation->FindNextIndexInfo(FCurrentIndexNo, found)
                 : FRelation->FindPrevIndexInfo(FCurrentIndexNo, found);
  }
  // The entry where the walk leaves the range stands until the index changes,
  // which a successful direct step rules out.
  const bool stopHolds = direct >= 0 && FStop != TStop::Unknown && FStopForward == forward && FEntryInRange;
  if (direct < 0) FStop = TStop::Unknown;
  if (direct == 1) {
    // The path stood on the current entry and nothing lies beyond it.
  } else if (!ok && forward) {
    TTdbLongIndexInfo from = FCurrentIndexInfo;
    ++from.DateiVerweis;  // the smallest entry after the current one
    ok = file->Suche_Index(from, found);
  } else if (!ok) {
    ok = LastBefore(*file, FCurrentIndexInfo, found);
    // An entry at the current place itself is passed over.
    if (ok && found.DateiVerweis == FCurrentRecordNo &&
        FRelation->IsSameIndexKey(file->GetIndexDef(), found, FCurrentIndexInfo))
      ok = FRelation->FindPrevIndexInfo(FCurrentIndexNo, found);
  }
  const int direction = FEntryInRange ? (forward ? 1 : -1) : 0;
  if (!ok) return int16_t(-TdbErrRecordNotFound);
  if (stopHolds ? FStop == TStop::Entry && found.DateiVerweis == FStopEntry.DateiVerweis && found.Key == FStopEntry.Key
                : !WithinRange(found, direction))
    return int16_t(-TdbErrRecordNotFound);
  SetCurrent(found.DateiVerweis);
  FCurrentFound = true;
  std::swap(FCurrentIndexInfo, found);
  FEntryInRange = true;
  if (direct >= 0 && !stopHolds) FindStopOfLongWalk(*file, forward);
  return 0;
}

void TTdbAccessor::FindStopOfLongWalk(IRelationIndexFile& file, bool forward) {
  if (!(forward ? FRangeUpperBound.has_value() : FRangeLowerBound.has_value())) return;
  if (++FStepsInRange < KStepsBeforeStopSearch) return;
  FStepsInRange = 0;
  FindRangeStop(file, forward);
  // The search moved the place the steps continue from: back to the current entry.
  TTdbLongIndexInfo here;
  if (!file.Suche_Index(FCurrentIndexInfo, here) || here.DateiVerweis != FCurrentIndexInfo.DateiVerweis ||
      here.Key != FCurrentIndexInfo.Key)
    FStop = TStop::Unknown;
}

int16_t TTdbAccessor::StepFromLastFind(IRelationIndexFile& file, bool forward, TTdbLongIndexInfo& found) {
  // An exact type test: far cheaper than a cast searching the hierarchy at every step.
  if (typeid(file) != typeid(TTdbTableIndex)) return -1;
  auto* tableIndex = static_cast<TTdbTableIndex*>(&file);
  // The stored item: the record number (4 bytes, low byte first), then the key. The
  // neighbour is read where it lies in the index page, copied once into `found`.
  const uint32_t recordNo = uint32_t(FCurrentIndexInfo.DateiVerweis);
  const uint8_t head[4] = {uint8_t(recordNo), uint8_t(recordNo >> 8), uint8_t(recordNo >> 16),
                           uint8_t(recordNo >> 24)};
  std::span<const uint8_t> item;
  const int16_t result = tableIndex->File().StepFromLastFind(head, FCurrentIndexInfo.Key, forward, item);
  if (result == 0) TTdbTableIndex::InfoOf(item, found);
  return result < 0 ? int16_t(-1) : result;
}

void TTdbAccessor::FindRangeStop(IRelationIndexFile& file, bool forward) {
  // Entries within the range lie before (upper bound, highest record number) and
  // from (lower bound, record 0) on, in the index's own order.
  TTdbLongIndexInfo bound = forward ? *FRangeUpperBound : *FRangeLowerBound;
  bound.DateiVerweis = forward ? INT32_MAX : 0;
  const bool found = forward ? file.Suche_Index(bound, FStopEntry) : LastBefore(file, bound, FStopEntry);
  FStop = found ? TStop::Entry : TStop::End;
  FStopForward = forward;
}

int16_t TTdbAccessor::CollectRangeRecordNos(std::vector<int32_t>& recordNos) {
  if (FCurrentAccessType != tatIndex || FReverse || FFilter) return 1;
  IRelationIndexFile* file = FRelation->GetIndexFile(FCurrentIndexNo);
  if (!file || typeid(*file) != typeid(TTdbTableIndex)) return 1;
  TTdbIndexFile& indexFile = static_cast<TTdbTableIndex*>(file)->File();
  ToBoT();
  const size_t start = recordNos.size();
  // The whole index: as many numbers as it holds items.
  if (!HasRange()) recordNos.reserve(start + size_t(std::max<int64_t>(indexFile.GetItemCount(), 0)));
  const int16_t result = UnderReadCount([&]() -> int16_t {
    // The first entry beyond the upper bound ends the walk; items are unique (the
    // record number breaks ties), so its bytes alone tell it. Found before the first
    // entry, whose search leaves the index standing where the walk goes on.
    std::vector<uint8_t> stop;
    if (FRangeUpperBound) {
      FindRangeStop(*file, true);
      if (FStop == TStop::Entry) stop = TTdbTableIndex::ItemOf(FStopEntry);
    }
    const int16_t first = IndexFirst(true);
    if (first < 0) return first == -TdbErrRecordNotFound ? int16_t(0) : first;
    recordNos.push_back(FCurrentRecordNo);
    const uint32_t recordNo = uint32_t(FCurrentRecordNo);
    const uint8_t head[4] = {uint8_t(recordNo), uint8_t(recordNo >> 8), uint8_t(recordNo >> 16),
                             uint8_t(recordNo >> 24)};
    return indexFile.VisitFromLastFind(head, FCurrentIndexInfo.Key, true, [&](std::span<const uint8_t> item) {
      if (item.size() < 4 || (item.size() == stop.size() && std::equal(item.begin(), item.end(), stop.begin())))
        return false;
      recordNos.push_back(int32_t(uint32_t(item[0]) | uint32_t(item[1]) << 8 | uint32_t(item[2]) << 16 |
                                  uint32_t(item[3]) << 24));
      return true;
    });
  });
  ToBoT();
  if (result == 0) return 0;
  recordNos.resize(start);
  return result == -1 ? int16_t(1) : result;
}

int16_t TTdbAccessor::ReadRecords(std::span<const int32_t> recordNos, const std::function<uint8_t*(size_t)>& into) {
  // Bounded batches: the count marks the table as in use, so that its pages are
  // neither flushed nor freed meanwhile; it is let go now and then all the same.
  constexpr size_t KBatch = 1024;
  for (size_t from = 0; from < recordNos.size(); from += KBatch) {
    const size_t to = std::min(recordNos.size(), from + KBatch);
    const int16_t result = UnderReadCount([&]() -> int16_t {
      for (size_t i = from; i < to; ++i)
        if (const int16_t read = FRelation->ReadRecordCounted(recordNos[i], into(i)); read < 0) return read;
      return int16_t(0);
    });
    if (result < 0) return result;
  }
  return 0;
}

void TTdbAccessor::StandOnRecord(int32_t recordNo, std::span<const uint8_t> image) {
  SetCurrent(recordNo);
  FCurrentFound = true;
  FCurrentSequenceNo = -1;
  std::copy_n(image.begin(), std::min(image.size(), FCurrentRecBuf.size()), FCurrentRecBuf.begin());
  FCurrentRecBufUpdated = true;
}

// A move searches the relation's pages under the read count the walk keeps (see
// TTdbWalkCount): it keeps the lock level (another process does not write
// meanwhile) and tells the unlock thread that the table is in use, so it neither
// flushes nor frees the pages the search stands on. A move that finds nothing ends
// the walk and gives the count back.
template <class TMove>
int16_t TTdbAccessor::UnderReadCount(TMove move) const {
  if (int16_t lock = FWalkCount.Enter(); lock < 0) return lock;
  int16_t result;
  try {
    result = move();
  } catch (...) {
    FWalkCount.Leave();
    FWalkCount.Release();
    throw;
  }
  FWalkCount.Leave();
  if (result != 0) FWalkCount.Release();
  return result;
}

bool TTdbAccessor::IsRecordNo(int32_t recordNo) const {
  if (FCurrentFound && recordNo == FCurrentRecordNo) return true;
  bool found = false;
  if (recordNo > 0)
    UnderReadCount([&] {
      found = FRelation->GetNextRecordNo(recordNo - 1) == recordNo;
      return int16_t(0);
    });
  return found;
}

bool TTdbAccessor::NumbersArePlaces() const {
  const int32_t count = FRelation->GetRecordCount();
  bool places = count <= 0;
  if (!places)
    UnderReadCount([&] {
      places = FRelation->GetLastRecordNo() == count;
      return int16_t(0);
    });
  return places;
}

// The end of the path the walk starts from: its low end, or its high one.
int16_t TTdbAccessor::RawEnd(bool low) {
  return UnderReadCount([&] {
    switch (FCurrentAccessType) {
      case tatBookmarks: return MarkFirst(low);
      case tatIndex: return IndexFirst(low);
      default: return PhysFirst(low);
    }
  });
}

int16_t TTdbAccessor::RawStep(bool forward) {
  return UnderReadCount([&] {
    switch (FCurrentAccessType) {
      case tatBookmarks: return MarkStep(forward);
      case tatIndex: return IndexStep(forward);
      default: return PhysStepReading(forward);
    }
  });
}

// A caller that read the record it stood on will most likely read the next one
// too (a filter, a scan's condition): it is copied under the count the step
// already holds, which spares the read a count bracket of its own, together with
// a batch of the records after it. A walk whose caller reads nothing (a count)
// reads nothing here either. A failed read is not the step's failure: the record
// stays unread and its reader sees the error.
int16_t TTdbAccessor::PhysStepReading(bool forward) {
  if (StepIntoBatch(forward)) return 0;
  const bool readOn = FCurrentRecBufUpdated && FCurrentEditState == esBrowse && !FSwitchedRecBuf;
  const int16_t result = PhysStep(forward);
  if (result == 0 && readOn && ReadWithBatch(forward) >= 0) FCurrentRecBufUpdated = true;
  return result;
}

bool TTdbAccessor::StepIntoBatch(bool forward) {
  TBatch& batch = FBatch;
  if (batch.Next >= batch.Count || !forward || FCurrentRecordNo != batch.First + batch.Next - 1) return false;
  // Entered already by the step: a change another process made shows here.
  uint64_t changes = 0;
  if (!FRelation->GetRecordsChangeCount(changes) || changes != batch.ChangeCount) {
    DropBatch();
    return false;
  }
  const size_t size = FCurrentRecBuf.size();
  SetCurrent(batch.First + batch.Next);
  FCurrentFound = true;
  std::memcpy(FCurrentRecBuf.data(), batch.Images.data() + size_t(batch.Next) * size, size);
  FCurrentRecBufUpdated = true;
  ++batch.Next;
  return true;
}

int16_t TTdbAccessor::ReadWithBatch(bool forward) {
  TBatch& batch = FBatch;
  DropBatch();
  const int16_t result = FRelation->ReadRecordCounted(FCurrentRecordNo, FCurrentRecBuf.data());
  const size_t size = FCurrentRecBuf.size();
  const int32_t limit = std::clamp(int32_t(TBatch::KMaxBytes / size), int32_t(1), TBatch::KMaxRecords);
  const int32_t ahead = std::min(batch.Size, limit) - 1;
  batch.Size = std::min(batch.Size * 2, limit);
  uint64_t changes = 0;
  if (result < 0 || !forward || ahead <= 0 || batch.NoRuns || !FRelation->GetRecordsChangeCount(changes))
    return result;
  if (batch.Images.size() < size_t(ahead) * size) batch.Images.resize(size_t(ahead) * size);
  // A run that cannot be read leaves no batch: the steps read record by record, and
  // the reader of a record that fails finds the error.
  const int32_t read = FRelation->ReadRecordRunCounted(FCurrentRecordNo + 1, ahead, batch.Images.data());
  if (read <= 0) {
    batch.NoRuns = read == 0;
    return result;
  }
  batch.First = FCurrentRecordNo + 1;
  batch.Count = read;
  batch.ChangeCount = changes;
  return result;
}

int16_t TTdbAccessor::RawFirst() { return RawEnd(!FReverse); }
int16_t TTdbAccessor::RawLast() { return RawEnd(FReverse); }

int16_t TTdbAccessor::RawNext() {
  if (FCurrentRecordNo == -1) return RawFirst();
  if (FCurrentRecordNo == 0) return int16_t(-TdbErrRecordNotFound);
  return RawStep(!FReverse);
}

int16_t TTdbAccessor::RawPrior() {
  if (FCurrentRecordNo <= 0) return RawLast();
  return RawStep(FReverse);
}

// ---------------------------------------------------------------------------
// Acceptance and the filtered moves.

int16_t TTdbAccessor::Accept() {
  if (!FFilter) return 1;
  const uint8_t* record = GetRecordPtr();
  if (!record) return int16_t(-Services().GetLastErrorCode());
  try {
    return FFilter->Evaluate(FRelation->GetRltnIdx(), record) ? 1 : 0;
  } catch (const ETdbEngine& e) {
    return Services().SetLastError(e);
  }
}

int32_t TTdbAccessor::PathCount() {
  if (HasRange()) return -1;
  return FCurrentAccessType == tatBookmarks ? FBookmarks.GetCount() : FRelation->GetRecordCount();
}

int16_t TTdbAccessor::Seek(bool forward) {
  const int32_t savedRecordNo = FCurrentRecordNo, savedSequenceNo = FCurrentSequenceNo, savedPos = FBookmarkPos;
  // Kept in a member for its capacity: a copy per step cost an allocation. Only a
  // filter makes more than one step; a single step that fails leaves the key as it
  // was, so an unfiltered move copies nothing.
  const bool keepKey = FFilter != nullptr;
  if (keepKey) {
    FSeekSavedKey.DateiVerweis = FCurrentIndexInfo.DateiVerweis;
    FSeekSavedKey.Key.assign(FCurrentIndexInfo.Key.begin(), FCurrentIndexInfo.Key.end());
  }
  const bool fromOutside = FCurrentRecordNo <= 0;
  for (bool firstStep = true;; firstStep = false) {
    int16_t result = forward ? RawNext() : RawPrior();
    if (result >= 0) {
      if (fromOutside && firstStep) FCurrentSequenceNo = forward ? 1 : PathCount();
      else if (FCurrentSequenceNo > 0) FCurrentSequenceNo += forward ? 1 : -1;
      result = Accept();
      if (result > 0) return 0;
      if (result == 0) continue;
    }
    // A failed move stays where it was, except while a new record is waiting.
    if (FCurrentEditState == esAppend && FWorkRecordNo == 0 && forward) {
      SetCurrent(0);
      FCurrentSequenceNo = -1;
      return result;
    }
    SetCurrent(savedRecordNo);
    FCurrentSequenceNo = savedSequenceNo;
    FBookmarkPos = savedPos;
    if (keepKey) std::swap(FCurrentIndexInfo, FSeekSavedKey);
    return result;
  }
}

// A walk from either end, and a count, start by looking for changes that other
// sessions made to the relation since it last looked.
int16_t TTdbAccessor::Refresh() {
  int16_t result = FRelation->CheckUpdate();
  return result < 0 ? result : int16_t(0);
}

int16_t TTdbAccessor::First() {
  if (int16_t result = Refresh(); result < 0) return result;
  ToBoT();
  int16_t result = Seek(true);
  if (result < 0) ToBoT();
  return result;
}

int16_t TTdbAccessor::Last() {
  if (FIsUnidirectional) return Fail(34, {});
  if (int16_t result = Refresh(); result < 0) return result;
  ToBoT();
  int16_t result = Seek(false);
  if (result < 0) ToBoT();
  return result;
}

int16_t TTdbAccessor::Next() {
  // A plain physical walk over records read ahead: no search and no read, only the
  // count's entry (where another process's change shows).
  if (FBatch.Next < FBatch.Count && !FFilter && !FStayOnNext && FCurrentAccessType != tatBookmarks &&
      FCurrentAccessType != tatIndex) {
    bool stepped = false;
    const int16_t lock = UnderReadCount([&] {
      stepped = StepIntoBatch(!FReverse);
      return int16_t(0);
    });
    if (lock < 0) return lock;
    if (stepped) {
      if (FCurrentSequenceNo > 0) ++FCurrentSequenceNo;
      return 0;
    }
  }
  if (FStayOnNext && FCurrentRecordNo > 0) {
    FStayOnNext = false;
    FRecordDeleted = false;
    int16_t accepted = Accept();
    if (accepted != 0) return accepted > 0 ? int16_t(0) : accepted;
  }
  return Seek(true);
}

int16_t TTdbAccessor::Prior() {
  if (FIsUnidirectional) return Fail(34, {});
  FStayOnNext = false;
  return Seek(false);
}

int16_t TTdbAccessor::MoveBy(int32_t delta) {
  if (delta == 0) {
    if (FCurrentRecordNo > 0 && !IsRecordNo(FCurrentRecordNo)) ToBoT();
    if (FCurrentRecordNo == -1) return int16_t(-TdbErrRecordNotFound);
    int16_t accepted = Accept();
    if (accepted != 0) return accepted > 0 ? int16_t(0) : accepted;
    int16_t result = Next();
    return result < 0 ? Last() : result;
  }
  int16_t result = 0;
  for (; delta > 0 && result >= 0; --delta) result = Next();
  for (; delta < 0 && result >= 0; ++delta) result = Prior();
  return result;
}

int16_t TTdbAccessor::GotoRecord(int32_t recordNo) {
  if (recordNo < -1 || (recordNo > 0 && !IsRecordNo(recordNo))) return int16_t(-TdbErrRecordNotFound);
  if (recordNo == -1) {
    ToBoT();
    return 0;
  }
  if (recordNo == FCurrentRecordNo && !FRecordDeleted) return 0;
  if (recordNo == 0) {
    if (FCurrentEditState == esAppend) return int16_t(-TdbErrRecordNotFound);
    SetCurrent(0);
    FCurrentSequenceNo = -1;
    return 0;
  }
  SetCurrent(recordNo);
  FCurrentFound = true;  // checked above
  FCurrentSequenceNo = -1;
  if (FCurrentAccessType == tatBookmarks) FBookmarkPos = FBookmarks.Find(recordNo);
  CalcCurrentKey();
  return 0;
}

int32_t TTdbAccessor::GotoSequenceNo(int32_t sequenceNo) {
  if (FCurrentAccessType == tatRecordNo && !FFilter && NumbersArePlaces()) {
    int32_t count = FRelation->GetRecordCount();
    if (sequenceNo < 1 || sequenceNo > count) return -TdbErrRecordNotFound;
    int16_t result = GotoRecord(FReverse ? count - sequenceNo + 1 : sequenceNo);
    if (result < 0) return result;
    FCurrentSequenceNo = sequenceNo;
    return FCurrentRecordNo;
  }
  const int32_t count = PathCount();
  int16_t result;
  if (sequenceNo <= 1) {
    result = First();
  } else if (count > 0 && sequenceNo >= count) {
    result = Last();
  } else {
    int16_t lock = FRelation->WaitRead();
    if (lock < 0) return lock;
    // The shortest of three walks: from the first, from the last, or from here.
    int32_t fromFirst = sequenceNo - 1;
    int32_t fromLast = count > 0 ? count - sequenceNo : INT32_MAX;
    int32_t fromHere = FCurrentSequenceNo > 0 ? std::abs(sequenceNo - FCurrentSequenceNo) : INT32_MAX;
    result = 0;
    if (fromHere > std::min(fromFirst, fromLast)) result = fromFirst <= fromLast ? First() : Last();
    while (result >= 0 && FCurrentSequenceNo > 0 && FCurrentSequenceNo < sequenceNo) result = Next();
    while (result >= 0 && FCurrentSequenceNo > sequenceNo) result = Prior();
    FRelation->EndRead();
  }
  return result < 0 ? int32_t(result) : FCurrentRecordNo;
}

// Walks the path from its first record under one read count, handing each step's
// result to `visit` until it answers false, then stands where it stood before.
// The result of the last step taken, or the lock's code.
template <class TVisit>
int16_t TTdbAccessor::WalkFromFirst(TVisit visit) {
  const int32_t savedRecordNo = FCurrentRecordNo, savedSequenceNo = FCurrentSequenceNo, savedPos = FBookmarkPos;
  const bool savedStay = FStayOnNext, savedDeleted = FRecordDeleted;
  const TTdbLongIndexInfo savedKey = FCurrentIndexInfo;
  int16_t lock = FRelation->WaitRead();
  if (lock < 0) return lock;
  int16_t result = First();
  while (result >= 0 && visit()) result = Next();
  FRelation->EndRead();
  SetCurrent(savedRecordNo);
  FCurrentSequenceNo = savedSequenceNo;
  FBookmarkPos = savedPos;
  FCurrentIndexInfo = savedKey;
  FStayOnNext = savedStay;
  FRecordDeleted = savedDeleted;
  return result;
}

int32_t TTdbAccessor::GetRecordCount() {
  if (int16_t result = Refresh(); result < 0) return result;
  if (!FFilter && !HasRange()) return PathCount();
  if (FFilter && FRelation->GetRecordCount() >= KCountWalkLimit) return -1;
  int32_t count = 0;
  int16_t result = WalkFromFirst([&] {
    ++count;
    return true;
  });
  return result == -TdbErrRecordNotFound ? count : int32_t(result);
}

// A jump to a record by its number (a bookmark, a record number) does not say
// where the record stands along an index or a filter: that is found by a walk
// the first time it is asked for, and the steps after it keep it up to date.
int32_t TTdbAccessor::GetSequenceNo() {
  if (FCurrentSequenceNo > 0 || !IsRecordNo(FCurrentRecordNo)) return FCurrentSequenceNo;
  if (FCurrentAccessType == tatRecordNo && !FFilter && !HasRange() && NumbersArePlaces()) {
    FCurrentSequenceNo = FReverse ? FRelation->GetRecordCount() - FCurrentRecordNo + 1 : FCurrentRecordNo;
    return FCurrentSequenceNo;
  }
  const int32_t target = FCurrentRecordNo;
  int32_t found = -1;
  WalkFromFirst([&] {
    if (FCurrentRecordNo == target) found = FCurrentSequenceNo;
    return found < 0;
  });
  FCurrentSequenceNo = found;
  return found;
}

// ---------------------------------------------------------------------------
// Reports of the relation.

void TTdbAccessor::RecordDeleted(int32_t deletedRecordNo, int32_t movedRecordNo) {
  StandAfterDeletion(deletedRecordNo, movedRecordNo);
  if (OnRecordDeleted) OnRecordDeleted(*this, deletedRecordNo, movedRecordNo);
}

void TTdbAccessor::StandAfterDeletion(int32_t deletedRecordNo, int32_t movedRecordNo) {
  DropBatch();
  FStop = TStop::Unknown;
  FCurrentFound = false;  // asked again rather than worked out from the move
  FBookmarks.RecordDeleted(deletedRecordNo, movedRecordNo);
  // The record being edited keeps its number: its edit lock is released under it.
  if (FCurrentEditState == esEdit && FWorkRecordNo == deletedRecordNo) FWorkRecordGone = true;
  else if (FWorkRecordNo == movedRecordNo && movedRecordNo > 0) FWorkRecordNo = deletedRecordNo;
  if (FCurrentRecordNo != deletedRecordNo) {
    if (FCurrentRecordNo == movedRecordNo && movedRecordNo > 0) {
      FCurrentRecordNo = deletedRecordNo;
      FCurrentIndexInfo.DateiVerweis = deletedRecordNo;
      if (FCurrentAccessType == tatBookmarks) FBookmarkPos = FBookmarks.Find(deletedRecordNo);
    }
    if (FCurrentAccessType != tatRecordNo || FReverse) FCurrentSequenceNo = -1;
    else if (FCurrentRecordNo > 0) FCurrentSequenceNo = NumbersArePlaces() ? FCurrentRecordNo : -1;
    return;
  }
  // The current record went: stand on the record that followed it along the path.
  const int32_t count = FRelation->GetRecordCount();
  const int32_t sequenceNo = FCurrentSequenceNo;
  const bool forward = !FReverse;
  int32_t target = 0;
  bool stay = true;
  TTdbLongIndexInfo key;
  int32_t pos = -1;
  if (FCurrentAccessType == tatRecordNo) {
    // The record moved into the deleted number comes from the end: still ahead
    // of a forward walk, already behind a reverse one.
    // Without a move (a B+ organised table) the record after the deleted one is
    // the first with a higher number.
    if (forward && movedRecordNo > 0) {
      target = deletedRecordNo;
    } else if (int32_t prior = FRelation->GetPrevRecordNo(deletedRecordNo); prior > 0) {
      target = prior;
      stay = !forward;
    } else if (forward) {
      target = std::max(FRelation->GetNextRecordNo(deletedRecordNo), 0);
    }
  } else if (FCurrentAccessType == tatBookmarks) {
    pos = forward ? FBookmarks.FindNext(FBookmarkPos - 1) : FBookmarks.FindPrev(FBookmarkPos);
    if (pos >= 0) target = FBookmarks.GetItem(pos);
  } else if (IRelationIndexFile* file = FRelation->GetIndexFile(FCurrentIndexNo)) {
    bool ok = forward ? file->Suche_Index(FCurrentIndexInfo, key) : LastBefore(*file, FCurrentIndexInfo, key);
    if (ok && WithinRange(key)) target = key.DateiVerweis;
  }
  if (target > 0) {
    SetCurrent(target);
    FBookmarkPos = pos;
    if (FCurrentAccessType == tatIndex) FCurrentIndexInfo = key;
    FRecordDeleted = stay;
    FStayOnNext = stay;
    FCurrentSequenceNo = stay || sequenceNo <= 0 ? sequenceNo : sequenceNo - 1;
  } else if (count == 0 || RawLast() < 0) {
    ToBoT();
  } else {
    FCurrentSequenceNo = PathCount();
  }
  if (FBlobTransferFieldNo) DoneGetBlob();
}

void TTdbAccessor::RecordChanged(int32_t recordNo) {
  DropBatch();
  if (recordNo != FCurrentRecordNo) return;
  FEntryInRange = false;  // its key may have left the range
  FStop = TStop::Unknown;
  FCurrentRecBufUpdated = false;
  DropReadValues();
  CalcCurrentKey();
}

void TTdbAccessor::RelationChanged() {
  DropBatch();
  FCurrentFound = false;  // records may have gone
  FEntryInRange = false;
  FStop = TStop::Unknown;
  FCurrentRecBufUpdated = false;
  DropReadValues();
  // A number already unknown needs no look at the relation (which takes a read
  // count): every append tells every accessor of the relation.
  if (FCurrentSequenceNo != -1 && (FCurrentAccessType != tatRecordNo || !NumbersArePlaces())) FCurrentSequenceNo = -1;
  if (FCurrentRecordNo > 0 && !IsRecordNo(FCurrentRecordNo)) ToBoT();
  else CalcCurrentKey();
  if (OnRelationChanged) OnRelationChanged(*this);
}

void TTdbAccessor::RelationEmptied() {
  FBookmarks.Clear();
  ToBoT();
  if (OnRelationEmptied) OnRelationEmptied(*this);
}

void TTdbAccessor::CanDeleteIndex(TTdbIndexNo indexNo, bool& allowed) {
  if (IsPositionedOnIndex() && FCurrentIndexNo == indexNo) allowed = false;
}

void TTdbAccessor::IndexDeleted(TTdbIndexNo indexNo) {
  if (IsPositionedOnIndex() && FCurrentIndexNo == indexNo) SetAccess(AccessIdRecordNo, FReverse);
}

bool TTdbAccessor::IsEditingRecord(int32_t recordNo) {
  return FCurrentEditState == esEdit && FWorkRecordNo == recordNo;
}

}  // namespace tdb
