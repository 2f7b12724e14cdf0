// Result sets: filling the row list from the plan, the stable sort with TOP, and
// keeping the row list true to the stored tables as records are deleted and
// moved. Relies on the plan's walk and on the relations telling their listeners
// about deletions.
#include "TdbResultSet.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <numeric>

#include "TdbCollation.h"

namespace tdb {

int CompareCells(const TTdbDataValue& a, const TTdbDataType* aType, const TTdbDataValue& b,
                 const TTdbDataType* bType) {
  bool aNull = aType->IsNull(a), bNull = bType->IsNull(b);
  if (aNull || bNull) return int(bNull) - int(aNull);
  // Integer cells of one type hold their value in place: no need to ask the type.
  if (aType == bType && !IsReference(a) && !IsReference(b) && IsIntegerKind(aType->GetColumnType()))
    return int(a.Number > b.Number) - int(a.Number < b.Number);
  return TTdbDataType::Compare(a, b, aType, bType) - cmpEqual;  // cmpLess, cmpEqual, cmpGreater to -1, 0, 1
}

// Hears the deletions of one table of the plan.
class TTdbResultSet::TTableWatch : public IRelationListener {
 public:
  TTableWatch(TTdbResultSet& owner, int16_t planPos, TTdbRelation& relation)
      : FOwner(owner), FPlanPos(planPos), FRelation(&relation) {
    relation.AddAccessor(this);
  }
  ~TTableWatch() override {
    if (FRelation) FRelation->RemoveAccessor(this);
  }
  std::u16string GetListenerName() override { return u"ResultSet"; }
  void RecordDeleted(int32_t deletedRecordNo, int32_t movedRecordNo) override {
    FOwner.RecordDeleted(FPlanPos, deletedRecordNo, movedRecordNo);
  }
  void RecordChanged(int32_t) override {}
  void RelationChanged() override {}
  void RelationEmptied() override { FOwner.RecordDeleted(FPlanPos, -1, 0); }
  void CanDeleteIndex(TTdbIndexNo, bool&) override {}
  void IndexDeleted(TTdbIndexNo) override {}
  bool IsEditingRecord(int32_t) override { return false; }
  void RelationDestroyed() override { FRelation = nullptr; }
  // A result set is walked again only through its query runner, which binds
  // afresh once a table of it is gone.
  bool Rebinds() const override { return true; }

 private:
  TTdbResultSet& FOwner;
  int16_t FPlanPos;
  TTdbRelation* FRelation;
};

TTdbResultSet::TTdbResultSet(std::unique_ptr<TTdbQueryExecutionPlan> plan)
    : FPlan(std::move(plan)), FWidth(FPlan->GetRltnIdxVector().size()) {
  const std::vector<int16_t>& order = FPlan->GetRltnIdxVector();
  for (size_t pos = 0; pos < order.size(); ++pos)
    FWatches.push_back(std::make_unique<TTableWatch>(*this, int16_t(pos),
                                                     FPlan->GetTables().GetAccessor(order[pos]).GetRelation()));
}

TTdbResultSet::~TTdbResultSet() { UnlockTables(); }

int16_t TTdbResultSet::Recalc() {
  FRows.clear();
  FWalkPositions.clear();
  FKeys.clear();
  TTdbServices& services = FPlan->GetTables().GetAccessor(FPlan->GetRltnIdxVector()[0]).GetRelation().GetServices();
  // The walk reads under the tables' read locks, so that no other process changes
  // a table in the middle of it.
  int16_t result = LockTables();
  if (result < 0) return result;
  try {
    Walk();
  } catch (const ETdbEngine& e) {
    FRows.clear();
    result = services.SetLastError(e);
  } catch (const std::bad_alloc&) {
    FRows.clear();
    result = services.SetLastError(99, {});
  }
  UnlockTables();
  if (!FKeepWalkAccess) ResetAccessors();
  return result;
}

int16_t TTdbResultSet::LockTables() {
  for (int16_t t : FPlan->GetRltnIdxVector()) {
    TTdbRelation& relation = FPlan->GetTables().GetAccessor(t).GetRelation();
    int16_t code = relation.WaitRead();
    if (code < 0) {
      UnlockTables();
      return code;
    }
    FLocked.push_back(&relation);
  }
  return 0;
}

void TTdbResultSet::UnlockTables() {
  for (auto it = FLocked.rbegin(); it != FLocked.rend(); ++it) (*it)->EndRead();
  FLocked.clear();
}

bool TTdbResultSet::OrderThroughIndex() {
  if (FWidth != 1 || FSortKeys.empty()) return false;
  int16_t tablePos = FPlan->GetRltnIdxVector()[0];
  std::vector<int16_t> fields;
  for (const TTdbResultSortKey& key : FSortKeys) {
    TTdbExpression& e = *FColumns[size_t(key.Column)];
    auto* factor = e.IsColumnName() ? static_cast<TTdbSimpleFactor*>(e.GetSimpleFactor()) : nullptr;
    if (!factor || factor->GetType() != sftColumn || factor->GetSign() != sfsNone ||
        factor->GetBinding().RltnPos != tablePos)
      return false;
    fields.push_back(factor->GetBinding().FieldNo);
  }
  TTdbRelation& relation = FPlan->GetTables().GetAccessor(tablePos).GetRelation();
  for (int16_t no = relation.GetFirstIndexNo(); no >= 0 && no <= relation.GetLastIndexNo() && no <= LastIndexSortNo;
       ++no) {
    IRelationIndexFile* file = relation.GetIndexFile(TTdbIndexNo(no));
    if (!file || !file->IsOpen()) continue;
    const TTdbSortDef& def = file->GetIndexDef();
    if (def.IsCalculated || def.LevelCount < int16_t(fields.size())) continue;
    // Every level must run the way its key asks. (Walked backwards, an index would
    // give equal keys in falling record order, which a stable sort does not.)
    bool fits = true;
    for (size_t k = 0; k < fields.size(); ++k) {
      const TTdbSortLevel& level = def.Items[k];
      if (level.ColumnNo != fields[k] || level.ColumnType == LinkMarkerType ||
          level.Descending != !FSortKeys[k].Ascending)
        fits = false;
    }
    if (fits && FPlan->FindRelation(tablePos)->UseIndexOrder(TTdbIndexNo(no), false)) return true;
  }
  return false;
}

void TTdbResultSet::Walk() {
  TTdbQueryExecutionPlan& plan = *FPlan;
  // Equal keys come out of an index in record order, which is the order a sort of
  // the table's rows in record order keeps them in.
  const bool sorted = !FSortKeys.empty() && !OrderThroughIndex();
  // An ordered result read whole (no TOP, and a row observer cannot end a walk in
  // a sort order) reads its index range in one pass and the records in storage
  // order: a step along the index and a scattered record read per row cost far
  // more. A walk kept on its access for the next run is left as it is.
  if (!sorted && !FSortKeys.empty() && FTopCount < 0 && !FKeepWalkAccess && WalkInBulk()) return;
  plan.Reset();
  std::vector<int32_t> recordNos;
  std::vector<int32_t> walked;
  while ((sorted || FTopCount < 0 || int32_t(walked.size() / FWidth) < FTopCount) && plan.FindNext()) {
    plan.GetRecordNos(recordNos);
    walked.insert(walked.end(), recordNos.begin(), recordNos.end());
    if (FObserver && !FObserver() && !sorted) break;
    if (sorted || FKeepSortKeys) KeepRowValues();
  }
  if (sorted) {
    std::vector<int32_t> order = SortOrder(walked.size() / FWidth);
    if (FTopCount >= 0 && size_t(FTopCount) < order.size()) order.resize(size_t(FTopCount));
    FRows.reserve(order.size() * FWidth);
    for (int32_t row : order)
      FRows.insert(FRows.end(), walked.begin() + row * FWidth, walked.begin() + (row + 1) * FWidth);
    FWalkPositions = std::move(order);
  } else {
    FRows = std::move(walked);
    FWalkPositions.resize(FRows.size() / FWidth);
    std::iota(FWalkPositions.begin(), FWalkPositions.end(), 0);
  }
}

void TTdbResultSet::KeepRowValues() {
  auto keep = [&](int16_t column) {
    TTdbExpression& e = *FColumns[size_t(column)];
    const TTdbDataType* type = e.GetDataType();
    TTdbDataValue& value = e.Calculate();
    TTdbDataValue& cell = *FKeys.emplace_back();
    // A number is set as a number (the cell is new and empty): no general copy.
    if (IsIntegerKind(type->GetColumnType()) && !type->IsNull(value))
      return type->SetInteger(cell, type->GetInteger(value));
    type->CopyTo(value, cell);
  };
  for (const TTdbResultSortKey& key : FSortKeys) keep(key.Column);
  for (int16_t column : FKeptColumns) keep(column);
}

bool TTdbResultSet::WalkInBulk() {
  std::vector<int32_t> walked;
  const TTdbQueryTables& tables = FPlan->GetTables();
  const int16_t tablePos = FPlan->GetRltnIdxVector()[0];
  const bool whole = FPlan->WalkRangeInBulk([&] {
    walked.push_back(tables.GetCurrentRecordNo(tablePos));
    if (FObserver) FObserver();
    if (FKeepSortKeys) KeepRowValues();
  });
  if (!whole) return false;
  FRows = std::move(walked);
  FWalkPositions.resize(FRows.size());
  std::iota(FWalkPositions.begin(), FWalkPositions.end(), 0);
  return true;
}

std::vector<int32_t> TTdbResultSet::SortOrder(size_t count) {
  if (FSortMemoryProbe) FSortMemoryProbe(count);
  std::vector<int32_t> order(count);
  std::iota(order.begin(), order.end(), 0);
  const size_t n = FSortKeys.size(), stride = KeyStride();
  std::vector<const TTdbDataType*> types;
  for (const TTdbResultSortKey& key : FSortKeys) types.push_back(FColumns[size_t(key.Column)]->GetDataType());
  // Stable: rows with equal keys keep the order the plan produced them in.
  if (n == 1 && IsIntegerKind(types[0]->GetColumnType())) {
    // One integer key: the numbers (NULL first, as CompareCells has it) sort
    // beside their rows, which moves far less than comparing cells.
    struct TEntry {
      std::pair<bool, int64_t> Key;  // (not NULL, value)
      int32_t Row;
    };
    std::vector<TEntry> entries(count);
    for (size_t r = 0; r < count; ++r) {
      const TTdbDataValue& value = *FKeys[r * stride];
      bool null = types[0]->IsNull(value);
      entries[r] = {{!null, null ? 0 : types[0]->GetInteger(value)}, int32_t(r)};
    }
    const bool ascending = FSortKeys[0].Ascending;
    std::stable_sort(entries.begin(), entries.end(), [ascending](const TEntry& x, const TEntry& y) {
      return ascending ? x.Key < y.Key : y.Key < x.Key;
    });
    for (size_t r = 0; r < count; ++r) order[r] = entries[r].Row;
    return order;
  }
  auto less = [&](int32_t x, int32_t y) {
    for (size_t k = 0; k < n; ++k) {
      int c = CompareCells(*FKeys[size_t(x) * stride + k], types[k], *FKeys[size_t(y) * stride + k], types[k]);
      if (c != 0) return FSortKeys[k].Ascending ? c < 0 : c > 0;
    }
    return false;
  };
  if (IsStringKind(types[0]->GetColumnType()) && SortByTextKey(order, std::function<bool(int32_t, int32_t)>(less)))
    return order;
  if (types[0]->GetColumnType() == ctFloat) {
    // A float first key: its numbers sort beside their rows, compared as the type
    // compares them (the same answers, so the same order), the later keys only
    // for rows whose first keys are equal.
    struct TEntry {
      double Value;
      bool Null;
      int32_t Row;
    };
    const auto& type = static_cast<const TTdbFloatType&>(*types[0]);
    const double tolerance = type.GetTolerance();
    std::vector<TEntry> entries(count);
    for (size_t r = 0; r < count; ++r) {
      const TTdbDataValue& value = *FKeys[r * stride];
      const bool null = type.IsNull(value);
      entries[r] = {null ? 0.0 : type.GetDouble(value), null, int32_t(r)};
    }
    const bool ascending = FSortKeys[0].Ascending;
    std::stable_sort(entries.begin(), entries.end(), [&](const TEntry& x, const TEntry& y) {
      int c = x.Null || y.Null ? int(y.Null) - int(x.Null)
                               : TTdbFloatType::CompareDoubles(x.Value, y.Value, tolerance) - cmpEqual;
      if (c != 0) return ascending ? c < 0 : c > 0;
      return n > 1 && less(x.Row, y.Row);
    });
    for (size_t r = 0; r < count; ++r) order[r] = entries[r].Row;
    return order;
  }
  std::stable_sort(order.begin(), order.end(), less);
  return order;
}

namespace {

// One row of a sort by a text: the collation key of its first sort key, whose
// first eight bytes (high first, zeros after a shorter key) decide most pairs in
// one comparison.
struct TTextKeyEntry {
  uint64_t Head;
  uint32_t At, Size;  // the whole key in the sort's key bytes
  int32_t Row;
  bool Null;
};

uint64_t KeyHead(const std::string& keys, size_t at, size_t size) {
  uint64_t head = 0;
  for (size_t i = 0; i < 8; ++i) head = head << 8 | (i < size ? uint8_t(keys[at + i]) : 0);
  return head;
}

// The order of two entries by their keys alone: NULL first, then the key bytes, a
// key that is a prefix of the other first. 0: the cells must be compared.
int CompareTextKeys(const TTextKeyEntry& x, const TTextKeyEntry& y, const std::string& keys) {
  if (x.Null || y.Null) return int(y.Null) - int(x.Null);
  if (x.Head != y.Head) return x.Head < y.Head ? -1 : 1;
  const size_t common = std::min(x.Size, y.Size);
  if (common > 8) {
    const int c = std::memcmp(keys.data() + x.At + 8, keys.data() + y.At + 8, common - 8);
    if (c != 0) return c;
  }
  return int(x.Size > y.Size) - int(x.Size < y.Size);
}

}  // namespace

bool TTdbResultSet::SortByTextKey(std::vector<int32_t>& order, const std::function<bool(int32_t, int32_t)>& less) {
  // A text comparison folds or decodes both texts each time, and a sort compares
  // every row about log2(n) times: each row's key is made once instead, and only
  // rows with equal keys are compared cell by cell (for the later keys and the
  // engine collation's accent tie-break).
  const auto* type = static_cast<const TTdbStringType*>(FColumns[size_t(FSortKeys[0].Column)]->GetDataType());
  const TTdbCollation& collation = type->GetCollation();
  const size_t stride = KeyStride();
  std::vector<TTextKeyEntry> entries(order.size());
  std::string keys;
  for (size_t r = 0; r < order.size(); ++r) {
    const TTdbDataValue& value = *FKeys[r * stride];
    TTextKeyEntry& entry = entries[r];
    entry = {0, uint32_t(keys.size()), 0, int32_t(r), type->IsNull(value)};
    if (entry.Null) continue;
    const std::span<const uint8_t> chars = type->Chars(value);
    // A final 0 character marks a bound above its prefix, which no key says.
    if (!chars.empty() && chars.back() == 0 && (!type->IsWide() || chars[chars.size() - 2] == 0)) return false;
    if (type->IsWide())
      collation.AppendSortKeyWide(type->GetWideString(value), keys);
    else
      collation.AppendSortKeyAnsi({reinterpret_cast<const char*>(chars.data()), chars.size()}, keys);
    entry.Size = uint32_t(keys.size() - entry.At);
  }
  for (TTextKeyEntry& entry : entries) entry.Head = KeyHead(keys, entry.At, entry.Size);
  const bool ascending = FSortKeys[0].Ascending;
  std::stable_sort(entries.begin(), entries.end(), [&](const TTextKeyEntry& x, const TTextKeyEntry& y) {
    const int c = CompareTextKeys(x, y, keys);
    if (c != 0) return ascending ? c < 0 : c > 0;
    return less(x.Row, y.Row);
  });
  for (size_t r = 0; r < order.size(); ++r) order[r] = entries[r].Row;
  return true;
}

void TTdbResultSet::ResetAccessors() {
  TTdbQueryTables& tables = FPlan->GetTables();
  for (int16_t t : FPlan->GetRltnIdxVector()) {
    tables.GetAccessor(t).SetAccess(AccessIdRecordNo, false);
    tables.SetEmpty(t, false);
  }
}

int16_t TTdbResultSet::ReadRow(int32_t rowNo) {
  if (rowNo < 1 || rowNo > GetRecordCount()) return -11;
  TTdbQueryTables& tables = FPlan->GetTables();
  const std::vector<int16_t>& order = FPlan->GetRltnIdxVector();
  for (size_t pos = 0; pos < FWidth; ++pos) {
    int32_t recordNo = GetRecordNo(rowNo, int16_t(pos));
    TTdbAccessor& accessor = tables.GetAccessor(order[pos]);
    tables.SetEmpty(order[pos], recordNo == 0);
    if (recordNo == 0) {
      accessor.ToBoT();
      continue;
    }
    int16_t result = accessor.GotoRecord(recordNo);
    if (result < 0) return result;
  }
  return 0;
}

TTdbAccessor* TTdbResultSet::PositionForEdit(int32_t rowNo) {
  if (!IsLive() || ReadRow(rowNo) < 0) return nullptr;
  return &FPlan->GetTables().GetAccessor(FPlan->GetRltnIdxVector()[0]);
}

int16_t TTdbResultSet::DeleteRow(int32_t rowNo) {
  TTdbAccessor* accessor = PositionForEdit(rowNo);
  if (!accessor) return -11;
  // The last row takes the freed row number first, so that the stored deletion,
  // heard back from the table, finds no row of its own left to remove.
  int32_t last = GetRecordCount();
  FRows[size_t(rowNo - 1)] = FRows[size_t(last - 1)];
  FRows.pop_back();
  return accessor->DeleteRecord();
}

void TTdbResultSet::RecordDeleted(int16_t planPos, int32_t deletedRecordNo, int32_t movedRecordNo) {
  std::vector<int32_t> kept;
  kept.reserve(FRows.size());
  for (size_t row = 0; row < FRows.size(); row += FWidth) {
    int32_t recordNo = FRows[row + size_t(planPos)];
    if (recordNo != 0 && (deletedRecordNo < 0 || recordNo == deletedRecordNo)) continue;  // emptied, or this record
    kept.insert(kept.end(), FRows.begin() + std::ptrdiff_t(row), FRows.begin() + std::ptrdiff_t(row + FWidth));
    // The table's last record moved into the freed number.
    if (movedRecordNo > 0 && recordNo == movedRecordNo) kept[kept.size() - FWidth + size_t(planPos)] = deletedRecordNo;
  }
  FRows = std::move(kept);
}

}  // namespace tdb
