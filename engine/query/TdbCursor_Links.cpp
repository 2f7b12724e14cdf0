// Links between cursors: a detail cursor that walks only the rows belonging to
// the current row of a master cursor, the appends that fill a new row from a
// master or from a key text, and the lookups behind Link columns.
//
// A link joins columns of the detail to as many columns of the master. It comes
// from a link text ("detail[a,b]=master[c,d]", joined directly), from a Relation
// column named as "table[]" (its link table in between), or, without a text,
// from the session's link model (static links and Link columns), which may join
// the two through tables in between. The detail rows are found level by level
// down that path from the master's one record, each row listed once, and the
// list is what the cursor walks.
#include <algorithm>
#include <unordered_set>

#include "TdbAdlModel.h"
#include "TdbBaseTable.h"
#include "TdbCatalog.h"
#include "TdbCursor.h"
#include "TdbData.h"

namespace tdb {

namespace {

constexpr int16_t KErrDifferentDatabases = 16;
constexpr int16_t KErrParameter = 49;
constexpr int16_t KErrTableNotFound = 88;
constexpr int16_t KErrRelationTable = 154;
constexpr int32_t KRelTableCapacity = 1000;  // a hint the table files grow past
constexpr int16_t KNoRecordId = -22;
constexpr int16_t KCannotOpenTable = -1;

// Raises the error a failed engine call has recorded.
[[noreturn]] void RaiseRecorded(TTdbServices& services, int16_t result) {
  if (std::unique_ptr<ETdbEngine> recorded = services.CreateLastErrorExc()) throw *recorded;
  throw ETdbEngine(int16_t(-result), u"");
}

// Read locks on a set of relations for one computation, given back in any case.
class TReadLocks {
 public:
  explicit TReadLocks(TTdbServices& services) : FServices(services) {}
  ~TReadLocks() {
    for (TTdbRelation* relation : FHeld) relation->EndRead();
  }
  TReadLocks(const TReadLocks&) = delete;
  TReadLocks& operator=(const TReadLocks&) = delete;
  void Take(TTdbRelation& relation) {
    if (std::find(FHeld.begin(), FHeld.end(), &relation) != FHeld.end()) return;
    // A refused lock is an error the caller sees, not an empty detail list.
    if (int16_t result = relation.WaitRead(); result < 0) RaiseRecorded(FServices, result);
    FHeld.push_back(&relation);
  }

 private:
  TTdbServices& FServices;
  std::vector<TTdbRelation*> FHeld;
};

// The link model's primary relation and temporary links for one operation,
// both put back afterwards.
class TModelUse {
 public:
  explicit TModelUse(TTdbAdlModel& model) : FModel(model), FPrimary(model.GetPrimaryRltnIdx()) {}
  ~TModelUse() {
    FModel.RemoveTemporaryLinks();
    FModel.SetPrimaryRltnIdx(FPrimary);
  }
  TModelUse(const TModelUse&) = delete;
  TModelUse& operator=(const TModelUse&) = delete;

 private:
  TTdbAdlModel& FModel;
  TTdbRltnIdx FPrimary;
};

// One step of a link path: the rows of `child` whose `own` columns hold the
// values the `parent` columns hold in the parent's row.
struct TLinkStep {
  TTdbRelation* Child;
  TTdbRelation* Parent;
  std::vector<int16_t> Own, ParentColumns;
};

// Whether every pair of columns holds equal values; NULL links to nothing.
bool SameValues(const TLinkStep& step, const uint8_t* childRecord, const uint8_t* parentRecord) {
  for (size_t level = 0; level < step.Own.size(); ++level) {
    TTdbValue own, other;
    if (!step.Child->GetValue(childRecord, step.Own[level], *own, nullptr)) return false;
    if (!step.Parent->GetValue(parentRecord, step.ParentColumns[level], *other, nullptr)) return false;
    if (TTdbDataType::Compare(*own, *other, step.Child->GetColumnDef(step.Own[level])->GetDataType(),
                              step.Parent->GetColumnDef(step.ParentColumns[level])->GetDataType()) != cmpEqual)
      return false;
  }
  return true;
}

// The child rows of a step for each of `parents`, in the order found, each once.
std::vector<int32_t> FollowStep(const TLinkStep& step, const std::vector<int32_t>& parents) {
  std::vector<uint8_t> parentRecord(size_t(std::max(step.Parent->GetRecordSize(), 1)));
  std::vector<uint8_t> childRecord(size_t(std::max(step.Child->GetRecordSize(), 1)));
  std::vector<int32_t> found;
  std::unordered_set<int32_t> seen;
  for (int32_t parentNo : parents) {
    if (int16_t result = step.Parent->ReadRecord(parentNo, parentRecord.data()); result < 0)
      RaiseRecorded(step.Parent->GetServices(), result);
    for (int32_t recNo = step.Child->GetFirstRecordNo(); recNo > 0; recNo = step.Child->GetNextRecordNo(recNo)) {
      if (int16_t result = step.Child->ReadRecord(recNo, childRecord.data()); result < 0)
        RaiseRecorded(step.Child->GetServices(), result);
      if (SameValues(step, childRecord.data(), parentRecord.data()) && seen.insert(recNo).second)
        found.push_back(recNo);
    }
  }
  return found;
}

// The steps from the master's relation down to `detail` as the link model
// joins them with the master as its primary relation; empty when the model
// does not reach the detail.
std::vector<TLinkStep> StepsThroughModel(TTdbCatalog& catalog, TTdbRltnIdx masterIdx, TTdbRltnIdx detailIdx) {
  TTdbAdlModel& model = catalog.GetAdlModel();
  model.SetPrimaryRltnIdx(masterIdx);
  std::vector<TLinkStep> steps;
  for (TTdbRltnIdx rltnIdx = detailIdx; rltnIdx != masterIdx;) {
    const TTdbAdlNode& node = model.GetNode(rltnIdx);
    if (node.Parent == 0 || steps.size() > 255) return {};
    steps.push_back({catalog.GetRelation(rltnIdx), catalog.GetRelation(node.Parent), node.OwnColumns,
                     node.ParentColumns});
    rltnIdx = node.Parent;
  }
  std::reverse(steps.begin(), steps.end());
  return steps;
}

// Records in the order of an index specification over their relation, each once.
void SortByKey(TTdbRelation& relation, std::u16string_view specification, std::vector<int32_t>& records) {
  std::unique_ptr<TTdbSortDef> definition;
  if (int16_t result = relation.CalcIndexDefinition(specification, false, definition); result < 0)
    RaiseRecorded(relation.GetServices(), result);
  std::vector<uint8_t> record(size_t(std::max(relation.GetRecordSize(), 1)));
  std::vector<TTdbLongIndexInfo> keys(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    if (int16_t result = relation.ReadRecord(records[i], record.data()); result < 0)
      RaiseRecorded(relation.GetServices(), result);
    relation.CalcIndexInfo(record.data(), *definition, records[i], keys[i]);
  }
  std::vector<size_t> order(records.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
    bool unique = false;
    return relation.IndexLess(keys[x], keys[y], *definition, 0, unique);
  });
  std::vector<int32_t> sorted;
  sorted.reserve(records.size());
  for (size_t i : order) sorted.push_back(records[i]);
  records.swap(sorted);
}

// Column `fieldNo` of `relation`, nullptr when there is no such column.
TTdbAdlColumnDef* AdlColumn(TTdbRelation& relation, int16_t fieldNo) {
  return fieldNo >= 1 && fieldNo <= relation.GetColumnCount()
             ? dynamic_cast<TTdbAdlColumnDef*>(relation.GetColumnDef(fieldNo))
             : nullptr;
}

// A column number that names no column of the kind asked for (error 49).
int16_t UnknownColumn(TTdbServices& services, int16_t fieldNo) {
  services.SetLastError(KErrParameter, {u"#" + TTdbRelation::Number(fieldNo)});
  return KCursorUnknownColumn;
}

// The relation a Link column points to (a Relation column: its related
// relation), nullptr when it is not open.
TTdbRelation* LinkTarget(TTdbCatalog& catalog, const TTdbAdlColumnDef& column) {
  const TTdbRltnIdx target = column.GetColumnType() == ctRelation ? column.RelatedRltnIdx : column.LinkedRltnIdx;
  return target != 0 && catalog.IsValidRltnIdx(target) ? catalog.GetRelation(target) : nullptr;
}

// The row of `relation` whose record-id index key is `idInfo` (levels
// separated by ","); with `nearest` the first at or after it. 0 for none.
int32_t FindByIdInfo(TTdbRelation& relation, std::u16string_view idInfo, bool nearest) {
  const TTdbIndexNo indexNo = relation.GetIdIndexNo();
  IRelationIndexFile* file = indexNo == NoIndexNo ? nullptr : relation.GetIndexFile(indexNo);
  if (file == nullptr) return 0;
  TTdbLongIndexInfo search, found;
  if (int16_t result = relation.StringToIndex(indexNo, idInfo, 0, u',', search); result < 0)
    RaiseRecorded(relation.GetServices(), result);
  const int16_t levels = int16_t(std::count(idInfo.begin(), idInfo.end(), u',') + 1);
  const int16_t compared = std::min<int16_t>(levels, file->GetIndexDef().LevelCount);
  if (int16_t result = relation.CompleteIndexInfo(search, indexNo, compared, false); result < 0)
    RaiseRecorded(relation.GetServices(), result);
  search.DateiVerweis = 0;
  const int16_t result = relation.FindSortInfo(indexNo, search, found);
  if (result < 0) RaiseRecorded(relation.GetServices(), result);
  if (result == FindSortInfoNone) return 0;
  const int16_t differs = relation.FindSortKeyDiff(search, found, file->GetIndexDef());
  if (!nearest && differs != 0 && differs <= compared) return 0;
  return found.DateiVerweis;
}

}  // namespace

int16_t TTdbCursor::SetLink(int16_t parentHdl, int32_t parentRecNo, std::u16string_view sortBy,
                            std::u16string_view staticLink) {
  try {
    FParentTableHdl = parentHdl > 0 ? parentHdl : int16_t(0);
    const TTdbCursor* master = parentHdl > 0 ? TTdbCursorSlots::Get(parentHdl) : nullptr;
    FParentSerial = master != nullptr ? master->GetSerial() : 0;
    FParentRecNo = parentRecNo;
    FStaticLink = staticLink;
    FSorting = sortBy;
    RebuildAccess();
  } catch (const ETdbEngine& e) {
    return Record(e);
  }
  return 0;
}

void TTdbCursor::ApplyLink() {
  TTdbCursor* master = TTdbCursorSlots::Get(FParentTableHdl);
  // The master named at SetLink is gone (its handle may belong to another cursor now).
  if (master == nullptr || master->GetSerial() != FParentSerial)
    throw ETdbEngine(KErrParameter, {u"master " + TTdbRelation::Number(FParentTableHdl)});
  TTdbRelation& relation = GetRelation();
  if (&master->GetSession() != &FSession)
    throw ETdbEngine(KErrDifferentDatabases, relation.GetStdName() + u"<->" + master->GetRelation().GetStdName());
  TTdbCatalog& catalog = GetCatalog();
  TTdbAdlModel& model = catalog.GetAdlModel();
  TModelUse restore(model);

  std::vector<TLinkStep> steps;
  const bool relationColumn = FStaticLink.find(u"[]") != std::u16string::npos;
  if (!FStaticLink.empty() && !relationColumn) {
    TTdbStaticLink link;
    if (int16_t result = model.ParseLink(FStaticLink, link); result < 0) RaiseRecorded(Services(), result);
    const TTdbRltnIdx masterIdx = master->GetRltnIdx();
    // A link between the two is followed as written (the left side is the
    // detail when both sides are one table); one between other tables joins
    // the model for this computation.
    if (link.Left.RltnIdx == FRltnIdx && link.Right.RltnIdx == masterIdx)
      steps.push_back({&relation, &master->GetRelation(), link.Left.Columns, link.Right.Columns});
    else if (link.Right.RltnIdx == FRltnIdx && link.Left.RltnIdx == masterIdx)
      steps.push_back({&relation, &master->GetRelation(), link.Right.Columns, link.Left.Columns});
    else if (int16_t added = model.AddStaticLink(link); added < 0)
      RaiseRecorded(Services(), added);
  } else if (relationColumn) {
    TTdbLinkText parts;
    if (int16_t result = model.SplitLink(FStaticLink, parts); result < 0) RaiseRecorded(Services(), result);
    // "[]" names the Relation column: of this table when only its side names
    // one, else of the master's.
    const bool own = !parts.LeftSpec.empty() && parts.RightSpec.empty();
    std::u16string column = own ? parts.LeftSpec : parts.RightSpec;
    if (!column.empty() && column.front() == u'$') column.erase(0, 1);
    const TTdbRltnIdx holder = own ? FRltnIdx : master->GetRltnIdx();
    if (int16_t result = model.AddRelationColumnLinks(holder, column); result < 0) RaiseRecorded(Services(), result);
  }
  if (steps.empty()) steps = StepsThroughModel(catalog, master->GetRltnIdx(), FRltnIdx);

  if (steps.empty()) {
    // Not linked: the detail's own order.
    UseOrderOrPhysical();
    return;
  }
  std::vector<int32_t> records;
  {
    TReadLocks locks(Services());
    for (const TLinkStep& step : steps) {
      locks.Take(*step.Parent);
      locks.Take(*step.Child);
    }
    if (FParentRecNo > 0 && FParentRecNo <= steps.front().Parent->GetRecordCount()) {
      records = {FParentRecNo};
      for (const TLinkStep& step : steps) records = FollowStep(step, records);
    }
    if (!FSorting.empty()) SortByKey(relation, FSorting, records);
  }
  TTdbBookmarkList& list = FAccessor->GetBookmarks();
  list.Clear();
  for (int32_t recNo : records) list.Append(recNo);
  // A static filter in effect narrows the link's rows.
  if (FActiveFilterKind == tfkStatic && FActiveCondition) KeepMatches(FActiveCondition, list, true);
  TdbCheckInternal(FAccessor->SetAccess(AccessIdBookmarks, false));
}

int16_t TTdbCursor::AppendLinked(int16_t primaryHdl) {
  TTdbCursor* primary = TTdbCursorSlots::Get(primaryHdl);
  if (primary == nullptr || &primary->GetSession() != &FSession) return KCursorCannotWrite;
  const uint8_t* primaryRecord = primary->GetAccessor().GetRecordPtr();
  if (FAccessor->Append() < 0) return KCursorCannotWrite;
  TTdbAdlModel& model = GetCatalog().GetAdlModel();
  TModelUse restore(model);
  if (!FStaticLink.empty() && FStaticLink.find(u"[]") == std::u16string::npos &&
      model.AddStaticLink(FStaticLink, true) < 0)
    return int16_t(-Services().GetLastErrorCode());
  model.SetPrimaryRltnIdx(primary->GetRltnIdx());
  const TTdbAdlNode& node = model.GetNode(FRltnIdx);
  if (node.Parent != primary->GetRltnIdx() || primaryRecord == nullptr) return 0;
  // The link's columns of the new row take the primary row's values.
  TTdbRelation& relation = GetRelation();
  TTdbRelation& source = primary->GetRelation();
  uint8_t* record = FAccessor->GetRecordPtr();
  for (size_t level = 0; level < node.OwnColumns.size() && level < node.ParentColumns.size(); ++level) {
    const int16_t result = relation.CopyField(primaryRecord, *source.GetColumnDef(node.ParentColumns[level]),
                                              source.GetLevel(), record, node.OwnColumns[level]);
    if (result < 0) return result;
  }
  return 0;
}

int16_t TTdbCursor::AppendWithIdInfo(std::u16string_view idInfo) {
  TTdbRelation& relation = GetRelation();
  const TTdbIndexNo indexNo = relation.GetIdIndexNo();
  if (!relation.GetHasRecordId() || indexNo == NoIndexNo || relation.GetIndexFile(indexNo) == nullptr)
    return KNoRecordId;
  TTdbLongIndexInfo key;
  if (int16_t result = relation.StringToIndex(indexNo, idInfo, 0, u',', key); result < 0) return result;
  if (FAccessor->Append() < 0) return KCursorCannotWrite;
  if (int16_t result = relation.WriteIndexInfo(indexNo, key, FAccessor->GetRecordPtr()); result < 0) {
    FAccessor->Cancel();
    return result;
  }
  return 0;
}

int32_t TTdbCursor::FindLinkedRecordId(int16_t fieldNo, std::u16string_view idInfo, bool nearest) {
  TTdbRelation& relation = GetRelation();
  TTdbAdlColumnDef* column = AdlColumn(relation, fieldNo);
  if (column == nullptr) return UnknownColumn(Services(), fieldNo);
  TTdbRelation* target = LinkTarget(GetCatalog(), *column);
  if (target == nullptr) {
    Services().SetLastError(KErrTableNotFound, {column->GetLinkedTable()});
    return KCannotOpenTable;
  }
  TReadLocks lock(Services());
  lock.Take(*target);
  const int32_t recNo = FindByIdInfo(*target, idInfo, nearest);
  return recNo > 0 ? recNo : KCursorNoRecord;
}

int16_t TTdbCursor::GetLinkInfo(int16_t fieldNo, std::u16string& text) {
  text.clear();
  TTdbRelation& relation = GetRelation();
  TTdbAdlColumnDef* column = AdlColumn(relation, fieldNo);
  if (column == nullptr || column->GetColumnType() != ctLink) return KCursorUnknownColumn;
  const uint8_t* record = FAccessor->GetRecordPtr();
  if (record == nullptr) return KCursorNoRecord;
  int32_t recordId = 0;
  if (!relation.GetLink(record, fieldNo, recordId) || recordId <= 0) return 0;
  TTdbRelation* target = column->GetLinkedTable() == u"@" ? &relation : LinkTarget(GetCatalog(), *column);
  if (target == nullptr) return KCursorNoRecord;
  return target->DoGetLinkString(recordId, text) < 0 ? KCursorNoRecord : int16_t(0);
}

int16_t TTdbCursor::CreateRelTable(int16_t fieldNo) {
  TTdbRelation& relation = GetRelation();
  TTdbAdlColumnDef* column = AdlColumn(relation, fieldNo);
  if (column == nullptr || column->GetColumnType() != ctRelation) return UnknownColumn(Services(), fieldNo);
  TTdbCatalog& catalog = GetCatalog();
  const std::u16string name = relation.CalcRelTableFileName(column->GetName());
  // The pairs share the table's cipher and key, as the catalogue opens them with it.
  auto* stored = dynamic_cast<TTdbBaseTable*>(&relation);
  const std::u16string key = stored ? stored->GetCryptor().GetKey() : u"";
  const TdwEncryptionMethod method = stored && !key.empty() ? stored->GetCryptor().GetEncryptionMethod() : emNone;
  if (!catalog.ExistsTable(name)) {
    const std::vector<TTdbNewColumn> ids = {{u"Id1", ctLongInt, 0, tcoNullable}, {u"Id2", ctLongInt, 0, tcoNullable}};
    if (int16_t result = catalog.CreateTable(name, ids, KRelTableCapacity, relation.GetLevel(), method, key);
        result < 0)
      return result;
  }
  if (catalog.FindRltnIdx(name) <= 0) {
    const int16_t opened = catalog.TryOpenTable(name, key, TTdbCatalog::RightsAllAccess, false, false);
    if (opened < 0) return opened;
  }
  catalog.CheckFiles();
  return 0;
}

int16_t TTdbCursor::ChangeRelEntry(int16_t fieldNo, int32_t recordId, bool add) {
  TTdbRelation& relation = GetRelation();
  TTdbAdlColumnDef* column = AdlColumn(relation, fieldNo);
  if (column == nullptr || column->GetColumnType() != ctRelation) return UnknownColumn(Services(), fieldNo);
  TTdbCatalog& catalog = GetCatalog();
  TTdbRelation* related = LinkTarget(catalog, *column);
  const TTdbRltnIdx pairsIdx = column->LinkedRltnIdx;
  if (related == nullptr || pairsIdx == 0 || !catalog.IsValidRltnIdx(pairsIdx) ||
      catalog.GetRelation(pairsIdx)->GetColumnCount() < 2) {
    Services().SetLastError(KErrRelationTable, {column->GetName()});
    return KCannotOpenTable;
  }
  const uint8_t* record = FAccessor->GetRecordNo() > 0 ? FAccessor->GetRecordPtr() : nullptr;
  int32_t ownId = 0;
  if (record == nullptr || !relation.GetInt32(record, relation.GetRecordIdFieldNo(), ownId) || ownId <= 0)
    return KCursorNoRecord;
  if (add) {
    TReadLocks lock(Services());
    lock.Take(*related);
    if (related->FindRecordId(recordId) <= 0) return KCursorNoRecord;
  }
  // The pairs through a cursor of their own, so that locks, indexes and
  // notices are the table's usual ones.
  TTdbCursor pairs(0, FSession, pairsIdx, u"RelEntry");
  pairs.Open();
  TTdbRelation& table = pairs.GetRelation();
  auto findPair = [&]() -> int32_t {
    for (int16_t moved = pairs.First(); moved >= 0; moved = pairs.MoveBy(1)) {
      const uint8_t* row = pairs.GetAccessor().GetRecordPtrExc();
      int32_t left = 0, right = 0;
      if (table.GetInt32(row, 1, left) && table.GetInt32(row, 2, right) && left == ownId && right == recordId)
        return pairs.GetRecordNo();
    }
    return 0;
  };
  if (add) {
    if (findPair() > 0) return 0;  // a pair is kept once
    if (pairs.Append() < 0) return KCursorCannotWrite;
    uint8_t* row = pairs.GetAccessor().GetRecordPtr();
    table.SetInt64(row, 1, ownId);
    table.SetInt64(row, 2, recordId);
    return pairs.AppendConfirm() < 0 ? KCursorCannotWrite : int16_t(0);
  }
  for (int32_t found = findPair(); found > 0; found = findPair())
    if (pairs.DeleteRecord() < 0) return KCursorCannotDelete;
  return 0;
}

int16_t TTdbCursor::GetIdInfo(std::u16string& text) {
  text.clear();
  TTdbRelation& relation = GetRelation();
  const TTdbIndexNo indexNo = relation.GetIdIndexNo();
  IRelationIndexFile* file = indexNo == NoIndexNo ? nullptr : relation.GetIndexFile(indexNo);
  if (!relation.GetHasRecordId() || file == nullptr) return KNoRecordId;
  const uint8_t* record = FAccessor->GetRecordNo() > 0 ? FAccessor->GetRecordPtr() : nullptr;
  if (record == nullptr) return KCursorNoRecord;
  const TTdbSortDef& definition = file->GetIndexDef();
  for (int16_t level = 0; level < definition.LevelCount; ++level) {
    if (level > 0) text += u',';
    if (definition.Items[level].ColumnNo > 0) text += relation.GetAsStringW(record, definition.Items[level].ColumnNo);
  }
  return 0;
}

}  // namespace tdb
