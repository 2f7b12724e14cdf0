// Cursors: the user and active filter slots, static filter lists, marks, Locate
// and the upkeep of the lists after posts and deletions. Lists are computed by
// walking the catalogue's default accessor of the relation under the relation's
// read lock, so the cursor's own position is never disturbed by a computation.
#include <algorithm>
#include <unordered_set>

#include "TdbCursor.h"

namespace tdb {

namespace {

// Holds a relation's read or write lock for a scope (taken by the caller).
class TRelationLock {
 public:
  TRelationLock(TTdbRelation& relation, bool write) : FRelation(relation), FWrite(write) {}
  ~TRelationLock() { FWrite ? FRelation.EndWrite() : FRelation.EndRead(); }
  TRelationLock(const TRelationLock&) = delete;
  TRelationLock& operator=(const TRelationLock&) = delete;

 private:
  TTdbRelation& FRelation;
  bool FWrite;
};

}  // namespace

// ---------------------------------------------------------------------------
// Conditions.

std::unique_ptr<TTdbCursorCondition> TTdbCursor::CreateFilterCondition(std::u16string_view text,
                                                                       TTdbExpressionSyntax syntax,
                                                                       bool onOwnAccessor, int16_t mode) {
  if (text.empty()) return nullptr;
  TTdbAccessor& reader = onOwnAccessor ? *FAccessor : DefaultAccessor();
  return TTdbCursorCondition::Create(syntax, text, reader, CursorPrepareOptions(mode));
}

void TTdbCursor::ReadThrough(std::unique_ptr<TTdbCursorCondition>& condition, TTdbAccessor& reader) {
  if (condition && &condition->GetReader() != &reader) condition = condition->ReadingThrough(reader);
}

bool TTdbCursor::EvaluateOnDefault(std::unique_ptr<TTdbCursorCondition>& condition, int32_t recordNo) {
  TTdbAccessor& reader = DefaultAccessor();
  ReadThrough(condition, reader);
  if (reader.GotoRecord(recordNo) < 0) return false;
  reader.InvalidateRecBuf();
  return condition->Evaluate();
}

// ---------------------------------------------------------------------------
// Lists from conditions.

void TTdbCursor::WalkMatches(std::unique_ptr<TTdbCursorCondition>& condition,
                             const std::function<bool(int32_t)>& found) {
  TTdbAccessor& reader = DefaultAccessor();
  ReadThrough(condition, reader);
  TTdbRelation& relation = GetRelation();
  TdbCheckInternal(relation.WaitRead());
  TRelationLock lock(relation, false);
  std::unique_ptr<TTdbQueryExecutionPlan> plan = condition->MakePlan();
  // The reader is left in record order, without range, whatever happens.
  struct TRestore {
    TTdbAccessor& Reader;
    ~TRestore() {
      Reader.SetAccess(AccessIdRecordNo, false);
      Reader.ToBoT();
    }
  } restore{reader};
  plan->Reset();
  while (plan->FindNext())
    if (!found(reader.GetRecordNo())) break;
  FLastSearchRowCount = plan->GetRowAccessCount();
}

void TTdbCursor::AppendMatches(std::unique_ptr<TTdbCursorCondition>& condition, TTdbBookmarkList& list,
                               bool onlyAcceptedByCursor) {
  std::vector<int32_t> found;
  WalkMatches(condition, [&found](int32_t recNo) {
    found.push_back(recNo);
    return true;
  });
  std::sort(found.begin(), found.end());  // record order, whichever index served the search
  if (!onlyAcceptedByCursor) {
    for (int32_t recNo : found) list.Append(recNo);
    return;
  }
  // The cursor's range and incremental filter decide, tested where the cursor
  // would stand; the cursor goes back to its record afterwards.
  const int32_t saved = FAccessor->GetRecordNo();
  for (int32_t recNo : found)
    if (FAccessor->GotoRecord(recNo) >= 0 && PassesRangeAndFilter(recNo)) list.Append(recNo);
  if (saved <= 0 || FAccessor->GotoRecord(saved) < 0) FAccessor->ToBoT();
}

void TTdbCursor::KeepMatches(std::unique_ptr<TTdbCursorCondition>& condition, TTdbBookmarkList& list, bool keep) {
  TTdbRelation& relation = GetRelation();
  TdbCheckInternal(relation.WaitRead());
  TRelationLock lock(relation, false);
  for (int32_t i = list.FindFirst(); i >= 0; i = list.FindNext(i))
    if (EvaluateOnDefault(condition, list.GetItem(i)) != keep) list.DeleteAt(i);
  DefaultAccessor().ToBoT();
}

void TTdbCursor::ApplyWordFilter(std::u16string_view text, const TTdbColumnNoList& columns, TTdbBookmarkList& list,
                                 bool intersect) {
  if (text.empty()) return;
  TTdbRelation& relation = GetRelation();
  TTdbFulltextResult result;
  result.MaxRecordCount = std::max(relation.GetRecordCount(), 0);
  result.Columns = columns;
  result.SearchText = std::u16string(text);
  result.Hits.assign(size_t(result.MaxRecordCount) / 8 + 1, 0);
  if (relation.SearchFullText(columns, text, result, 0, {}) < 0) throw ETdbEngine(9999, {});
  // One bit per record, record n at bit n - 1.
  auto hit = [&result](int32_t recNo) {
    size_t bit = size_t(recNo - 1);
    return recNo >= 1 && bit / 8 < result.Hits.size() && (result.Hits[bit / 8] >> (bit % 8) & 1) != 0;
  };
  if (intersect) {
    for (int32_t i = list.FindFirst(); i >= 0; i = list.FindNext(i))
      if (!hit(list.GetItem(i))) list.DeleteAt(i);
    return;
  }
  for (int32_t recNo = 1; recNo <= result.MaxRecordCount; ++recNo)
    if (hit(recNo)) list.Append(recNo);
}

void TTdbCursor::ComputeStaticList(std::unique_ptr<TTdbCursorCondition>& condition, std::u16string_view wordFilter,
                                   const TTdbColumnNoList& columns, TTdbBookmarkList& list) {
  list.Clear();
  // A condition and a word filter in one slot combine as AND; a slot with
  // neither gives an empty list.
  if (condition) AppendMatches(condition, list, false);
  ApplyWordFilter(wordFilter, columns, list, condition != nullptr);
  SortList(list);
}

void TTdbCursor::SortList(TTdbBookmarkList& list) {
  if (FSorting.empty()) {
    list.Sort();
    return;
  }
  int16_t result = GetRelation().SortBookmarks(FSorting, list);
  if (result < 0) throw ETdbEngine(9999, {});
}

void TTdbCursor::RecalcUserFilter() {
  if (FUserFilterKind == tfkStatic)
    ComputeStaticList(FUserCondition, FUserWordFilter, FUserWordFilterColumns, *FUserBookmarks);
}

void TTdbCursor::RecalcActiveFilter() {
  if (FActiveFilterKind != tfkStatic) return;
  ComputeStaticList(FActiveCondition, FActiveWordFilter, FActiveWordFilterColumns, FAccessor->GetBookmarks());
  // The list changed under the accessor: it finds its place in it again.
  if (FAccessor->GetAccessType() == tatBookmarks) FAccessor->SetAccess(AccessIdBookmarks, FAccessor->GetReverse());
}

// ---------------------------------------------------------------------------
// The two slots.

void TTdbCursor::ClearUserFilter() {
  FUserCondition.reset();
  FUserBookmarks->Clear();
  FUserWordFilter.clear();
  FUserWordFilterColumns.clear();
  FUserFilterKind = tfkNone;
}

void TTdbCursor::SetActiveFilter(TTdbFilterKind kind, std::unique_ptr<TTdbCursorCondition> filter, bool restore,
                                 std::unique_ptr<TTdbBookmarkList> list, TTdbColumnNoList columns,
                                 std::u16string text) {
  // The incremental condition in effect is the accessor's: taken back here, it
  // either returns to the user slot or is freed.
  std::unique_ptr<TTdbCondition> incremental = FAccessor->ExchangeFilter(nullptr);
  if (restore) {
    ClearUserFilter();
    FUserFilterKind = FActiveFilterKind;
    if (FActiveFilterKind == tfkStatic) {
      FUserCondition = std::move(FActiveCondition);
      FUserWordFilter = std::move(FActiveWordFilter);
      FUserWordFilterColumns = std::move(FActiveWordFilterColumns);
    } else if (FActiveFilterKind == tfkIncremental && incremental) {
      FUserCondition.reset(static_cast<TTdbCursorCondition*>(incremental.release()));
    }
    std::swap(*FUserBookmarks, FAccessor->GetBookmarks());
    FAccessor->GetBookmarks().Clear();
  }
  incremental.reset();
  if (kind == tfkNone || kind == tfkIncremental) {
    UseOrderOrPhysical();
    if (kind == tfkIncremental && filter) {
      ReadThrough(filter, *FAccessor);
      FAccessor->SetFilter(std::move(filter));
    }
  } else {
    if (list) std::swap(FAccessor->GetBookmarks(), *list);
    else FAccessor->GetBookmarks().Clear();
    FAccessor->SetAccess(AccessIdBookmarks, false);
  }
  FActiveFilterKind = kind;
  FActiveCondition.reset();
  FActiveWordFilter.clear();
  FActiveWordFilterColumns.clear();
  if (kind == tfkStatic) {
    ReadThrough(filter, DefaultAccessor());
    FActiveCondition = std::move(filter);
    FActiveWordFilter = std::move(text);
    FActiveWordFilterColumns = std::move(columns);
  }
}

int16_t TTdbCursor::ActivateFilter() {
  std::unique_ptr<TTdbBookmarkList> list;
  if (FUserFilterKind == tfkStatic || FUserFilterKind == tfkBookmarks) {
    list = std::move(FUserBookmarks);
    FUserBookmarks = std::make_unique<TTdbBookmarkList>(KListRoom);
  }
  const TTdbFilterKind kind = FUserFilterKind;
  FUserFilterKind = tfkNone;
  SetActiveFilter(kind, std::move(FUserCondition), false, std::move(list), std::move(FUserWordFilterColumns),
                  std::move(FUserWordFilter));
  FUserWordFilter.clear();
  FUserWordFilterColumns.clear();
  return 0;
}

int16_t TTdbCursor::DeactivateFilter() {
  SetActiveFilter(tfkNone, nullptr, true, nullptr, {}, {});
  return 0;
}

void TTdbCursor::MakeUserSlotASelection() {
  if (FUserFilterKind == tfkIncremental && FUserCondition) {
    // A prepared incremental filter becomes the list of the records it admits.
    FUserBookmarks->Clear();
    AppendMatches(FUserCondition, *FUserBookmarks, false);
  }
  FUserCondition.reset();
  FUserWordFilter.clear();
  FUserWordFilterColumns.clear();
  FUserFilterKind = tfkBookmarks;
}

int16_t TTdbCursor::SetUserSqlFilter(std::u16string_view filterExpression, TTdbExpressionSyntax syntax, int16_t mode,
                                     bool background) {
  const int16_t operation = mode & 15;
  std::unique_ptr<TTdbCursorCondition> condition =
      CreateFilterCondition(filterExpression, syntax, operation == KFilterIncremental, mode);
  switch (operation) {
    case KFilterStatic:
      if (background) {
        ClearUserFilter();
        if (condition) {
          FUserCondition = std::move(condition);
          FUserFilterKind = tfkStatic;
          RecalcUserFilter();
        }
      } else {
        // Takes effect at once: the accessor walks the new list from now on.
        SetActiveFilter(tfkStatic, std::move(condition), false, nullptr, {}, {});
        RecalcActiveFilter();
        if (FAccessor->First() < 0) FAccessor->ToBoT();
      }
      break;
    case KFilterIncremental:
      if (background) {
        ClearUserFilter();
        if (condition) {
          FUserCondition = std::move(condition);
          FUserFilterKind = tfkIncremental;
        }
      } else {
        SetActiveFilter(tfkIncremental, std::move(condition), false, nullptr, {}, {});
      }
      break;
    case KFilterRemoveFromSelection:
    case KFilterIntersectSelection:
    case KFilterAddToSelection:
      if (!background || !condition) break;
      MakeUserSlotASelection();
      if (operation == KFilterAddToSelection) AppendMatches(condition, *FUserBookmarks, true);
      else KeepMatches(condition, *FUserBookmarks, operation == KFilterIntersectSelection);
      break;
    default:
      break;
  }
  return 0;
}

int16_t TTdbCursor::SetWordFilter(std::u16string_view filter, int16_t, bool background) {
  // The full-text index's columns: this build has no full-text indexes, so the
  // search runs over no particular column list.
  if (background) {
    FUserFilterKind = tfkStatic;
    FUserWordFilter = std::u16string(filter);
    FUserWordFilterColumns.clear();
    ReadThrough(FUserCondition, DefaultAccessor());
    RecalcUserFilter();
    return 0;
  }
  if (FActiveFilterKind != tfkStatic) SetActiveFilter(tfkStatic, nullptr, false, nullptr, {}, {});
  FActiveWordFilter = std::u16string(filter);
  FActiveWordFilterColumns.clear();
  RecalcActiveFilter();
  if (FAccessor->First() < 0) FAccessor->ToBoT();
  return 0;
}

// ---------------------------------------------------------------------------
// Locate.

int16_t TTdbCursor::Locate(std::u16string_view filterExpression, TTdbExpressionSyntax syntax, int16_t mode) {
  const int32_t saved = FAccessor->GetRecordNo();
  bool found = false;
  int16_t result = 0;
  try {
    std::unique_ptr<TTdbCursorCondition> condition = CreateFilterCondition(filterExpression, syntax, false, mode);
    if (!condition) throw ETdbEngine(7, {std::u16string(filterExpression)});
    // The first match in the walking order of the condition's best access that
    // the cursor's own range and filter accept.
    WalkMatches(condition, [&](int32_t recNo) {
      found = FAccessor->GotoRecord(recNo) >= 0 && PassesRangeAndFilter(recNo);
      return !found;
    });
    result = found ? 1 : 0;
  } catch (const ETdbEngine& e) {
    Record(e);
    result = KCursorBadCondition;
    found = false;
  } catch (const std::exception&) {
    result = KCursorBadCondition;
    found = false;
  }
  if (found && (mode & 15) == KLocateMove) return result;
  if (saved <= 0 || FAccessor->GotoRecord(saved) < 0) FAccessor->ToBoT();
  return result;
}

// ---------------------------------------------------------------------------
// Marks.

void TTdbCursor::MarksBecomeTheUserSlot() {
  // A marks operation makes the user slot a plain selection: a condition or word
  // filter prepared there no longer applies and is freed.
  FUserCondition.reset();
  FUserWordFilter.clear();
  FUserWordFilterColumns.clear();
  FUserFilterKind = tfkBookmarks;
}

int16_t TTdbCursor::AddMark(int32_t recNo) {
  if (!FAccessor->IsRecordNo(recNo)) throw ETdbEngine(TdbErrRecordNotFound, {});
  FUserBookmarks->Append(recNo);
  MarksBecomeTheUserSlot();
  return 0;
}

int16_t TTdbCursor::RemoveMark(int32_t recNo) {
  FUserBookmarks->Delete(recNo);
  MarksBecomeTheUserSlot();
  return 0;
}

int16_t TTdbCursor::ToggleMark(int32_t recNo) {
  if (recNo >= 1) FUserBookmarks->Flip(recNo);
  return 0;
}

bool TTdbCursor::IsMarked(int32_t recNo) const { return recNo > 0 && FUserBookmarks->Find(recNo) >= 0; }

int16_t TTdbCursor::ClearMarks() {
  FUserBookmarks->Clear();
  return 0;
}

int16_t TTdbCursor::SortMarks(std::u16string_view sortOrder) {
  return GetRelation().SortBookmarks(sortOrder, *FUserBookmarks) < 0 ? KCursorEngineError : int16_t(0);
}

int16_t TTdbCursor::ExchangeMarks(TTdbAccessor& accessor) {
  // Through the accessor, so that a walk of its list finds its place again.
  accessor.ExchangeBookmarks(*FUserBookmarks);
  return 0;
}

int16_t TTdbCursor::GotoMark(int32_t delta, bool restart) {
  if (FUserBookmarks->GetCount() == 0) return KCursorNoRecord;
  TTdbRelation& relation = GetRelation();
  if (relation.CheckRead() < 0) return KCursorNoTableAccess;
  TRelationLock lock(relation, false);
  // Membership by hash: a step costs the same however many marks there are.
  std::unordered_set<int32_t> marks;
  for (int32_t i = FUserBookmarks->FindFirst(); i >= 0; i = FUserBookmarks->FindNext(i))
    marks.insert(FUserBookmarks->GetItem(i));
  const bool forward = delta >= 0;
  int16_t step = restart ? (forward ? FAccessor->First() : FAccessor->Last())
                         : (forward ? FAccessor->Next() : FAccessor->Prior());
  while (step >= 0 && !marks.contains(FAccessor->GetRecordNo()))
    step = forward ? FAccessor->Next() : FAccessor->Prior();
  return step >= 0 ? int16_t(1) : KCursorNoRecord;
}

int16_t TTdbCursor::DeleteMarkedRecords(const TTdbProgressFunc& progressFunc, bool transaction) {
  TTdbRelation& relation = GetRelation();
  if (relation.GetRecordCount() < 0) return KCursorNotCallable;
  // Inside a transaction of the session the deletions are part of it; otherwise a
  // transaction of their own makes them all or nothing.
  const bool own = transaction && Services().GetIsolationLevel() == tilNone;
  if (own) {
    if (int16_t r = GetCatalog().BeginTransaction(); r < 0) return r;
  }
  TTdbBookmarkList marks;
  if (own) marks.CopyFrom(*FUserBookmarks);
  const int16_t result = DeleteMarked(progressFunc);
  if (!own) return result;
  const int16_t ended = GetCatalog().EndTransaction(result >= 0);
  if (result < 0) {
    // The records are back where they were, and so are their marks.
    FUserBookmarks->CopyFrom(marks);
    FDirtyFlag = true;
  }
  return result < 0 ? result : ended;
}

int16_t TTdbCursor::DeleteMarked(const TTdbProgressFunc& progressFunc) {
  TTdbRelation& relation = GetRelation();
  if (relation.CheckWrite() < 0) return KCursorNoTableAccess;
  TRelationLock lock(relation, true);
  const int32_t total = FUserBookmarks->GetCount();
  const int32_t step = std::max(total / 100, 1);
  if (progressFunc) progressFunc(0, total);
  std::vector<uint8_t> record(size_t(std::max(relation.GetRecordSize(), 1)));
  int32_t count = 0;
  // The list is walked as the deletions repair it: every entry of a deleted
  // record goes (a record marked twice is deleted once) and the entries of the
  // record moved into the freed number follow it there.
  for (int32_t i = FUserBookmarks->FindFirst(); i >= 0; i = FUserBookmarks->FindNext(i)) {
    ++count;
    if (progressFunc && count % step == 0 && progressFunc(count, total) == 1) break;
    const int32_t recNo = FUserBookmarks->GetItem(i);
    if (int16_t r = relation.ReadRecord(recNo, record.data()); r < 0) return r;
    if (int16_t r = relation.DeleteRecord(record.data(), recNo); r < 0) return r;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Keeping the lists current.

void TTdbCursor::RecordDeleted(int32_t deletedRecordNo, int32_t movedRecordNo) {
  FUserBookmarks->RecordDeleted(deletedRecordNo, movedRecordNo);
  FDirtyFlag = true;
  if (FOnChangeProc) FOnChangeProc(FSession.GetHandle(), FTableHdl, deletedRecordNo, movedRecordNo);
}

void TTdbCursor::InsertIntoList(int32_t recNo, TTdbBookmarkList& list, bool edited) {
  TTdbSortNo sortNo = -1;
  if (!FSorting.empty()) {
    bool reverse = false;
    sortNo = GetRelation().FindIndex(FSorting, tifoNoReverse, reverse);
  }
  if (sortNo >= 0 && sortNo <= LastIndexSortNo) {
    if (edited) list.RecordDeleted(recNo, 0);
    TdbCheckInternal(GetRelation().InsertRecordIntoBookmarks(recNo, list, TTdbIndexNo(sortNo)));
    return;
  }
  if (!edited || list.Find(recNo) < 0) list.Append(recNo);
}

void TTdbCursor::UpdateFiltersAfterPost(bool appended) {
  const int32_t posted = FAccessor->GetRecordNo();
  if (posted <= 0) return;
  if (FUserFilterKind == tfkStatic && FUserCondition) {
    if (EvaluateOnDefault(FUserCondition, posted)) InsertIntoList(posted, *FUserBookmarks, !appended);
    else if (!appended) FUserBookmarks->RecordDeleted(posted, 0);
  } else if (FUserFilterKind == tfkBookmarks && appended) {
    FUserBookmarks->Append(posted);
  }
  TTdbBookmarkList& active = FAccessor->GetBookmarks();
  if (FActiveFilterKind == tfkStatic) {
    const bool passes = !FActiveCondition || EvaluateOnDefault(FActiveCondition, posted);
    if (!passes && !appended) {
      // The record leaves the walked list; the cursor stands on its follower.
      const int32_t slot = active.Find(posted);
      const int32_t next = active.FindNext(slot), prior = active.FindPrev(slot);
      const int32_t target = next >= 0 ? active.GetItem(next) : prior >= 0 ? active.GetItem(prior) : -1;
      active.RecordDeleted(posted, 0);
      if (target <= 0 || FAccessor->GotoRecord(target) < 0) FAccessor->ToBoT();
      return;
    }
    if (passes) InsertIntoList(posted, active, !appended);
  } else if (FActiveFilterKind == tfkBookmarks && appended) {
    active.Append(posted);
  }
  if (FAccessor->GetAccessType() == tatBookmarks) FAccessor->GotoRecord(posted);
}

}  // namespace tdb
