// Live results (see TdbResultSet_Live.h): row numbers translated to the stored
// table's record numbers on the way down, and the table's reports translated to
// row numbers on the way up.
#include "TdbResultSet_Live.h"

#include <algorithm>
#include <limits>

#include "TdbExpression.h"

namespace tdb {

std::u16string ResultOrderSpecification(const TTdbResultSet& result) {
  std::u16string specification;
  for (const TTdbResultSortKey& key : result.GetSortOrder()) {
    TTdbExpression& e = result.GetColumn(key.Column);
    auto* factor = e.IsColumnName() ? static_cast<TTdbSimpleFactor*>(e.GetSimpleFactor()) : nullptr;
    if (!factor || factor->GetType() != sftColumn || factor->GetSign() != sfsNone) return {};
    if (!specification.empty()) specification += u", ";
    if (!key.Ascending) specification += u'-';
    specification += TTdbRelation::Number(factor->GetBinding().FieldNo);
  }
  return specification;
}

TTdbLiveResult::TTdbLiveResult(TTdbServices& services, std::u16string name, TTdbRelation* base,
                               std::vector<int32_t> recordNos)
    : TTdbVirtualRelation(services, std::move(name), base), FRecordNos(std::move(recordNos)) {}

int32_t TTdbLiveResult::GetBaseRecordNo(int32_t rowNo) const {
  return rowNo >= 1 && size_t(rowNo) <= FRecordNos.size() ? FRecordNos[size_t(rowNo - 1)] : 0;
}

void TTdbLiveResult::SetResultOrder(std::u16string_view specification) {
  FOrder.reset();
  FOrderChecked = true;
  std::unique_ptr<TTdbSortDef> order;
  if (specification.empty() || CalcIndexDefinition(specification, false, order) < 0) return;
  for (int16_t level = 0; level < order->LevelCount; ++level)
    if (!CanIndexColumnType(GetDataType(order->Items[level].ColumnNo))) return;
  FOrder = std::move(order);
}

const TTdbSortDef* TTdbLiveResult::GetNativeSortDef() {
  if (FOrder && !FOrderChecked) {
    // Rows changed since the last look: the claim stands only if the rows still
    // follow the order (a row's new key, or the last row moved into a gap).
    FOrderChecked = true;
    if (!RecordsFollow(*FOrder)) FOrder.reset();
  }
  return FOrder.get();
}

int16_t TTdbLiveResult::DoOpen(bool force) {
  int16_t result = TTdbVirtualRelation::DoOpen(force);
  // The base's index numbers mean nothing here: rows are found by number only.
  FIdIndexNo = FInrIndexNo = FPrimIndexNo = NoIndexNo;
  FLastIndexNo = -1;
  return result;
}

int16_t TTdbLiveResult::NewIndex(const std::u16string&, const TTdbSortDef&, int32_t, const TTdbProgressFunction&) {
  return -82;
}

TTdbSortNo TTdbLiveResult::FindIndex(const TTdbSortDef& indexDef, TTdbIndexFindOptions options, bool& reverse) {
  // Never the base's indexes (they walk the base's numbers), and never an index
  // made here: that would compute the result again outside its statement.
  return TTdbRelation::FindIndex(indexDef, TTdbIndexFindOptions(options & ~tifoCreate), reverse);
}

// ---------------------------------------------------------------------------
// Rows by number.

int32_t TTdbLiveResult::GetFirstRecordNo() { return FRecordNos.empty() ? NoRow() : 1; }

int32_t TTdbLiveResult::GetLastRecordNo() { return FRecordNos.empty() ? NoRow() : GetRecordCount(); }

int32_t TTdbLiveResult::GetNextRecordNo(int32_t recNo) {
  return recNo >= 0 && recNo < GetRecordCount() ? recNo + 1 : NoRow();
}

int32_t TTdbLiveResult::GetPrevRecordNo(int32_t recNo) {
  return recNo >= 2 && recNo <= GetRecordCount() + 1 ? recNo - 1 : NoRow();
}

int16_t TTdbLiveResult::ReadRecord(int32_t recNo, uint8_t* recBuffer) {
  int32_t baseRecNo = GetBaseRecordNo(recNo);
  return baseRecNo > 0 ? GetBaseRelation()->ReadRecord(baseRecNo, recBuffer) : NoRow();
}

int32_t TTdbLiveResult::AppendRecord(uint8_t* recBuffer, const TTdbBlobDataList* blobs) {
  int32_t baseRecNo = GetBaseRelation()->AppendRecord(recBuffer, blobs);
  if (baseRecNo <= 0) return baseRecNo;
  FRecordNos.push_back(baseRecNo);
  if (FRowOfBuilt) FRowOf[baseRecNo] = GetRecordCount();
  OrderMayBreak();
  return GetRecordCount();
}

int16_t TTdbLiveResult::ReplaceRecord(uint8_t* recBuffer, const uint8_t* origRecBuffer,
                                      const TTdbBlobDataList* blobs, int32_t recNo) {
  int32_t baseRecNo = GetBaseRecordNo(recNo);
  if (baseRecNo <= 0) return NoRow();
  OrderMayBreak();  // the table's report may be held back
  return GetBaseRelation()->ReplaceRecord(recBuffer, origRecBuffer, blobs, baseRecNo);
}

int16_t TTdbLiveResult::DeleteRecord(uint8_t* recBuffer, int32_t recNo) {
  int32_t baseRecNo = GetBaseRecordNo(recNo);
  if (baseRecNo <= 0) return NoRow();
  int16_t result = GetBaseRelation()->DeleteRecord(recBuffer, baseRecNo);
  if (result < 0) return result;
  // The table's report takes the row out. With the table's reports held back it
  // does not come, and the row would name a record that is gone.
  if (GetBaseRecordNo(recNo) == baseRecNo) {
    int32_t last = GetRecordCount();
    RemoveRow(recNo);
    TellListeners([&](IRelationListener* listener) { listener->RecordDeleted(recNo, recNo == last ? 0 : last); });
  }
  return result;
}

int16_t TTdbLiveResult::ClearDat() {
  int32_t deleted = 0;
  std::vector<uint8_t> buffer(static_cast<size_t>(GetRecordSize()));
  // From the last row down, so that no row moves while the others are deleted.
  while (!FRecordNos.empty()) {
    int32_t row = GetRecordCount();
    int16_t result = ReadRecord(row, buffer.data());
    if (result >= 0) result = DeleteRecord(buffer.data(), row);
    if (result < 0) return deleted > 0 ? int16_t(std::min<int32_t>(deleted, std::numeric_limits<int16_t>::max())) : result;
    ++deleted;
  }
  return int16_t(std::min<int32_t>(deleted, std::numeric_limits<int16_t>::max()));
}

// Edit locks are the stored records'.
int16_t TTdbLiveResult::CheckEdit(int32_t recordNo, IRelationListener* excludedAccessor) {
  int32_t baseRecNo = GetBaseRecordNo(recordNo);
  if (baseRecNo <= 0) return NoRow();
  // The base asks its listeners, this result among them, whether another edits
  // the record; the accessor asking is not another.
  FEditingAsker = excludedAccessor;
  int16_t result = GetBaseRelation()->CheckEdit(baseRecNo, nullptr);
  FEditingAsker = nullptr;
  return result;
}

int16_t TTdbLiveResult::SwitchEdit(int32_t recNoFrom, int32_t recNoTo) {
  return GetBaseRelation()->SwitchEdit(GetBaseRecordNo(recNoFrom), GetBaseRecordNo(recNoTo));
}

int16_t TTdbLiveResult::EndEdit(int32_t recordNo) {
  int32_t baseRecNo = GetBaseRecordNo(recordNo);
  return baseRecNo > 0 ? GetBaseRelation()->EndEdit(baseRecNo) : int16_t(0);
}

// ---------------------------------------------------------------------------
// The stored table's reports.

void TTdbLiveResult::BuildRowMap() {
  if (FRowOfBuilt) return;
  FRowOf.reserve(FRecordNos.size());
  for (size_t i = 0; i < FRecordNos.size(); ++i) FRowOf[FRecordNos[i]] = int32_t(i + 1);
  FRowOfBuilt = true;
}

int32_t TTdbLiveResult::RowOf(int32_t baseRecNo) {
  BuildRowMap();
  auto found = FRowOf.find(baseRecNo);
  return found == FRowOf.end() ? 0 : found->second;
}

void TTdbLiveResult::RemoveRow(int32_t rowNo) {
  BuildRowMap();
  OrderMayBreak();
  FRowOf.erase(FRecordNos[size_t(rowNo - 1)]);
  int32_t last = FRecordNos.back();
  FRecordNos.pop_back();
  if (size_t(rowNo) > FRecordNos.size()) return;
  FRecordNos[size_t(rowNo - 1)] = last;
  FRowOf[last] = rowNo;
}

void TTdbLiveResult::BaseRecordDeleted(int32_t deletedRecordNo, int32_t movedRecordNo) {
  if (deletedRecordNo <= 0) return;
  const int32_t last = GetRecordCount();
  const int32_t row = RowOf(deletedRecordNo);
  if (row > 0) RemoveRow(row);
  // The table's last record now has the deleted one's number; its row follows it.
  // Done before anyone is told, so that a listener reading the rows finds no
  // number that is gone.
  if (movedRecordNo > 0 && movedRecordNo != deletedRecordNo) {
    if (int32_t moved = RowOf(movedRecordNo); moved > 0) {
      FRecordNos[size_t(moved - 1)] = deletedRecordNo;
      FRowOf.erase(movedRecordNo);
      FRowOf[deletedRecordNo] = moved;
    }
  }
  if (row > 0)
    TellListeners([&](IRelationListener* listener) { listener->RecordDeleted(row, row == last ? 0 : last); });
}

void TTdbLiveResult::BaseRecordChanged(int32_t recordNo) {
  if (int32_t row = RowOf(recordNo); row > 0) {
    OrderMayBreak();
    TellListeners([&](IRelationListener* listener) { listener->RecordChanged(row); });
  }
}

void TTdbLiveResult::BaseRelationEmptied() {
  FRecordNos.clear();
  FRowOf.clear();
  TTdbVirtualRelation::BaseRelationEmptied();
}

bool TTdbLiveResult::BaseIsEditingRecord(int32_t recordNo) {
  int32_t row = RowOf(recordNo);
  return row > 0 && AskListeners([&](IRelationListener* listener) {
           return listener != FEditingAsker && listener->IsEditingRecord(row);
         });
}

}  // namespace tdb
