// A plan's temporary index: the keys of one table's records under a definition the
// planner chose, sorted in memory in the order the table's own index files keep
// their items (key, then record number), searched for a key range. Relies on the
// relation's key making (CalcIndexInfo, CompleteIndexInfo) and item order
// (IntegerKeyOrderOf, DataFileOnCompareKeys), and on its records change count to
// know when the records it copied no longer stand.
#include <algorithm>
#include <cstring>

#include "TdbSqlPlan.h"

namespace tdb {

namespace {

void PutRecordNo(uint8_t* at, int32_t recordNo) {
  const uint32_t n = uint32_t(recordNo);
  at[0] = uint8_t(n), at[1] = uint8_t(n >> 8), at[2] = uint8_t(n >> 16), at[3] = uint8_t(n >> 24);
}

// A search item for a bound: its key after the record number of the bound (0
// below every record, INT32_MAX above).
std::vector<uint8_t> SearchItem(const TTdbLongIndexInfo& bound, int32_t recordNo) {
  std::vector<uint8_t> item(4 + bound.Key.size());
  PutRecordNo(item.data(), recordNo);
  std::copy(bound.Key.begin(), bound.Key.end(), item.begin() + 4);
  return item;
}

}  // namespace

TTdbQueryTempIndex::TTdbQueryTempIndex(TTdbAccessor& accessor, std::unique_ptr<TTdbSortDef> def)
    : FAccessor(accessor), FDef(std::move(def)) {
  TTdbRelation& relation = FAccessor.GetRelation();
  FGeneralOrder = {&relation, FDef.get()};
  relation.IntegerKeyOrderOf(*FDef, FIntegerOrder);
}

bool TTdbQueryTempIndex::ItemLess(const uint8_t* x, int32_t xSize, const uint8_t* y, int32_t ySize) const {
  bool unique = false;
  if (FIntegerOrder.Count > 0)
    return FIntegerOrder.Less(x, xSize, y, ySize, unique, const_cast<TTdbRelation::TIntegerKeyOrder*>(&FIntegerOrder));
  return TTdbRelation::DataFileOnCompareKeys(x, xSize, y, ySize, unique,
                                             const_cast<TTdbKeyCompareParam*>(&FGeneralOrder));
}

int32_t TTdbQueryTempIndex::RecordNoOf(const TEntry& entry) const {
  const uint8_t* p = FItems.data() + entry.Offset;
  return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

void TTdbQueryTempIndex::Refresh() {
  uint64_t changes = 0;
  const bool knows = FAccessor.GetRelation().GetRecordsChangeCount(changes);
  const bool stands = FBuilt && (knows ? FKnowsChanges && changes == FChangeCount : !FPlanReset);
  FPlanReset = false;
  if (stands) return;
  Build();
  FKnowsChanges = knows;
  FChangeCount = changes;
}

void TTdbQueryTempIndex::Build() {
  FBuilt = false;
  FItems.clear();
  FEntries.clear();
  FImages.clear();
  TTdbRelation& relation = FAccessor.GetRelation();
  FRecordSize = size_t(std::max(relation.GetRecordSize(), 1));
  const int32_t count = std::max(relation.GetRecordCount(), 0);
  const bool images = size_t(count) <= KMaxImageBytes / FRecordSize;
  FEntries.reserve(size_t(count));
  if (images) FImages.reserve(size_t(count) * FRecordSize);
  // Every record the accessor sees, in record order.
  if (int16_t result = FAccessor.SetAccess(AccessIdRecordNo, false); result < 0) RaiseAccessError(FAccessor, result);
  TTdbLongIndexInfo key;
  int16_t step = FAccessor.First();
  for (; step == 0; step = FAccessor.Next()) {
    const uint8_t* record = FAccessor.GetRecordPtrExc();
    const int32_t recordNo = FAccessor.GetRecordNo();
    relation.CalcIndexInfo(record, *FDef, recordNo, key);
    const size_t offset = FItems.size();
    FItems.resize(offset + 4 + key.Key.size());
    PutRecordNo(FItems.data() + offset, recordNo);
    std::copy(key.Key.begin(), key.Key.end(), FItems.begin() + ptrdiff_t(offset + 4));
    int32_t row = -1;
    if (images && FImages.size() + FRecordSize <= KMaxImageBytes) {
      row = int32_t(FImages.size() / FRecordSize);
      FImages.insert(FImages.end(), record, record + FRecordSize);
    }
    FEntries.push_back({offset, int32_t(4 + key.Key.size()), row});
  }
  if (step != -19 && step != -11) RaiseAccessError(FAccessor, step);
  FAccessor.ToBoT();
  // Record order is ascending, so a stable sort on the keys alone would do; the item
  // order also breaks ties by number, as an index file's does.
  std::sort(FEntries.begin(), FEntries.end(), [this](const TEntry& x, const TEntry& y) {
    return ItemLess(FItems.data() + x.Offset, x.Size, FItems.data() + y.Offset, y.Size);
  });
  FBuilt = true;
}

std::pair<size_t, size_t> TTdbQueryTempIndex::Range(const TTdbLongIndexInfo* lower,
                                                    const TTdbLongIndexInfo* upper) const {
  size_t first = 0, end = FEntries.size();
  if (lower) {
    const std::vector<uint8_t> item = SearchItem(*lower, 0);
    first = size_t(std::partition_point(FEntries.begin(), FEntries.end(),
                                        [&](const TEntry& e) {
                                          return ItemLess(FItems.data() + e.Offset, e.Size, item.data(),
                                                          int32_t(item.size()));
                                        }) -
                   FEntries.begin());
  }
  if (upper) {
    const std::vector<uint8_t> item = SearchItem(*upper, INT32_MAX);
    end = size_t(std::partition_point(FEntries.begin() + ptrdiff_t(first), FEntries.end(),
                                      [&](const TEntry& e) {
                                        return !ItemLess(item.data(), int32_t(item.size()),
                                                         FItems.data() + e.Offset, e.Size);
                                      }) -
                 FEntries.begin());
  }
  return {first, std::max(first, end)};
}

void TTdbQueryTempIndex::StandOn(size_t at) const {
  const TEntry& entry = FEntries[at];
  const int32_t recordNo = RecordNoOf(entry);
  if (entry.Row >= 0) {
    const uint8_t* image = FImages.data() + size_t(entry.Row) * FRecordSize;
    return FAccessor.StandOnRecord(recordNo, {image, FRecordSize});
  }
  if (int16_t result = FAccessor.GotoRecord(recordNo); result < 0) RaiseAccessError(FAccessor, result);
}

}  // namespace tdb
